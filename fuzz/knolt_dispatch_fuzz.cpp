// Hostile frames through the WAN frame roads of one Ethernet slot.
//
// Input: 8 setting bytes, then the frame.
//   [0] bits 0-1 entry (0 Ethernet fast receive, 1 raw-IP fast receive,
//       2 PPPoE socket receive, 3 the sender), bit 2 an outer parameter
//       (bit 3 its tag type), bit 4 a bridge hook (bit 5 it takes frames),
//       bit 6 the slot is the pass-through slot, bit 7 the frame carries an
//       out-of-band tag
//   [1] bits 0-1 interface 0's encapsulation (RBE, PPPoE, raw IP, none),
//       bits 2-3 interface 1's, bit 4 interface 0 has a VLAN, bit 5
//       interface 1 has one, bit 6 the IP bridge, bit 7 QoS takes frames
//   [2..3] outer VLAN id / the sender's vlanparam (encap, tagtype low bits)
//   [4..5] interfaces' VLAN ids (low 4 bits each); [4] bit 4 (receive
//       entries): the slot's skb trace captures
//   [6..7] the out-of-band TCI
// Every walk is also run over an exact copy of the frame, so that a read
// past its end is caught by the sanitizers; every frame must be consumed.
// An Ethernet frame also takes the receive without its one-pass road, which
// must leave exactly what the road left.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "config/schemas/qn4cfgtypes.h"
#include "connection/dsliface.h"
#include "connection/dslinterface.h"
#include "core/knolt.h"
#include "core/knolt_ethvcc.h"
#include "core/knolt_sender.h"
#include "core/knolt_wan_testing.h"
#include "platform/kskbtrace.h"
#include "platform/netdevice.h"
#include "platform/printk.h"
#include "platform/skbuff.h"
#include "platform/smp.h"
#include "qos/nqos_standin.h"
#include "qos/nqos_testing.h"
#include "qos/tezsgc.h"

namespace {

net_device* wan;
knolt_vcc* vcc;
dslinterface ifaces[2];
vlanparam outer, iface_vlan[2], send_vlan;

// What reached a hook: who, the bytes, the header offsets, the marks.
struct Reached {
  uintptr_t who;
  std::vector<u8> bytes;
  u32 offsets;
  u16 group;
  bool operator==(const Reached&) const = default;
};
std::vector<Reached> reached;
void note(uintptr_t who, const sk_buff* skb) {
  reached.push_back({who, std::vector<u8>(skb->data, skb->data + skb->len),
                     u32(skb->network_header) << 16 | skb->transport_header, skb->pa.sg});
}
void recv(void* ctx, sk_buff* skb) {
  note(reinterpret_cast<uintptr_t>(ctx), skb);
  kfree_skb(skb);
}
int bridge_takes;
int bridge(sk_buff* skb, void*, void*, int flag) {
  note(2 + unsigned(flag), skb);
  if (bridge_takes) kfree_skb(skb);
  return bridge_takes;
}

// Everything a receive leaves behind, but the frames that left the device.
struct Left {
  std::vector<Reached> reached;
  u64 counts[8];
  bool operator==(const Left&) const = default;
};
Left left() {
  Left l{reached, {}};
  tezsgc_value v{};
  tezsgc_get_value(vcc->counters[KNOLT_VCC_CNT_DS_TOTAL], &v);
  l.counts[0] = v.packets;
  tezsgc_get_value(vcc->counters[KNOLT_VCC_CNT_DS_MULTICAST], &v);
  l.counts[1] = v.packets;
  for (int i = 0; i < 2; i++) {
    const dsliface_rxrow rx = dsliface_rx_total(&ifaces[i]);
    l.counts[2 + 3 * i] = rx.bytes;
    l.counts[3 + 3 * i] = rx.multicast;
    l.counts[4 + 3 * i] = rx.broadcast;
  }
  return l;
}

void setup() {
  vcc = knolt_wan_testing::start(&wan);
  static const u8 macs[2][6] = {{2, 0, 0, 0, 0, 1}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
  for (int i = 0; i < 2; i++) {
    ifaces[i].number = u32(i);
    memcpy(ifaces[i].mac[0], macs[i], 6);
    ifaces[i].own_mac = ifaces[i].mac[0];
    ifaces[i].recv_hook = recv;
    ifaces[i].recv_ctx = &ifaces[i];
    tez_pa_dev_init(&ifaces[i].pa_dev);
  }
  // Frames for the IP bridge leave through wan0 as well.
  knolt.ipbridge_dev = wan;
}

const u32 kEncaps[4] = {DSLENCAP_RBE, DSLENCAP_PPPOE, DSLENCAP_IP_RAW, 0};

void configure(const u8* s) {
  vcc->outer_vlan = (s[0] & 4) ? &outer : nullptr;
  outer = vlanparam{1, (s[0] >> 3) & 1, s[2] & 0x0Fu, 0, 0};
  vcc->bridge_recv = (s[0] & 0x10) ? bridge : nullptr;
  bridge_takes = (s[0] >> 5) & 1;
  knolt.pppoefw_vcc = (s[0] & 0x40) ? vcc : nullptr;
  vcc->ipbridge = (s[1] >> 6) & 1;
  // The QoS result of every packet, or a WAN classification that drops
  // every frame (loaded only when the choice changes).
  static int loaded = -1;
  const int want = (s[1] & 0x80) ? 0x10000 : (s[3] | (s[3] & 0x80 ? s[2] << 8 : 0));
  if (want != loaded) {
    loaded = want;
    if (want & 0x10000)
      nqos_testing::take_wan("any");
    else
      nqos_testing::load_result(s[3] & 0x0F, (s[3] & 0x10) ? s[3] >> 5 : -1, (s[3] & 0x80) ? s[2] : -1);
  }
  WriteLockBh guard(&vcc->receivers_lock);
  dslinterface** link = &vcc->receivers;
  for (int i = 0; i < 2; i++) {
    dslinterface& f = ifaces[i];
    f.encap = kEncaps[(s[1] >> (2 * i)) & 3];
    f.llctype = f.encap == DSLENCAP_RBE ? LLCTYPE_ETHER : f.encap == DSLENCAP_IP_RAW ? LLCTYPE_IP : LLCTYPE_PPPOE;
    iface_vlan[i] = vlanparam{1, 0, u32(s[4 + i] & 0x0F), 0, 0};
    f.vlan = (s[1] & (0x10 << i)) ? &iface_vlan[i] : nullptr;
    f.vcc = vcc;
    f.next_on_vcc = nullptr;
    if (f.encap) {
      *link = &f;
      link = &f.next_on_vcc;
    }
  }
  *link = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (setup(), true);
  (void)ready;
  if (size < 8) return 0;
  const u8* s = data;
  const u8* frame = data + 8;
  const u32 len = u32(size - 8);
  configure(s);

  auto exact = std::make_unique<u8[]>(len ? len : 1);
  memcpy(exact.get(), frame, len);
  knolt_frame_iphdr(exact.get(), len);
  ippacket_is_multicast_udp(exact.get(), len);

  auto packet = [&]() {
    sk_buff* skb = alloc_skb(len, GFP_ATOMIC);
    if (!skb) return skb;
    memcpy(skb_put(skb, len), frame, len);
    skb_reset_mac_header(skb);
    skb->dev = wan;
    if (s[0] & 0x80) __vlan_hwaccel_put_tag(skb, cpu_to_be16((s[6] & 1) ? 0x88A8 : 0x8100), get_be16(s + 6));
    return skb;
  };
  sk_buff* skb = packet();
  if (!skb) return 0;
  if ((s[0] & 3) != 3) kskbtrace_set_autoactivate(vcc->trace, (s[4] >> 4) & 1);
  reached.clear();
  local_bh_disable();
  switch (s[0] & 3) {
    case 0: {
      const Left before = left();
      ethervcc_fastrcv(vcc, skb);
      const Left road = left();
      reached.clear();
      if (sk_buff* again = packet()) {
        ethervcc_fastrcv_general(vcc, again);
        Left walk = left();
        // The walk's counts are on top of the road's.
        for (int k = 0; k < 8; k++) walk.counts[k] -= road.counts[k] - before.counts[k];
        if (!(walk.reached == road.reached) || !std::equal(walk.counts, walk.counts + 8, road.counts))
          __builtin_trap();
      }
      break;
    }
    case 1:
      iprawvcc_fastrcv(vcc, skb);
      break;
    case 2:
      pppoesocketvcc_rcv(vcc, skb);
      break;
    default:
      send_vlan = vlanparam{s[2] % 7, s[5] >> 6, get_be16(s + 4), u16(s[3] & 7), s[5]};
      ifaces[0].vlan = (s[2] & 0x40) ? &send_vlan : nullptr;
      dsl_send_frame((s[2] & 0x20) ? nullptr : &ifaces[0], skb);
      break;
  }
  local_bh_enable();
  if (platform::skb_live_count() != 0) __builtin_trap();
  platform::log_clear();
  return 0;
}
