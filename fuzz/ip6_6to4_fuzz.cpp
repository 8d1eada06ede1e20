// Hostile protocol-41 frames and IPv6 packets against both halves of the
// 6to4/6rd tunnel, in each of its modes.
//
// Each input runs on a fresh pipe with both halves: its first byte picks
// the packet type (bit 0: Ethernet, else raw IP) and the mode (bits 1-3:
// 0 none, 1 anycast, 2 6rd, 3 static, 4 broker, others none) set before
// IPv4 comes up. The rest is a list of records [op][len][len bytes]; op
// bits 0-2 pick the action:
//   0 the bytes as a frame into the IPv4 half's receive slot;
//   1 the bytes as a frame into the IPv6 half's send slot; 2 its frag slot;
//   3 both fragment queries on the bytes;
//   4 the clock moves len * 10 s (the refresh runs every 600 s);
//   5 (op >> 3) & 3: connect, disconnect, IPv4 down, IPv4 up again;
//   6 new 6rd parameters: body[0] prefix length, body[1] mask length, then
//     up to 16 prefix bytes; 7 the IPv4 MTU body[0] * 8.
// Frames are sized exactly, so reads past the data are caught by the
// sanitizers; each input must leave no allocation behind.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "datapipe/datapipe.h"
#include "fuzz/dpfuzz.h"
#include "ipv6/ip6_6to4.h"
#include "ipv6/ipv6_ops.h"
#include "platform/slab.h"
#include "platform/time.h"
#include "support/ctimer.h"

namespace {

constexpr u32 kOwn = 0xC0000202;  // 192.0.2.2
const u8 kMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const u8 k6rd[16] = {0x20, 0x01, 0x0d, 0xb8, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const u8 kLocal[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
const u8 kRemote[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

void set_mode(datapipe* dp, u32 mode) {
  const be32 far = cpu_to_be32(0xC0000201);
  switch (mode) {
    case 1: dp_ip6_6to4_use_anycast_pop(dp); break;
    case 2: dp_ip6_6to4_use_6rd(dp, far, k6rd, 40, 8); break;
    case 3: dp_ip6_6to4_use_6to4static(dp, far, kLocal, kRemote, kLocal, 64); break;
    case 4: dp_ip6_6to4_use_he(dp, far, kLocal, kRemote, kLocal, 48); break;
    default: break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    if (ctimer_kernel_init() < 0) __builtin_trap();
    dpfuzz::env_init();
    return true;
  }();
  (void)ready;
  if (size < 1 || size > 4096) return 0;
  const size_t live = platform::alloc_live_count();
  const u32 pkttype = (data[0] & 1) ? DP_PKTTYPE_ETHER : DP_PKTTYPE_RAWIP;
  datapipe* dp = dp_create(pkttype, 0, nullptr, dpfuzz::out, dpfuzz::drop, nullptr, nullptr, dpfuzz::out,
                           dpfuzz::drop, nullptr);
  if (!dp || dp_add_module(dp, "ip_6to4") || dp_add_module(dp, "ip6_6to4") || dp_create_complete(dp))
    __builtin_trap();
  dp_setname(dp, "fuzz");
  dp_set_macaddr(dp, kMac);
  dp_set_snd_mtu(dp, 1500);
  dp_set_ipaddr(dp, cpu_to_be32(kOwn), cpu_to_be32(kOwn));
  set_mode(dp, (data[0] >> 1) & 7);
  dpmodchain_connected(&dp->ipv4chain);
  dpmod* m4 = dp_module_get(dp, "ip_6to4");
  dpmod* m6 = dp_module_get(dp, "ip6_6to4");
  dpmod_ip6_6to4_connect(m6);
  dpfuzz::for_each_record(data + 1, size - 1, [&](u8 op, u8 len, const u8* body, size_t n) {
    switch (op & 7) {
      case 0:
        if (sk_buff* s = dpfuzz::frame(body, n)) m4->desc->rcv_packet(m4, s);
        break;
      case 1:
        if (sk_buff* s = dpfuzz::frame(body, n)) m6->desc->snd_packet(m6, s);
        break;
      case 2:
        if (sk_buff* s = dpfuzz::frame(body, n)) m6->desc->snd_frag(m6, s, nullptr);
        break;
      case 3:
        if (sk_buff* s = dpfuzz::frame(body, n)) {
          m6->desc->snd_fragquery(m6, s, nullptr);
          m4->desc->rcv_fragquery(m4, s, nullptr);
          kfree_skb(s);
        }
        break;
      case 4:
        platform::advance(u64(len) * 10000);
        break;
      case 5:
        switch ((op >> 3) & 3) {
          case 0: dpmod_ip6_6to4_connect(m4); break;
          case 1: dpmod_ip6_6to4_disconnect(m6); break;
          case 2: dpmodchain_disconnected(&dp->ipv4chain); break;
          default: dpmodchain_connected(&dp->ipv4chain); break;
        }
        break;
      case 6: {
        u8 prefix[16] = {};
        if (n > 2) memcpy(prefix, body + 2, n - 2 < 16 ? n - 2 : 16);
        dp_ip6_6to4_use_6rd(dp, cpu_to_be32(0xC0000201), prefix, n > 0 ? body[0] : 0, n > 1 ? body[1] : 0);
        break;
      }
      default:
        dp_set_snd_mtu(dp, u16((n > 0 ? body[0] : 0) * 8));
        break;
    }
  });
  dp_destroy(dp);
  platform::advance(100);
  if (platform::alloc_live_count() != live) __builtin_trap();
  return 0;
}
