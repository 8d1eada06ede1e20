// Hostile GRE packets received from a server and hostile LAN frames sent
// through GRE tunnels.
//
// Each input runs on a fresh pipe with gre4 and gre6, a server with one
// IPv4 and one IPv6 address, an Ethernet tunnel (circuit id of data[0] % 240
// bytes, so that the refused lengths above 234 are met too; VLAN id
// data[1] % 4) and an IP tunnel. The rest is a list of records
// [op][len][len bytes]; op bits 0-2 pick the action:
//   0 the bytes behind an outer Ethernet + IPv4 header from the server (the
//     first two bytes being the GRE flags word) into the receive slot;
//   1 the bytes as a whole frame into the receive slot;
//   2 the bytes as a LAN frame through the Ethernet tunnel; 3 as an IPv4
//     packet through the IP tunnel;
//   4 a DHCP request through the Ethernet tunnel with the bytes as its
//     options; 5 a DHCP reply from the server with the bytes as options;
//   6 the clock moves len seconds; 7 the fragment query on the bytes.
// Frames are sized exactly, so reads past the data are caught by the
// sanitizers; each input must leave no allocation behind.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "config/schemas/qn4cfg.h"
#include "datapipe/datapipe.h"
#include "datapipe/dphelper.h"
#include "datapipe/ipfrag.h"
#include "fuzz/dpfuzz.h"
#include "platform/slab.h"
#include "platform/time.h"
#include "support/ctimer.h"
#include "vpn/gre.h"
#include "vpn/vpn_ops.h"

namespace {

constexpr u32 kOwn = 0xC0000202;     // 192.0.2.2
constexpr u32 kServer = 0xC0000201;  // 192.0.2.1
const u8 kMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const u8 kServer6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

int no_ping4(datapipe*, be32, u32, dp_ping_cb, void*, void*, void*) { return -1; }
int no_abort4(datapipe*, be32) { return -1; }
int no_ping6(datapipe*, const u8*, u32, dp_ping6_cb, void*, void*, void*) { return -1; }
int no_abort6(datapipe*, const u8*) { return -1; }
const gre_ping_ops kNoPings = {no_ping4, no_abort4, no_ping6, no_abort6};

void recv_free(void*, sk_buff* skb) { kfree_skb(skb); }
const gre_tunnel_callbacks kCbs = {recv_free, nullptr, nullptr, nullptr, nullptr, nullptr};

// An Ethernet frame to or from kMac with an IPv4 header of `proto` and
// `n` bytes of payload room.
std::vector<u8> ipv4_frame(bool to_us, u8 proto, size_t n) {
  std::vector<u8> f(14 + 20 + n);
  memset(&f[0], 0xFF, 6);
  memcpy(&f[to_us ? 0 : 6], kMac, 6);
  put_be16(&f[12], 0x0800);
  u8* ip = &f[14];
  ip[0] = 0x45;
  put_be16(ip + 2, u16(20 + n));
  ip[8] = 64;
  ip[9] = proto;
  return f;
}

std::vector<u8> outer(const u8* gre, size_t n) {
  std::vector<u8> f = ipv4_frame(true, 47, n);
  u8* ip = &f[14];
  put_be32(ip + 12, kServer);
  put_be32(ip + 16, kOwn);
  if (n) memcpy(ip + 20, gre, n);
  return f;
}

// An Ethernet frame with an IPv4 UDP DHCP message whose options are `opts`.
std::vector<u8> dhcp(bool request, const u8* opts, size_t n) {
  const size_t udplen = 8 + 240 + n;
  std::vector<u8> f = ipv4_frame(false, 17, udplen);
  u8* udp = &f[14 + 20];
  put_be16(udp, request ? 68 : 67);
  put_be16(udp + 2, request ? 67 : 68);
  put_be16(udp + 4, u16(udplen));
  memcpy(udp + 8 + 28, kMac, 6);
  put_be32(udp + 8 + 236, 0x63825363);
  if (n) memcpy(udp + 248, opts, n);
  return f;
}

sk_buff* skb_from(const std::vector<u8>& v) { return dpfuzz::frame(v.data(), v.size()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    if (ctimer_kernel_init() < 0) __builtin_trap();
    dpfuzz::env_init();
    gre_set_ping_ops(&kNoPings);
    return true;
  }();
  (void)ready;
  if (size < 2 || size > 4096) return 0;
  const size_t live = platform::alloc_live_count();
  datapipe* dp = dp_create(DP_PKTTYPE_ETHER, 0, nullptr, dpfuzz::out, dpfuzz::drop, nullptr, nullptr, dpfuzz::out,
                           dpfuzz::drop, nullptr);
  if (!dp || dp_add_module(dp, "gre4") || dp_add_module(dp, "gre6") || dp_create_complete(dp)) __builtin_trap();
  dp_setname(dp, "fuzz");
  dp_set_macaddr(dp, kMac);
  dp_set_snd_mtu(dp, 1500);
  dp_set_ipaddr(dp, cpu_to_be32(kOwn), cpu_to_be32(kOwn));
  dpmodchain_connected(&dp->ipv4chain);
  const gre_server_dpd dpd = {20, 1, 4, 30};
  u8 cid[240];
  for (u32 i = 0; i < sizeof cid; i++) cid[i] = u8('a' + i % 26);
  gre_tunnel* eth = dp_gre_add_bridge(dp, "eth", cid, data[0] % 240u, "srv", u16(data[1] % 4), &kCbs, nullptr, dpd);
  gre_tunnel* ipt = dp_gre_add_ip(dp, "ip", "srv", &kCbs, nullptr, dpd);
  if (!ipt) __builtin_trap();
  dp_gre_server_change_begin(dp, "srv");
  dp_gre_server_add_ipv4(dp, "srv", cpu_to_be32(kServer));
  dp_gre_server_add_ipv6(dp, "srv", kServer6);
  dp_gre_server_change_commit(dp, "srv");
  dpmod* m4 = dp_module_get(dp, "gre4");
  dpfuzz::for_each_record(data + 2, size - 2, [&](u8 op, u8 len, const u8* body, size_t n) {
    switch (op & 7) {
      case 0:
        if (sk_buff* s = skb_from(outer(body, n))) m4->desc->rcv_packet(m4, s);
        break;
      case 1:
        if (sk_buff* s = dpfuzz::frame(body, n)) m4->desc->rcv_packet(m4, s);
        break;
      case 2:
        if (sk_buff* s = dpfuzz::frame(body, n)) {
          if (eth)
            dp_gre_send(eth, s);
          else
            kfree_skb(s);
        }
        break;
      case 3:
        if (sk_buff* s = dpfuzz::frame(body, n)) dp_gre_send(ipt, s);
        break;
      case 4:
        if (sk_buff* s = skb_from(dhcp(true, body, n))) {
          if (eth)
            dp_gre_send(eth, s);
          else
            kfree_skb(s);
        }
        break;
      case 5: {
        std::vector<u8> g = {0, 0, 0x65, 0x58};
        const std::vector<u8> reply = dhcp(false, body, n);
        g.insert(g.end(), reply.begin(), reply.end());
        // To the station the tunnel learned from the requests.
        memcpy(&g[4], kMac, 6);
        if (sk_buff* s = skb_from(outer(g.data(), g.size()))) m4->desc->rcv_packet(m4, s);
        break;
      }
      case 6: platform::advance(u64(len) * 1000); break;
      case 7:
        if (sk_buff* s = dpfuzz::frame(body, n)) {
          ipfragid frag{};
          frag.protocol = 47;
          m4->desc->rcv_fragquery(m4, s, &frag);
          kfree_skb(s);
        }
        break;
    }
  });
  dp_destroy(dp);
  if (platform::alloc_live_count() != live) __builtin_trap();
  return 0;
}
