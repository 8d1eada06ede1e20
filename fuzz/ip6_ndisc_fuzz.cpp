// Hostile neighbour solicitations, advertisements and redirects into the
// neighbour discovery of an Ethernet pipe whose caches are populated: a
// router with an on-link prefix, destinations through it and on-link hosts
// waiting for resolution.
//
// The input is a list of records [op][len][len bytes]; op bits 0-2 pick the
// action, op bits 5-7 pick a source (fe80::N, or the host 2001:db8:ab::N,
// or :: for N = 7):
//   0 a solicitation: body[0] the hop limit's low bit off when set (254),
//     the target one of eight addresses by body[1] (ours, our global one,
//     hosts, a multicast one), the rest its options; checksum right unless
//     op bit 3;
//   1 an advertisement: body[0] the flags, body[1] the target as above,
//     the rest its options;
//   2 a redirect: body[1] the target, body[2] the destination (by the same
//     table), the rest its options;
//   3 the clock moves len % 8 seconds;
//   4 a packet from the host to destination body[0] (the table), through
//     the send slot;
//   5 an event: body[0] % 4 link-local DAD start, stop, addrconf start,
//     stop;
//   6 the bytes as a whole frame behind the Ethernet header.
// Packets are sized exactly, so reads past the data are caught by the
// sanitizers; each input must leave no allocation behind.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "datapipe/datapipe.h"
#include "datapipe/dphelper.h"
#include "fuzz/dpfuzz.h"
#include "ipv6/ip6_ndisc.h"
#include "ipv6/ipv6_ops.h"
#include "platform/slab.h"
#include "platform/time.h"
#include "support/ctimer.h"

namespace {

const u8 kOwnLL[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
const u8 kGua[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0xab, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const u8 kRouter[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const u8 kAllNodes[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const u8 kMac[6] = {0x02, 0, 0, 0, 0, 0x09};
const u8 kRouterMac[6] = {0x02, 0xaa, 0, 0, 0, 0x01};

// Eight addresses the messages name.
void pick(u8 k, u8* a) {
  static const u8 kHostNet[8] = {0x20, 0x01, 0x0d, 0xb8, 0, 0xab, 0, 0};
  static const u8 kFar[8] = {0x20, 0x01, 0x0d, 0xb8, 0x99, 0, 0, 0};
  memset(a, 0, 16);
  switch (k % 8) {
    case 0: memcpy(a, kOwnLL, 16); return;
    case 1: memcpy(a, kGua, 16); return;
    case 2: case 3: memcpy(a, kHostNet, 8); a[15] = u8(k % 8 + 5); return;
    case 4: memcpy(a, kRouter, 16); a[15] = 2; return;
    case 5: memcpy(a, kFar, 8); a[15] = 1; return;
    case 6: memcpy(a, kAllNodes, 16); return;
    default: memcpy(a, kFar, 8); a[15] = 2; return;
  }
}

void source(u8 n, u8* a) {
  memset(a, 0, 16);
  if (n == 7) return;
  if (n < 4) {
    memcpy(a, kRouter, 16);
    a[15] = u8(n + 1);
  } else {
    pick(2, a);
    a[15] = n;
  }
}

void deliver(datapipe* dp, const std::vector<u8>& p, u8 srcmac = 0xaa) {
  std::vector<u8> f(14);
  memcpy(&f[0], kMac, 6);
  memcpy(&f[6], kRouterMac, 6);
  f[7] = srcmac;
  put_be16(&f[12], 0x86DD);
  f.insert(f.end(), p.begin(), p.end());
  if (sk_buff* s = dpfuzz::frame(f.data(), f.size())) dp_rcv_packet(dp, s);
}

std::vector<u8> message(u8 type, const u8* src, const u8* dst, std::vector<u8> msg, bool fix, u8 hop) {
  std::vector<u8> p(40);
  put_be32(&p[0], 0x60000000u);
  put_be16(&p[4], u16(msg.size()));
  p[6] = 58;
  p[7] = hop;
  memcpy(&p[8], src, 16);
  memcpy(&p[24], dst, 16);
  msg[0] = type;
  if (fix) {
    put_be16(&msg[2], 0);
    put_be16(&msg[2], u16(~dp_csum_fold(dp_csum_partial(msg.data(), msg.size(),
                                                          dp_csum_ipv6_pseudo(p.data(), u32(msg.size()), 58)))));
  }
  p.insert(p.end(), msg.begin(), msg.end());
  return p;
}

void send_to(datapipe* dp, const u8* dst) {
  std::vector<u8> f(14 + 48, 0);
  put_be16(&f[12], 0x86DD);
  u8* ip = &f[14];
  put_be32(ip, 0x60000000u);
  put_be16(ip + 4, 8);
  ip[6] = 17;
  ip[7] = 64;
  memcpy(ip + 8, kGua, 16);
  memcpy(ip + 24, dst, 16);
  if (sk_buff* s = dpfuzz::frame(f.data(), f.size())) dp_snd_packet(dp, s);
}

void populate(datapipe* dp) {
  // A router advertisement: the router's MAC and the on-link /64.
  std::vector<u8> m = {134, 0, 0, 0, 64, 0, 0x07, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1};
  m.insert(m.end(), kRouterMac, kRouterMac + 6);
  std::vector<u8> pfx(32, 0);
  pfx[0] = 3;
  pfx[1] = 4;
  pfx[2] = 64;
  pfx[3] = 0xC0;
  put_be32(&pfx[4], 7200);
  put_be32(&pfx[8], 3600);
  memcpy(&pfx[16], kGua, 8);
  m.insert(m.end(), pfx.begin(), pfx.end());
  deliver(dp, message(134, kRouter, kAllNodes, m, true, 255));
  u8 a[16];
  for (u8 k = 2; k < 8; k++) {
    pick(k, a);
    send_to(dp, a);
  }
}

void run(const uint8_t* data, size_t size) {
  const size_t live = platform::alloc_live_count();
  datapipe* dp = dp_create(DP_PKTTYPE_ETHER, 0, nullptr, dpfuzz::out, dpfuzz::drop, nullptr, nullptr, dpfuzz::out,
                           dpfuzz::drop, nullptr);
  if (!dp || dp_add_module(dp, "ip6_ndisc") || dp_add_module(dp, "ip6ctl") || dp_create_complete(dp))
    __builtin_trap();
  dp_setname(dp, "wan");
  dp_set_ipv6_linklocal(dp, kOwnLL, kRouter);
  dp_set_macaddr(dp, kMac);
  dp_set_ipv6_gua(dp, kGua, nullptr);
  dp_set_ip6opt(dp, DP_IP6OPT_LL_USABLE, true);
  dp_ip6_set_mode(dp, 2);
  dp_call_notifier(dp, DP_IPV6_ADDRCONF_START);
  populate(dp);
  dpfuzz::for_each_record(data, size, [&](u8 op, u8 len, const u8* body, size_t n) {
    u8 src[16], t[16], d[16];
    source(u8(op >> 5), src);
    const bool fix = !(op & 8);
    const u8 hop = n && (body[0] & 0x80) ? 254 : 255;
    switch (op & 7) {
      case 0:
      case 1: {
        pick(n > 1 ? body[1] : 0, t);
        std::vector<u8> m(8, 0);
        if (n) m[4] = body[0];
        m.insert(m.end(), t, t + 16);
        if (n > 2) m.insert(m.end(), body + 2, body + n);
        u8 dst[16];
        memcpy(dst, (op & 7) == 0 ? kAllNodes : kGua, 16);
        if ((op & 7) == 0 && (op & 0x10)) {
          static const u8 kSn[13] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xFF};
          memcpy(dst, kSn, 13);
          memcpy(dst + 13, t + 13, 3);
        }
        deliver(dp, message((op & 7) == 0 ? 135 : 136, src, dst, m, fix, hop), u8(n > 2 ? body[2] : 0));
        break;
      }
      case 2: {
        pick(n > 1 ? body[1] : 0, t);
        pick(n > 2 ? body[2] : 5, d);
        std::vector<u8> m(8, 0);
        m.insert(m.end(), t, t + 16);
        m.insert(m.end(), d, d + 16);
        if (n > 3) m.insert(m.end(), body + 3, body + n);
        deliver(dp, message(137, src, kOwnLL, m, fix, hop));
        break;
      }
      case 3:
        platform::advance(u64(len % 8) * 1000);
        break;
      case 4:
        pick(n ? body[0] : 2, d);
        send_to(dp, d);
        break;
      case 5: {
        static const dp_event ev[4] = {DP_IPV6_LLDAD_START, DP_IPV6_LLDAD_STOP, DP_IPV6_ADDRCONF_START,
                                       DP_IPV6_ADDRCONF_STOP};
        dp_call_notifier(dp, ev[n ? body[0] % 4 : 0]);
        break;
      }
      case 6: {
        std::vector<u8> f(14);
        memcpy(&f[0], kMac, 6);
        memcpy(&f[6], kRouterMac, 6);
        put_be16(&f[12], 0x86DD);
        f.insert(f.end(), body, body + n);
        if (sk_buff* s = dpfuzz::frame(f.data(), f.size())) dp_rcv_packet(dp, s);
        break;
      }
      default:
        break;
    }
  });
  dp_destroy(dp);
  platform::advance(100);
  if (platform::alloc_live_count() != live) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    if (ctimer_kernel_init() < 0) __builtin_trap();
    dpfuzz::env_init();
    return true;
  }();
  (void)ready;
  if (size > 8192) return 0;
  run(data, size);
  return 0;
}
