// The validity checks: a table of malformed packets, each sent through the
// input module (receive direction) and the output module (send direction)
// of a pipe, gives its drop reason, counted in the pipe's counters of that
// direction; good packets pass, trimmed to their IP length.
#include <algorithm>
#include <functional>
#include <utility>

#include "datapipe/datapipe_testing.h"
#include "datapipe/dppkt_testing.h"
#include "datapipe/dphelper.h"
#include "datapipe/ipcheck.h"

using dptest::DpTest;
using dptest::Owner;
using namespace dppkt;

namespace {

// One row of a table. make is a function, so that each direction and each pipe gets a newly built
// packet; it returns the IP packet alone, and run_table puts the link header before it where the
// pipe has one.
struct Case {
  const char* name;
  std::function<Bytes()> make;
  u32 reason;        // 0: passes
  // Counted without the link header: 44 in the row of the longer frame is a 20-byte IPv4 header
  // and a 24-byte SYN, though 54 bytes were sent.
  size_t keep = 0;   // passes: the length it leaves with (0: unchanged)
  bool ether_only = false;  // a raw-IP pipe picks its chain by the version
};

// Changes a finished packet and leaves its checksums as they were. That is what the checksum rows
// need; rows aiming at a check behind a checksum must refresh it in the edit or use edit4.
Bytes with(Bytes p, std::function<void(Bytes&)> edit) {
  edit(p);
  return p;
}
// Edits the IPv4 header and refreshes its checksum.
Bytes edit4(Bytes p, std::function<void(Bytes&)> edit) {
  // The order matters: the sum must be taken over the edited header. Otherwise a changed total
  // length could be reported as a header checksum error. It suits only edits that keep the IHL
  // within the packet; the row with an IHL beyond the frame uses plain with.
  edit(p);
  fix_ip(p, 0);
  return p;
}

// A SYN with one option, kind 2 (MSS), length 4, value 0x05B4 or 1460. Its 24 bytes make packets
// of 44 bytes over IPv4 and 64 over IPv6, the lengths the trimming rows expect.
const Bytes kSyn = tcp(SYN, {2, 4, 0x05, 0xB4});
// Two NOPs and a timestamps option of length 10, 12 bytes in all, which make a TCP header of 32.
// With 20 bytes of IPv4 header and 524 of data the packet has the 576 its rows name.
const Bytes kTs = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};

// Byte offsets in the edits count from the IPv4 header. Without IP options the transport header
// starts at 20, so 24 is the UDP length, 26 and 27 the UDP checksum, 32 the TCP data offset and 36
// and 37 the TCP checksum; 10 is in the header's own checksum. IP options in a row would move all
// the transport offsets.
std::vector<Case> v4_cases() {
  // The cancelling rows put 7 in byte 24, part of the sequence number, and fix the segment's sum;
  // then byte 8 goes up by one and byte 24 down by one. Both are high bytes of their 16-bit words,
  // so the sum over the whole packet is unchanged while header and segment are each wrong. With 0
  // in byte 24 the decrement would wrap to 255 and nothing would cancel.
  return {
      {"tcp syn passes", [] { return ipv4({.payload = kSyn}); }, 0},
      {"udp passes", [] { return ipv4({.proto = 17, .payload = udp(1000, 53)}); }, 0},
      {"udp checksum 0 is not tested",
       [] { return with(ipv4({.proto = 17, .payload = udp(1000, 53)}), [](Bytes& p) { p[26] = p[27] = 0; }); }, 0},
      {"icmp echo passes", [] { return ipv4({.proto = 1, .payload = icmp_echo()}); }, 0},
      {"frame 10 bytes longer is trimmed",
       [] { return with(ipv4({.payload = kSyn}), [](Bytes& p) { p.resize(p.size() + 10, 0xEE); }); }, 0, 44},
      {"shorter than a header", [] { return Bytes(19, 0x45); }, DP_DROP_CHECK_IP_HDR_INCOMPLETE},
      {"version 5", [] { return edit4(ipv4({.payload = kSyn}), [](Bytes& p) { p[0] = 0x55; }); },
       DP_DROP_CHECK_IP_VERSION, 0, true},
      {"ihl 4", [] { return edit4(ipv4({.payload = kSyn}), [](Bytes& p) { p[0] = 0x44; }); },
       DP_DROP_CHECK_IP_HDR_INCOMPLETE},
      {"ihl 0", [] { return edit4(ipv4({.payload = kSyn}), [](Bytes& p) { p[0] = 0x40; }); },
       DP_DROP_CHECK_IP_HDR_INCOMPLETE},
      {"ihl beyond the frame", [] { return with(ipv4({.proto = 17, .payload = udp(1, 2, 0)}), [](Bytes& p) { p[0] = 0x4F; }); },
       DP_DROP_CHECK_IP_HDR_INCOMPLETE},
      {"header checksum", [] { return with(ipv4({.payload = kSyn}), [](Bytes& p) { p[10] ^= 1; }); },
       DP_DROP_CHECK_IP_CHECKSUM},
      {"multicast source", [] { return ipv4({.payload = kSyn, .src = {224, 0, 0, 1}}); },
       DP_DROP_CHECK_IP_SADDR_MULTICAST},
      {"broadcast source", [] { return ipv4({.payload = kSyn, .src = {255, 255, 255, 255}}); },
       DP_DROP_CHECK_IP_SADDR_BROADCAST},
      {"nop then option of length 3", [] { return ipv4({.options = {1, 7, 3, 4}, .payload = kSyn}); },
       DP_DROP_CHECK_IP_OPTION},
      {"router alert option passes", [] { return ipv4({.options = {148, 4, 0, 0}, .payload = kSyn}); }, 0},
      {"option length byte outside the header", [] { return ipv4({.options = {1, 1, 1, 7}, .payload = kSyn}); },
       DP_DROP_CHECK_IP_OPTION},
      {"total length beyond the frame",
       [] { return edit4(ipv4({.payload = kSyn}), [](Bytes& p) { put_be16(&p[2], u16(p.size() + 1)); }); },
       DP_DROP_CHECK_IP_TOO_SHORT},
      {"total length below the header",
       [] { return edit4(ipv4({.payload = kSyn}), [](Bytes& p) { put_be16(&p[2], 16); }); },
       DP_DROP_CHECK_IP_TOO_SHORT},
      {"fragment cut short by its frame",
       [] { return with(ipv4({.proto = 17, .payload = udp(1, 2, 40), .frag = 0x2000}), [](Bytes& p) { p.erase(p.end() - 8, p.end()); }); },
       DP_DROP_CHECK_IP_TOO_SHORT},
      {"second fragment with a truncated tcp header passes",
       [] { return ipv4({.payload = Bytes(6, 0), .frag = 0x0010}); }, 0},
      {"tcp header incomplete", [] { return ipv4({.payload = Bytes(19, 0)}); }, DP_DROP_CHECK_TCP_HDR_INCOMPLETE},
      {"tcp data offset 4",
       [] { return with(ipv4({.payload = kSyn}), [](Bytes& p) { p[32] = 0x40; fix_l4(p, 0); }); },
       DP_DROP_CHECK_TCP_HDR_TOO_SMALL},
      {"tcp data offset beyond the packet",
       [] { return with(ipv4({.payload = tcp(ACK)}), [](Bytes& p) { p[32] = 0x60; fix_l4(p, 0); }); },
       DP_DROP_CHECK_TCP_HDR_INCOMPLETE},
      {"tcp mss option of length 3", [] { return ipv4({.payload = tcp(SYN, {2, 3, 5, 1})}); },
       DP_DROP_CHECK_TCP_OPTION},
      {"tcp option running past the area", [] { return ipv4({.payload = tcp(SYN, {1, 8, 4, 4})}); },
       DP_DROP_CHECK_TCP_OPTION},
      {"tcp options only eol", [] { return ipv4({.payload = tcp(SYN, {0, 0, 0, 0, 0, 0, 0, 0})}); }, 0},
      {"tcp checksum", [] { return with(ipv4({.payload = kSyn}), [](Bytes& p) { p[37] ^= 0x10; }); },
       DP_DROP_CHECK_TCP_CHECKSUM},
      // The segment's sum is read from the IP header on; these pin that it
      // stays the segment's own: options, odd lengths, timestamps, and a
      // header error that a segment error cancels in the whole.
      {"tcp timestamps behind ip options, odd length, passes",
       [] { return ipv4({.options = {148, 4, 0, 0}, .payload = tcp(ACK, {1, 1, 8, 10, 1, 2, 3, 4, 5, 6, 7, 8}, 501)}); }, 0},
      {"tcp last odd byte",
       [] { return with(ipv4({.payload = tcp(ACK, {1, 1, 8, 10, 1, 2, 3, 4, 5, 6, 7, 8}, 501)}), [](Bytes& p) { p.back() ^= 0x80; }); },
       DP_DROP_CHECK_TCP_CHECKSUM},
      {"tcp timestamps of length 11", [] { return ipv4({.payload = tcp(ACK, {1, 1, 8, 11, 1, 2, 3, 4, 5, 6, 7, 8})}); },
       DP_DROP_CHECK_TCP_OPTION},
      {"header and segment errors cancelling in the whole",
       [] { return with(ipv4({.payload = kSyn}), [](Bytes& p) { p[24] = 7; fix_l4(p, 0); p[8]++; p[24]--; }); }, DP_DROP_CHECK_IP_CHECKSUM},
      {"odd udp datagram behind ip options passes",
       [] { return ipv4({.proto = 17, .options = {148, 4, 0, 0}, .payload = udp(1, 2, 41)}); }, 0},
      {"odd udp datagram's last byte",
       [] { return with(ipv4({.proto = 17, .payload = udp(1, 2, 41)}), [](Bytes& p) { p.back() ^= 1; }); },
       DP_DROP_CHECK_UDP_CHECKSUM},
      {"udp header incomplete", [] { return ipv4({.proto = 17, .payload = Bytes(7, 0)}); },
       DP_DROP_CHECK_UDP_HDR_INCOMPLETE},
      {"udp length 7",
       [] { return with(ipv4({.proto = 17, .payload = udp(1, 2)}), [](Bytes& p) { put_be16(&p[24], 7); }); },
       DP_DROP_CHECK_UDP_HDR_TOO_SMALL},
      {"udp length beyond the packet",
       [] { return with(ipv4({.proto = 17, .payload = udp(1, 2)}), [](Bytes& p) { put_be16(&p[24], 40); }); },
       DP_DROP_CHECK_UDP_DATA_INCOMPLETE},
      {"udp checksum", [] { return with(ipv4({.proto = 17, .payload = udp(1, 2)}), [](Bytes& p) { p[29] ^= 1; }); },
       DP_DROP_CHECK_UDP_CHECKSUM},
      {"icmp header incomplete", [] { return ipv4({.proto = 1, .payload = Bytes(7, 0)}); },
       DP_DROP_CHECK_ICMP_HDR_INCOMPLETE},
      {"icmp checksum", [] { return with(ipv4({.proto = 1, .payload = icmp_echo()}), [](Bytes& p) { p[30] ^= 1; }); },
       DP_DROP_CHECK_ICMP_CHECKSUM},
      {"6in4 header incomplete", [] { return ipv4({.proto = 41, .payload = Bytes(39, 0x60)}); },
       DP_DROP_CHECK_IPV6_HDR_INCOMPLETE},
      {"6in4 inner version", [] { return ipv4({.proto = 41, .payload = Bytes(40, 0x40)}); },
       DP_DROP_CHECK_IPV6_VERSION},
      {"6in4 inner destination zero",
       [] { return ipv4({.proto = 41, .payload = with(ipv6(59, {}), [](Bytes& p) { memset(&p[24], 0, 16); })}); },
       DP_DROP_CHECK_IPV6_DADDR_ZERO},
      {"6in4 passes", [] { return ipv4({.proto = 41, .payload = ipv6(59, {})}); }, 0},
      {"esp 7 bytes", [] { return ipv4({.proto = 50, .payload = Bytes(7, 0)}); }, DP_DROP_CHECK_ESP_HDR_INCOMPLETE},
      {"ah 11 bytes", [] { return ipv4({.proto = 51, .payload = Bytes(11, 0)}); }, DP_DROP_CHECK_AH_HDR_INCOMPLETE},
      {"icmpv6 in ipv4 7 bytes", [] { return ipv4({.proto = 58, .payload = Bytes(7, 0)}); },
       DP_DROP_CHECK_ICMPV6_HDR_INCOMPLETE},
      {"ipcomp 3 bytes", [] { return ipv4({.proto = 108, .payload = Bytes(3, 0)}); },
       DP_DROP_CHECK_IPCOMP_HDR_INCOMPLETE},
      {"sctp 11 bytes", [] { return ipv4({.proto = 132, .payload = Bytes(11, 0)}); },
       DP_DROP_CHECK_SCTP_HDR_INCOMPLETE},
      {"dccp 11 bytes", [] { return ipv4({.proto = 33, .payload = Bytes(11, 0)}); },
       DP_DROP_CHECK_DCCP_HDR_INCOMPLETE},
      {"gre 3 bytes", [] { return ipv4({.proto = 47, .payload = Bytes(3, 0)}); }, DP_DROP_CHECK_GRE_HDR_INCOMPLETE},
      {"gre 4 bytes passes", [] { return ipv4({.proto = 47, .payload = Bytes(4, 0)}); }, 0},
      {"unknown protocol passes", [] { return ipv4({.proto = 253, .payload = {}}); }, 0},
      // The common packets (no IP options, not a fragment, TCP without
      // options or with NOP,NOP,timestamps, UDP covering the datagram) are
      // checked in one pass; every check still holds there.
      {"tcp ack of 64 bytes passes", [] { return ipv4({.payload = tcp(ACK, {}, 24)}); }, 0},
      {"tcp timestamps of 576 bytes passes", [] { return ipv4({.payload = tcp(ACK, kTs, 524)}); }, 0},
      {"tcp ack of 1500 bytes passes", [] { return ipv4({.payload = tcp(ACK, {}, 1460)}); }, 0},
      {"tcp timestamps not behind nops passes", [] { return ipv4({.payload = tcp(ACK, {8, 10, 1, 2, 3, 4, 5, 6, 7, 8, 1, 1})}); }, 0},
      {"header checksum of a tcp ack", [] { return with(ipv4({.payload = tcp(ACK, {}, 24)}), [](Bytes& p) { p[10] ^= 1; }); },
       DP_DROP_CHECK_IP_CHECKSUM},
      {"tcp ack checksum", [] { return with(ipv4({.payload = tcp(ACK, {}, 24)}), [](Bytes& p) { p[50] ^= 4; }); },
       DP_DROP_CHECK_TCP_CHECKSUM},
      {"tcp timestamps' last byte of 576", [] { return with(ipv4({.payload = tcp(ACK, kTs, 524)}), [](Bytes& p) { p.back() ^= 1; }); },
       DP_DROP_CHECK_TCP_CHECKSUM},
      {"tcp ack's odd last byte of 1501", [] { return with(ipv4({.payload = tcp(ACK, {}, 1461)}), [](Bytes& p) { p.back() ^= 0x40; }); },
       DP_DROP_CHECK_TCP_CHECKSUM},
      {"header and segment errors of a tcp ack cancelling in the whole",
       [] { return with(ipv4({.payload = tcp(ACK, {}, 24)}), [](Bytes& p) { p[24] = 7; fix_l4(p, 0); p[8]++; p[24]--; }); },
       DP_DROP_CHECK_IP_CHECKSUM},
      {"don't fragment is no fragment: tcp checksum",
       [] { return with(ipv4({.payload = tcp(ACK, {}, 24), .frag = 0x4000}), [](Bytes& p) { p[50] ^= 4; }); },
       DP_DROP_CHECK_TCP_CHECKSUM},
      {"first fragment's segment is not summed", [] { return ipv4({.payload = tcp(ACK, {}, 24), .frag = 0x2000}); }, 0},
      {"tcp ack total length beyond the frame",
       [] { return edit4(ipv4({.payload = tcp(ACK, {}, 24)}), [](Bytes& p) { put_be16(&p[2], u16(p.size() + 1)); }); },
       DP_DROP_CHECK_IP_TOO_SHORT},
      {"tcp timestamps cut by the total length, summed as cut",
       [] { return with(ipv4({.payload = tcp(ACK, kTs)}), [](Bytes& p) { put_be16(&p[2], 48); fix_l4(p, 0); fix_ip(p, 0); }); },
       DP_DROP_CHECK_TCP_HDR_INCOMPLETE},
      {"multicast source of a tcp ack", [] { return ipv4({.payload = tcp(ACK, {}, 24), .src = {239, 1, 2, 3}}); },
       DP_DROP_CHECK_IP_SADDR_MULTICAST},
      {"udp of 1500 bytes passes", [] { return ipv4({.proto = 17, .payload = udp(1, 2, 1472)}); }, 0},
      {"udp last byte of 576", [] { return with(ipv4({.proto = 17, .payload = udp(1, 2, 548)}), [](Bytes& p) { p.back() ^= 1; }); },
       DP_DROP_CHECK_UDP_CHECKSUM},
      {"udp length below the datagram's sums its own bytes",
       [] { return edit4(ipv4({.proto = 17, .payload = udp(1, 2, 36)}), [](Bytes& p) { p.resize(p.size() + 8, 0x5A); put_be16(&p[2], u16(p.size())); }); },
       0},
      {"udp checksum 0 with a bad header",
       [] { return with(ipv4({.proto = 17, .payload = udp(1, 2, 36)}), [](Bytes& p) { p[26] = p[27] = 0; p[10] ^= 1; }); },
       DP_DROP_CHECK_IP_CHECKSUM},
      {"icmp message all zero", [] { return ipv4({.proto = 1, .payload = Bytes(44, 0), .l4sum = false}); },
       DP_DROP_CHECK_ICMP_CHECKSUM},
  };
}

// ICMPv6 destination unreachable quoting `quoted` (an IPv6 packet).
Bytes unreach6(const Bytes& quoted) {
  // An ICMPv6 error header of 8 bytes: type 1, code 4, two bytes of checksum and four unused. What
  // follows is the quoted packet, whose own headers several rows of the table cut short or spoil.
  Bytes m = {1, 4, 0, 0, 0, 0, 0, 0};
  m.insert(m.end(), quoted.begin(), quoted.end());
  return ipv6(58, m);
}

// Here the transport header starts at 40 when no extension header comes between: 44 is the UDP
// length, 46 and 47 the UDP checksum, 52 the TCP data offset, and 24 to 39 the destination
// address. A UDP checksum of 0, which passes in the IPv4 table, is a reason to drop here.
std::vector<Case> v6_cases() {
  // Several extension-header rows turn on a claimed length. The bytes 253, 3, 0, 0 claim (3 + 1) *
  // 8 = 32 bytes where 4 are present; the quoted hop-by-hop row sets a payload length of 8 on a
  // quote that ends after 40 bytes. A later fragment passes with 3 bytes of data, because no
  // transport header is expected in it.
  return {
      {"tcp passes", [] { return ipv6(6, kSyn); }, 0},
      {"hop-by-hop then tcp passes", [] { return ipv6(0, cat({ext8(6), kSyn})); }, 0},
      {"trailing bytes trimmed", [] { return with(ipv6(6, kSyn), [](Bytes& p) { p.resize(p.size() + 6); }); }, 0,
       64},
      {"39 bytes", [] { return Bytes(39, 0x60); }, DP_DROP_CHECK_IPV6_HDR_INCOMPLETE},
      {"version 4", [] { return with(ipv6(6, kSyn), [](Bytes& p) { p[0] = 0x40; }); }, DP_DROP_CHECK_IPV6_VERSION, 0,
       true},
      {"destination zero", [] { return with(ipv6(6, kSyn), [](Bytes& p) { memset(&p[24], 0, 16); }); },
       DP_DROP_CHECK_IPV6_DADDR_ZERO},
      {"hop-by-hop cut", [] { return with(ipv6(0, {}), [](Bytes& p) { p.push_back(6); }); },
       DP_DROP_CHECK_IPV6_OPTHDR_INCOMPLETE},
      {"hop-by-hop running past the payload", [] { return ipv6(0, Bytes{253, 3, 0, 0}); },
       DP_DROP_CHECK_IPV6_OPTHDR_INCOMPLETE},
      {"routing header", [] { return ipv6(43, cat({ext8(6), kSyn})); }, DP_DROP_CHECK_IPV6_ROUTING_HDR},
      {"payload beyond the frame", [] { return with(ipv6(6, kSyn), [](Bytes& p) { p.pop_back(); }); },
       DP_DROP_CHECK_IPV6_TOO_SHORT},
      {"fragment header cut", [] { return ipv6(44, Bytes{6, 0, 0, 0, 0, 0}); }, DP_DROP_CHECK_FRAGHDR_INCOMPLETE},
      {"later fragment passes", [] { return ipv6(44, cat({frag6(6, 8, true), Bytes(3, 0)})); }, 0},
      {"first fragment tcp cut", [] { return ipv6(44, cat({frag6(6, 0, true), Bytes(12, 0)})); },
       DP_DROP_CHECK_TCP_HDR_INCOMPLETE},
      {"udp checksum 0", [] { return with(ipv6(17, udp(1, 2)), [](Bytes& p) { p[46] = p[47] = 0; }); },
       DP_DROP_IPV6_UDP_CHECKSUM_NULL},
      {"udp length 7", [] { return with(ipv6(17, udp(1, 2)), [](Bytes& p) { put_be16(&p[44], 7); }); },
       DP_DROP_CHECK_UDP_HDR_TOO_SMALL},
      {"udp length beyond", [] { return with(ipv6(17, udp(1, 2)), [](Bytes& p) { put_be16(&p[44], 13); }); },
       DP_DROP_CHECK_UDP_DATA_INCOMPLETE},
      {"udp length not checked in a first fragment",
       [] { return ipv6(44, cat({frag6(17, 0, true), with(udp(1, 2), [](Bytes& u) { put_be16(&u[4], 900); u[7] = 1; })})); },
       0},
      {"udp 7 bytes", [] { return ipv6(17, Bytes(7, 1)); }, DP_DROP_CHECK_UDP_HDR_INCOMPLETE},
      {"tcp mss length 3", [] { return ipv6(6, tcp(SYN, {2, 3, 5, 0})); }, DP_DROP_CHECK_TCP_OPTION},
      {"tcp data offset 4", [] { return with(ipv6(6, kSyn), [](Bytes& p) { p[52] = 0x40; }); },
       DP_DROP_CHECK_TCP_HDR_TOO_SMALL},
      {"4in6 cut", [] { return ipv6(4, Bytes(19, 0x45)); }, DP_DROP_CHECK_IP_HDR_INCOMPLETE},
      {"4in6 inner version", [] { return ipv6(4, Bytes(20, 0x65)); }, DP_DROP_CHECK_IP_VERSION},
      {"icmp 7", [] { return ipv6(1, Bytes(7, 0)); }, DP_DROP_CHECK_ICMP_HDR_INCOMPLETE},
      {"esp 7", [] { return ipv6(50, Bytes(7, 0)); }, DP_DROP_CHECK_ESP_HDR_INCOMPLETE},
      {"ah 11", [] { return ipv6(51, Bytes(11, 0)); }, DP_DROP_CHECK_AH_HDR_INCOMPLETE},
      {"ipcomp 3", [] { return ipv6(108, Bytes(3, 0)); }, DP_DROP_CHECK_IPCOMP_HDR_INCOMPLETE},
      {"sctp 11", [] { return ipv6(132, Bytes(11, 0)); }, DP_DROP_CHECK_SCTP_HDR_INCOMPLETE},
      {"dccp 11", [] { return ipv6(33, Bytes(11, 0)); }, DP_DROP_CHECK_DCCP_HDR_INCOMPLETE},
      {"gre 3", [] { return ipv6(47, Bytes(3, 0)); }, DP_DROP_CHECK_GRE_HDR_INCOMPLETE},
      {"icmpv6 7", [] { return ipv6(58, Bytes(7, 0)); }, DP_DROP_CHECK_ICMPV6_HDR_INCOMPLETE},
      {"icmpv6 echo passes", [] { return ipv6(58, icmp_echo(128)); }, 0},
      {"icmpv6 error quoting a complete tcp segment", [] { return unreach6(ipv6(6, kSyn)); }, 0},
      {"icmpv6 error quoting 39 bytes", [] { return unreach6(Bytes(39, 0x60)); },
       DP_DROP_CHECK_ICMPV6_IPV6_HDR_INCOMPLETE},
      {"icmpv6 error quoting hop-by-hop that ends at once",
       [] { return unreach6(with(ipv6(0, {}), [](Bytes& q) { put_be16(&q[4], 8); })); },
       DP_DROP_CHECK_ICMPV6_IPV6_OPTHDR_INCOMPLETE},
      {"icmpv6 error quoting a cut fragment header", [] { return unreach6(ipv6(44, Bytes{6, 0, 0, 0})); },
       DP_DROP_CHECK_ICMPV6_FRAGHDR_INCOMPLETE},
      {"icmpv6 error quoting a later fragment", [] { return unreach6(ipv6(44, frag6(6, 16, false))); }, 0},
      {"icmpv6 error quoting a cut tcp header", [] { return unreach6(ipv6(6, Bytes(19, 0))); },
       DP_DROP_CHECK_TCP_HDR_INCOMPLETE},
      {"icmpv6 error quoting tcp with bad options", [] { return unreach6(ipv6(6, tcp(SYN, {2, 3, 0, 0}))); },
       DP_DROP_CHECK_TCP_OPTION},
      {"icmpv6 error quoting a cut udp header", [] { return unreach6(ipv6(17, Bytes(7, 0))); },
       DP_DROP_CHECK_UDP_HDR_INCOMPLETE},
      {"icmpv6 error quoting a cut esp header", [] { return unreach6(ipv6(50, Bytes(7, 0))); },
       DP_DROP_CHECK_ESP_HDR_INCOMPLETE},
      {"icmpv6 error quoting a cut icmpv6 header", [] { return unreach6(ipv6(58, Bytes(7, 0))); },
       DP_DROP_CHECK_ICMPV6_HDR_INCOMPLETE},
      {"unknown value passes", [] { return ipv6(253, {}); }, 0},
  };
}

// A pipe with an owner that records what comes out. A test calls make once, then sends frames
// through pass or run_table; dp and owner are shared by all of these, so pass first clears what
// the last frame left.
class IpCheckTest : public DpTest {
 protected:
  void SetUp() override {
    DpTest::SetUp();
    // The owner then holds on to the delivered buffers, so their length can be read after the
    // call; in return pass and TearDown have to free them.
    owner.keep = true;
  }
  void TearDown() override {
    for (sk_buff* s : owner.kept) kfree_skb(s);
    owner.kept.clear();
    if (dp) {
      EXPECT_EQ(dp_destroy(dp), 0);
    }
    DpTest::TearDown();
  }
  void make(u32 pkttype, std::initializer_list<const char*> mods) {
    dp = dptest::make_pipe(pkttype, &owner);
    ASSERT_NE(dp, nullptr);
    for (const char* m : mods) ASSERT_EQ(dp_add_module(dp, m), 0);
    ASSERT_EQ(dp_create_complete(dp), 0);
  }
  // Sends the frame in one direction; what the owner saw.
  std::string pass(const Bytes& frame, bool rcv) {
    owner.events.clear();
    for (sk_buff* s : owner.kept) kfree_skb(s);
    owner.kept.clear();
    sk_buff* skb = packet(frame);
    if (rcv)
      dp_rcv_packet(dp, skb);
    else
      dp_snd_packet(dp, skb);
    // Each frame must leave exactly one event. None, or two as from a packet both passed on and
    // dropped, gives a question mark, which equals no expected string.
    return owner.events.size() == 1 ? owner.events[0] : "?";
  }
  void run_table(const std::vector<Case>& cases, u16 ethertype) {
    for (bool rcv : {true, false}) {
      for (const Case& c : cases) {
        // On a raw-IP pipe a wrong version nibble would not bring the packet to the chain under
        // test; behind a link header the ethertype decides, so there it does reach the version
        // check.
        if (c.ether_only && dp->pkttype != DP_PKTTYPE_ETHER) continue;
        SCOPED_TRACE(std::string(c.name) + (rcv ? " (rcv)" : " (snd)"));
        Bytes frame = c.make();
        const size_t iplen = frame.size();
        if (dp->pkttype == DP_PKTTYPE_ETHER) frame = ether(frame, ethertype);
        // The counters run on over the whole table and many rows share a reason, so only the rise
        // by one is tested. The second index is 1 for receive and 0 for send. A passing row has no
        // reason to look up.
        const u32 before = c.reason ? dp->dropcounter[c.reason][rcv ? 1 : 0] : 0;
        const std::string got = pass(frame, rcv);
        if (c.reason) {
          EXPECT_EQ(got, std::string(rcv ? "rcvdrop:" : "snddrop:") + std::to_string(c.reason));
          EXPECT_EQ(dp->dropcounter[c.reason][rcv ? 1 : 0], before + 1);
        } else {
          ASSERT_EQ(got, rcv ? "rcv" : "snd");
          ASSERT_EQ(owner.kept.size(), 1u);
          const size_t want = (c.keep ? c.keep : iplen) + dp->encaplen;
          EXPECT_EQ(owner.kept[0]->len, want);
        }
      }
    }
  }

  Owner owner;
  datapipe* dp = nullptr;
};

TEST_F(IpCheckTest, MalformedIpv4PacketsGetTheirReasonInBothDirections) {
  make(DP_PKTTYPE_RAWIP, {"ipcheckinput", "ipcheckoutput"});
  run_table(v4_cases(), 0x0800);
}

TEST_F(IpCheckTest, MalformedIpv6PacketsGetTheirReasonInBothDirections) {
  make(DP_PKTTYPE_RAWIP, {"ip6_checkinput", "ip6_checkoutput"});
  run_table(v6_cases(), 0x86DD);
}

// Behind a link header the same checks apply at the encapsulation length.
TEST_F(IpCheckTest, EthernetPipeChecksBehindTheLinkHeader) {
  // One pipe carries both families, and the ethertype given with each table picks the chain. This
  // is the only test in which the ether_only rows run.
  make(DP_PKTTYPE_ETHER, {"ipcheckinput", "ipcheckoutput", "ip6_checkinput", "ip6_checkoutput"});
  run_table(v4_cases(), 0x0800);
  run_table(v6_cases(), 0x86DD);
}

// Calls the boolean checks directly, with the first module of each chain as the instance, so that
// the buffer stays with the test: its offsets can be read after the call, and the test frees it on
// pass and failure alike.
TEST_F(IpCheckTest, BooleanFormsLocateAndTrim) {
  make(DP_PKTTYPE_RAWIP, {"ipcheckinput", "ip6_checkinput"});
  dpmod* m4 = dp->ipv4chain.head;
  dpmod* m6 = dp->ipv6chain.head;

  Bytes p4 = ipv4({.proto = 17, .payload = udp(1, 53)});
  p4.resize(p4.size() + 5);
  sk_buff* s = packet(p4);
  ASSERT_EQ(ippacket_valid(m4, s), 1);
  EXPECT_EQ(s->len, p4.size() - 5);
  EXPECT_EQ(skb_network_offset(s), 0);
  EXPECT_EQ(skb_transport_offset(s), 20);
  EXPECT_EQ(DP_PACKET_CB(s)->l4proto, 17);
  kfree_skb(s);

  s = packet(with(ipv4({.payload = kSyn}), [](Bytes& p) { p[10] ^= 1; }));
  const unsigned len = s->len;
  EXPECT_EQ(ippacket_valid(m4, s), 0);
  EXPECT_EQ(s->len, len);
  kfree_skb(s);

  Bytes p6 = ipv6(0, cat({ext8(6), kSyn}));
  p6.resize(p6.size() + 3);
  s = packet(p6);
  ASSERT_EQ(ip6_packet_valid(m6, s), 1);
  EXPECT_EQ(s->len, p6.size() - 3);
  // 40 bytes of IPv6 header and 8 of hop-by-hop header. The protocol is the 6 that the walk
  // reached, not the 0 in the IPv6 header.
  EXPECT_EQ(skb_transport_offset(s), 48);
  EXPECT_EQ(DP_PACKET_CB(s)->l4proto, 6);
  kfree_skb(s);

  s = packet(ipv6(43, cat({ext8(6), kSyn})));
  EXPECT_EQ(ip6_packet_valid(m6, s), 0);
  kfree_skb(s);
}

// The one-pass road of the common packets gives what the full walk gives
// on every packet near them: each of their first 64 and last 4 bytes
// changed (as received, with the header's checksum made good again, and
// with the segment's too, so that the deeper checks are reached), the
// frame cut short or grown, behind no link header and behind 14 bytes.
// Each frame is as long as its buffer, so a read past it is caught by the
// address sanitizer.
TEST(Ipv4Check, CommonRoadAgreesWithTheWalk) {
  const std::vector<Bytes> bases = {
      ipv4({.payload = tcp(ACK)}),
      ipv4({.payload = tcp(ACK, {}, 24)}),
      ipv4({.payload = tcp(ACK, kTs)}),
      ipv4({.payload = tcp(ACK, kTs, 524)}),
      ipv4({.payload = tcp(ACK, {}, 1461)}),
      ipv4({.proto = 17, .payload = udp(1, 2, 0)}),
      ipv4({.proto = 17, .payload = udp(1, 2, 99)}),
      ipv4({.proto = 17, .payload = udp(1, 2, 100)}),
      with(ipv4({.proto = 17, .payload = udp(1, 2, 36)}), [](Bytes& p) { p[26] = p[27] = 0; }),
  };
  for (const u32 E : {0u, 14u}) {
    // Runs both functions on the first len bytes of a packet and compares reasons. Link header and
    // padding are 0xAB, so a longer len means trailing bytes behind the packet. The results are
    // compared only on a pass, because they are filled only then.
    const auto agree = [E](const Bytes& pkt, size_t len) {
      Bytes f(E + len, 0xAB);
      std::copy(pkt.begin(), pkt.begin() + ptrdiff_t(std::min(len, pkt.size())), f.begin() + E);
      ipcheck_result a{}, w{};
      const u32 ra = ipcheck_ipv4(f.data(), u32(f.size()), E, &a);
      const u32 rw = ipcheck_ipv4_walk(f.data(), u32(f.size()), E, &w);
      if (ra != rw) return ::testing::AssertionFailure() << "reason " << ra << ", the walk's " << rw;
      if (!ra && (a.transport != w.transport || a.protocol != w.protocol || a.keeplen != w.keeplen))
        return ::testing::AssertionFailure() << "a different result";
      return ::testing::AssertionSuccess();
    };
    for (const Bytes& base : bases) {
      SCOPED_TRACE("length " + std::to_string(base.size()) + " behind " + std::to_string(E));
      ipcheck_result r{};
      Bytes f(E, 0);
      f.insert(f.end(), base.begin(), base.end());
      // The base itself must pass; if it did not, both functions could agree on a rejection
      // throughout and the changes below would prove nothing.
      ASSERT_EQ(ipcheck_ipv4(f.data(), u32(f.size()), E, &r), 0u);
      // Frame lengths on both sides of the header ends: 20 for IPv4, 28 with UDP, 40 with TCP, and
      // just short of the 52 with timestamps. The last three lie around the end of the base
      // itself.
      for (size_t len : {size_t(19), size_t(20), size_t(27), size_t(28), size_t(39), size_t(40), size_t(51), base.size() - 1, base.size() + 1, base.size() + 7})
        EXPECT_TRUE(agree(base, len)) << "frame of " << len;
      // Total lengths around the headers' ends, every checksum made good.
      for (u16 tot = 20; tot <= std::min<size_t>(base.size(), 70); tot++) {
        Bytes p = base;
        put_be16(&p[2], tot);
        fix_l4(p, 0);
        fix_ip(p, 0);
        EXPECT_TRUE(agree(p, p.size())) << "total length " << tot;
      }
      for (size_t i = 0; i < base.size(); i++) {
        // After the first 64 bytes only the last 4 are changed: in a packet of 576 the index jumps
        // from 64 to 572. The max keeps the index from going back in a packet of under 68 bytes;
        // one of 64 has already left the loop.
        if (i == 64) i = std::max(i, base.size() - 4);
        for (u8 x : {0x01, 0x10, 0x80, 0xFF}) {
          Bytes p = base;
          p[i] ^= x;
          EXPECT_TRUE(agree(p, p.size())) << "byte " << i << " ^ " << int(x);
          // An altered IHL can claim more header than there is: 0x45 ^ 0xFF is 0xBA, a header of
          // 40 bytes, more than the 28 of the empty UDP packet. Such a packet is compared only as
          // received, since its header cannot be summed within its bytes.
          if (u32(p[0] & 0x0F) * 4 > p.size()) continue;
          fix_ip(p, 0);
          EXPECT_TRUE(agree(p, p.size())) << "byte " << i << " ^ " << int(x) << ", header summed";
          fix_l4(p, 0);
          fix_ip(p, 0);
          EXPECT_TRUE(agree(p, p.size())) << "byte " << i << " ^ " << int(x) << ", both summed";
        }
      }
    }
  }
}

TEST(CheckTcpOptions, Walk) {
  // Each row is the option area alone. An empty one is well formed as there is nothing to walk.
  // Kinds 0 and 1 are single bytes, the others carry a length that counts kind and length byte
  // too, so 2 is the least; kind 2 must have 4. In 0, 1, 8, 10 the walk goes on behind the EOL and
  // meets a timestamps option of 10 bytes with 2 left.
  struct {
    Bytes opts;
    int want;
  } cases[] = {
      {{}, 0},
      {{0, 0, 0, 0}, 0},
      {{1, 1, 1, 1}, 0},
      {{2, 4, 5, 0xB4}, 0},
      {{2, 3, 5, 0}, -1},
      {{2, 5, 5, 0, 0, 0, 0, 0}, -1},
      {{3, 3, 7, 0}, 0},          // window scale, then EOL
      {{1, 1, 1, 8}, -1},         // kind 8 without a length byte
      {{8, 1, 0, 0}, -1},         // length below 2
      {{0, 1, 8, 10}, -1},        // EOL does not end the walk
      {{4, 2, 8, 10, 1, 2, 3, 4, 5, 6, 7, 8}, 0},
  };
  for (const auto& c : cases) {
    Bytes t = tcp(SYN, c.opts);
    EXPECT_EQ(check_tcpoptions(t.data()), c.want) << ::testing::PrintToString(c.opts);
  }
}

}  // namespace

namespace {

// The wide checksum summation agrees with a plain 16-bit word sum for
// every length up to 2000, start offset 0..7 and carried-in sum, on random
// bytes and on all-ones ones (the largest lane sums). Each range ends where
// its buffer does, so a read past it is caught by the address sanitizer.
TEST(CheckSum, WideSumAgreesWithSixteenBitWords) {
  Bytes random(2008);
  u32 seed = 1;
  for (u8& b : random) {
    // A fixed seed gives the same bytes in each run, so a failure can be repeated. The byte comes
    // from bits 16 to 23, as the low bits of such a generator have short periods.
    seed = seed * 1103515245u + 12345u;
    b = u8(seed >> 16);
  }
  random[7] = random[8] = 0xFF;
  const Bytes ones_src(2008, 0xFF);
  for (const Bytes* src : {&std::as_const(random), &ones_src}) {
    for (size_t off = 0; off < 8; off++) {
      for (size_t len = 0; len <= 2000; len++) {
        const Bytes data(src->begin(), src->begin() + ptrdiff_t(off + len));
        // The host-order sum folds to the same value read in host order.
        const u16 be = fold_sum(data.data() + off, len);
        // A ones' complement sum taken in the other byte order is the same value with its bytes
        // swapped: the two bytes 0x12 0x34 give 0x1234 in network order and 0x3412 on a
        // little-endian host.
        ASSERT_EQ(dp_csum_fold64(dp_csum_host(data.data() + off, len)), KNOLT_BIG_ENDIAN ? be : swab16(be))
            << "host order: off " << off << " len " << len;
        // The sums carried in: none; 26, as protocol 6 and a length of 20 would add for a
        // pseudo-header; and 0x1FFFE, which does not fit in 16 bits and must be folded in without
        // losing its carry.
        for (u32 carry : {0u, 6u + 20u, 0x1FFFEu}) {
          const u16 want = fold_sum(data.data() + off, len, carry);
          ASSERT_EQ(dp_csum_fold(dp_csum_partial(data.data() + off, len, carry)), want)
              << "off " << off << " len " << len << " carry " << carry;
        }
      }
    }
  }
  Bytes ones(1500, 0xFF);
  EXPECT_EQ(dp_csum_fold(dp_csum_partial(ones.data(), ones.size(), 0)), 0xFFFF);
  Bytes zeros(64, 0);
  EXPECT_EQ(dp_csum_fold(dp_csum_partial(zeros.data(), zeros.size(), 0)), 0);
}

#ifdef DP_CSUM_AVX2
// Carries the avx2 target so that the AVX2 sum can be called from a test that is itself built
// without it; the test body can thus run, and skip, on a processor lacking AVX2.
__attribute__((target("avx2"))) u64 host_sum_avx2(const u8* data, size_t len, const u8* again) {
  return dp_csum_host_avx2(data, len, again);
}
#endif

// The AVX2 sum of whole packets agrees with a plain 16-bit word sum, with
// the bytes its mask selects counted twice, for every length from 32 to
// 2000, start offset 0..7 and mask, and at the 64 KiB its lanes are sized
// for, all bytes 0xFF.
TEST(CheckSum, Avx2SumAgreesWithSixteenBitWords) {
#ifndef DP_CSUM_AVX2
  GTEST_SKIP() << "built without the AVX2 sum";
#else
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2 on this processor";
  Bytes none(32, 0), some(32, 0), all(32, 0xFF);
  // Selected bytes at both even and odd places and on both sides of the middle. 2, 3, 9 and 12 to
  // 19 are where an IPv4 header has its total length, protocol and addresses, the values a TCP or
  // UDP pseudo-header sum draws on; 31 is the last byte of the mask.
  for (size_t i : {2, 3, 9, 12, 13, 14, 15, 16, 17, 18, 19, 31}) some[i] = 0xFF;
  // The reference result. A selected byte counts once in the plain sum and once more in twice, at
  // even places as the high half of its big-endian word, at odd ones as the low half: selected
  // bytes 0x12, 0x34 at 0 and 1 add 0x1234.
  const auto want = [](const u8* p, size_t len, const Bytes& again) {
    u32 twice = 0;
    for (size_t i = 0; i < 32; i++)
      if (again[i]) twice += i & 1 ? p[i] : u32(p[i]) << 8;
    const u16 be = fold_sum(p, len, twice);
    return KNOLT_BIG_ENDIAN ? be : swab16(be);
  };
  Bytes random(2008);
  u32 seed = 7;
  for (u8& b : random) {
    seed = seed * 1103515245u + 12345u;
    b = u8(seed >> 16);
  }
  for (size_t off = 0; off < 8; off++) {
    for (size_t len = 32; len <= 2000; len++) {
      const Bytes data(random.begin(), random.begin() + ptrdiff_t(off + len));
      for (const Bytes* again : {&none, &some, &all})
        ASSERT_EQ(dp_csum_fold64(host_sum_avx2(data.data() + off, len, again->data())), want(data.data() + off, len, *again))
            << "off " << off << " len " << len;
    }
  }
  for (size_t len : {65534, 65535}) {
    // The largest sums this test reaches: the longest even and odd lengths below 64 KiB, all bytes
    // 0xFF, with the mask adding the first 32 again.
    const Bytes ones(len, 0xFF);
    EXPECT_EQ(dp_csum_fold64(host_sum_avx2(ones.data(), len, all.data())), want(ones.data(), len, all)) << len;
  }
#endif
}

}  // namespace
