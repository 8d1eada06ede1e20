// Stateless IPv4/IPv6 translation for MAP-T and 464XLAT (RFC 7915 with the
// address mappings of the softwire rules): IPv4 packets of the LAN become
// IPv6 packets on the way to the WAN, the softwire's IPv6 packets become
// IPv4 on the way in.
//
// Only headers change. The new headers are built on the stack and written
// over the old ones, the difference taken from or given back to the
// headroom; the payload stays where it is, so a translated packet holds the
// bytes a replacement of the header range would leave, without the payload
// being moved or the packet allocated anew. The transport checksums are
// adjusted for the changed pseudo-header; ICMP messages are summed anew.
#include <cstring>

#include "datapipe/dphelper.h"
#include "datapipe/ipcheck.h"
#include "datapipe/ipfrag.h"
#include "datapipe/skbsupport.h"
#include "ipv6/ip4to6.h"
#include "ipv6/s46_rules.h"
#include "platform/random.h"
#include "rules/ipproto.h"
#include "support/cratelimit.h"

namespace {

constexpr u8 kIcmp = 1, kTcp = 6, kUdp = 17, kDccp = 33, kFrag6 = 44, kIcmp6 = 58, kUdpLite = 136;
// The unknown-source address of RFC 7915 (192.0.0.8).
constexpr u32 kDummyIpv4 = 0xC0000008u;

template <typename T>
T rd(const T& w) {
  return __atomic_load_n(&w, __ATOMIC_RELAXED);
}

// Inner-packet faults are the remote's to cause: their lines are limited.
cmsglimit xlat_msgs = CMSGLIMIT_INIT(xlat_msgs, 10, 5, 10);

#define XLAT_MSG(mod, ...)                               \
  do {                                                   \
    u32 suppressed_ = 0;                                 \
    if (cmsglimit_allow(&xlat_msgs, &suppressed_)) {     \
      if (suppressed_) dpmod_errmsg(mod, "%u lines suppressed", unsigned(suppressed_)); \
      dpmod_errmsg(mod, __VA_ARGS__);                    \
    }                                                    \
  } while (0)

// A stored checksum after the summed data lost `sub` and gained `add`
// (both ones' complement sums, RFC 1624 eq. 3).
u16 csum_adjust(u16 stored, u32 sub, u32 add) {
  u32 x = u16(~stored);
  x += u16(~dp_csum_fold(sub));
  x += dp_csum_fold(add);
  return u16(~dp_csum_fold(x));
}

bool is_port_proto(u8 p) { return p == kTcp || p == kUdp || p == kDccp || p == kUdpLite; }

// Where the checksum of a port protocol's header sits.
u32 csum_offset(u8 proto) { return proto == kTcp ? 16 : 6; }

// Adjusts the transport checksum in the `avail` bytes at `l4` for a
// pseudo-header whose addresses summed `sub` and now sum `add`. A UDP
// checksum of 0 (none) stays; a field beyond the data is left alone.
void adjust_l4(u8 proto, u8* l4, u32 avail, u32 sub, u32 add) {
  if (!is_port_proto(proto)) return;
  const u32 at = csum_offset(proto);
  if (avail < at + 2) return;
  const u16 c = get_be16(l4 + at);
  if (proto == kUdp && c == 0) return;
  u16 n = csum_adjust(c, sub, add);
  if (proto == kUdp && n == 0) n = 0xFFFF;
  put_be16(l4 + at, n);
}

// Writes `nlen` new header bytes over the `olen` bytes behind the link
// header, growing into or giving back headroom. Null when memory ran out
// (the packet is then freed).
sk_buff* swap_headers(dpmod* mod, sk_buff* skb, u32 olen, const u8* nbytes, u32 nlen) {
  const u32 E = mod->encaplen;
  if (nlen > olen) {
    const u32 grow = nlen - olen;
    skb = skb_resize(skb, int(grow), 0);
    if (!skb) return nullptr;
    if (E) memmove(skb->data, skb->data + grow, E);
  } else if (olen > nlen) {
    const u32 give = olen - nlen;
    if (E) memmove(skb->data + give, skb->data, E);
    skb = skb_resize(skb, -int(give), 0);
    if (!skb) return nullptr;
  }
  memcpy(skb->data + E, nbytes, nlen);
  DP_PACKET_CB(skb)->flags |= DP_CB_REWRITTEN;
  return skb;
}

// ---------------------------------------------------------------------------
// RFC 7915's pointer maps; -1: no translation (the message is discarded).

// Identifications of translated whole packets: a keyed mix of a counter
// (splitmix64), the key drawn from the kernel's random bytes and drawn again
// every 65536 packets; a draw per packet would cost more than the rest of
// the translation.
u16 random_ident() {
  static thread_local u64 key = 0, ctr = 0;
  if ((ctr & 0xFFFF) == 0) get_random_bytes(&key, sizeof key);
  u64 z = key + (++ctr) * 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return u16(z ^ (z >> 31) ^ (z >> 47));
}

// Figure 3: IPv4 header byte to IPv6 header byte.
constexpr s8 kPtr4to6[20] = {0, 1, 4, 4, -1, -1, -1, -1, 7, 6, -1, -1, 8, 8, 8, 8, 24, 24, 24, 24};
// Figure 6: IPv6 header byte to IPv4 header byte.
constexpr s8 kPtr6to4[40] = {0,  1,  -1, -1, 2,  2,  9,  8,  12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,
                             12, 12, 12, 12, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16};

}  // namespace

int ip4to6_ptr_4to6(u32 ptr) { return ptr < 20 ? kPtr4to6[ptr] : -1; }
int ip4to6_ptr_6to4(u32 ptr) { return ptr < 40 ? kPtr6to4[ptr] : -1; }

int ipoptions_has_source_route(const u8* iph) {
  const u32 ihl = u32(iph[0] & 0x0F) * 4;
  for (u32 i = 20; i < ihl;) {
    const u8 type = iph[i];
    if (type == 0 || type == 1) {
      i++;
      continue;
    }
    if (i + 1 >= ihl) break;
    const u32 len = iph[i + 1];
    if (len < 2) break;
    if (type == 131 || type == 137) return 1;
    i += len;
  }
  return 0;
}

// ICMPv4 to ICMPv6 (RFC 7915 4.2) for the 8-byte headers: 1 informational,
// 2 error, 0 discard. `mtu6`, `rcvmtu`: the pipe's IPv6 MTU and IPv4
// receive MTU in use, for packet too big.
int ip4to6_icmp2icmpv6(const u8* ic, u8* out, u32 mtu6, u32 rcvmtu) {
  const u8 type = ic[0], code = ic[1];
  memcpy(out, ic, 8);
  put_be16(out + 2, 0);
  switch (type) {
    case 8:
    case 0:
      out[0] = type == 8 ? 128 : 129;
      return 1;
    case 3:
      memset(out + 4, 0, 4);
      switch (code) {
        case 0: case 1: case 5: case 6: case 7: case 8: case 11: case 12:
          out[0] = 1, out[1] = 0;
          return 2;
        case 9: case 10: case 13: case 15:
          out[0] = 1, out[1] = 1;
          return 2;
        case 3:
          out[0] = 1, out[1] = 4;
          return 2;
        case 2:
          out[0] = 4, out[1] = 1;
          put_be32(out + 4, 6);
          return 2;
        case 4: {
          u32 m = u32(get_be16(ic + 6)) + 20;
          if (mtu6 < m) m = mtu6;
          if (rcvmtu + 20 < m) m = rcvmtu + 20;
          if (m < 1280) m = 1280;
          out[0] = 2, out[1] = 0;
          put_be32(out + 4, m);
          return 2;
        }
        default:
          return 0;
      }
    case 11:
      out[0] = 3;
      memset(out + 4, 0, 4);
      return 2;
    case 12: {
      if (code != 0 && code != 2) return 0;
      const int p = ip4to6_ptr_4to6(ic[4]);
      if (p < 0) return 0;
      out[0] = 4, out[1] = 0;
      put_be32(out + 4, u32(p));
      return 2;
    }
    default:
      return 0;
  }
}

int ip4to6_icmpv62icmp(datapipe* dp, const u8* ic6, u8* out) {
  const u8 type = ic6[0], code = ic6[1];
  memcpy(out, ic6, 8);
  put_be16(out + 2, 0);
  switch (type) {
    case 128:
    case 129:
      out[0] = type == 128 ? 8 : 0;
      return 1;
    case 1:
      memset(out + 4, 0, 4);
      out[0] = 3;
      switch (code) {
        case 0: case 2: case 3: out[1] = 1; return 2;
        case 1: out[1] = 10; return 2;
        case 4: out[1] = 3; return 2;
        default: return 0;
      }
    case 2: {
      const s64 mtu6 = dp->ipv6.mtu, rcv = dp_get_rcv_usemtu(dp);
      s64 m = s64(get_be32(ic6 + 4)) - 20;
      if (rcv < m) m = rcv;
      if (mtu6 - 20 < m) m = mtu6 - 20;
      if (m < 0) m = 0;
      out[0] = 3, out[1] = 4;
      memset(out + 4, 0, 4);
      put_be16(out + 6, u16(m));
      return 2;
    }
    case 3:
      out[0] = 11;
      memset(out + 4, 0, 4);
      return 2;
    case 4: {
      memset(out + 4, 0, 4);
      if (code == 1) {
        out[0] = 3, out[1] = 2;
        return 2;
      }
      if (code != 0) return 0;
      const u32 ptr = get_be32(ic6 + 4);
      const int p = ip4to6_ptr_6to4(ptr);
      if (p < 0) return 0;
      out[0] = 12, out[1] = 0;
      out[4] = u8(p);
      return 2;
    }
    default:
      return 0;
  }
}

// The upper-layer data of the IPv6 header at `ip6h` whose `avail` bytes are
// there: past Hop-by-Hop, Routing and Destination Options headers, stopping
// at a fragment header (its type in *nh). -1 when a header is cut.
int ip4to6_upper_offset(const u8* ip6h, size_t avail, u8* nh) {
  u8 n = ip6h[6];
  size_t off = 40;
  while (n == 0 || n == 43 || n == 60) {
    if (avail < off + 2) return -1;
    const size_t hl = (size_t(ip6h[off + 1]) + 1) * 8;
    if (avail < off + hl) return -1;
    n = ip6h[off];
    off += hl;
  }
  *nh = n;
  return int(off);
}

const u8* ip4to6_ipv6h2iph(const u8* ip6h, const u8* upper, u8 nexthdr, const u8* end, u8* iph, be32 saddr,
                           be32 daddr) {
  const u8* data = upper;
  u16 fo = 0, id = 0;
  u8 proto = nexthdr;
  const bool frag = nexthdr == kFrag6;
  if (frag) {
    if (end - upper < 8) return nullptr;
    proto = upper[0];
    const u16 f = get_be16(upper + 2);
    fo = u16((f >> 3) | ((f & 1) ? 0x2000 : 0));
    id = u16(get_be32(upper + 4));
    data = upper + 8;
  }
  const size_t hdrs = size_t(data - (ip6h + 40));
  const size_t plen = get_be16(ip6h + 4);
  if (hdrs > plen || plen - hdrs + 20 > 0xFFFF) return nullptr;
  const u32 tot = u32(plen - hdrs + 20);
  if (!frag) {
    id = random_ident();
    if (tot >= 1261) fo = 0x4000;
  }
  iph[0] = 0x45;
  iph[1] = u8((ip6h[0] << 4) | (ip6h[1] >> 4));
  put_be16(iph + 2, u16(tot));
  put_be16(iph + 4, id);
  put_be16(iph + 6, fo);
  iph[8] = u8(ip6h[7] ? ip6h[7] - 1 : 0);
  iph[9] = proto == kIcmp6 ? kIcmp : proto;
  memcpy(iph + 12, &saddr, 4);
  memcpy(iph + 16, &daddr, 4);
  // Summed from the values: reading back what was just stored would stall.
  const u32 s4 = be32_to_cpu(saddr), d4 = be32_to_cpu(daddr);
  const u32 sum = 0x4500u + iph[1] + tot + id + fo + (u32(iph[8]) << 8) + iph[9] + (s4 >> 16) + (s4 & 0xFFFF) +
                  (d4 >> 16) + (d4 & 0xFFFF);
  put_be16(iph + 10, u16(~dp_csum_fold(sum)));
  return data;
}

namespace {

// ---------------------------------------------------------------------------
// IPv4 to IPv6.

struct xlat_addrs {
  u8 src[16];
  u8 dst[16];  // right behind src: both summed as one range
};
static_assert(sizeof(xlat_addrs) == 32);

// The outer addresses of an IPv4 header of `avail` bytes; false without a
// rule set or prefix to map by.
bool outer6(datapipe* dp, u32 kind, const u8* iph, size_t avail, xlat_addrs* a) {
  if (kind == IP4TO6_KIND_MAP_T) {
    const s46_map_t_rules* t = READ_ONCE(dp->s46.map_t);
    if (!t || !dp_softwire_ipv6_addr(dp, a->src)) return false;
    s46_map_t_determine_ipv6_daddr(t, iph, avail, a->dst);
    return true;
  }
  if (!s46_464xlat_determine_ipv6_daddr(&dp->s46.xlat, iph, avail, a->dst)) return false;
  s46_464xlat_determine_ipv6_saddr(&dp->s46.xlat, a->src);
  return true;
}

// The IPv6 header (and fragment header) for the IPv4 header `iph` with
// `payload` bytes of payload; returns its length (40 or 48).
u32 build_ip6(const u8* iph, u32 payload, u8 hoplimit, const u8* src, const u8* dst, u8* out) {
  const u16 fo = get_be16(iph + 6);
  const bool frag = (fo & 0x3FFF) != 0;
  const u8 nh = iph[9] == kIcmp ? kIcmp6 : iph[9];
  put_be32(out, 0x60000000u);
  put_be16(out + 4, u16(payload + (frag ? 8 : 0)));
  out[6] = frag ? kFrag6 : nh;
  out[7] = hoplimit;
  memcpy(out + 8, src, 16);
  memcpy(out + 24, dst, 16);
  if (!frag) return 40;
  u8* f = out + 40;
  f[0] = nh;
  f[1] = 0;
  put_be16(f + 2, u16(((fo & 0x1FFF) << 3) | ((fo & 0x2000) ? 1 : 0)));
  put_be32(f + 4, get_be16(iph + 4));
  return 48;
}

u32 sum_addrs4(const u8* iph) { return dp_csum_partial(iph + 12, 8, 0); }
u32 sum_addrs6(const u8* ip6) { return dp_csum_partial(ip6 + 8, 32, 0); }

// The addresses of the inner packet of an ICMPv4 error: it went to the LAN
// host, so its source is the remote, mapped as an outgoing packet to it and
// its port would be, and its destination the softwire address.
bool inner6(datapipe* dp, u32 kind, const u8* in, u32 avail, xlat_addrs* a) {
  const u32 ihl = u32(in[0] & 0x0F) * 4;
  u8 probe[24] = {0x45};
  memcpy(probe + 4, in + 4, 4);  // identification and fragment field
  memcpy(probe + 16, in + 12, 4);
  size_t plen = 20;
  if ((get_be16(in + 6) & 0x3FFF) == 0 && avail >= ihl + 2) {
    memcpy(probe + 22, in + ihl, 2);
    plen = 24;
  }
  if (kind == IP4TO6_KIND_MAP_T) {
    const s46_map_t_rules* t = READ_ONCE(dp->s46.map_t);
    if (!t || !dp_softwire_ipv6_addr(dp, a->dst)) return false;
    s46_map_t_determine_ipv6_daddr(t, probe, plen, a->src);
    return true;
  }
  if (!s46_464xlat_determine_ipv6_daddr(&dp->s46.xlat, probe, plen, a->src)) return false;
  s46_464xlat_determine_ipv6_saddr(&dp->s46.xlat, a->dst);
  return true;
}

void snd_xlat_low(dpmod* mod, sk_buff* skb);

// The table the IPv4 fragmenter sends its pieces through.
const dp_dirfuncs sndfuncs = {
    .packet = snd_xlat_low,
    .packet_drop = dpmod_snd_packet_drop,
    .packet_reject = nullptr,
    .frag = nullptr,
    .fragquery = nullptr,
    .fragtime_exceeded = nullptr,
    .frag_needed = dpmod_rcv_frag_needed,
    .getports = nullptr,
    .fragid_for_rewrite = dpmod_snd_fragid_for_rewrite,
};

// The checks of both stages: 0 when the packet is fine; else it was
// answered or dropped. `tot`, `ihl` out.
int snd_checks(dpmod* mod, sk_buff* skb, u32* ihl_out, u32* tot_out) {
  const u32 E = mod->encaplen;
  if (skb->len < E + 20) return dpmod_snd_packet_drop(mod, skb, DP_DROP_4TO6XLAT_CONVERT_PACKET), -1;
  const u8* iph = skb->data + E;
  const u32 ihl = u32(iph[0] & 0x0F) * 4, tot = get_be16(iph + 2);
  if ((iph[0] >> 4) != 4 || ihl < 20 || tot < ihl || skb->len < E + tot)
    return dpmod_snd_packet_drop(mod, skb, DP_DROP_4TO6XLAT_CONVERT_PACKET), -1;
  if (ihl > 20 && ipoptions_has_source_route(iph)) return dpmod_rcv_icmp(mod, skb, 3, 5, 0), -1;
  if (iph[8] <= 1) {
    if (get_be16(iph + 6) & 0x1FFF) return dpmod_snd_packet_drop(mod, skb, DP_DROP_4TO6XLAT_TTL_EXCEEDED), -1;
    return dpmod_rcv_icmp(mod, skb, 11, 0, 0), -1;
  }
  *ihl_out = ihl;
  *tot_out = tot;
  return 0;
}

// One checked packet or piece (header `ihl`, total length `tot`) into IPv6.
void translate4(dpmod* mod, sk_buff* skb, ip4to6_state* st, u32 ihl, u32 tot) {
  datapipe* dp = mod->dp;
  const u32 E = mod->encaplen, kind = rd(st->kind);
  // Link padding behind the datagram is no payload.
  if (skb->len > E + tot) skb_trim(skb, E + tot);
  u8* iph = skb->data + E;
  xlat_addrs a;
  if (!outer6(dp, kind, iph, tot, &a)) return dpmod_snd_packet_drop(mod, skb, DP_DROP_NOT_ACTIVE);
  const u16 fo = get_be16(iph + 6);
  const bool frag = (fo & 0x3FFF) != 0, first = (fo & 0x1FFF) == 0;
  const u8 proto = iph[9];
  u8 h[40 + 8 + 8 + 40 + 8];
  u32 olen = ihl, nlen = 0;
  if (proto != kIcmp || !first) {
    nlen = build_ip6(iph, tot - ihl, u8(iph[8] - 1), a.src, a.dst, h);
    if (first) adjust_l4(proto, iph + ihl, tot - ihl, sum_addrs4(iph), dp_csum_partial(a.src, 32, 0));
  } else {
    // ICMP needs the whole message for its new sum.
    if (frag) return dpmod_snd_packet_drop(mod, skb, DP_DROP_4TO6XLAT_CONVERT_FRAGMENT);
    if (tot - ihl < 8) return dpmod_snd_packet_drop(mod, skb, DP_DROP_4TO6XLAT_CONVERT_PACKET);
    const u8* ic = iph + ihl;
    u8 ic6[8];
    const int k = ip4to6_icmp2icmpv6(ic, ic6, dp->ipv6.mtu, dp_get_rcv_usemtu(dp));
    if (k == 0) return dpmod_snd_packet_drop(mod, skb, DP_DROP_4TO6XLAT_ICMP_DISCARD);
    u32 grow = 0, in_ihl = 0, in_new = 0;
    u8 in6h[48];
    if (k == 2) {
      u8* in = iph + ihl + 8;
      const u32 avail = tot - ihl - 8;
      in_ihl = avail >= 1 ? u32(in[0] & 0x0F) * 4 : 0;
      if (avail < 20 || in_ihl < 20 || avail < in_ihl || (in[0] >> 4) != 4) {
        XLAT_MSG(mod, "snd xlat: icmp error: inner ip header incomplete");
        return dpmod_snd_packet_drop(mod, skb, DP_DROP_4TO6XLAT_ICMP_XLAT);
      }
      const u16 ifo = get_be16(in + 6);
      const bool ifirst = (ifo & 0x1FFF) == 0;
      u8* il4 = in + in_ihl;
      const u32 il4len = avail - in_ihl;
      if (in[9] == kIcmp && ifirst) {
        if (il4len < 8) {
          XLAT_MSG(mod, "snd xlat: icmp error: inner icmp header incomplete");
          return dpmod_snd_packet_drop(mod, skb, DP_DROP_4TO6XLAT_ICMP_XLAT);
        }
      }
      xlat_addrs ia;
      if (!inner6(dp, kind, in, avail, &ia)) return dpmod_snd_packet_drop(mod, skb, DP_DROP_NOT_ACTIVE);
      const u32 itot = get_be16(in + 2);
      in_new = build_ip6(in, itot > in_ihl ? itot - in_ihl : 0, in[8], ia.src, ia.dst, in6h);
      if (ifirst) {
        if (in[9] == kIcmp) {
          // The inner echo's type and the pseudo-header ICMPv6 adds.
          const u8 t = il4[0] == 8 ? 128 : il4[0] == 0 ? 129 : il4[0];
          const u32 ulen = itot > in_ihl ? itot - in_ihl : 0;
          u8 oldw[2] = {il4[0], il4[1]}, neww[2] = {t, il4[1]};
          const u32 add = dp_csum_partial(neww, 2, sum_addrs6(in6h) + (ulen >> 16) + (ulen & 0xFFFF) + kIcmp6);
          put_be16(il4 + 2, csum_adjust(get_be16(il4 + 2), dp_csum_partial(oldw, 2, 0), add));
          il4[0] = t;
        } else {
          adjust_l4(in[9], il4, il4len, sum_addrs4(in), sum_addrs6(in6h));
        }
      }
      grow = 8 + in_ihl;
    }
    nlen = build_ip6(iph, tot - ihl - (k == 2 ? in_ihl : 0) + (k == 2 ? in_new : 0), u8(iph[8] - 1), a.src, a.dst, h);
    memcpy(h + nlen, ic6, 8);
    if (k == 2) memcpy(h + nlen + 8, in6h, in_new);
    olen = ihl + grow;
    nlen += k == 2 ? 8 + in_new : 8;
    if (k == 1) olen = ihl + 8;
  }
  const u32 l4off = proto == kIcmp && first ? 40 : 0;
  skb = swap_headers(mod, skb, olen, h, nlen);
  if (!skb) return;
  u8* ip6 = skb->data + E;
  if (l4off) {
    u8* m = ip6 + 40;
    const u32 mlen = get_be16(ip6 + 4);
    put_be16(m + 2, 0);
    put_be16(m + 2, u16(~dp_csum_fold(dp_csum_partial(m, mlen, dp_csum_ipv6_pseudo(ip6, mlen, kIcmp6)))));
  }
  if (mod->pkttype == DP_PKTTYPE_ETHER) put_be16(skb->data + 12, 0x86DD);
  skb_set_network_header(skb, int(E));
  skb_set_transport_header(skb, int(E + 40));
  DP_PACKET_CB(skb)->l4proto = ip6[6];
  dpmod_v6_dp_snd_packet(mod, skb);
}

void snd_xlat_low(dpmod* mod, sk_buff* skb) {
  ip4to6_state* st = READ_ONCE(mod->dp->s46.ip4to6);
  if (!st) return dpmod_snd_packet_drop(mod, skb, DP_DROP_NOT_ACTIVE);
  u32 ihl = 0, tot = 0;
  if (snd_checks(mod, skb, &ihl, &tot)) return;
  translate4(mod, skb, st, ihl, tot);
}

void snd_xlat(dpmod* mod, sk_buff* skb) {
  ip4to6_state* st = READ_ONCE(mod->dp->s46.ip4to6);
  if (!st) return dpmod_snd_packet_drop(mod, skb, DP_DROP_NOT_ACTIVE);
  u32 ihl = 0, tot = 0;
  if (snd_checks(mod, skb, &ihl, &tot)) return;
  const u32 E = mod->encaplen;
  u8* iph = skb->data + E;
  // A UDP datagram without checksum gets one: IPv6 requires it.
  if (iph[9] == kUdp && (get_be16(iph + 6) & 0x3FFF) == 0 && tot - ihl >= 8 && get_be16(iph + ihl + 6) == 0) {
    u8* u = iph + ihl;
    const u32 ulen = tot - ihl;
    const u32 pseudo = sum_addrs4(iph) + kUdp + (ulen >> 16) + (ulen & 0xFFFF);
    u16 c = u16(~dp_csum_fold(dp_csum_partial(u, ulen, pseudo)));
    put_be16(u + 6, c ? c : 0xFFFF);
  }
  // What fits goes on at once, checked already; the rest is cut, each
  // piece checked again.
  const u32 mtu = rd(st->mtu);
  if (tot <= mtu) return translate4(mod, skb, st, ihl, tot);
  ipfrag_fragment_packet(mod, skb, mtu, &sndfuncs);
}

}  // namespace

void ip4to6_snd_packet_xlat_low(dpmod* mod, sk_buff* skb) { snd_xlat_low(mod, skb); }
void ip4to6_snd_packet_xlat(dpmod* mod, sk_buff* skb) { snd_xlat(mod, skb); }

// ---------------------------------------------------------------------------
// IPv6 to IPv4.

namespace {

// The value whose PSID a shared peer's packet must carry (its source
// port): 1 and *v; -1 when the header is cut.
int src_port(const u8* l4, u32 avail, u16* v) {
  if (avail < 2) return -1;
  *v = get_be16(l4);
  return 1;
}

struct rcv_ctx {
  dpmod* mod;
  datapipe* dp;
  u32 kind;
  const s46_map_t_rules* t;
};

// The inner IPv6 packet of an ICMPv6 error at `in` (`avail` bytes) into an
// IPv4 header in `out` (20 bytes); its upper layer adjusted in place. The
// inner header bytes consumed, or 0 after a logged fault.
u32 rcv_inner(const rcv_ctx& c, u8* in, u32 avail, u8* out) {
  dpmod* mod = c.mod;
  if (avail < 40 || (in[0] >> 4) != 6) {
    XLAT_MSG(mod, "rcv xlat: icmp error: inner ipv6 header incomplete");
    return 0;
  }
  be32 remote{}, local{};
  const u8* isrc = in + 8;
  const u8* idst = in + 24;
  const bool known = c.kind == IP4TO6_KIND_MAP_T ? c.t && s46_map_t_determine_remote_ipv4_addr(c.t, idst, &remote)
                                                   : s46_464xlat_determine_remote_ipv4_addr(&c.dp->s46.xlat, idst, &remote);
  if (!known) {
    char b[64];
    XLAT_MSG(mod, "rcv xlat: icmp error: unknown daddr: %s", ip6addr2str_buf(idst, b));
    return 0;
  }
  const bool mine = c.kind == IP4TO6_KIND_MAP_T ? c.t && s46_map_t_determine_local_ipv4_addr(c.t, isrc, &local)
                                                  : s46_464xlat_determine_local_ipv4_addr(&c.dp->s46.xlat, isrc, &local);
  if (!mine) {
    char b[64];
    XLAT_MSG(mod, "rcv xlat: icmp error: unknown saddr: %s", ip6addr2str_buf(isrc, b));
    return 0;
  }
  u8 nh = 0;
  const int uoff = ip4to6_upper_offset(in, avail, &nh);
  const u8* data = uoff < 0 ? nullptr : ip4to6_ipv6h2iph(in, in + uoff, nh, in + avail, out, local, remote);
  if (!data) {
    XLAT_MSG(mod, "rcv xlat: icmp error: ip4to6_ipv6h2iph failed");
    return 0;
  }
  const u32 hl = u32(data - in), left = avail - hl;
  const u8 proto = out[9];
  if (left < 8) {
    XLAT_MSG(mod, "rcv xlat: icmp error: missing 64 bit of original data (%s)", ipproto2str(proto));
    return 0;
  }
  const bool first = (get_be16(out + 6) & 0x1FFF) == 0;
  u8* l4 = in + hl;
  if (!first) return hl;
  if (proto == kIcmp) {
    if (l4[0] < 128) {
      XLAT_MSG(mod, "rcv xlat: icmp error: inner icmpv6 header is not info");
      return 0;
    }
    u8 ic[8];
    if (ip4to6_icmpv62icmp(c.dp, l4, ic) != 1) {
      XLAT_MSG(mod, "rcv xlat: icmp error: inner icmp not info");
      return 0;
    }
    const u32 ulen = get_be16(out + 2) - 20u;
    u8 oldw[2] = {l4[0], l4[1]};
    const u32 sub = dp_csum_partial(oldw, 2, sum_addrs6(in) + (ulen >> 16) + (ulen & 0xFFFF) + kIcmp6);
    put_be16(l4 + 2, csum_adjust(get_be16(l4 + 2), sub, dp_csum_partial(ic, 2, 0)));
    l4[0] = ic[0];
    return hl;
  }
  adjust_l4(proto, l4, left, sum_addrs6(in), sum_addrs4(out));
  return hl;
}

}  // namespace

void ip6_4to6_rcv_packet_do_xlat(dpmod* mod, sk_buff* skb, const s46_addrinfo* remote, be32 local) {
  datapipe* dp = mod->dp;
  ip4to6_state* st = READ_ONCE(dp->s46.ip4to6);
  const u32 E = mod->encaplen;
  u8* ip6 = skb->data + E;
  const u32 avail = skb->len - E;
  const rcv_ctx c{mod, dp, st ? rd(st->kind) : 0, READ_ONCE(dp->s46.map_t)};
  u8 nh = 0;
  const int uoff = ip4to6_upper_offset(ip6, avail, &nh);
  u8 h[20 + 8 + 20];
  const u8* data = uoff < 0 ? nullptr : ip4to6_ipv6h2iph(ip6, ip6 + uoff, nh, ip6 + avail, h, remote->ipv4_addr, local);
  if (!data) {
    const bool frag = uoff >= 0 && nh == kFrag6;
    return dpmod_rcv_packet_drop(mod, skb, frag ? DP_DROP_4TO6XLAT_CONVERT_FRAGMENT : DP_DROP_4TO6XLAT_CONVERT_PACKET);
  }
  const u32 hl = u32(data - ip6), left = avail - hl;
  const u16 fo = get_be16(h + 6);
  const bool first = (fo & 0x1FFF) == 0, frag = (fo & 0x3FFF) != 0;
  u8 proto = h[9];
  u8* l4 = ip6 + hl;
  if (first && remote->type == S46_ADDR_SHARED && is_port_proto(proto)) {
    u16 port = 0;
    if (src_port(l4, left, &port) < 0) return dpmod_rcv_packet_drop(mod, skb, DP_DROP_4TO6XLAT_CONVERT_PACKET);
    const u32 a = remote->psid_offset, k = remote->psid_len;
    const u32 psid = k ? (u32(port) >> (16 - a - k)) & ((1u << k) - 1) : 0;
    if (psid != remote->psid) return dpmod_snd_icmpv6(mod, skb, 1, 5, 0);
  }
  u32 olen = hl, nlen = 20;
  if (proto != kIcmp) {
    const u32 r4 = be32_to_cpu(remote->ipv4_addr), l4a = be32_to_cpu(local);
    const u32 add = (r4 >> 16) + (r4 & 0xFFFF) + (l4a >> 16) + (l4a & 0xFFFF);
    if (first) adjust_l4(proto, l4, left, sum_addrs6(ip6), add);
  } else {
    if (frag) return dpmod_rcv_packet_drop(mod, skb, DP_DROP_4TO6XLAT_CONVERT_FRAGMENT);
    if (left < 8) return dpmod_rcv_packet_drop(mod, skb, DP_DROP_4TO6XLAT_CONVERT_PACKET);
    const int k = ip4to6_icmpv62icmp(dp, l4, h + 20);
    if (k == 0) return dpmod_rcv_packet_drop(mod, skb, DP_DROP_4TO6XLAT_ICMP_DISCARD);
    nlen = 28;
    olen = hl + 8;
    if (k == 2) {
      const u32 used = rcv_inner(c, l4 + 8, left - 8, h + 28);
      if (!used) return dpmod_rcv_packet_drop(mod, skb, DP_DROP_4TO6XLAT_ICMP_XLAT);
      olen += used;
      nlen += 20;
      put_be16(h + 2, u16(get_be16(h + 2) - used + 20));
      put_be16(h + 10, 0);
      put_be16(h + 10, u16(~dp_csum_fold(dp_csum_partial(h, 20, 0))));
    }
  }
  skb = swap_headers(mod, skb, olen, h, nlen);
  if (!skb) return;
  u8* iph = skb->data + E;
  if (proto == kIcmp) {
    u8* m = iph + 20;
    const u32 mlen = get_be16(iph + 2) - 20u;
    put_be16(m + 2, 0);
    put_be16(m + 2, u16(~dp_csum_fold(dp_csum_partial(m, mlen, 0))));
  }
  if (mod->pkttype == DP_PKTTYPE_ETHER) put_be16(skb->data + 12, 0x0800);
  skb_set_network_header(skb, int(E));
  skb_set_transport_header(skb, int(E + 20));
  DP_PACKET_CB(skb)->l4proto = proto;
  if (st && proto == kTcp && first) skb = dpmod_patchmss(mod, skb, rd(st->mss), 1);
  if (!skb) return;
  dpmod_v4_dp_rcv_packet(mod, skb);
}

void ip6_4to6_rcv_packet_xlat(dpmod* mod, sk_buff* skb) {
  datapipe* dp = mod->dp;
  ip4to6_state* st = READ_ONCE(dp->s46.ip4to6);
  const u32 E = mod->encaplen;
  if (!st || skb->len < E + 40) return dpmod_rcv_packet_drop(mod, skb, DP_DROP_4TO6XLAT_CONVERT_PACKET);
  const u8* ip6 = skb->data + E;
  const u32 plen = get_be16(ip6 + 4);
  if ((ip6[0] >> 4) != 6 || skb->len < E + 40 + plen)
    return dpmod_rcv_packet_drop(mod, skb, DP_DROP_4TO6XLAT_CONVERT_PACKET);
  if (skb->len > E + 40 + plen) skb_trim(skb, E + 40 + plen);
  const u32 kind = rd(st->kind);
  const u8* src = ip6 + 8;
  const u8* dst = ip6 + 24;
  s46_addrinfo ai{};
  bool known;
  if (kind == IP4TO6_KIND_MAP_T) {
    const s46_map_t_rules* t = READ_ONCE(dp->s46.map_t);
    known = t && s46_map_t_determine_remote_addrinfo(t, src, &ai);
  } else {
    known = s46_464xlat_determine_remote_addrinfo(&dp->s46.xlat, src, &ai);
  }
  be32 local = dp_get_snd_ipaddr(dp);
  if (kind == IP4TO6_KIND_464XLAT) s46_464xlat_determine_local_ipv4_addr(&dp->s46.xlat, dst, &local);
  u8 nh = 0;
  const int uoff = ip4to6_upper_offset(ip6, plen + 40, &nh);
  if (!known) {
    const bool error6 = uoff >= 0 && nh == kIcmp6 && u32(uoff) < 40 + plen && ip6[uoff] < 128;
    if (!error6) return dpmod_snd_icmpv6(mod, skb, 1, 5, 0);
    memset(&ai, 0, sizeof ai);
    ai.type = S46_ADDR_PUBLIC;
    ai.ipv4_addr = cpu_to_be32(kDummyIpv4);
  }
  if (ip6[7] <= 1) {
    bool later = false;
    if (uoff >= 0 && nh == kFrag6 && u32(uoff) + 4 <= 40 + plen) later = (get_be16(ip6 + uoff + 2) & 0xFFF8) != 0;
    if (later) return dpmod_rcv_packet_drop(mod, skb, DP_DROP_4TO6XLAT_TTL_EXCEEDED);
    return dpmod_snd_icmpv6(mod, skb, 3, 0, 0);
  }
  ip6_4to6_rcv_packet_do_xlat(mod, skb, &ai, local);
}
