// IPv4 header validity checks and the module ipcheckinput, which applies
// them to every packet received from the device. The same checks serve
// ipcheckoutput and ippacket_valid.
//
// Every read is bounded by the frame: the header length, total length and
// transport lengths are compared with the bytes present before anything
// behind them is read.
#include "datapipe/dphelper.h"
#include "datapipe/ipcheck.h"
#include "datapipe/skbsupport.h"

namespace {

constexpr u8 kProtoIcmp = 1;
constexpr u8 kProtoTcp = 6;
constexpr u8 kProtoUdp = 17;
constexpr u8 kProtoDccp = 33;
constexpr u8 kProtoIpv6 = 41;
constexpr u8 kProtoGre = 47;
constexpr u8 kProtoEsp = 50;
constexpr u8 kProtoAh = 51;
constexpr u8 kProtoIcmpv6 = 58;
constexpr u8 kProtoIpcomp = 108;
constexpr u8 kProtoSctp = 132;
constexpr u8 kProtoUdplite = 136;

// Options of type 2 and above carry a length byte; one shorter than 4 is
// refused, and so is one whose length byte lies beyond the header.
bool ip_options_ok(const u8* iph, u32 hlen) {
  u32 i = 20;
  while (i < hlen) {
    const u8 type = iph[i];
    if (type < 2) {
      i++;
      continue;
    }
    if (i + 1 >= hlen) return false;
    const u8 olen = iph[i + 1];
    if (olen < 4) return false;
    i += olen;
  }
  return true;
}

// The source and destination address words of the pseudo-header, read
// in place rather than summed through a call for eight bytes.
inline u32 pseudo_addrs(const u8* iph) {
  return u32(get_be16(iph + 12)) + get_be16(iph + 14) + get_be16(iph + 16) + get_be16(iph + 18);
}

bool all_zero(const u8* p, u32 n) {
  for (u32 i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

// No options, or the timestamps option behind two NOPs (what most segments
// of an established connection carry), are known well formed without the
// walk.
inline bool tcp_options_ok(const u8* th, u32 doff) {
  if (doff == 20 || (doff == 32 && get_be32(th + 20) == 0x0101080Au)) return true;
  return check_tcpoptions(th) == 0;
}

// The sum of a transport range plus its pseudo-header. A range that runs
// to the datagram's end is summed from the IP header on: the header's
// checksum has passed, so it sums to 0 modulo 0xFFFF and the total is the
// range's own, in whole blocks from the header's start instead of a short
// header and a ragged segment. The pseudo-header carries the protocol, so
// neither sum can be +0 where the other is -0.
inline u16 transport_csum(const u8* iph, const u8* th, u32 n, u32 tlen, u32 pseudo) {
  return n == tlen ? ipcheck_csum(iph, u32(th - iph) + n, pseudo) : ipcheck_csum(th, n, pseudo);
}

// The transport checks of an unfragmented packet of L bytes with its
// transport header at T and `tlen` = total length - header length.
u32 check_transport(const u8* data, u32 L, const u8* iph, u32 T, u32 tlen, u8 proto) {
  const u8* th = data + T;
  switch (proto) {
    case kProtoTcp: {
      if (L < T + 20) return DP_DROP_CHECK_TCP_HDR_INCOMPLETE;
      const u32 doff = u32(th[12] >> 4) * 4;
      if (doff < 20) return DP_DROP_CHECK_TCP_HDR_TOO_SMALL;
      if (L < T + doff) return DP_DROP_CHECK_TCP_HDR_INCOMPLETE;
      if (!tcp_options_ok(th, doff)) return DP_DROP_CHECK_TCP_OPTION;
      const u32 pseudo = u32(proto) + tlen + pseudo_addrs(iph);
      if (transport_csum(iph, th, tlen, tlen, pseudo) != 0xFFFF)
        return DP_DROP_CHECK_TCP_CHECKSUM;
      return 0;
    }
    case kProtoUdplite: {
      // The length field of UDP-Lite is its checksum coverage: 0 covers the
      // whole datagram, whose length is the IP one, and the pseudo-header
      // carries that length, not the coverage.
      if (L < T + 8) return DP_DROP_CHECK_UDP_HDR_INCOMPLETE;
      const u32 cov = udplite_coverage(get_be16(th + 4), tlen);
      if (cov < 8) return DP_DROP_CHECK_UDP_HDR_TOO_SMALL;
      if (cov > tlen) return DP_DROP_CHECK_UDP_DATA_INCOMPLETE;
      if (get_be16(th + 6) != 0) {
        const u32 pseudo = u32(proto) + tlen + pseudo_addrs(iph);
        if (transport_csum(iph, th, cov, tlen, pseudo) != 0xFFFF) return DP_DROP_CHECK_UDP_CHECKSUM;
      }
      return 0;
    }
    case kProtoUdp: {
      if (L < T + 8) return DP_DROP_CHECK_UDP_HDR_INCOMPLETE;
      const u32 ulen = get_be16(th + 4);
      if (ulen < 8) return DP_DROP_CHECK_UDP_HDR_TOO_SMALL;
      if (L < T + ulen) return DP_DROP_CHECK_UDP_DATA_INCOMPLETE;
      if (get_be16(th + 6) != 0) {
        const u32 pseudo = u32(proto) + ulen + pseudo_addrs(iph);
        if (transport_csum(iph, th, ulen, tlen, pseudo) != 0xFFFF)
          return DP_DROP_CHECK_UDP_CHECKSUM;
      }
      return 0;
    }
    case kProtoIcmp:
      if (L < T + 8) return DP_DROP_CHECK_ICMP_HDR_INCOMPLETE;
      if (ipcheck_csum(th, tlen, 0) != 0xFFFF) return DP_DROP_CHECK_ICMP_CHECKSUM;
      return 0;
    case kProtoIpv6:
      if (L < T + 40) return DP_DROP_CHECK_IPV6_HDR_INCOMPLETE;
      if ((th[0] >> 4) != 6) return DP_DROP_CHECK_IPV6_VERSION;
      if (all_zero(th + 24, 16)) return DP_DROP_CHECK_IPV6_DADDR_ZERO;
      return 0;
    case kProtoEsp:
      return L < T + 8 ? u32(DP_DROP_CHECK_ESP_HDR_INCOMPLETE) : 0u;
    case kProtoAh:
      return L < T + 12 ? u32(DP_DROP_CHECK_AH_HDR_INCOMPLETE) : 0u;
    case kProtoIcmpv6:
      return L < T + 8 ? u32(DP_DROP_CHECK_ICMPV6_HDR_INCOMPLETE) : 0u;
    case kProtoIpcomp:
      return L < T + 4 ? u32(DP_DROP_CHECK_IPCOMP_HDR_INCOMPLETE) : 0u;
    case kProtoSctp:
      return L < T + 12 ? u32(DP_DROP_CHECK_SCTP_HDR_INCOMPLETE) : 0u;
    case kProtoDccp:
      return L < T + 12 ? u32(DP_DROP_CHECK_DCCP_HDR_INCOMPLETE) : 0u;
    case kProtoGre:
      return L < T + 4 ? u32(DP_DROP_CHECK_GRE_HDR_INCOMPLETE) : 0u;
    default:
      return 0;
  }
}

// A 64-bit load of eight header bytes as the host reads it, against a
// constant written as the eight bytes in wire order.
constexpr u64 wire64(u64 be) { return KNOLT_BIG_ENDIAN ? be : __builtin_bswap64(be); }
inline u64 load64(const u8* p) {
  u64 w;
  __builtin_memcpy(&w, p, sizeof w);
  return w;
}
inline u32 load32(const u8* p) {
  u32 w;
  __builtin_memcpy(&w, p, sizeof w);
  return w;
}
// A host-order 16-bit word of the big-endian value v (below 2^24), modulo
// 0xFFFF: swapping the bytes of a word multiplies it by 2^8, since 2^16
// is 1 modulo 0xFFFF.
constexpr u64 host_word(u32 v) { return KNOLT_BIG_ENDIAN ? v : u64(v) << 8; }

// 64-bit ones' complement addition, the carry added back in: the sum
// stays the same modulo 2^64 - 1, and so modulo 0xFFFF, which divides it.
inline u64 add_round(u64 a, u64 b) {
  u64 s;
  return __builtin_add_overflow(a, b, &s) ? s + 1 : s;
}

// A sum of 16-bit words, in either byte order, that is not 0 passes as
// a checksum (folds to 0xFFFF) exactly when it is a multiple of 0xFFFF.
// Where 64-bit arithmetic is native the test is one multiplication.
inline bool sum_passes(u64 t) {
  if constexpr (sizeof(long) == 8)
    return t % 0xFFFF == 0;
  else
    return dp_csum_fold64(t) == 0xFFFF;
}

// The sum of a datagram of `tot` bytes that passed the header checks,
// from its header on, plus its pseudo-header. The pseudo-header's
// addresses are the header's bytes 12 to 19, its protocol byte 9, its
// length the total length (bytes 2 and 3) less the header's 20 bytes.
// With AVX2 the header's vector sums them a second time where it is read.
#ifdef DP_CSUM_AVX2
alignas(32) constexpr u8 kPseudoBytes[32] = {0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF,
                                             0xFF, 0xFF, 0xFF, 0xFF};
#endif
template <bool kWide>
__attribute__((always_inline)) inline u64 datagram_sum(const u8* iph, u32 tot) {
#ifdef DP_CSUM_AVX2
  if constexpr (kWide) return dp_csum_host_avx2(iph, tot, kPseudoBytes) + host_word(0xFFFF - 20);
#endif
  return dp_csum_host(iph, tot) + u64(load32(iph + 12)) + load32(iph + 16) + host_word(iph[9]) + host_word(tot) +
         host_word(0xFFFF - 20);
}

// The packets nearly all traffic is made of, checked in one pass over
// their bytes: IPv4 without options and not a fragment, carrying TCP
// without options or with the timestamps behind two NOPs, or UDP whose
// length is that of the datagram. True only when the packet passes every
// check the full walk below makes; any other packet, good or bad, is left
// to the walk, which gives the reason. `avail`: the bytes present from the
// header on; `*tot` the total length.
//
// Every sum stays in host word order and unfolded: a multiple of 0xFFFF
// is one in both byte orders. The segment is summed from the IP header on
// in whole vectors; once the header's own sum has passed it adds nothing
// modulo 0xFFFF. Neither sum can be 0: the header's holds the version,
// the segment's the protocol.
template <bool kWide>
__attribute__((always_inline)) inline bool common_packet_passes(const u8* iph, u32 avail, u32* tot_out) {
  if (avail < 40) return false;
  // Version 4, a 20-byte header, neither MF nor a fragment offset.
  const u64 w0 = load64(iph);
  if ((w0 & wire64(0xFF0000000000'3FFFull)) != wire64(0x4500000000000000ull)) return false;
  const u64 hdr = add_round(add_round(w0, load64(iph + 8)), load32(iph + 16));
  // The whole datagram present, no multicast or broadcast source. Shorter
  // datagrams than 40 bytes go the walk: the wide sum reads whole vectors.
  const u32 tot = get_be16(iph + 2);
  const u32 saddr = get_be32(iph + 12);
  if ((tot > avail) | (tot < 40) | ((saddr >> 28) == 0xE) | (saddr == 0xFFFFFFFFu)) return false;
  const u8 proto = iph[9];
  const u8* th = iph + 20;
  bool summed = true;
  if (proto == kProtoTcp) {
    const u8 doff = th[12] >> 4;
    if (!(doff == 5 || (doff == 8 && tot >= 52 && get_be32(th + 20) == 0x0101080Au))) return false;
  } else if (proto == kProtoUdp) {
    if (get_be16(th + 4) != tot - 20) return false;
    summed = get_be16(th + 6) != 0;
  } else {
    return false;
  }
  if (!sum_passes(hdr)) return false;
  *tot_out = tot;
  return !summed || sum_passes(datagram_sum<kWide>(iph, tot));
}

void ipcheckinput_rcv_packet(dpmod* mod, sk_buff* skb) {
  const u32 reason = ipcheck_packet(mod, skb);
  if (reason)
    dpmod_rcv_packet_drop(mod, skb, reason);
  else
    dpmod_rcv_packet(mod, skb);
}

dp_module_struct ipcheckinput_module = {
    .name = "ipcheckinput",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = nullptr,
    .attach = nullptr,
    .detach = nullptr,
    .flush = nullptr,
    .snd_packet = nullptr,
    .snd_frag = nullptr,
    .snd_fragquery = nullptr,
    .rcv_packet = ipcheckinput_rcv_packet,
    .rcv_frag = nullptr,
    .rcv_fragquery = nullptr,
    .next = nullptr,
};

}  // namespace

dp_module_struct* ipcheckinput_module_desc = &ipcheckinput_module;


int check_tcpoptions(const u8* tcph) {
  const u32 doff = u32(tcph[12] >> 4) * 4;
  if (doff <= 20) return 0;
  const u8* opt = tcph + 20;
  const u32 n = doff - 20;
  u32 i = 0;
  while (i < n) {
    const u8 kind = opt[i];
    if (kind == 0 || kind == 1) {
      i++;
      continue;
    }
    if (n - i < 2) return -1;
    const u8 olen = opt[i + 1];
    if (olen < 2 || olen > n - i) return -1;
    if (kind == 2 && olen != 4) return -1;
    i += olen;
  }
  return 0;
}

u32 ipcheck_ipv4_walk(const u8* data, u32 len, u32 E, ipcheck_result* res) {
  const u32 L0 = len & 0xFFFF;
  if (L0 < E + 20) return DP_DROP_CHECK_IP_HDR_INCOMPLETE;
  const u8* iph = data + E;
  if ((iph[0] >> 4) != 4) return DP_DROP_CHECK_IP_VERSION;
  const u32 H = u32(iph[0] & 0x0F) * 4;
  // A header length below the fixed header would make every later offset
  // point into the fixed header itself.
  if (H < 20) return DP_DROP_CHECK_IP_HDR_INCOMPLETE;
  if (L0 < E + H) return DP_DROP_CHECK_IP_HDR_INCOMPLETE;
  // The common header without options is summed with its length known.
  if ((H == 20 ? ipcheck_csum(iph, 20, 0) : ipcheck_csum(iph, H, 0)) != 0xFFFF) return DP_DROP_CHECK_IP_CHECKSUM;
  const u8 s0 = iph[12];
  if ((s0 & 0xF0) == 0xE0) return DP_DROP_CHECK_IP_SADDR_MULTICAST;
  if (get_be32(iph + 12) == 0xFFFFFFFFu) return DP_DROP_CHECK_IP_SADDR_BROADCAST;
  if (H > 20 && !ip_options_ok(iph, H)) return DP_DROP_CHECK_IP_OPTION;

  const u32 T = E + H;
  const u8 proto = iph[9];
  res->transport = T;
  res->protocol = proto;

  // The IP length is checked before fragments are let through: a fragment
  // cut short by its frame would otherwise reach reassembly with bytes it
  // claims but does not carry.
  const u32 tot = get_be16(iph + 2);
  if (tot < H) return DP_DROP_CHECK_IP_TOO_SHORT;
  if (L0 < E + tot) return DP_DROP_CHECK_IP_TOO_SHORT;
  const u32 L = E + tot;
  res->keeplen = L;

  if (get_be16(iph + 6) & 0x3FFF) return 0;  // MF or an offset: a fragment
  return check_transport(data, L, iph, T, tot - H, proto);
}

namespace {
// The one-pass road on a frame of `len` bytes with the IP header at E,
// filling *res when it passes.
template <bool kWide>
__attribute__((always_inline)) inline bool common_frame_passes(const u8* data, u32 len, u32 E, ipcheck_result* res) {
  const u32 L0 = len & 0xFFFF;
  u32 tot;
  if (L0 < E || !common_packet_passes<kWide>(data + E, L0 - E, &tot)) return false;
  res->transport = E + 20;
  res->protocol = data[E + 9];
  res->keeplen = E + tot;
  return true;
}

template <bool kWide>
__attribute__((always_inline)) inline u32 check_ipv4(const u8* data, u32 len, u32 E, ipcheck_result* res) {
  return common_frame_passes<kWide>(data, len, E, res) ? 0 : ipcheck_ipv4_walk(data, len, E, res);
}

template <bool kWide>
__attribute__((always_inline)) inline u32 check_packet(dpmod* mod, sk_buff* skb) {
  ipcheck_result res;
  const u32 E = mod->encaplen;
  if (!common_frame_passes<kWide>(skb->data, skb->len, E, &res)) {
    if (const u32 reason = ipcheck_ipv4_walk(skb->data, skb->len, E, &res)) return reason;
  }
  skb_set_network_header(skb, int(E));
  skb_set_transport_header(skb, int(res.transport));
  DP_PACKET_CB(skb)->l4proto = res.protocol;
  if (skb->len > res.keeplen) skb_trim(skb, res.keeplen);
  return 0;
}
}  // namespace

// Where the processor has AVX2 the whole datagram is summed in its 256-bit
// lanes, inline. The loader's pick is made among functions of this file;
// the entries below call it.
namespace {
#ifdef DP_CSUM_AVX2
__attribute__((target("avx2"))) u32 picked_ipv4(const u8* data, u32 len, u32 E, ipcheck_result* res) {
  return check_ipv4<true>(data, len, E, res);
}
__attribute__((target("avx2"))) u32 picked_packet(dpmod* mod, sk_buff* skb) { return check_packet<true>(mod, skb); }
#endif
DP_CSUM_DEFAULT u32 picked_ipv4(const u8* data, u32 len, u32 E, ipcheck_result* res) {
  return check_ipv4<false>(data, len, E, res);
}
DP_CSUM_DEFAULT u32 picked_packet(dpmod* mod, sk_buff* skb) { return check_packet<false>(mod, skb); }
}  // namespace

u32 ipcheck_ipv4(const u8* data, u32 len, u32 E, ipcheck_result* res) { return picked_ipv4(data, len, E, res); }
u32 ipcheck_packet(dpmod* mod, sk_buff* skb) { return picked_packet(mod, skb); }

int ippacket_valid(dpmod* mod, sk_buff* skb) { return ipcheck_packet(mod, skb) == 0; }
