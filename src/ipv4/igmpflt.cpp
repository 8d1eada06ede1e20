// IGMP send filter: membership reports leaving through the WAN pipe are
// let through or suppressed by group, from a white or black list of up to
// 32 groups. IGMPv3 reports are edited record by record, so one report can
// lose some groups and keep others.
#include <cstring>

#include "datapipe/datapipe.h"
#include "datapipe/dphelper.h"
#include "datapipe/skbsupport.h"
#include "ipv4/ipv4_ops.h"

struct igmpflt_ctx {
  dpmod* mod;
  u32 white;    // non-zero white list, 0 black list
  u32 ngroups;  // published after the group it covers is written
  u32 groups[IGMPFLT_MAX_GROUPS];  // host order
};

namespace {

constexpr u8 kIgmp = 2;
constexpr u8 kV1Report = 0x12;
constexpr u8 kV2Report = 0x16;
constexpr u8 kV3Report = 0x22;
constexpr u32 kHeaderLen = 8;     // every IGMP message's fixed part
constexpr u32 kRecordHeader = 8;  // type, aux length, source count, group
const char kNotAttached[] = "%s: igmpflt module not attached";

// The send path reads the list without a lock while the owner appends: the
// count is loaded before any group it covers.
bool allowed(const igmpflt_ctx* ctx, u32 white, u32 n, u32 group) {
  bool listed = false;
  for (u32 i = 0; i < n && !listed; i++) listed = __atomic_load_n(&ctx->groups[i], __ATOMIC_RELAXED) == group;
  return listed == (white != 0);
}

void drop(dpmod* mod, sk_buff* skb, u32 reason) { dpmod_snd_packet_drop(mod, skb, reason); }

[[gnu::noinline]] void filter(dpmod* mod, sk_buff* skb) {
  const auto* ctx = static_cast<const igmpflt_ctx*>(mod->ctx);
  const u32 E = mod->encaplen;
  const u8* ip = skb->data + E;
  const u32 H = u32(ip[0] & 0x0F) * 4;
  if (!ctx || (ip[0] >> 4) != 4) return dpmod_snd_packet(mod, skb);
  // A later fragment carries no IGMP header to judge.
  if (get_be16(ip + 6) & 0x1FFF) return dpmod_snd_packet(mod, skb);
  skb_set_network_header(skb, int(E));
  const u32 tot = get_be16(ip + 2);
  if (H < 20 || tot < H || tot > skb->len - E) return drop(mod, skb, DP_DROP_PACKET_INVALID);
  skb_set_transport_header(skb, int(E + H));
  DP_PACKET_CB(skb)->l4proto = kIgmp;
  const u32 len = tot - H;
  if (len < kHeaderLen) return drop(mod, skb, DP_DROP_PACKET_INVALID);

  const u32 n = __atomic_load_n(&ctx->ngroups, __ATOMIC_ACQUIRE);
  const u32 white = __atomic_load_n(&ctx->white, __ATOMIC_RELAXED);
  const u8* igmp = ip + H;
  const u8 type = igmp[0];
  const u32 nrec = type == kV3Report ? get_be16(igmp + 6) : 0;
  // The records are walked against the message's end before anything is
  // judged or edited: a report that is cut off is refused whatever the
  // list says.
  u32 off = kHeaderLen, kept = 0;
  for (u32 i = 0; i < nrec; i++) {
    if (len - off < kRecordHeader) return drop(mod, skb, DP_DROP_PACKET_INVALID);
    const u8* r = igmp + off;
    const u32 rlen = kRecordHeader + 4u * get_be16(r + 2) + 4u * r[1];
    if (rlen > len - off) return drop(mod, skb, DP_DROP_PACKET_INVALID);
    if (n && allowed(ctx, white, n, get_be32(r + 4))) kept++;
    off += rlen;
  }
  if (n == 0) {
    if (white) return drop(mod, skb, DP_DROP_IGMPFLT_ALL_REMOVED);
    return dpmod_snd_packet(mod, skb);
  }
  if (type == kV1Report || type == kV2Report) {
    if (allowed(ctx, white, n, get_be32(igmp + 4))) return dpmod_snd_packet(mod, skb);
    return drop(mod, skb, DP_DROP_IGMPFLT_ALL_REMOVED);
  }
  if (type != kV3Report) return dpmod_snd_packet(mod, skb);
  const u32 removed = nrec - kept;
  if (!kept) return drop(mod, skb, DP_DROP_IGMPFLT_ALL_REMOVED);
  if (!removed) return dpmod_snd_packet(mod, skb);

  // A trace point's clone shares the bytes edited here.
  if (skb_cloned(skb) && skb_ensure_writable(skb, int(skb->len)) != 0)
    return drop(mod, skb, DP_DROP_ALLOC_FAILED);
  u8* iph = skb->data + E;
  u8* msg = iph + H;
  u32 w = kHeaderLen, r = kHeaderLen;
  for (u32 i = 0; i < nrec; i++) {
    const u8* rec = msg + r;
    const u32 rlen = kRecordHeader + 4u * get_be16(rec + 2) + 4u * rec[1];
    // The groups below the count read are never rewritten: with the same
    // count and mode each record is judged as in the walk above.
    if (allowed(ctx, white, n, get_be32(rec + 4))) {
      if (w != r) memmove(msg + w, rec, rlen);
      w += rlen;
    }
    r += rlen;
  }
  // What follows the message (link padding) moves up behind it.
  const u32 cut = r - w;
  const u32 behind = skb->len - (E + H + r);
  if (behind) memmove(msg + w, msg + r, behind);
  skb = skb_resize(skb, 0, -int(cut));
  if (!skb) return;
  // A PPPoE session header counts the PPP payload.
  if (mod->pkttype == DP_PKTTYPE_PPPOE) put_be16(skb->data + 18, u16(skb->len - 20));
  iph = skb->data + E;
  msg = iph + H;
  put_be16(msg + 6, u16(kept));
  put_be16(iph + 2, u16(tot - cut));
  put_be16(iph + 10, 0);
  put_be16(iph + 10, u16(~dp_csum_fold(dp_csum_partial(iph, H, 0))));
  put_be16(msg + 2, 0);
  put_be16(msg + 2, u16(~dp_csum_fold(dp_csum_partial(msg, len - cut, 0))));
  dpmod_snd_packet(mod, skb);
}

// Every packet of the connection passes here: only the protocol test is
// inline.
void igmpflt_snd_packet(dpmod* mod, sk_buff* skb) {
  const u32 E = mod->encaplen;
  if (skb->len < E + 20 || skb->data[E + 9] != kIgmp) return dpmod_snd_packet(mod, skb);
  filter(mod, skb);
}

int igmpflt_attach(dpmod* mod) {
  auto* ctx = static_cast<igmpflt_ctx*>(mod->ctx);
  if (!ctx) return -1;
  ctx->mod = mod;
  ctx->white = 0;
  __atomic_store_n(&mod->dp->igmpflt, ctx, __ATOMIC_RELEASE);
  return 0;
}

void igmpflt_detach(dpmod* mod) {
  auto* ctx = static_cast<igmpflt_ctx*>(mod->ctx);
  if (mod->dp->igmpflt == ctx) __atomic_store_n(&mod->dp->igmpflt, nullptr, __ATOMIC_RELEASE);
  if (ctx) ctx->mod = nullptr;
}

dp_module_struct igmpflt_module = {
    .name = "igmpflt",
    .ctxsize = sizeof(igmpflt_ctx),
    .flags = DP_MODFLAG_IPV4,
    .modclass = nullptr,
    .attach = igmpflt_attach,
    .detach = igmpflt_detach,
    .flush = nullptr,
    .snd_packet = igmpflt_snd_packet,
    .snd_frag = nullptr,
    .snd_fragquery = nullptr,
    .rcv_packet = nullptr,
    .rcv_frag = nullptr,
    .rcv_fragquery = nullptr,
    .next = nullptr,
};

igmpflt_ctx* ctx_of(datapipe* dp) {
  igmpflt_ctx* ctx = dp ? dp->igmpflt : nullptr;
  if (!ctx) dpenv_errmsg(kNotAttached, dp && dp->name ? dp->name : "");
  return ctx;
}

}  // namespace

dp_module_struct* igmpflt_module_desc = &igmpflt_module;

int dp_igmpflt_set_white(datapipe* dp, u32 white) {
  igmpflt_ctx* ctx = ctx_of(dp);
  if (!ctx) return -1;
  __atomic_store_n(&ctx->white, white, __ATOMIC_RELAXED);
  return 0;
}

int dp_igmpflt_add_group(datapipe* dp, be32 group) {
  igmpflt_ctx* ctx = ctx_of(dp);
  if (!ctx) return -1;
  const u32 g = be32_to_cpu(group);
  if ((g >> 28) != 0xE) {
    dpmod_errmsg(ctx->mod, "group %s is not multicast address", ipaddr2str(group));
    return -1;
  }
  const u32 n = ctx->ngroups;
  for (u32 i = 0; i < n; i++)
    if (ctx->groups[i] == g) return 0;
  if (n >= IGMPFLT_MAX_GROUPS) {
    dpmod_errmsg(ctx->mod, "too many groups");
    return -1;
  }
  __atomic_store_n(&ctx->groups[n], g, __ATOMIC_RELAXED);
  __atomic_store_n(&ctx->ngroups, n + 1, __ATOMIC_RELEASE);
  return 0;
}
