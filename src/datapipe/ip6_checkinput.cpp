// IPv6 header validity checks and the module ip6_checkinput, which applies
// them to every packet received from the device. The same checks serve
// ip6_checkoutput and ip6_packet_valid. No transport checksum is verified
// on IPv6.
#include "datapipe/dphelper.h"
#include "datapipe/ipcheck.h"

namespace {

constexpr u8 kIcmp = 1;
constexpr u8 kIpip = 4;
constexpr u8 kTcp = 6;
constexpr u8 kUdp = 17;
constexpr u8 kDccp = 33;
constexpr u8 kRouting = 43;
constexpr u8 kFragment = 44;
constexpr u8 kGre = 47;
constexpr u8 kEsp = 50;
constexpr u8 kAh = 51;
constexpr u8 kIcmpv6 = 58;
constexpr u8 kIpcomp = 108;
constexpr u8 kSctp = 132;
constexpr u8 kUdplite = 136;

bool all_zero(const u8* p, u32 n) {
  for (u32 i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

// L is the end of the packet and O the start of the TCP header, both as offsets from data. The 20
// fixed bytes must fit before byte 12 is read, and the whole header before its options are walked:
// a top nibble of 8 means 32 bytes.
u32 check_tcp(const u8* data, u32 L, u32 O) {
  if (L < O + 20) return DP_DROP_CHECK_TCP_HDR_INCOMPLETE;
  const u32 doff = u32(data[O + 12] >> 4) * 4;
  if (doff < 20) return DP_DROP_CHECK_TCP_HDR_TOO_SMALL;
  if (L < O + doff) return DP_DROP_CHECK_TCP_HDR_INCOMPLETE;
  if (check_tcpoptions(data + O) != 0) return DP_DROP_CHECK_TCP_OPTION;
  return 0;
}

// The packet an ICMPv6 error quotes, its IPv6 header at O + 8.
u32 check_quoted(const u8* data, u32 L, u32 O) {
  // 48 is the 8 byte ICMPv6 header plus the 40 byte IPv6 header quoted behind it.
  if (L < O + 48) return DP_DROP_CHECK_ICMPV6_IPV6_HDR_INCOMPLETE;
  u8 nh = data[O + 8 + 6];
  const int q = ip6_skip_exthdr_raw(data, L, int(O + 48), &nh);
  // The walk can step past the end when the last header it skips is cut short, so its result is
  // compared with L before use.
  if (q < 0 || u32(q) > L) return DP_DROP_CHECK_ICMPV6_IPV6_OPTHDR_INCOMPLETE;
  u32 Q = u32(q);
  if (nh == kFragment) {
    if (L < Q + 8) return DP_DROP_CHECK_ICMPV6_FRAGHDR_INCOMPLETE;
    // The upper 13 bits are the fragment offset. A later fragment does not start with a transport
    // header, so there is nothing more to check.
    if (get_be16(data + Q + 2) & 0xFFF8) return 0;
    nh = data[Q];
    Q += 8;
  }
  // For the types below it is enough that the fixed header fits in the quote; TCP must also have
  // its options there.
  auto need = [&](u32 n, u32 reason) { return L < Q + n ? reason : 0u; };
  switch (nh) {
    case kEsp:
      return need(8, DP_DROP_CHECK_ESP_HDR_INCOMPLETE);
    case kIpcomp:
      return need(4, DP_DROP_CHECK_IPCOMP_HDR_INCOMPLETE);
    case kAh:
      return need(12, DP_DROP_CHECK_AH_HDR_INCOMPLETE);
    case kIcmpv6:
      return need(8, DP_DROP_CHECK_ICMPV6_HDR_INCOMPLETE);
    case kSctp:
      return need(12, DP_DROP_CHECK_SCTP_HDR_INCOMPLETE);
    case kUdp:
    case kUdplite:
      return need(8, DP_DROP_CHECK_UDP_HDR_INCOMPLETE);
    case kIcmp:
      return need(8, DP_DROP_CHECK_ICMP_HDR_INCOMPLETE);
    case kTcp:
      return check_tcp(data, L, Q);
    case kDccp:
      return need(12, DP_DROP_CHECK_DCCP_HDR_INCOMPLETE);
    case kGre:
      return need(4, DP_DROP_CHECK_GRE_HDR_INCOMPLETE);
    default:
      return 0;
  }
}

void ip6_checkinput_rcv_packet(dpmod* mod, sk_buff* skb) {
  const u32 reason = ip6check_packet(mod, skb);
  if (reason)
    dpmod_rcv_packet_drop(mod, skb, reason);
  else
    dpmod_rcv_packet(mod, skb);
}

dp_module_struct ip6_checkinput_module = {
    .name = "ip6_checkinput",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV6,
    .modclass = nullptr,
    .attach = nullptr,
    .detach = nullptr,
    .flush = nullptr,
    .snd_packet = nullptr,
    .snd_frag = nullptr,
    .snd_fragquery = nullptr,
    .rcv_packet = ip6_checkinput_rcv_packet,
    .rcv_frag = nullptr,
    .rcv_fragquery = nullptr,
    .next = nullptr,
};

}  // namespace

dp_module_struct* ip6_checkinput_module_desc = &ip6_checkinput_module;

// Returns 0 or the drop reason. E is where the IPv6 header starts, behind any encapsulation. res
// is complete only when 0 is returned, since several checks fail before its fields are set.
u32 ipcheck_ipv6(const u8* data, u32 len, u32 E, ipcheck_result* res) {
  const u32 L0 = len & 0xFFFF;
  if (L0 < E + 40) return DP_DROP_CHECK_IPV6_HDR_INCOMPLETE;
  const u8* ip6h = data + E;
  if ((ip6h[0] >> 4) != 6) return DP_DROP_CHECK_IPV6_VERSION;
  if (all_zero(ip6h + 24, 16)) return DP_DROP_CHECK_IPV6_DADDR_ZERO;
  u8 nh = ip6h[6];
  const int o = ip6_skip_exthdr_raw(data, L0, int(E + 40), &nh);
  if (o < 0) return DP_DROP_CHECK_IPV6_OPTHDR_INCOMPLETE;
  // nh now names the header at which the walk stopped, no longer the first one.
  if (nh == kRouting) return DP_DROP_CHECK_IPV6_ROUTING_HDR;
  u32 O = u32(o);
  // Stored before the fragment header is stepped over, so for a fragment these name the fragment
  // header and not the protocol inside.
  res->transport = O;
  res->protocol = nh;

  const u32 plen = get_be16(ip6h + 4);
  if (L0 < E + 40 + plen) return DP_DROP_CHECK_IPV6_TOO_SHORT;
  // From here on the end comes from the payload length, not the buffer. With E 0, a payload of 20
  // and 64 bytes received, L is 60 and the last 4 bytes count as padding.
  const u32 L = E + 40 + plen;
  res->keeplen = L;
  // The walk does not check that the last skipped header fits: one that
  // runs past the payload leaves the transport header outside the packet.
  if (O > L) return DP_DROP_CHECK_IPV6_OPTHDR_INCOMPLETE;

  bool more = false;
  if (nh == kFragment) {
    if (L < O + 8) return DP_DROP_CHECK_FRAGHDR_INCOMPLETE;
    const u16 fo = get_be16(data + O + 2);
    if (fo & 0xFFF8) return 0;
    // Bit 0 says that more fragments follow. With offset 0 and this bit clear the packet is whole,
    // and gets the full checks below.
    more = fo & 1;
    nh = data[O];
    O += 8;
  }

  switch (nh) {
    case kIpip:
      if (L < O + 20) return DP_DROP_CHECK_IP_HDR_INCOMPLETE;
      if ((data[O] >> 4) != 4) return DP_DROP_CHECK_IP_VERSION;
      return 0;
    case kUdp:
    case kUdplite: {
      if (L < O + 8) return DP_DROP_CHECK_UDP_HDR_INCOMPLETE;
      // Unlike on IPv4, a zero UDP checksum is not allowed by default on IPv6.
      if (nh == kUdp && get_be16(data + O + 6) == 0) return DP_DROP_IPV6_UDP_CHECKSUM_NULL;
      // The length field covers the whole datagram, of which a first fragment holds just a part:
      // 3000 against some 1400 bytes here would fail wrongly.
      if (more) return 0;
      if (nh == kUdplite) {
        // Coverage, not length: see udplite_coverage.
        const u32 cov = udplite_coverage(get_be16(data + O + 4), L - O);
        if (cov < 8) return DP_DROP_CHECK_UDP_HDR_TOO_SMALL;
        return cov > L - O ? u32(DP_DROP_CHECK_UDP_DATA_INCOMPLETE) : 0u;
      }
      const u32 ulen = get_be16(data + O + 4);
      if (ulen < 8) return DP_DROP_CHECK_UDP_HDR_TOO_SMALL;
      // A datagram shorter than the payload passes: with 30 bytes left, a length of 25 is accepted
      // and one of 31 is not.
      if (L < O + ulen) return DP_DROP_CHECK_UDP_DATA_INCOMPLETE;
      return 0;
    }
    case kTcp:
      return check_tcp(data, L, O);
    case kIcmp:
      return L < O + 8 ? u32(DP_DROP_CHECK_ICMP_HDR_INCOMPLETE) : 0u;
    case kEsp:
      return L < O + 8 ? u32(DP_DROP_CHECK_ESP_HDR_INCOMPLETE) : 0u;
    case kAh:
      return L < O + 12 ? u32(DP_DROP_CHECK_AH_HDR_INCOMPLETE) : 0u;
    case kIpcomp:
      return L < O + 4 ? u32(DP_DROP_CHECK_IPCOMP_HDR_INCOMPLETE) : 0u;
    case kSctp:
      return L < O + 12 ? u32(DP_DROP_CHECK_SCTP_HDR_INCOMPLETE) : 0u;
    case kDccp:
      return L < O + 12 ? u32(DP_DROP_CHECK_DCCP_HDR_INCOMPLETE) : 0u;
    case kGre:
      return L < O + 4 ? u32(DP_DROP_CHECK_GRE_HDR_INCOMPLETE) : 0u;
    case kIcmpv6:
      if (L < O + 8) return DP_DROP_CHECK_ICMPV6_HDR_INCOMPLETE;
      // Types from 128 up are informational and quote no packet; those below are errors, whose
      // quoted packet is checked too.
      if (data[O] >= 128) return 0;
      return check_quoted(data, L, O);
    default:
      return 0;
  }
}

// Changes the skb only after all checks have passed, so a refused packet reaches the drop path as
// it came. On success the header offsets and l4proto are set and bytes behind the payload are cut
// off.
u32 ip6check_packet(dpmod* mod, sk_buff* skb) {
  ipcheck_result res;
  const u32 reason = ipcheck_ipv6(skb->data, skb->len, mod->encaplen, &res);
  if (reason) return reason;
  skb_set_network_header(skb, int(mod->encaplen));
  skb_set_transport_header(skb, int(res.transport));
  DP_PACKET_CB(skb)->l4proto = res.protocol;
  if (skb->len > res.keeplen) skb_trim(skb, res.keeplen);
  return 0;
}

// Gives 1 for a valid packet, the reverse of the reason code. It is more than a query: a valid
// packet also gets its offsets set and its tail trimmed.
int ip6_packet_valid(dpmod* mod, sk_buff* skb) { return ip6check_packet(mod, skb) == 0; }
