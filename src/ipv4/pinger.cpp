// IPv4 ping sender: tells a caller whether an address answers an ICMP echo
// request sent out of the pipe, and which MAC answered. Requests to one
// address share one entry (one identifier and sequence number), so the
// first answer completes all of them, in the order they were made. The
// entries, waiters and their locking are the shared core's
// (ipv4/pinger_core.h); here the ICMP packets.
#include <cstring>

#include "datapipe/datapipe.h"
#include "datapipe/dphelper.h"
#include "datapipe/skbsupport.h"
#include "ipv4/ipv4_ops.h"
#include "ipv4/pinger_core.h"
#include "platform/random.h"

namespace {

constexpr u8 kIcmp = 1;
constexpr u8 kEchoReply = 0;
constexpr u8 kUnreachable = 3;
constexpr u8 kEchoRequest = 8;
constexpr u32 kIcmpLen = 48;  // 8 header bytes, 40 data bytes
constexpr u32 kDataLen = 40;

struct Ip4 {
  using Addr = be32;
  using Cb = dp_ping_cb;
  static constexpr const char* kFn = "dp_snd_ping";
  static constexpr const char* kName = "pinger";
  static dpenv_cache entry_cache, waiter_cache;
  static u32 bucket(be32 addr) {
    u8 b[4];
    memcpy(b, &addr, 4);
    return u32(b[0] ^ b[2]) % kPingerBuckets;
  }
  static bool same(be32 a, be32 b) { return a == b; }
  static void call(dp_ping_cb cb, void* const* arg, be32 addr, const u8* mac, int result) {
    cb(arg[0], arg[1], arg[2], addr, mac, result);
  }
};
using core = dp_pinger<Ip4>;
using pinger_ctx = core::ctx;
using pingerentry = core::entry;
dpenv_cache Ip4::entry_cache = {"pingerentry", sizeof(core::entry), nullptr};
dpenv_cache Ip4::waiter_cache = {"pingerwaiter", sizeof(core::waiter), nullptr};


// The IPv4 header at `off`, whole, within `len` bytes and not a later
// fragment; its length, or 0.
u32 header_at(const u8* ip, u32 len) {
  if (len < 20 || (ip[0] >> 4) != 4) return 0;
  const u32 H = u32(ip[0] & 0x0F) * 4;
  if (H < 20 || H > len) return 0;
  return H;
}

// The echo reply or the quoted echo request of an unreachable, matched
// against its entry: the entry, taken, or null.
pingerentry* match(pinger_ctx* ctx, const u8* ip, u32 H, u32 len, int* result) {
  const u8* ic = ip + H;
  const u32 iclen = len - H;
  if (iclen < 8) return nullptr;
  be32 addr;
  if (ic[0] == kEchoReply) {
    memcpy(&addr, ip + 12, 4);
    *result = PINGER_GOT_REPLY;
    return core::take(ctx, addr, get_be32(ic + 4), false);
  }
  if (ic[0] != kUnreachable) return nullptr;
  // The quoted datagram: our own echo request, header and 8 ICMP bytes.
  const u8* in = ic + 8;
  const u32 inlen = iclen - 8;
  const u32 IH = header_at(in, inlen);
  if (!IH || inlen < IH + 8 || in[9] != kIcmp) return nullptr;
  if (memcmp(in + 12, &ctx->mod->dp->snd4.ipaddr, 4) != 0 || in[IH] != kEchoRequest) return nullptr;
  memcpy(&addr, in + 16, 4);
  *result = PINGER_GOT_ERROR;
  return core::take(ctx, addr, get_be32(in + IH + 4), false);
}

void pinger_rcv_packet(dpmod* mod, sk_buff* skb) {
  const u32 E = mod->encaplen;
  if (skb->len < E + 20 || skb->data[E + 9] != kIcmp) return dpmod_rcv_packet(mod, skb);
  const u8* ip = skb->data + E;
  const u32 avail = skb->len - E;
  const u32 H = header_at(ip, avail);
  const u32 tot = H ? get_be16(ip + 2) : 0;
  if (!H || tot < H || tot > avail || (get_be16(ip + 6) & 0x1FFF) ||
      memcmp(ip + 16, &mod->dp->snd4.ipaddr, 4) != 0 || mod->dp->snd4.ipaddr == be32{})
    return dpmod_rcv_packet(mod, skb);
  auto* ctx = static_cast<pinger_ctx*>(mod->ctx);
  int result = 0;
  pingerentry* e = match(ctx, ip, H, tot, &result);
  if (!e) return dpmod_rcv_packet(mod, skb);
  if (mod->pkttype == DP_PKTTYPE_ETHER && E >= 14)
    memcpy(e->mac, skb->data + 6, 6);
  dpmod_rcv_packet_drop(mod, skb, DP_DROP_BY_PINGER);
  core::complete(e, result);
}

}  // namespace

dp_modclass pinger_modclass = {core::class_init, core::class_exit, {}};

namespace {

dp_module_struct pinger_module = {
    .name = "pinger",
    .ctxsize = sizeof(pinger_ctx),
    .flags = DP_MODFLAG_IPV4,
    .modclass = &pinger_modclass,
    .attach = core::attach,
    .detach = core::detach,
    .flush = core::flush,
    .snd_packet = nullptr,
    .snd_frag = nullptr,
    .snd_fragquery = nullptr,
    .rcv_packet = pinger_rcv_packet,
    .rcv_frag = nullptr,
    .rcv_fragquery = nullptr,
    .next = nullptr,
};

// The echo request less its identifier, sequence number and ICMP checksum.
sk_buff* build_request(dpmod* mod, be32 addr) {
  const u32 E = mod->encaplen;
  const u32 pad = (4 - E % 4) % 4;
  sk_buff* skb = skb_alloc(pad + E + 20 + kIcmpLen);
  if (!skb) return nullptr;
  skb_pull(skb, pad);
  u8* p = skb->data;
  memset(p, 0, E + 20 + kIcmpLen);
  if (mod->pkttype == DP_PKTTYPE_ETHER && E >= 14) {
    memcpy(p + 6, mod->dp->macaddr, 6);
    put_be16(p + 12, 0x0800);
  }
  u8* ip = p + E;
  ip[0] = 0x45;
  put_be16(ip + 2, u16(20 + kIcmpLen));
  put_be16(ip + 4, u16(get_random_u32()));
  ip[8] = 64;
  ip[9] = kIcmp;
  memcpy(ip + 12, &mod->dp->snd4.ipaddr, 4);
  memcpy(ip + 16, &addr, 4);
  put_be16(ip + 10, u16(~dp_csum_fold(dp_csum_partial(ip, 20, 0))));
  u8* ic = ip + 20;
  ic[0] = kEchoRequest;
  for (u32 i = 0; i < kDataLen; i++) ic[8 + i] = u8(0x61 + i);
  skb_set_network_header(skb, int(E));
  skb_set_transport_header(skb, int(E + 20));
  return skb;
}

}  // namespace

dp_module_struct* pinger_module_desc = &pinger_module;

int dp_snd_ping(datapipe* dp, be32 addr, u32 timeout, dp_ping_cb cb, void* arg1, void* arg2, void* arg3) {
  return core::send(
      dp, addr, timeout, cb, arg1, arg2, arg3, [addr](dpmod* mod) { return build_request(mod, addr); },
      [](dpmod* mod, sk_buff* skb, u32 idseq) {
        u8* ic = skb->data + mod->encaplen + 20;
        put_be32(ic + 4, idseq);
        put_be16(ic + 2, u16(~dp_csum_fold(dp_csum_partial(ic, kIcmpLen, 0))));
        dpmod_snd_packet(mod, skb);
      });
}

int dp_ping_abort(datapipe* dp, be32 addr) { return core::abort(dp, addr, "dp_ping_abort"); }

const char* pingerresult2str(int result) {
  switch (result) {
    case PINGER_TIMEOUT: return "timeout";
    case PINGER_ABORT: return "abort";
    case PINGER_GOT_REPLY: return "got reply";
    case PINGER_GOT_ERROR: return "got error";
    default: return "unknown pingerresult";
  }
}
