// IPv6 ping sender: tells a caller whether an address answers an ICMPv6
// echo request sent out of the pipe, and which MAC answered. Requests to
// one address share one entry (one identifier and sequence number), so the
// first answer completes all of them, in the order they were made. The
// entries, waiters and their locking are the shared core's
// (ipv4/pinger_core.h), as the IPv4 sender's; here the ICMPv6 packets.
#include <cstring>

#include "datapipe/datapipe.h"
#include "datapipe/dphelper.h"
#include "datapipe/skbsupport.h"
#include "ipv4/ipv4_ops.h"
#include "ipv4/pinger_core.h"
#include "ipv6/ipv6_ops.h"

namespace {

constexpr u8 kIcmpv6 = 58;
constexpr u8 kEchoRequest = 128;
constexpr u8 kEchoReply = 129;
constexpr u32 kIcmpLen = 48;  // 8 header bytes, 40 data bytes
constexpr u32 kDataLen = 40;

struct Ip6 {
  struct Addr {
    u8 b[16];
  };
  using Cb = dp_ping6_cb;
  static constexpr const char* kFn = "dp_snd_ping6";
  static constexpr const char* kName = "ip6_pinger";
  static dpenv_cache entry_cache, waiter_cache;
  static u32 bucket(const Addr& a) {
    u16 h = 0;
    for (int i = 8; i < 16; i += 2) h ^= u16(a.b[i] << 8 | a.b[i + 1]);
    return h % kPingerBuckets;
  }
  static bool same(const Addr& a, const Addr& b) { return !memcmp(a.b, b.b, 16); }
  static void call(dp_ping6_cb cb, void* const* arg, const Addr& a, const u8* mac, int result) {
    cb(arg[0], arg[1], arg[2], a.b, mac, result);
  }
};
using core = dp_pinger<Ip6>;
using ip6_pinger_ctx = core::ctx;
using ip6_pingerentry = core::entry;
dpenv_cache Ip6::entry_cache = {"ip6_pingerentry", sizeof(core::entry), nullptr};
dpenv_cache Ip6::waiter_cache = {"ip6_pingerwaiter", sizeof(core::waiter), nullptr};

Ip6::Addr addr_of(const u8* a) {
  Ip6::Addr x;
  memcpy(x.b, a, 16);
  return x;
}


bool is_global(datapipe* dp, const u8* a) {
  static const u8 kZero[16] = {};
  return memcmp(dp->ipv6.gua, kZero, 16) && !memcmp(a, dp->ipv6.gua, 16);
}

// The echo reply, or the quoted echo request of an error, matched against
// its entry: the entry, taken, or null.
ip6_pingerentry* match(ip6_pinger_ctx* ctx, const u8* ip, u32 len, int* result) {
  const u8* ic = ip + 40;
  const u32 iclen = len - 40;
  if (iclen < 8) return nullptr;
  if (ic[0] == kEchoReply) {
    *result = PINGER_GOT_REPLY;
    return core::take(ctx, addr_of(ip + 8), get_be32(ic + 4), false);
  }
  if (ic[0] >= 128) return nullptr;
  // The quoted datagram: our own echo request, header and 8 ICMPv6 bytes.
  const u8* in = ic + 8;
  if (iclen < 8 + 40 + 8) return nullptr;
  if ((in[0] >> 4) != 6 || in[6] != kIcmpv6 || !is_global(ctx->mod->dp, in + 8) || in[40] != kEchoRequest)
    return nullptr;
  *result = PINGER_GOT_ERROR;
  return core::take(ctx, addr_of(in + 24), get_be32(in + 44), false);
}

void ip6_pinger_rcv_packet(dpmod* mod, sk_buff* skb) {
  const u32 E = mod->encaplen;
  if (skb->len < E + 40) return dpmod_rcv_packet(mod, skb);
  const u8* ip = skb->data + E;
  const u32 avail = skb->len - E;
  const u32 plen = get_be16(ip + 4);
  if ((ip[0] >> 4) != 6 || ip[6] != kIcmpv6 || plen > avail - 40 || !is_global(mod->dp, ip + 24))
    return dpmod_rcv_packet(mod, skb);
  auto* ctx = static_cast<ip6_pinger_ctx*>(mod->ctx);
  int result = 0;
  ip6_pingerentry* e = match(ctx, ip, 40 + plen, &result);
  if (!e) return dpmod_rcv_packet(mod, skb);
  if (mod->pkttype == DP_PKTTYPE_ETHER && E >= 14)
    memcpy(e->mac, skb->data + 6, 6);
  else
    memset(e->mac, 0, 6);
  dpmod_rcv_packet_drop(mod, skb, DP_DROP_BY_IP6_PINGER);
  core::complete(e, result);
}

}  // namespace

dp_modclass ip6_pinger_modclass = {core::class_init, core::class_exit, {}};

namespace {

dp_module_struct ip6_pinger_module = {
    .name = "ip6_pinger",
    .ctxsize = sizeof(ip6_pinger_ctx),
    .flags = DP_MODFLAG_IPV6,
    .modclass = &ip6_pinger_modclass,
    .attach = core::attach,
    .detach = core::detach,
    .flush = core::flush,
    .snd_packet = nullptr,
    .snd_frag = nullptr,
    .snd_fragquery = nullptr,
    .rcv_packet = ip6_pinger_rcv_packet,
    .rcv_frag = nullptr,
    .rcv_fragquery = nullptr,
    .next = nullptr,
};

// The echo request less its identifier, sequence number and checksum.
sk_buff* build_request(dpmod* mod, const u8* addr) {
  const u32 E = mod->encaplen;
  const u32 pad = (4 - E % 4) % 4;
  sk_buff* skb = skb_alloc(pad + E + 40 + kIcmpLen);
  if (!skb) return nullptr;
  skb_pull(skb, pad);
  u8* p = skb->data;
  memset(p, 0, E + 40 + kIcmpLen);
  if (mod->pkttype == DP_PKTTYPE_ETHER && E >= 14) {
    memcpy(p + 6, mod->dp->macaddr, 6);
    put_be16(p + 12, 0x86DD);
  }
  u8* ip = p + E;
  put_be32(ip, 0x60000000u);
  put_be16(ip + 4, u16(kIcmpLen));
  ip[6] = kIcmpv6;
  ip[7] = 255;
  memcpy(ip + 8, mod->dp->ipv6.gua, 16);
  memcpy(ip + 24, addr, 16);
  u8* ic = ip + 40;
  ic[0] = kEchoRequest;
  for (u32 i = 0; i < kDataLen; i++) ic[8 + i] = u8(0x61 + i);
  skb->protocol = cpu_to_be16(0x86DD);
  skb_set_network_header(skb, int(E));
  skb_set_transport_header(skb, int(E + 40));
  DP_PACKET_CB(skb)->l4proto = kIcmpv6;
  return skb;
}

}  // namespace

dp_module_struct* ip6_pinger_module_desc = &ip6_pinger_module;

int dp_snd_ping6(datapipe* dp, const u8* addr, u32 timeout, dp_ping6_cb cb, void* arg1, void* arg2, void* arg3) {
  const Ip6::Addr a = addr_of(addr);
  return core::send(
      dp, a, timeout, cb, arg1, arg2, arg3, [&a](dpmod* mod) { return build_request(mod, a.b); },
      [](dpmod* mod, sk_buff* skb, u32 idseq) {
        u8* ip = skb->data + mod->encaplen;
        u8* ic = ip + 40;
        put_be32(ic + 4, idseq);
        put_be16(ic + 2,
                 u16(~dp_csum_fold(dp_csum_partial(ic, kIcmpLen, dp_csum_ipv6_pseudo(ip, kIcmpLen, kIcmpv6)))));
        dpmod_snd_packet(mod, skb);
      });
}

int dp_ping6_abort(datapipe* dp, const u8* addr) { return core::abort(dp, addr_of(addr), "dp_ping6_abort"); }
