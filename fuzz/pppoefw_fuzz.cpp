// Hostile PPPoE frames from both sides of the pass-through: the LAN through
// the PPPoE socket of a LAN device, the WAN through the pass-through's own
// receive.
//
// Each input runs on a freshly started pass-through (WAN up, a client's
// discovery done up to its session 0x0101 with Host-Uniq "hu"). The input
// is a list of records [op][len][len bytes]: op bits 0-2 pick the action:
//   0 the bytes as a LAN frame, 1 as a WAN frame (each behind a fixed
//     Ethernet header when bit 3 is set: to the LAN device or the
//     pass-through MAC, from the client or the AC, type from bit 4);
//   2 the clock moves len seconds, then the tick;
//   3 the bytes become the authentication message (none when len is 0);
//   4 sync lost, 5 showtime;
//   6 the client's socket loses its device.
// Frames are sized exactly, so reads past the data are caught by the
// sanitizers; after the stop no frame and no allocation may be left.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/schemas/qn4cfg.h"
#include "connection/pppoefw.h"
#include "core/knolt.h"
#include "core/knolt_wan_testing.h"
#include "platform/if_ether.h"
#include "platform/netdevice.h"
#include "platform/printk.h"
#include "platform/skbuff.h"
#include "platform/slab.h"
#include "platform/smp.h"
#include "platform/time.h"
#include "ppp/pppoe.h"
#include "ppp/pppoe_testing.h"
#include "support/stringlist.h"

namespace {

const u8 kLan[6] = {0x02, 0, 0, 0, 0x1a, 0x01};
const u8 kPt[6] = {0x02, 0, 0, 0, 0x9e, 0x01};
const u8 kCl[6] = {0x02, 0, 0, 0, 0xc1, 0x01};
const u8 kAc[6] = {0x02, 0, 0, 0, 0xac, 0x01};
const u8 kBc[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

net_device* lan;
pppoefwconfig* cfg;

int wan_send(void*, sk_buff* skb) {
  kfree_skb(skb);
  return 0;
}

void setup() {
  if (init_module()) std::abort();
  lan = alloc_netdev(0, "lan0", NET_NAME_USER, knolt_wan_testing::free_setup);
  if (!lan) std::abort();
  memcpy(lan->dev_addr, kLan, 6);
  if (register_netdev(lan)) std::abort();
  rtnl_lock();
  dev_open(lan);
  rtnl_unlock();
  cfg = QN4CFG_pppoefwconfig_alloc();
  if (!cfg || stringlist_append_string(&cfg->interfaces, "lan0")) std::abort();
  memcpy(cfg->mac, kPt, 6);
  // What a first start keeps for good (its debug flags) is made here, so
  // that each input can be held to leaving nothing behind.
  if (pppoefw_init(cfg, nullptr, wan_send, nullptr)) std::abort();
  pppoefw_exit();
}

void to_lan_side(const std::vector<u8>& f) {
  if (f.size() < ETH_HLEN) return;
  sk_buff* skb = alloc_skb(unsigned(f.size()), GFP_ATOMIC);
  if (!skb) return;
  memcpy(skb_put(skb, unsigned(f.size())), f.data(), f.size());
  skb->protocol = eth_type_trans(skb, lan);
  netif_receive_skb(skb);
}
void to_wan_side(const std::vector<u8>& f) {
  if (f.empty()) return;
  sk_buff* skb = alloc_skb(unsigned(f.size()), GFP_ATOMIC);
  if (!skb) return;
  memcpy(skb_put(skb, unsigned(f.size())), f.data(), f.size());
  local_bh_disable();
  pppoefw_receive(pppoefw_find_session(skb), skb);
  local_bh_enable();
}

std::vector<u8> disc(const u8* dst, const u8* src, u8 code, u16 sid) {
  return pppoetest::frame(dst, src, ETH_P_PPP_DISC, code, sid, pppoetest::tag(PTT_HOST_UNIQ, "hu"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (setup(), true);
  (void)ready;
  const size_t live = platform::alloc_live_count();
  // Torn down and started again per input: the pass-through has no reset
  // short of its stop, and its stop (every session, socket and pipe it
  // made gone, nothing left allocated) is itself under test here.
  if (pppoefw_init(cfg, nullptr, wan_send, nullptr)) std::abort();
  pppoefw_showtime();
  to_lan_side(disc(kBc, kCl, PADI_CODE, 0));
  to_wan_side(disc(kPt, kAc, PADO_CODE, 0));
  to_lan_side(disc(kLan, kCl, PADR_CODE, 0));
  to_wan_side(disc(kPt, kAc, PADS_CODE, 0x0101));
  size_t i = 0;
  while (i + 2 <= size) {
    const u8 op = data[i];
    const size_t len = data[i + 1] < size - i - 2 ? data[i + 1] : size - i - 2;
    const u8* b = data + i + 2;
    i += 2 + len;
    std::vector<u8> f;
    if (op & 8) {
      const bool from_lan = (op & 7) == 0;
      f.resize(ETH_HLEN);
      memcpy(f.data(), from_lan ? kLan : kPt, 6);
      memcpy(f.data() + 6, from_lan ? kCl : kAc, 6);
      put_be16(f.data() + 12, (op & 16) ? ETH_P_PPP_SES : ETH_P_PPP_DISC);
    }
    f.insert(f.end(), b, b + len);
    switch (op & 7) {
      case 0:
        to_lan_side(f);
        break;
      case 1:
        to_wan_side(f);
        break;
      case 2:
        platform::advance(u64(len) * 1000);
        pppoefw_second();
        break;
      case 3:
        pppoefw_receive_set_pppoe_auth_msg(len ? std::string(reinterpret_cast<const char*>(b), len).c_str()
                                               : nullptr);
        break;
      case 4:
        pppoefw_sync_lost();
        break;
      case 5:
        pppoefw_showtime();
        break;
      case 6:
        pppoefw_device_gone(lan);
        break;
      default:
        break;
    }
  }
  pppoefw_exit();
  pppoefw_receive_set_pppoe_auth_msg(nullptr);
  // LAN frames of other types went to the device's host stack.
  skb_queue_purge(&lan->stack_queue);
  if (platform::skb_live_count() != 0) __builtin_trap();
  if (platform::alloc_live_count() != live) __builtin_trap();
  platform::log_clear();
  return 0;
}
