// The pipe's answers to packets it refuses or cannot forward: ICMP and
// ICMPv6 errors and TCP resets built in place from the offending packet,
// turned around and sent back from the refusing instance, with per-pipe
// token buckets and the reject policy of the three reject operations.
//
// Every packet is hostile here: a header that is not wholly present is
// never read, and a packet that cannot be answered is dropped with
// "reject not possible".
#include <cstring>

#include "datapipe/datapipe.h"
#include "datapipe/dphelper.h"
#include "datapipe/skbsupport.h"
#include "support/ctimer.h"

namespace {

constexpr u8 kProtoIcmp = 1;
constexpr u8 kProtoTcp = 6;
constexpr u8 kProtoUdp = 17;
constexpr u8 kProtoIcmpv6 = 58;

constexpr u8 kTcpFin = 0x01;
constexpr u8 kTcpSyn = 0x02;
constexpr u8 kTcpRst = 0x04;
constexpr u8 kTcpAck = 0x10;

// The longest ICMPv6 error: the IPv6 minimum MTU.
constexpr unsigned kIcmpv6ErrorMax = 1280;

// ICMP types whose errors carry the precedence of network control (their
// TOS becomes (offending & 0x1E) | 0xC0); the rest copy the offending TOS.
constexpr bool icmperrorp[19] = {
    false, true, true, true, true, true, false, true, true, true,
    true,  false, false, false, false, false, false, false, false,
};

// Bucket parameters at creation: {f, t, s, p}.
struct rl_default {
  u32 f, t, s, p;
};
constexpr rl_default kBucketDefaults[DP_RATELIMITS] = {
    {6, 10, 1, 1},  {6, 10, 1, 1},  {10, 10, 1, 20}, {10, 10, 1, 20},
    {6, 10, 1, 1},  {6, 10, 1, 1},  {10, 10, 1, 20}, {10, 10, 1, 20},
};

u16 csum(const u8* data, size_t len, u32 sum = 0) { return u16(~dp_csum_fold(dp_csum_partial(data, len, sum))); }

// Ones' complement sum of the IPv6 pseudo-header.
u32 pseudo6(const u8* src, const u8* dst, u32 len, u8 next) {
  u32 sum = dp_csum_partial(src, 16, 0);
  sum = dp_csum_partial(dst, 16, sum);
  sum += len >> 16;
  sum += len & 0xFFFF;
  sum += next;
  return sum;
}

u32 pseudo4(const u8* src, const u8* dst, u32 len, u8 proto) {
  u32 sum = dp_csum_partial(src, 4, 0);
  sum = dp_csum_partial(dst, 4, sum);
  sum += len;
  sum += proto;
  return sum;
}

bool is_ipv6_chain(const dpmod* mod) { return mod->chainkind == DP_CHAIN_IPV6; }

// The network header's offset from the data: located, or the link header
// length behind the data start.
unsigned l3_offset(const dpmod* mod, sk_buff* skb) {
  if (skb->network_header == DP_HDR_UNSET || skb_network_header(skb) < skb->data)
    skb_set_network_header(skb, int(mod->encaplen));
  return unsigned(skb_network_offset(skb));
}

// Bytes of the IP datagram present from its header on: the buffer, cut at
// the header's own length so that link padding is never quoted.
unsigned ipv4_avail(const sk_buff* skb, unsigned l3) {
  const unsigned have = skb->len - l3;
  const unsigned tot = get_be16(skb->data + l3 + 2);
  return tot >= 20 && tot < have ? tot : have;
}
unsigned ipv6_avail(const sk_buff* skb, unsigned l3) {
  const unsigned have = skb->len - l3;
  const unsigned tot = 40u + get_be16(skb->data + l3 + 4);
  return tot < have ? tot : have;
}

bool valid_ipv4(const sk_buff* skb, unsigned l3) {
  if (skb->len < l3 + 20) return false;
  const u8* ip = skb->data + l3;
  const unsigned hl = (ip[0] & 0x0F) * 4u;
  return (ip[0] >> 4) == 4 && hl >= 20 && l3 + hl <= skb->len;
}
bool valid_ipv6(const sk_buff* skb, unsigned l3) {
  return skb->len >= l3 + 40 && (skb->data[l3] >> 4) == 6;
}

// Drops that refuse an answer, in the direction the packet travelled.
void drop_snd(dpmod* mod, sk_buff* skb, u32 reason) { dpmod_snd_packet_drop(mod, skb, reason); }
void drop_rcv(dpmod* mod, sk_buff* skb, u32 reason) { dpmod_rcv_packet_drop(mod, skb, reason); }

// Hands an answer built from a packet of the host back to the host.
void answer_to_host(dpmod* mod, sk_buff* skb) {
  skb = dp_packet_change_direction_to_snd(mod->dp, skb);
  if (skb) dpmod_rcv_packet(mod, skb);
}
// Hands an answer built from a packet of the device back to the device.
void answer_to_device(dpmod* mod, sk_buff* skb) {
  skb = dp_packet_change_direction_to_rcv(mod->dp, skb);
  if (skb) dpmod_snd_packet(mod, skb);
}

bool all_zero(const u8* a, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (a[i]) return false;
  return true;
}

// A PPPoE session header counts the PPP payload: an answer of another
// length must say so, or the peer cuts or refuses it.
void fix_link_length(u32 pkttype, sk_buff* skb) {
  if (pkttype == DP_PKTTYPE_PPPOE && skb->len >= 22) put_be16(skb->data + 18, u16(skb->len - 20));
}

// The router's own address for an ICMPv6 answer: its global one, else its
// link-local one; null when it has neither. The offending packet's
// destination is no fallback: for a packet from the host that is the
// remote peer, which the answer would then impersonate.
const u8* own_ipv6_source(const datapipe* dp) {
  if (!all_zero(dp->ipv6.gua, 16)) return dp->ipv6.gua;
  if (!all_zero(dp->ipv6.linklocal, 16)) return dp->ipv6.linklocal;
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Token buckets.

u32 adjust_ratelimit(dp_ratelimit* rl) {
  if (!rl->burstfactor) rl->burstfactor = 6;
  if (!rl->ticks) rl->ticks = 10;
  if (!rl->interval) rl->interval = 1;
  if (!rl->packets) rl->packets = 1;
  rl->capacity = rl->burstfactor * rl->ticks * rl->interval * rl->packets;
  return rl->capacity;
}

int dpmod_ratelimit_allow(dp_ratelimit* rl) {
  const u32 now = ctimer_elapsed(rl->ticks ? rl->ticks : 10);
  // A long quiet time must fill the bucket, not wrap the token count.
  const u64 refill = u64(now - rl->lasttick) * rl->packets + rl->tokens;
  rl->lasttick = now;
  rl->tokens = refill > rl->capacity ? rl->capacity : u32(refill);
  const u32 cost = rl->interval * rl->ticks;
  if (rl->tokens < cost) return 0;
  rl->tokens -= cost;
  return 1;
}

void dp_icmp_ratelimit_init(datapipe* dp) {
  for (u32 i = 0; i < DP_RATELIMITS; ++i) {
    dp_ratelimit* rl = &dp->icmp.rl[i];
    const rl_default& d = kBucketDefaults[i];
    *rl = {};
    rl->burstfactor = d.f;
    rl->ticks = d.t;
    rl->interval = d.s;
    rl->packets = d.p;
    adjust_ratelimit(rl);
    rl->tokens = 0;
    rl->lasttick = ctimer_elapsed(rl->ticks) - rl->burstfactor * rl->ticks;
  }
}

int dpmod_icmp_ratelimit_allow(dpmod* mod, u8 type, u8 code) {
  dp_ratelimit* rl = mod->dp->icmp.rl;
  switch (type) {
    case 3:
      return code == 4 ? 1 : dpmod_ratelimit_allow(&rl[DP_RL_DESTUNREACH]);
    case 11:
      return dpmod_ratelimit_allow(&rl[DP_RL_TIMEEXCEEDED]);
    case 0:
      return dpmod_ratelimit_allow(&rl[DP_RL_ECHOREPLY]);
    case 8:
      return dpmod_ratelimit_allow(&rl[DP_RL_ECHOREQUEST]);
    default:
      return 1;
  }
}

int dpmod_icmp6_ratelimit_allow(dpmod* mod, u8 type) {
  dp_ratelimit* rl = mod->dp->icmp.rl;
  switch (type) {
    case 1:
      return dpmod_ratelimit_allow(&rl[DP_RL6_DESTUNREACH]);
    case 2:
    case 3:
      return dpmod_ratelimit_allow(&rl[DP_RL6_TOOBIG_TIMEEXCEEDED]);
    case 129:
      return dpmod_ratelimit_allow(&rl[DP_RL6_ECHOREPLY]);
    case 128:
      return dpmod_ratelimit_allow(&rl[DP_RL6_ECHOREQUEST]);
    default:
      return 1;
  }
}

// ---------------------------------------------------------------------------
// Locating headers and the error tests.

int dpmod_locate_transport(dpmod* mod, sk_buff* skb, u8* protocol) {
  const unsigned l3 = l3_offset(mod, skb);
  if (is_ipv6_chain(mod)) {
    if (!valid_ipv6(skb, l3)) return -1;
    if (skb->transport_header != DP_HDR_UNSET && skb_transport_header(skb) >= skb->data + l3 + 40) {
      *protocol = DP_PACKET_CB(skb)->l4proto;
      return skb_transport_offset(skb);
    }
    u8 nh = skb->data[l3 + 6];
    int off = ip6_skip_exthdr(skb, int(l3 + 40), &nh);
    if (off < 0) {
      off = int(l3 + 40);
      nh = skb->data[l3 + 6];
    }
    skb_set_transport_header(skb, off);
    DP_PACKET_CB(skb)->l4proto = nh;
    *protocol = nh;
    return off;
  }
  if (!valid_ipv4(skb, l3)) return -1;
  const u8* ip = skb->data + l3;
  const int off = int(l3 + (ip[0] & 0x0F) * 4u);
  skb_set_transport_header(skb, off);
  DP_PACKET_CB(skb)->l4proto = ip[9];
  *protocol = ip[9];
  return off;
}

// Unreadable headers count as errors: what cannot be checked is never
// answered.
int dpmod_is_icmp_error(dpmod* mod, sk_buff* skb) {
  u8 proto = 0;
  const int off = dpmod_locate_transport(mod, skb, &proto);
  if (off < 0) return 1;
  if (proto != kProtoIcmp) return 0;
  if (unsigned(off) >= skb->len) return 1;
  const u8 type = skb->data[off];
  return type != 0 && type != 8;
}

int dpmod_is_icmpv6_error(dpmod* mod, sk_buff* skb) {
  u8 proto = 0;
  const int off = dpmod_locate_transport(mod, skb, &proto);
  if (off < 0) return 1;
  if (proto != kProtoIcmpv6) return 0;
  if (unsigned(off) >= skb->len) return 1;
  return skb->data[off] < 128;
}

namespace {

// The error test of the chain the instance is in.
bool is_error(dpmod* mod, sk_buff* skb) {
  return is_ipv6_chain(mod) ? dpmod_is_icmpv6_error(mod, skb) : dpmod_is_icmp_error(mod, skb);
}

}  // namespace

// ---------------------------------------------------------------------------
// Builders.

sk_buff* dphelper_replace_with_icmp(u32 pkttype, be32 saddr, sk_buff* skb, u8 type, u8 code, u32 info) {
  const unsigned L = dp_pkttype2encaplen(pkttype);
  if (!valid_ipv4(skb, L)) {
    skb_free(skb);
    return nullptr;
  }
  const u8* oip = skb->data + L;
  const unsigned hl = (oip[0] & 0x0F) * 4u;
  const unsigned avail = ipv4_avail(skb, L);
  const unsigned quote = hl + (avail - hl < 8 ? avail - hl : 8);

  const int head = 28;
  const int tail = int(L + 28 + quote) - int(skb->len + head);
  skb = skb_resize(skb, head, tail);
  if (!skb) return nullptr;
  u8* d = skb->data;
  memmove(d, d + head, L);
  dphelper_swap_hardheader(pkttype, skb);

  u8* q = d + L + 28;  // the quoted offending header
  u8* ip = d + L;
  u8* icmp = ip + 20;
  const u8 otos = q[1];
  ip[0] = 0x45;
  ip[1] = (type >= 19 || icmperrorp[type]) ? u8((otos & 0x1E) | 0xC0) : otos;
  put_be16(ip + 2, u16(28 + quote));
  memcpy(ip + 4, q + 4, 2);  // identification
  put_be16(ip + 6, 0);
  ip[8] = 64;
  ip[9] = kProtoIcmp;
  put_be16(ip + 10, 0);
  if (saddr != be32{})
    put_be32(ip + 12, be32_to_cpu(saddr));
  else
    memcpy(ip + 12, q + 16, 4);
  memcpy(ip + 16, q + 12, 4);
  put_be16(ip + 10, csum(ip, 20));

  icmp[0] = type;
  icmp[1] = code;
  put_be16(icmp + 2, 0);
  put_be32(icmp + 4, info);
  put_be16(icmp + 2, csum(icmp, 8 + quote));
  fix_link_length(pkttype, skb);

  skb_set_network_header(skb, int(L));
  skb_set_transport_header(skb, int(L + 20));
  DP_PACKET_CB(skb)->l4proto = kProtoIcmp;
  DP_PACKET_CB(skb)->flags |= DP_CB_REWRITTEN;
  return skb;
}

sk_buff* dpmod_replace_with_icmp(dpmod* mod, be32 saddr, sk_buff* skb, u8 type, u8 code, u32 info) {
  return dphelper_replace_with_icmp(mod->pkttype, saddr, skb, type, code, info);
}

sk_buff* dpmod_replace_with_icmpv6(dpmod* mod, const u8* saddr, sk_buff* skb, u8 type, u8 code, u32 info) {
  const unsigned L = mod->encaplen;
  if (!valid_ipv6(skb, L)) {
    skb_free(skb);
    return nullptr;
  }
  const unsigned n = ipv6_avail(skb, L);
  const unsigned quote = n + 48 <= kIcmpv6ErrorMax ? n : kIcmpv6ErrorMax - 48;

  const int head = 48;
  const int tail = int(L + 48 + quote) - int(skb->len + head);
  skb = skb_resize(skb, head, tail);
  if (!skb) return nullptr;
  u8* d = skb->data;
  memmove(d, d + head, L);
  dpmod_swap_hardheader(mod, skb);

  u8* q = d + L + 48;
  u8* ip6 = d + L;
  u8* icmp = ip6 + 40;
  put_be32(ip6, 0x60000000u);
  put_be16(ip6 + 4, u16(quote + 8));
  ip6[6] = kProtoIcmpv6;
  ip6[7] = READ_ONCE(mod->dp->ipv6_hoplimit);
  if (saddr && !all_zero(saddr, 16))
    memcpy(ip6 + 8, saddr, 16);
  else
    memcpy(ip6 + 8, q + 24, 16);
  memcpy(ip6 + 24, q + 8, 16);

  icmp[0] = type;
  icmp[1] = code;
  put_be16(icmp + 2, 0);
  put_be32(icmp + 4, info);
  put_be16(icmp + 2, csum(icmp, 8 + quote, pseudo6(ip6 + 8, ip6 + 24, 8 + quote, kProtoIcmpv6)));
  fix_link_length(mod->pkttype, skb);

  skb_set_network_header(skb, int(L));
  skb_set_transport_header(skb, int(L + 40));
  DP_PACKET_CB(skb)->l4proto = kProtoIcmpv6;
  DP_PACKET_CB(skb)->flags |= DP_CB_REWRITTEN;
  return skb;
}

namespace {

// What a reset takes from the segment it answers.
struct tcp_answer {
  u8 ports[4];
  u32 seq;
  u32 ack;
  u8 flags;
  u32 seglen;  // payload bytes
};

// Reads the TCP header at `off` of a datagram whose IP length from its
// header at `l3` is `iplen`; false when the header is not wholly there.
bool read_tcp(const sk_buff* skb, unsigned l3, unsigned off, unsigned iplen, tcp_answer* t) {
  if (off + 20 > skb->len) return false;
  const u8* th = skb->data + off;
  const unsigned doff = (th[12] >> 4) * 4u;
  if (doff < 20) return false;
  memcpy(t->ports, th, 4);
  t->seq = get_be32(th + 4);
  t->ack = get_be32(th + 8);
  t->flags = th[13];
  const unsigned hdrs = (off - l3) + doff;
  t->seglen = iplen > hdrs ? iplen - hdrs : 0;
  return true;
}

void write_rst(u8* th, const tcp_answer& t) {
  memcpy(th, t.ports + 2, 2);
  memcpy(th + 2, t.ports, 2);
  if (t.flags & kTcpAck) {
    put_be32(th + 4, t.ack);
    put_be32(th + 8, 0);
    th[13] = kTcpRst;
  } else {
    const u32 ack = t.seq + t.seglen + ((t.flags & kTcpSyn) ? 1 : 0) + ((t.flags & kTcpFin) ? 1 : 0);
    put_be32(th + 4, 0);
    put_be32(th + 8, ack);
    th[13] = kTcpRst | kTcpAck;
  }
  th[12] = 5 << 4;
  put_be16(th + 14, 0);  // window
  put_be16(th + 16, 0);  // checksum
  put_be16(th + 18, 0);  // urgent pointer
}

}  // namespace

sk_buff* replace_with_tcprst(dpmod* mod, sk_buff* skb) {
  const unsigned L = mod->encaplen;
  const unsigned l3 = l3_offset(mod, skb);
  if (l3 != L || !valid_ipv4(skb, L)) {
    skb_free(skb);
    return nullptr;
  }
  const u8* oip = skb->data + L;
  const unsigned hl = (oip[0] & 0x0F) * 4u;
  tcp_answer t{};
  if (!read_tcp(skb, L, L + hl, get_be16(oip + 2), &t)) {
    skb_free(skb);
    return nullptr;
  }
  u8 saddr[4], daddr[4];
  memcpy(saddr, oip + 12, 4);
  memcpy(daddr, oip + 16, 4);
  const u8 tos = oip[1];
  const u16 id = get_be16(oip + 4);

  dpmod_swap_hardheader(mod, skb);
  skb = skb_resize(skb, 0, int(L + 40) - int(skb->len));
  if (!skb) return nullptr;
  u8* ip = skb->data + L;
  u8* th = ip + 20;
  ip[0] = 0x45;
  ip[1] = tos;
  put_be16(ip + 2, 40);
  put_be16(ip + 4, id);
  put_be16(ip + 6, 0);
  ip[8] = 64;
  ip[9] = kProtoTcp;
  put_be16(ip + 10, 0);
  memcpy(ip + 12, daddr, 4);
  memcpy(ip + 16, saddr, 4);
  put_be16(ip + 10, csum(ip, 20));
  write_rst(th, t);
  put_be16(th + 16, csum(th, 20, pseudo4(ip + 12, ip + 16, 20, kProtoTcp)));
  fix_link_length(mod->pkttype, skb);

  skb_set_network_header(skb, int(L));
  skb_set_transport_header(skb, int(L + 20));
  DP_PACKET_CB(skb)->l4proto = kProtoTcp;
  DP_PACKET_CB(skb)->flags |= DP_CB_REWRITTEN;
  return skb;
}

sk_buff* replace_with_tcprst_ipv6(dpmod* mod, sk_buff* skb) {
  const unsigned L = mod->encaplen;
  u8 proto = 0;
  const int off = dpmod_locate_transport(mod, skb, &proto);
  const unsigned l3 = unsigned(skb_network_offset(skb));
  tcp_answer t{};
  if (off < 0 || proto != kProtoTcp || l3 != L ||
      !read_tcp(skb, L, unsigned(off), 40u + get_be16(skb->data + L + 4), &t)) {
    skb_free(skb);
    return nullptr;
  }
  u8 saddr[16], daddr[16];
  memcpy(saddr, skb->data + L + 8, 16);
  memcpy(daddr, skb->data + L + 24, 16);

  dpmod_swap_hardheader(mod, skb);
  skb = skb_resize(skb, 0, int(L + 60) - int(skb->len));
  if (!skb) return nullptr;
  u8* ip6 = skb->data + L;
  u8* th = ip6 + 40;
  put_be32(ip6, 0x60000000u);
  put_be16(ip6 + 4, 20);
  ip6[6] = kProtoTcp;
  ip6[7] = READ_ONCE(mod->dp->ipv6_hoplimit);
  memcpy(ip6 + 8, daddr, 16);
  memcpy(ip6 + 24, saddr, 16);
  write_rst(th, t);
  put_be16(th + 16, csum(th, 20, pseudo6(ip6 + 8, ip6 + 24, 20, kProtoTcp)));
  fix_link_length(mod->pkttype, skb);

  skb_set_network_header(skb, int(L));
  skb_set_transport_header(skb, int(L + 40));
  DP_PACKET_CB(skb)->l4proto = kProtoTcp;
  DP_PACKET_CB(skb)->flags |= DP_CB_REWRITTEN;
  return skb;
}

// ---------------------------------------------------------------------------
// Answers.

void dpmod_rcv_icmp(dpmod* mod, sk_buff* skb, u8 type, u8 code, u32 info) {
  if (dpmod_is_icmp_error(mod, skb)) return drop_snd(mod, skb, DP_DROP_REJECT_NOT_POSSIBLE);
  skb = dpmod_replace_with_icmp(mod, mod->dp->snd4.ipaddr, skb, type, code, info);
  if (skb) answer_to_host(mod, skb);
}

void dpmod_rcv_icmpv6(dpmod* mod, sk_buff* skb, u8 type, u8 code, u32 info) {
  if (dpmod_is_icmpv6_error(mod, skb)) return drop_snd(mod, skb, DP_DROP_REJECT_NOT_POSSIBLE);
  const u8* src = own_ipv6_source(mod->dp);
  if (!src) return drop_snd(mod, skb, DP_DROP_REJECT_NOT_POSSIBLE);
  skb = dpmod_replace_with_icmpv6(mod, src, skb, type, code, info);
  if (skb) answer_to_host(mod, skb);
}

void dpmod_snd_icmp(dpmod* mod, sk_buff* skb, u8 type, u8 code, u32 info) {
  if (dpmod_is_icmp_error(mod, skb)) return drop_rcv(mod, skb, DP_DROP_REJECT_NOT_POSSIBLE);
  if (!dpmod_icmp_ratelimit_allow(mod, type, code)) return drop_rcv(mod, skb, DP_DROP_ICMP_RATE_LIMIT);
  skb = dpmod_replace_with_icmp(mod, mod->dp->snd4.ipaddr, skb, type, code, info);
  if (skb) answer_to_device(mod, skb);
}

void dpmod_snd_icmpv6(dpmod* mod, sk_buff* skb, u8 type, u8 code, u32 info) {
  if (dpmod_is_icmpv6_error(mod, skb)) return drop_rcv(mod, skb, DP_DROP_REJECT_NOT_POSSIBLE);
  const u8* src = own_ipv6_source(mod->dp);
  if (!src) return drop_rcv(mod, skb, DP_DROP_REJECT_NOT_POSSIBLE);
  if (!dpmod_icmp6_ratelimit_allow(mod, type)) return drop_rcv(mod, skb, DP_DROP_ICMP_RATE_LIMIT);
  skb = dpmod_replace_with_icmpv6(mod, src, skb, type, code, info);
  if (skb) answer_to_device(mod, skb);
}

namespace {

// Fragmentation needed / packet too big, unlimited. An ICMP error that is
// too big is dropped rather than answered: two routers would otherwise
// bounce errors about errors.
sk_buff* build_frag_needed(dpmod* mod, sk_buff* skb, u32 mtu) {
  if (is_ipv6_chain(mod)) return dpmod_replace_with_icmpv6(mod, own_ipv6_source(mod->dp), skb, 2, 0, mtu);
  return dpmod_replace_with_icmp(mod, mod->dp->snd4.ipaddr, skb, 3, 4, mtu);
}

// Not answerable: an error about an error, or an IPv6 answer without an
// address of the router to send it from.
bool frag_needed_refused(dpmod* mod, sk_buff* skb) {
  return is_error(mod, skb) || (is_ipv6_chain(mod) && !own_ipv6_source(mod->dp));
}

}  // namespace

void dpmod_rcv_frag_needed(dpmod* mod, sk_buff* skb, u32 mtu) {
  if (frag_needed_refused(mod, skb)) return drop_snd(mod, skb, DP_DROP_REJECT_NOT_POSSIBLE);
  skb = build_frag_needed(mod, skb, mtu);
  if (skb) answer_to_host(mod, skb);
}

void dpmod_snd_frag_needed(dpmod* mod, sk_buff* skb, u32 mtu) {
  if (frag_needed_refused(mod, skb)) return drop_rcv(mod, skb, DP_DROP_REJECT_NOT_POSSIBLE);
  skb = build_frag_needed(mod, skb, mtu);
  if (skb) answer_to_device(mod, skb);
}

void dpmod_snd_fragtime_exceeded(dpmod* mod, sk_buff* skb) {
  if (is_ipv6_chain(mod))
    dpmod_rcv_icmpv6(mod, skb, 3, 1, 0);
  else
    dpmod_rcv_icmp(mod, skb, 11, 1, 0);
}

void dpmod_rcv_fragtime_exceeded(dpmod* mod, sk_buff* skb) {
  if (is_ipv6_chain(mod))
    dpmod_snd_icmpv6(mod, skb, 3, 1, 0);
  else
    dpmod_snd_icmp(mod, skb, 11, 1, 0);
}

// ---------------------------------------------------------------------------
// Rejects.

namespace {

// What the reject policy looks at in a packet.
struct reject_view {
  bool ok;        // headers readable
  bool v6;
  u8 proto;
  int l4;         // transport offset from the data
  const u8* ip;   // network header
  bool icmp_echo_request;
  bool icmp_any;  // ICMP (v4 on the IPv4 chain, v6 on the IPv6 chain)
  bool tcp;
  bool tcp_rst;   // TCP with RST, or TCP without a whole header
  u16 dport;
};

reject_view view_of(dpmod* mod, sk_buff* skb) {
  reject_view v{};
  v.v6 = is_ipv6_chain(mod);
  v.l4 = dpmod_locate_transport(mod, skb, &v.proto);
  if (v.l4 < 0) return v;
  v.ok = true;
  v.ip = skb_network_header(skb);
  const unsigned l4 = unsigned(v.l4);
  const unsigned have = l4 < skb->len ? skb->len - l4 : 0;
  const u8* p = skb->data + l4;
  if (v.proto == (v.v6 ? kProtoIcmpv6 : kProtoIcmp)) {
    v.icmp_any = true;
    v.icmp_echo_request = have >= 1 && p[0] == (v.v6 ? 128 : 8);
  } else if (v.proto == kProtoTcp) {
    v.tcp = true;
    v.tcp_rst = have < 20 || (p[13] & kTcpRst);
    if (have >= 4) v.dport = get_be16(p + 2);
  } else if (v.proto == kProtoUdp && have >= 4) {
    v.dport = get_be16(p + 2);
  }
  return v;
}

bool ipv4_dst_silent(const u8* ip) {
  const u32 d = get_be32(ip + 16);
  return d == 0xFFFFFFFFu || (d & 0xF0000000u) == 0xE0000000u;
}

bool ipv6_dst_silent(const u8* ip6) {
  const u8* d = ip6 + 24;
  return d[0] == 0xFF || (d[0] == 0xFE && (d[1] & 0xC0) == 0x80);
}

void tell_snd_filtered(datapipe* dp, sk_buff* skb) {
  if (dp->snd.packet_filtered) dp->snd.packet_filtered(dp->snd.ctx, skb);
}
void tell_rcv_filtered(datapipe* dp, sk_buff* skb) {
  if (dp->rcv.packet_filtered) dp->rcv.packet_filtered(dp->rcv.ctx, skb);
}

// The host-side rejects differ only in the answers they give.
void host_side_reject(dpmod* mod, sk_buff* skb, bool noroute) {
  datapipe* dp = mod->dp;
  const reject_view v = view_of(mod, skb);
  if (!v.ok) return drop_snd(mod, skb, DP_DROP_REJECT_NOT_POSSIBLE);
  if (v.v6 ? ipv6_dst_silent(v.ip) : ipv4_dst_silent(v.ip)) return drop_snd(mod, skb, DP_DROP_REJECT_NOT_POSSIBLE);
  if (v.icmp_any && !v.icmp_echo_request) return drop_snd(mod, skb, DP_DROP_REJECT_NOT_POSSIBLE);
  if (v.tcp && v.tcp_rst) return drop_snd(mod, skb, DP_DROP_REJECT_NOT_POSSIBLE);

  if (!noroute) tell_snd_filtered(dp, skb);
  if (v.tcp && !noroute) {
    skb = v.v6 ? replace_with_tcprst_ipv6(mod, skb) : replace_with_tcprst(mod, skb);
    if (skb) answer_to_host(mod, skb);
    return;
  }
  if (v.v6)
    dpmod_rcv_icmpv6(mod, skb, 1, noroute ? 0 : 1, 0);
  else
    dpmod_rcv_icmp(mod, skb, 3, noroute ? 0 : 13, 0);
}

// Answers of the device-side reject by security level.
enum class rcv_answer { silent, reset, icmp };
struct rcv_policy {
  rcv_answer what;
  u8 type;
  u8 code;
};

rcv_policy rcv_policy_of(const datapipe* dp, const reject_view& v, bool own) {
  const u32 level = dp->security > DP_SEC_FIREWALL ? DP_SEC_FIREWALL : dp->security;
  if (level == DP_SEC_QUIET) return {rcv_answer::silent, 0, 0};
  if (v.icmp_any && !v.icmp_echo_request) return {rcv_answer::silent, 0, 0};
  if (level == DP_SEC_FIREWALL) return v.v6 ? rcv_policy{rcv_answer::icmp, 1, 1} : rcv_policy{rcv_answer::icmp, 3, 13};
  // DP_SEC_HOST
  if (v.v6) {
    if (v.icmp_any || !own) return {rcv_answer::icmp, 1, 3};
    if (v.tcp) return {rcv_answer::reset, 0, 0};
    if (v.proto == kProtoUdp) return {rcv_answer::icmp, 1, 4};
    return {rcv_answer::icmp, 4, 1};
  }
  if (v.icmp_any || !own) return {rcv_answer::icmp, 3, 1};
  if (v.tcp) return {rcv_answer::reset, 0, 0};
  if (v.proto == kProtoUdp) return {rcv_answer::icmp, 3, 3};
  return {rcv_answer::icmp, 3, 2};
}

void device_reset(dpmod* mod, sk_buff* skb, bool v6) {
  dp_ratelimit* rl = &mod->dp->icmp.rl[v6 ? DP_RL6_DESTUNREACH : DP_RL_DESTUNREACH];
  if (!dpmod_ratelimit_allow(rl)) return drop_rcv(mod, skb, DP_DROP_ICMP_RATE_LIMIT);
  tell_rcv_filtered(mod->dp, skb);
  skb = v6 ? replace_with_tcprst_ipv6(mod, skb) : replace_with_tcprst(mod, skb);
  if (skb) answer_to_device(mod, skb);
}

}  // namespace

void dpmod_snd_packet_reject(dpmod* mod, sk_buff* skb) { host_side_reject(mod, skb, false); }

void dpmod_snd_packet_noroute(dpmod* mod, sk_buff* skb) { host_side_reject(mod, skb, true); }

void dpmod_rcv_packet_reject(dpmod* mod, sk_buff* skb) {
  datapipe* dp = mod->dp;
  if (dp->pkttype == DP_PKTTYPE_ETHER && skb->len >= 1 && (skb->data[0] & 1))
    return drop_rcv(mod, skb, DP_DROP_REJECT_NOT_POSSIBLE);
  const reject_view v = view_of(mod, skb);
  if (!v.ok) return drop_rcv(mod, skb, DP_DROP_REJECT_NOT_POSSIBLE);

  bool own = false;
  if (v.v6) {
    if (ipv6_dst_silent(v.ip)) return drop_rcv(mod, skb, DP_DROP_REJECT_NOT_POSSIBLE);
    own = dp_is_my_in6_addr(dp, v.ip + 24);
  } else {
    if (ipv4_dst_silent(v.ip)) return drop_rcv(mod, skb, DP_DROP_REJECT_NOT_POSSIBLE);
    const be32 d = cpu_to_be32(get_be32(v.ip + 16));
    if (d == dp->network || d == dp->broadcast) return drop_rcv(mod, skb, DP_DROP_REJECT_NOT_POSSIBLE);
    own = d == dp->snd4.ipaddr || (dp->masqaddr != be32{} && d == dp->masqaddr);
  }
  if (v.tcp && v.tcp_rst) return drop_rcv(mod, skb, DP_DROP_REJECT_NOT_POSSIBLE);
  if (v.tcp && (v.dport == 113 || v.dport == 1080)) return device_reset(mod, skb, v.v6);

  const rcv_policy p = rcv_policy_of(dp, v, own);
  switch (p.what) {
    case rcv_answer::silent:
      return drop_rcv(mod, skb, DP_DROP_REJECT_NOT_POSSIBLE);
    case rcv_answer::reset:
      return device_reset(mod, skb, v.v6);
    case rcv_answer::icmp:
      tell_rcv_filtered(dp, skb);
      if (v.v6)
        dpmod_snd_icmpv6(mod, skb, p.type, p.code, 0);
      else
        dpmod_snd_icmp(mod, skb, p.type, p.code, 0);
      return;
  }
}
