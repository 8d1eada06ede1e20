// ICMP and ICMPv6 errors, rejects and TCP resets: every answer checked by
// our own decoder and, from a pcap file, by tshark; the reject policy per
// security level; errors never answered; the token buckets.
#include <gtest/gtest.h>

#include <functional>

#include "datapipe/datapipe_testing.h"
#include "platform/testing/pcap_file.h"
#include "platform/time.h"

namespace {

using namespace dptest;
namespace pt = platform::testing;

constexpr u32 kWan = 0xC0000201;   // 192.0.2.1, the pipe's send address
constexpr u32 kPeer = 0xC6336407;  // 198.51.100.7
constexpr u32 kLan = 0xC0A8B202;   // 192.168.178.2
// This is 2001:db8::1. wanpipe() installs it as the pipe's global address and v6frame() uses it as
// the default destination, so a default IPv6 frame is addressed to the router itself.
const u8 kGua[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const u8 kPeer6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};

// One decoded answer frame of an Ethernet pipe.
struct Answer {
  bool v6 = false;
  u8 proto = 0;
  u8 type = 0, code = 0;  // ICMP
  // Bytes 4 to 7 of the ICMP header as one big-endian number. For 3/4 the MTU sits in the low
  // half, so comparing all of it with 1400 also proves that the unused upper half is zero.
  u32 info = 0;
  u8 tcpflags = 0;
  u32 seq = 0, ack = 0;
  size_t iplen = 0;       // bytes behind the link header
  size_t quote = 0;       // quoted bytes of an ICMP error
  // Covers more than checksums: the IP total length, or the IPv6 payload length, must also match
  // the bytes really present, so a stale length or trailing padding turns this false.
  bool csum_ok = false;
  u8 ttl = 0, tos = 0;
  Bytes eth;
};

// Reads at fixed offsets without checking bounds: 14 bytes of Ethernet, then an IPv4 header of 20
// bytes without options or an IPv6 header without extension headers. Callers must first assert
// that a frame exists, and must not pass frames of raw IP or PPPoE pipes.
Answer decode(const Bytes& f) {
  Answer a;
  a.eth = Bytes(f.begin(), f.begin() + 14);
  const u8* ip = f.data() + 14;
  a.iplen = f.size() - 14;
  if (get_be16(f.data() + 12) == 0x86DD) {
    a.v6 = true;
    a.proto = ip[6];
    a.ttl = ip[7];
    const u8* l4 = ip + 40;
    const size_t n = a.iplen - 40;
    // The IPv6 pseudo header: 32 address bytes from offset 8, then next header and payload length
    // added as plain numbers. A sum taken over data that includes a correct checksum folds to
    // 0xFFFF, so no checksum field has to be cleared first.
    u32 ps = dp_csum_partial(ip + 8, 32, 0) + a.proto + u32(n);
    a.csum_ok = dp_csum_fold(dp_csum_partial(l4, n, ps)) == 0xFFFF && get_be16(ip + 4) == n;
    if (a.proto == 58) {
      // Eight bytes of ICMPv6 header precede the quote, so a 96-byte payload means 88 quoted
      // bytes.
      a.type = l4[0], a.code = l4[1], a.info = get_be32(l4 + 4), a.quote = n - 8;
    } else if (a.proto == 6) {
      a.seq = get_be32(l4 + 4), a.ack = get_be32(l4 + 8), a.tcpflags = l4[13];
    }
    return a;
  }
  a.proto = ip[9];
  a.ttl = ip[8];
  a.tos = ip[1];
  const u8* l4 = ip + 20;
  const size_t n = a.iplen - 20;
  bool ok = dp_csum_fold(dp_csum_partial(ip, 20, 0)) == 0xFFFF && get_be16(ip + 2) == a.iplen;
  if (a.proto == 1) {
    // ICMP over IPv4 has no pseudo header, so the sum starts at zero here, unlike the ICMPv6
    // branch above.
    ok = ok && dp_csum_fold(dp_csum_partial(l4, n, 0)) == 0xFFFF;
    a.type = l4[0], a.code = l4[1], a.info = get_be32(l4 + 4), a.quote = n - 8;
  } else if (a.proto == 6) {
    // The IPv4 pseudo header for TCP: 8 address bytes from offset 12, protocol 6 and the segment
    // length.
    u32 ps = dp_csum_partial(ip + 12, 8, 0) + 6 + u32(n);
    ok = ok && dp_csum_fold(dp_csum_partial(l4, n, ps)) == 0xFFFF;
    a.seq = get_be32(l4 + 4), a.ack = get_be32(l4 + 8), a.tcpflags = l4[13];
  }
  // For a protocol other than ICMP and TCP this vouches for the IPv4 header alone.
  a.csum_ok = ok;
  return a;
}

class DpIcmpTest : public DpTest {
 protected:
  // An Ethernet pipe with one instance per IP chain: answers leave it at
  // once in either direction.
  datapipe* wanpipe(u32 security) {
    // The caller owns the pipe and has to end it with dp_destroy(). The security value picks the
    // column of the reject policy: 0 quiet, 1 host, 2 firewall.
    datapipe* dp = pipe(DP_PKTTYPE_ETHER, security, {"dphost", "ip6_checkinput"});
    dp_set_snd_ipaddr(dp, cpu_to_be32(kWan));
    dp_set_netmask(dp, cpu_to_be32(0xFFFFFF00u));
    dp_set_ipv6_gua(dp, kGua, nullptr);
    return dp;
  }
  dpmod* v4(datapipe* dp) { return dp->ipv4chain.head; }
  dpmod* v6(datapipe* dp) { return dp->ipv6chain.head; }
  // All answers seen at both ends, in order host end first.
  std::vector<Bytes> answers() {
    std::vector<Bytes> all = rcv_.packets;
    all.insert(all.end(), snd_.packets.begin(), snd_.packets.end());
    return all;
  }
  // Packets, drops and filtered counts pile up in the two owners across pipes, so a loop that
  // expects exactly one answer per case has to clear them before each case.
  void reset_owners() { snd_ = {}, rcv_ = {}; }
};

// By default a packet from the remote peer to the router, as seen in receive direction. Tests of
// the send direction pass kLan and kPeer instead.
Bytes v4frame(u8 proto, Bytes l4, u32 src = kPeer, u32 dst = kWan) { return ether(ipv4(src, dst, proto, l4), 0x0800); }
Bytes v6frame(u8 next, Bytes l4, const u8* src = kPeer6, const u8* dst = kGua) {
  return ether(ipv6(src, dst, next, l4), 0x86DD);
}

// ---------------------------------------------------------------------------
// Every answer, decoded by tshark.

struct WireCase {
  const char* name;
  bool v6;
  u32 security;
  Bytes frame;
  // The reject and noroute functions have this signature already and go in directly; the others
  // are wrapped in a lambda that fixes type, code or MTU.
  std::function<void(dpmod*, sk_buff*)> op;
  bool to_host;   // the answer leaves at the host end
  bool reset;     // a TCP reset, else ICMP
  // Left at zero for resets, where the test looks at the TCP flags instead.
  u8 type, code;
  u32 info;
  // An IPv4 error is 20 + 8 + 20 + 8 = 56 bytes: new IP header, ICMP header, quoted IP header,
  // eight quoted payload bytes. A reset is 20 + 20 = 40 bytes, or 40 + 20 = 60 over IPv6.
  size_t iplen;   // length of the answer behind the link header
};

// IPv6 errors quote the whole packet as long as the answer fits 1280 bytes. The 40-byte UDP
// payload gives a packet of 40 + 8 + 40 = 88 bytes and an answer of 40 + 8 + 88 = 136; the 12-byte
// protocol 47 payload gives a quote of 52.
std::vector<WireCase> wire_cases() {
  const Bytes syn = tcp(40000, 80, 1000, 0, 0x02);
  const Bytes ack = tcp(40000, 80, 1000, 777777, 0x10, 30);
  const Bytes u = udp(40000, 53, 40);
  // 40 bytes IPv6 header, 8 bytes UDP and 1352 bytes payload make 1400. The answer may not exceed
  // 1280, so only 1280 - 48 = 1232 bytes of it can be quoted.
  const Bytes big6 = udp(40000, 9, 1400 - 48);  // a 1400-byte IPv6 packet
  // The prefixes do not all mean the same direction. In rcv_icmp, snd_icmp and the frag_needed
  // pair it is the way the answer travels, rcv being towards the host. In the reject, noroute and
  // fragtime_exceeded operations it is the way the refused packet travelled, so the answer leaves
  // at the opposite end. The ident row shows that a SYN to port 113 gets a reset even at level 0,
  // where other refusals stay silent.
  return {
      {"rcv_icmp 3/1", false, 1, v4frame(17, u, kLan, kPeer),
       [](dpmod* m, sk_buff* s) { dpmod_rcv_icmp(m, s, 3, 1, 0); }, true, false, 3, 1, 0, 56},
      {"snd_icmp 3/3", false, 1, v4frame(17, u), [](dpmod* m, sk_buff* s) { dpmod_snd_icmp(m, s, 3, 3, 0); },
       false, false, 3, 3, 0, 56},
      {"rcv_frag_needed", false, 1, v4frame(6, ack, kLan, kPeer),
       [](dpmod* m, sk_buff* s) { dpmod_rcv_frag_needed(m, s, 1400); }, true, false, 3, 4, 1400, 56},
      {"snd_frag_needed", false, 1, v4frame(6, ack), [](dpmod* m, sk_buff* s) { dpmod_snd_frag_needed(m, s, 1280); },
       false, false, 3, 4, 1280, 56},
      {"snd_fragtime_exceeded", false, 1, v4frame(17, u, kLan, kPeer),
       [](dpmod* m, sk_buff* s) { dpmod_snd_fragtime_exceeded(m, s); }, true, false, 11, 1, 0, 56},
      {"rcv_fragtime_exceeded", false, 1, v4frame(17, u),
       [](dpmod* m, sk_buff* s) { dpmod_rcv_fragtime_exceeded(m, s); }, false, false, 11, 1, 0, 56},
      {"snd_reject tcp", false, 1, v4frame(6, syn, kLan, kPeer), dpmod_snd_packet_reject, true, true, 0, 0, 0, 40},
      {"snd_reject udp", false, 1, v4frame(17, u, kLan, kPeer), dpmod_snd_packet_reject, true, false, 3, 13, 0, 56},
      {"snd_reject echo", false, 1, v4frame(1, icmp(8, 0), kLan, kPeer), dpmod_snd_packet_reject, true, false, 3, 13,
       0, 56},
      {"noroute tcp", false, 1, v4frame(6, syn, kLan, kPeer), dpmod_snd_packet_noroute, true, false, 3, 0, 0, 56},
      {"rcv_reject host tcp", false, 1, v4frame(6, ack), dpmod_rcv_packet_reject, false, true, 0, 0, 0, 40},
      {"rcv_reject host udp", false, 1, v4frame(17, u), dpmod_rcv_packet_reject, false, false, 3, 3, 0, 56},
      {"rcv_reject host gre", false, 1, v4frame(47, Bytes(12, 0)), dpmod_rcv_packet_reject, false, false, 3, 2, 0,
       56},
      {"rcv_reject host echo", false, 1, v4frame(1, icmp(8, 0)), dpmod_rcv_packet_reject, false, false, 3, 1, 0, 56},
      {"rcv_reject firewall", false, 2, v4frame(6, syn), dpmod_rcv_packet_reject, false, false, 3, 13, 0, 56},
      {"rcv_reject ident", false, 0, v4frame(6, tcp(40000, 113, 5, 0, 0x02)), dpmod_rcv_packet_reject, false, true,
       0, 0, 0, 40},

      {"rcv_icmpv6 1/4", true, 1, v6frame(17, u), [](dpmod* m, sk_buff* s) { dpmod_rcv_icmpv6(m, s, 1, 4, 0); },
       true, false, 1, 4, 0, 40 + 8 + 88},
      {"snd_icmpv6 1/3", true, 1, v6frame(17, u), [](dpmod* m, sk_buff* s) { dpmod_snd_icmpv6(m, s, 1, 3, 0); },
       false, false, 1, 3, 0, 40 + 8 + 88},
      {"packet too big", true, 1, v6frame(17, big6), [](dpmod* m, sk_buff* s) { dpmod_rcv_frag_needed(m, s, 1280); },
       true, false, 2, 0, 1280, 1280},
      {"fragtime v6", true, 1, v6frame(17, u), [](dpmod* m, sk_buff* s) { dpmod_rcv_fragtime_exceeded(m, s); }, false,
       false, 3, 1, 0, 40 + 8 + 88},
      {"snd_reject tcp6", true, 1, v6frame(6, syn), dpmod_snd_packet_reject, true, true, 0, 0, 0, 60},
      {"snd_reject udp6", true, 1, v6frame(17, u), dpmod_snd_packet_reject, true, false, 1, 1, 0, 40 + 8 + 88},
      {"noroute udp6", true, 1, v6frame(17, u), dpmod_snd_packet_noroute, true, false, 1, 0, 0, 40 + 8 + 88},
      {"rcv_reject host tcp6", true, 1, v6frame(6, syn), dpmod_rcv_packet_reject, false, true, 0, 0, 0, 60},
      {"rcv_reject host udp6", true, 1, v6frame(17, u), dpmod_rcv_packet_reject, false, false, 1, 4, 0, 40 + 8 + 88},
      {"rcv_reject host other6", true, 1, v6frame(47, Bytes(12, 0)), dpmod_rcv_packet_reject, false, false, 4, 1, 0,
       40 + 8 + 52},
      {"rcv_reject host not own6", true, 1, v6frame(17, u, kPeer6, kPeer6), dpmod_rcv_packet_reject, false, false, 1,
       3, 0, 40 + 8 + 88},
      {"rcv_reject firewall6", true, 2, v6frame(17, u), dpmod_rcv_packet_reject, false, false, 1, 1, 0, 40 + 8 + 88},
  };
}

TEST_F(DpIcmpTest, EveryAnswerDecodesWithGoodChecksumsAndFields) {
  pt::PcapFile pcap(pt::kPcapEthernet);
  // Remembers which case produced which frame, so that line i of the tshark output can be matched
  // to its case.
  std::vector<const WireCase*> order;
  // Must stay a named variable: order keeps pointers to its elements until the tshark loop at the
  // end has run.
  const auto cases = wire_cases();
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.name);
    reset_owners();
    // A new pipe for each case starts with its own token buckets, so earlier answers cannot use up
    // the burst of later ones.
    datapipe* dp = wanpipe(c.security);
    sk_buff* skb = skb_of(c.frame);
    c.op(c.v6 ? v6(dp) : v4(dp), skb);
    const auto& out = c.to_host ? rcv_.packets : snd_.packets;
    // Leaves the test on failure, since out[0] is read below and the frames in the file must stay
    // in step with order.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE((c.to_host ? snd_ : rcv_).packets.empty());
    const Answer a = decode(out[0]);
    EXPECT_TRUE(a.csum_ok);
    EXPECT_EQ(a.iplen, c.iplen);
    // The link addresses are exchanged: the answer goes back.
    EXPECT_EQ(Bytes(a.eth.begin(), a.eth.begin() + 6), Bytes(c.frame.begin() + 6, c.frame.begin() + 12));
    if (c.reset) {
      EXPECT_EQ(a.proto, 6);
      // Only the RST bit is required here; whether ACK goes with it depends on the refused segment
      // and is checked in the sequence number test.
      EXPECT_TRUE(a.tcpflags & 0x04);
    } else {
      EXPECT_EQ(a.type, c.type);
      EXPECT_EQ(a.code, c.code);
      EXPECT_EQ(a.info, c.info);
      // ICMPv6 errors leave with hop limit 255, ICMP errors with TTL 64. Resets are not held to a
      // value.
      EXPECT_EQ(a.ttl, c.v6 ? 255 : 64);
    }
    pcap.add(out[0]);
    order.push_back(&c);
    dp_destroy(dp);
  }

  // Asked for only after the loop above, so the checks by our own decoder have already run when
  // tshark is not installed.
  const std::string tshark = pt::find_tool("tshark");
  REQUIRE_TOOL(!tshark.empty(), "tshark");
  const std::string file = pt::temp_file("dpicmp.pcap");
  ASSERT_TRUE(pcap.write(file));
  // An ICMP error carries a second IP header inside its quote. occurrence=f makes tshark print the
  // first value of each field, which belongs to the answer and not to the quoted packet. The order
  // of the -e options fixes the indexes used below, from 0 for frame.number to 12 for
  // _ws.malformed.
  const auto lines = pt::run_lines(
      tshark + " -r " + file +
      " -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE -o udp.check_checksum:TRUE -T fields -E occurrence=f"
      " -e frame.number -e ip.checksum.status -e icmp.checksum.status -e icmpv6.checksum.status"
      " -e tcp.checksum.status -e icmp.type -e icmp.code -e icmpv6.type -e icmpv6.code -e ip.len -e ipv6.plen"
      " -e tcp.flags.reset -e _ws.malformed");
  // Removed before the assertions, so a failing one leaves no file behind.
  unlink(file.c_str());
  ASSERT_EQ(lines.size(), order.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const WireCase& c = *order[i];
    SCOPED_TRACE(std::string(c.name) + ": " + lines[i]);
    const auto f = pt::split_tabs(lines[i]);
    ASSERT_GE(f.size(), 13u);
    EXPECT_TRUE(f[12].empty());  // nothing malformed
    // IPv6 has no header checksum, so this field means something for IPv4 alone. The value 1 is
    // tshark's status for a good checksum.
    if (!c.v6) {
      EXPECT_EQ(f[1], "1");
    }
    if (c.reset) {
      EXPECT_EQ(f[4], "1");
      EXPECT_EQ(f[11], "1");
    } else if (c.v6) {
      EXPECT_EQ(f[3], "1");
      EXPECT_EQ(f[7], std::to_string(c.type));
      EXPECT_EQ(f[8], std::to_string(c.code));
    } else {
      EXPECT_EQ(f[2], "1");
      EXPECT_EQ(f[5], std::to_string(c.type));
      EXPECT_EQ(f[6], std::to_string(c.code));
    }
    // ip.len counts its own header, ipv6.plen does not: an IPv6 answer of 136 bytes reports 96, an
    // IPv4 answer of 56 reports 56.
    EXPECT_EQ(c.v6 ? f[10] : f[9], std::to_string(c.v6 ? c.iplen - 40 : c.iplen));
  }
}

// The verbose decode of the whole file: no checksum complaint anywhere.
TEST_F(DpIcmpTest, VerboseDecodeHasNoBadChecksum) {
  pt::PcapFile pcap(pt::kPcapEthernet);
  for (const WireCase& c : wire_cases()) {
    reset_owners();
    datapipe* dp = wanpipe(c.security);
    c.op(c.v6 ? v6(dp) : v4(dp), skb_of(c.frame));
    // Takes the frames of both ends, since this test does not care in which direction an answer
    // left.
    for (const auto& p : answers()) pcap.add(p);
    dp_destroy(dp);
  }
  const std::string tshark = pt::find_tool("tshark");
  REQUIRE_TOOL(!tshark.empty(), "tshark");
  const std::string file = pt::temp_file("dpicmp-v.pcap");
  ASSERT_TRUE(pcap.write(file));
  const auto lines = pt::run_lines(tshark + " -r " + file +
                                   " -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE -o udp.check_checksum:TRUE -V");
  unlink(file.c_str());
  size_t good = 0;
  for (const auto& l : lines) {
    // Works on the printed text instead of chosen fields, so a complaint at any layer of the
    // decode is caught, not just at those listed in the test above.
    EXPECT_EQ(l.find("[Checksum Status: Bad]"), std::string::npos) << l;
    EXPECT_EQ(l.find("Malformed"), std::string::npos) << l;
    if (l.find("[Checksum Status: Good]") != std::string::npos) good++;
  }
  // Without this lower bound an empty output, or one with checksum validation switched off, would
  // pass the loop. It is not an exact count because an IPv4 answer can report its IP header and
  // its payload separately.
  EXPECT_GE(good, wire_cases().size());
}

// ---------------------------------------------------------------------------
// Shapes of the answers.

TEST_F(DpIcmpTest, ResetSequenceAndAcknowledgementFollowTheSegment) {
  // The rule behind the table: a segment with ACK is answered by a plain RST whose sequence number
  // is the segment's acknowledgement. Without ACK the answer is RST+ACK with sequence 0,
  // acknowledging sequence + payload + 1 for SYN + 1 for FIN. The fourth row wraps modulo 2^32:
  // 0xFFFFFFFF + 2 = 1.
  struct Case {
    u8 flags;
    u32 seq, ack;
    size_t payload;
    u8 want_flags;
    u32 want_seq, want_ack;
  } cases[] = {
      {0x02, 5000, 0, 0, 0x14, 0, 5001},            // SYN: RST+ACK, ack x+1
      {0x10, 5000, 900000, 10, 0x04, 900000, 0},    // ACK y: RST, seq y
      {0x01, 5000, 0, 10, 0x14, 0, 5011},           // FIN with data: x+10+1
      {0x03, 0xFFFFFFFF, 0, 0, 0x14, 0, 1},         // SYN+FIN wraps
      {0x00, 7, 0, 3, 0x14, 0, 10},                 // bare data
  };
  for (const Case& c : cases) {
    reset_owners();
    datapipe* dp = wanpipe(DP_SEC_HOST);
    dpmod_snd_packet_reject(v4(dp), skb_of(v4frame(6, tcp(1, 2, c.seq, c.ack, c.flags, c.payload), kLan, kPeer)));
    ASSERT_EQ(rcv_.packets.size(), 1u);
    const Answer a = decode(rcv_.packets[0]);
    EXPECT_EQ(a.tcpflags, c.want_flags);
    EXPECT_EQ(a.seq, c.want_seq);
    EXPECT_EQ(a.ack, c.want_ack);
    EXPECT_TRUE(a.csum_ok);
    // The reset speaks in the name of the remote peer, because the host would not match a segment
    // from another address to its connection. ICMP errors come from the router's own address
    // instead.
    EXPECT_EQ(get_be32(&rcv_.packets[0][14 + 12]), kPeer);  // addresses exchanged
    // The refused packet was travelling in send direction, so it is counted there. The answer
    // handed to the host end does not count as filtered.
    EXPECT_EQ(rcv_.filtered, 0);
    EXPECT_EQ(snd_.filtered, 1);
    dp_destroy(dp);
  }
}

TEST_F(DpIcmpTest, ErrorQuotesHeaderAndEightBytesWithTosAndIdRules) {
  datapipe* dp = wanpipe(DP_SEC_HOST);
  // A header with options: the quote keeps them.
  Bytes ip = ipv4(kLan, kPeer, 17, udp(1, 2, 100), 0x2B, 0xBEEF);
  // Version 4 with a header length of 6 words, 24 bytes in place of 20. The four bytes inserted
  // next are three no-operation options and an end of list.
  ip[0] = 0x46;
  ip.insert(ip.begin() + 20, {1, 1, 1, 0});
  // Inserting options made the total length and the checksum stale. The length is corrected first
  // because the checksum covers it, and the checksum field is cleared first because it is part of
  // the summed bytes.
  put_be16(&ip[2], u16(ip.size()));
  put_be16(&ip[10], 0);
  put_be16(&ip[10], csum16(ip.data(), 24));
  dpmod_rcv_icmp(v4(dp), skb_of(ether(ip, 0x0800)), 3, 1, 0);
  ASSERT_EQ(rcv_.packets.size(), 1u);
  const Answer a = decode(rcv_.packets[0]);
  EXPECT_EQ(a.quote, 24u + 8u);
  // The low TOS bits selected by 0x1E survive and the precedence is set to 0xC0: 0x2B & 0x1E =
  // 0x0A, giving 0xCA.
  EXPECT_EQ(a.tos, (0x2B & 0x1E) | 0xC0);
  // Bytes 4 and 5 of the IP header: the answer takes over the identification of the offending
  // packet.
  EXPECT_EQ(get_be16(&rcv_.packets[0][14 + 4]), 0xBEEF);
  EXPECT_EQ(get_be32(&rcv_.packets[0][14 + 12]), kWan);
  EXPECT_EQ(get_be32(&rcv_.packets[0][14 + 16]), kLan);
  // Time exceeded keeps the offending TOS.
  dpmod_rcv_icmp(v4(dp), skb_of(ether(ipv4(kLan, kPeer, 17, udp(1, 2, 1), 0x2B), 0x0800)), 11, 0, 0);
  ASSERT_EQ(rcv_.packets.size(), 2u);
  EXPECT_EQ(decode(rcv_.packets[1]).tos, 0x2B);
  // A datagram shorter than eight payload bytes is quoted as it is.
  dpmod_rcv_icmp(v4(dp), skb_of(ether(ipv4(kLan, kPeer, 47, Bytes(3, 9)), 0x0800)), 3, 1, 0);
  ASSERT_EQ(rcv_.packets.size(), 3u);
  // 20 bytes of header plus the 3 payload bytes there are; reading a full eight would run past the
  // packet.
  EXPECT_EQ(decode(rcv_.packets[2]).quote, 23u);
  EXPECT_TRUE(decode(rcv_.packets[2]).csum_ok);
  dp_destroy(dp);
}

TEST_F(DpIcmpTest, RawIpPipeAnswersWithoutLinkHeader) {
  datapipe* dp = pipe(DP_PKTTYPE_RAWIP, DP_SEC_HOST, {"dphost"});
  dp_set_snd_ipaddr(dp, cpu_to_be32(kWan));
  dpmod_snd_icmp(dp->ipv4chain.head, skb_of(ipv4(kPeer, kWan, 17, udp(1, 2, 20))), 3, 3, 0);
  ASSERT_EQ(snd_.packets.size(), 1u);
  // Without a link header index 0 is the first byte of the IP header and index 20 the first of the
  // ICMP header.
  const Bytes& p = snd_.packets[0];
  ASSERT_EQ(p.size(), 56u);
  EXPECT_EQ(p[0], 0x45);
  EXPECT_EQ(p[20], 3);
  EXPECT_EQ(p[21], 3);
  EXPECT_EQ(dp_csum_fold(dp_csum_partial(p.data(), 20, 0)), 0xFFFF);
  // 36 bytes are the 8-byte ICMP header and the 28 quoted bytes, the rest of the 56.
  EXPECT_EQ(dp_csum_fold(dp_csum_partial(p.data() + 20, 36, 0)), 0xFFFF);
  dp_destroy(dp);
}

// A PPPoE session frame around an IP packet.
Bytes pppoe(const Bytes& ip, u16 proto) {
  Bytes f = ether({}, 0x8864);
  // Version and type 1, code 0 for session data, session 0x1234, then the length and the PPP
  // protocol. The length counts the two protocol bytes as well: a 328-byte IP packet gives 330,
  // stored as 0x01 0x4A.
  const u8 h[8] = {0x11, 0x00, 0x12, 0x34, u8((ip.size() + 2) >> 8), u8(ip.size() + 2), u8(proto >> 8), u8(proto)};
  f.insert(f.end(), h, h + 8);
  f.insert(f.end(), ip.begin(), ip.end());
  return f;
}

// On PPPoE pipes the session header's length follows the answer, and an
// independent decoder reads the answer through it.
TEST_F(DpIcmpTest, PppoeAnswersCarryTheirLength) {
  datapipe* dp = pipe(DP_PKTTYPE_PPPOE, DP_SEC_HOST, {"dphost", "ip6_checkinput"});
  dp_set_snd_ipaddr(dp, cpu_to_be32(kWan));
  dp_set_ipv6_gua(dp, kGua, nullptr);
  dpmod_snd_icmp(dp->ipv4chain.head, skb_of(pppoe(ipv4(kPeer, kWan, 17, udp(1, 2, 300)), 0x0021)), 3, 3, 0);
  dpmod_rcv_packet_reject(dp->ipv4chain.head, skb_of(pppoe(ipv4(kPeer, kWan, 6, tcp(1, 2, 9, 0, 0x02, 100)), 0x0021)));
  dpmod_snd_icmpv6(dp->ipv6chain.head, skb_of(pppoe(ipv6(kPeer6, kGua, 17, udp(1, 2, 300)), 0x0057)), 1, 4, 0);
  ASSERT_EQ(snd_.packets.size(), 3u);
  pt::PcapFile pcap(pt::kPcapEthernet);
  // 22 bytes are 14 of Ethernet, 6 of PPPoE and 2 of PPP protocol. The third answer quotes its
  // whole packet of 40 + 8 + 300 = 348 bytes. Each answer differs in size from the packet it
  // refuses, so a length left over from that packet would show.
  const size_t want[3] = {22 + 56, 22 + 40, 22 + 40 + 8 + 348};
  for (size_t i = 0; i < 3; ++i) {
    const Bytes& f = snd_.packets[i];
    EXPECT_EQ(f.size(), want[i]);
    // The length field at offset 18 counts everything from offset 20 on: 78 - 20 = 58 for the
    // first answer.
    EXPECT_EQ(get_be16(&f[18]), f.size() - 20);
    EXPECT_EQ(get_be16(&f[20]), i == 2 ? 0x0057 : 0x0021);
    pcap.add(f);
  }
  dp_destroy(dp);
  const std::string tshark = pt::find_tool("tshark");
  REQUIRE_TOOL(!tshark.empty(), "tshark");
  const std::string file = pt::temp_file("dpicmp-pppoe.pcap");
  ASSERT_TRUE(pcap.write(file));
  const auto lines = pt::run_lines(tshark + " -r " + file +
                                   " -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE -T fields -E occurrence=f"
                                   " -e pppoe.payload_length -e pppoe.payload_length.bad -e ip.checksum.status -e icmp.checksum.status"
                                   " -e tcp.checksum.status -e icmpv6.checksum.status -e _ws.malformed");
  unlink(file.c_str());
  ASSERT_EQ(lines.size(), 3u);
  // A field that does not occur in a frame is printed empty. The empty second column therefore
  // means that tshark found no mismatch between PPPoE length and frame.
  const std::vector<std::vector<std::string>> expect = {
      {std::to_string(want[0] - 20), "", "1", "1", "", "", ""},
      {std::to_string(want[1] - 20), "", "1", "", "1", "", ""},
      {std::to_string(want[2] - 20), "", "", "", "", "1", ""},
  };
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(pt::split_tabs(lines[i]), expect[i]) << lines[i];
}

// ---------------------------------------------------------------------------
// The reject policy.

TEST_F(DpIcmpTest, DeviceRejectPolicyPerSecurityLevel) {
  enum What { SILENT, RESET, ICMP };
  struct Row {
    const char* name;
    bool v6;
    u8 proto;
    // The destination is the router's own address. If it is not, the host level answers host
    // unreachable (3/1) or address unreachable (1/3) instead of a reset or a port or protocol
    // error.
    bool own;
    bool echo;
    struct {
      What what;
      u8 type, code;
    } at[3];  // quiet, host, firewall
  };
  // SILENT and RESET entries leave type and code at zero, unread. At the firewall level even TCP
  // gets the administratively prohibited error, 3/13 or 1/1, and no reset.
  const Row rows[] = {
      {"echo", false, 1, true, true, {{SILENT}, {ICMP, 3, 1}, {ICMP, 3, 13}}},
      {"other icmp", false, 1, true, false, {{SILENT}, {SILENT}, {SILENT}}},
      {"tcp own", false, 6, true, false, {{SILENT}, {RESET}, {ICMP, 3, 13}}},
      {"tcp other", false, 6, false, false, {{SILENT}, {ICMP, 3, 1}, {ICMP, 3, 13}}},
      {"udp own", false, 17, true, false, {{SILENT}, {ICMP, 3, 3}, {ICMP, 3, 13}}},
      {"udp other", false, 17, false, false, {{SILENT}, {ICMP, 3, 1}, {ICMP, 3, 13}}},
      {"gre own", false, 47, true, false, {{SILENT}, {ICMP, 3, 2}, {ICMP, 3, 13}}},
      {"gre other", false, 47, false, false, {{SILENT}, {ICMP, 3, 1}, {ICMP, 3, 13}}},
      {"echo6", true, 58, true, true, {{SILENT}, {ICMP, 1, 3}, {ICMP, 1, 1}}},
      {"other icmp6", true, 58, true, false, {{SILENT}, {SILENT}, {SILENT}}},
      {"tcp6 own", true, 6, true, false, {{SILENT}, {RESET}, {ICMP, 1, 1}}},
      {"tcp6 other", true, 6, false, false, {{SILENT}, {ICMP, 1, 3}, {ICMP, 1, 1}}},
      {"udp6 own", true, 17, true, false, {{SILENT}, {ICMP, 1, 4}, {ICMP, 1, 1}}},
      {"udp6 other", true, 17, false, false, {{SILENT}, {ICMP, 1, 3}, {ICMP, 1, 1}}},
      {"gre6 own", true, 47, true, false, {{SILENT}, {ICMP, 4, 1}, {ICMP, 1, 1}}},
      {"gre6 other", true, 47, false, false, {{SILENT}, {ICMP, 1, 3}, {ICMP, 1, 1}}},
  };
  // Another address in documentation space, so that the destination is a plain unicast one that is
  // not the pipe's.
  const u8 other6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
  for (const Row& r : rows) {
    for (u32 level = 0; level < 4; ++level) {  // 3 behaves as 2
      SCOPED_TRACE(std::string(r.name) + " level " + std::to_string(level));
      reset_owners();
      datapipe* dp = wanpipe(level);
      Bytes l4;
      // The SYN goes to port 80 because port 113 would be answered even at the quiet level. Types
      // 13 and 130 stand for ICMP messages that are neither errors nor echo requests; no level
      // answers those.
      if (r.proto == 6) l4 = tcp(40000, 80, 1, 0, 0x02);
      else if (r.proto == 17) l4 = udp(40000, 5000, 10);
      else if (r.proto == 1) l4 = icmp(r.echo ? 8 : 13, 0);
      else if (r.proto == 58) l4 = icmp(r.echo ? 128 : 130, 0);
      else l4 = Bytes(12, 0);
      const Bytes f = r.v6 ? v6frame(r.proto, l4, kPeer6, r.own ? kGua : other6)
                           : v4frame(r.proto, l4, kPeer, r.own ? kWan : 0xC0000299);
      dpmod_rcv_packet_reject(r.v6 ? v6(dp) : v4(dp), skb_of(f));
      const auto& want = r.at[level > 2 ? 2 : level];
      EXPECT_TRUE(rcv_.packets.empty());
      if (want.what == SILENT) {
        EXPECT_TRUE(snd_.packets.empty());
        // A refused packet is accounted in one of two ways: as a drop with this reason when no
        // answer goes out, or as filtered when one does. Index 1 of the drop counter is the
        // receive direction, index 0 the send direction.
        EXPECT_EQ(rcv_.drops, std::vector<u32>{DP_DROP_REJECT_NOT_POSSIBLE});
        EXPECT_EQ(dp->dropcounter[DP_DROP_REJECT_NOT_POSSIBLE][1], 1u);
        EXPECT_EQ(rcv_.filtered, 0);
      } else {
        ASSERT_EQ(snd_.packets.size(), 1u);
        const Answer a = decode(snd_.packets[0]);
        EXPECT_TRUE(a.csum_ok);
        EXPECT_EQ(rcv_.filtered, 1);
        if (want.what == RESET) {
          EXPECT_EQ(a.proto, 6);
        } else {
          EXPECT_EQ(a.type, want.type);
          EXPECT_EQ(a.code, want.code);
        }
      }
      dp_destroy(dp);
    }
  }
}

TEST_F(DpIcmpTest, SilentDropsOfTheRejects) {
  // ff02::1 is the all-nodes multicast group, and the next one, fe80::9, is a link-local unicast
  // address. A packet from the host to either must not be answered.
  const u8 mcast6[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const u8 ll6[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  const u8 group_mac[6] = {0x01, 0x00, 0x5e, 0, 0, 1};
  struct Case {
    const char* name;
    bool v6;
    bool rcv;  // device-side reject, else host-side
    Bytes frame;
  } cases[] = {
      {"snd broadcast", false, false, v4frame(17, udp(1, 2, 4), kLan, 0xFFFFFFFF)},
      {"snd multicast", false, false, v4frame(17, udp(1, 2, 4), kLan, 0xE0000001)},
      {"snd icmp reply", false, false, v4frame(1, icmp(0, 0), kLan, kPeer)},
      {"snd rst", false, false, v4frame(6, tcp(1, 2, 3, 4, 0x04), kLan, kPeer)},
      {"snd v6 multicast", true, false, v6frame(17, udp(1, 2, 4), kGua, mcast6)},
      {"snd v6 link-local", true, false, v6frame(17, udp(1, 2, 4), kGua, ll6)},
      {"rcv group mac", false, true, ether(ipv4(kPeer, kWan, 17, udp(1, 2, 4)), 0x0800, group_mac)},
      {"rcv network", false, true, v4frame(17, udp(1, 2, 4), kPeer, 0xC0000200)},
      {"rcv broadcast of net", false, true, v4frame(17, udp(1, 2, 4), kPeer, 0xC00002FF)},
      {"rcv rst", false, true, v4frame(6, tcp(1, 113, 3, 4, 0x14))},
      {"rcv truncated", false, true, v4frame(17, udp(1, 2, 4))},
      {"rcv v6 multicast", true, true, v6frame(17, udp(1, 2, 4), kPeer6, mcast6)},
      {"quiet port 80", false, true, v4frame(6, tcp(1, 80, 3, 0, 0x02))},
  };
  // Leaves 14 bytes of Ethernet and 16 of the 20 bytes of IP header. This index and the 12 used
  // below count rows of the table, so a row inserted before them means adjusting both.
  cases[10].frame.resize(30);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_owners();
    // Everything but the last case would be answered at the firewall level.
    datapipe* dp = wanpipe(&c == &cases[12] ? DP_SEC_QUIET : DP_SEC_FIREWALL);
    dpmod* m = c.v6 ? v6(dp) : v4(dp);
    if (c.rcv)
      dpmod_rcv_packet_reject(m, skb_of(c.frame));
    else
      dpmod_snd_packet_reject(m, skb_of(c.frame));
    EXPECT_TRUE(answers().empty());
    // The drop is recorded at the owner of the refused direction: receive for device-side rejects,
    // send for host-side ones.
    EXPECT_EQ((c.rcv ? rcv_ : snd_).drops, std::vector<u32>{DP_DROP_REJECT_NOT_POSSIBLE});
    dp_destroy(dp);
  }
}

// ICMP errors are never answered, whichever operation refuses them.
TEST_F(DpIcmpTest, IcmpErrorsAreNeverAnswered) {
  // Destination unreachable with 28 bytes behind the ICMP header, the room of a quoted IP header
  // and eight bytes. The IPv6 error below has 48 for the same reason. Both have ordinary unicast
  // addresses, so being an error is what rules out an answer.
  const Bytes err4 = v4frame(1, icmp(3, 3, 28), kPeer, kWan);
  const Bytes err6 = v6frame(58, icmp(1, 4, 48), kPeer6, kGua);
  struct Case {
    const char* name;
    bool v6;
    std::function<void(dpmod*, sk_buff*)> op;
    bool rcvdir;  // dropped in receive direction
  } cases[] = {
      {"rcv_icmp", false, [](dpmod* m, sk_buff* s) { dpmod_rcv_icmp(m, s, 3, 1, 0); }, false},
      {"snd_icmp", false, [](dpmod* m, sk_buff* s) { dpmod_snd_icmp(m, s, 3, 1, 0); }, true},
      {"rcv_frag_needed", false, [](dpmod* m, sk_buff* s) { dpmod_rcv_frag_needed(m, s, 1400); }, false},
      {"snd_frag_needed", false, [](dpmod* m, sk_buff* s) { dpmod_snd_frag_needed(m, s, 1400); }, true},
      {"rcv_reject", false, dpmod_rcv_packet_reject, true},
      {"snd_reject", false, dpmod_snd_packet_reject, false},
      {"noroute", false, dpmod_snd_packet_noroute, false},
      {"rcv_icmpv6", true, [](dpmod* m, sk_buff* s) { dpmod_rcv_icmpv6(m, s, 1, 1, 0); }, false},
      {"snd_icmpv6", true, [](dpmod* m, sk_buff* s) { dpmod_snd_icmpv6(m, s, 1, 1, 0); }, true},
      {"too big", true, [](dpmod* m, sk_buff* s) { dpmod_snd_frag_needed(m, s, 1280); }, true},
      {"rcv_reject6", true, dpmod_rcv_packet_reject, true},
      {"snd_reject6", true, dpmod_snd_packet_reject, false},
  };
  for (const Case& c : cases) {
    // Run at each level because the rule stands above the policy: the firewall level, which
    // answers echo requests, must stay silent here too.
    for (u32 level : {DP_SEC_QUIET, DP_SEC_HOST, DP_SEC_FIREWALL}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(level));
      reset_owners();
      datapipe* dp = wanpipe(level);
      c.op(c.v6 ? v6(dp) : v4(dp), skb_of(c.v6 ? err6 : err4));
      EXPECT_TRUE(answers().empty());
      // The direction follows from the operation, not from the addresses in the frame. rcv_icmp
      // would answer towards the host, so its packet counts as one in send direction although the
      // frame is addressed to the router.
      EXPECT_EQ((c.rcvdir ? rcv_ : snd_).drops, std::vector<u32>{DP_DROP_REJECT_NOT_POSSIBLE});
      EXPECT_EQ(dp->dropcounter[DP_DROP_REJECT_NOT_POSSIBLE][c.rcvdir ? 1 : 0], 1u);
      dp_destroy(dp);
    }
  }
}

// ---------------------------------------------------------------------------
// Token buckets.

TEST_F(DpIcmpTest, BucketAnswersSixThenDropsWithReasonNineAndRefills) {
  datapipe* dp = wanpipe(DP_SEC_HOST);
  // Own address, UDP and host level: each call asks for a 3/3 error and so for one token of the
  // destination unreachable bucket.
  auto send_udp = [&] { dpmod_rcv_packet_reject(v4(dp), skb_of(v4frame(17, udp(40000, 5000, 10)))); };
  for (int i = 0; i < 7; ++i) send_udp();
  EXPECT_EQ(snd_.packets.size(), 6u);
  EXPECT_EQ(rcv_.drops, std::vector<u32>{DP_DROP_ICMP_RATE_LIMIT});
  EXPECT_EQ(dp->dropcounter[DP_DROP_ICMP_RATE_LIMIT][1], 1u);
  // One packet per second comes back.
  platform::advance(1000);
  // The first call uses the one token that came back, the second finds the bucket empty. That
  // makes 7 answers and 2 drops in total.
  send_udp();
  send_udp();
  EXPECT_EQ(snd_.packets.size(), 7u);
  EXPECT_EQ(rcv_.drops.size(), 2u);
  // A long quiet time fills the bucket to its burst, no more.
  platform::advance(3600 * 1000);
  for (int i = 0; i < 8; ++i) send_udp();
  // Seven answers from before plus a full burst of six; the last two of the eight calls are
  // refused although an hour has passed.
  EXPECT_EQ(snd_.packets.size(), 13u);
  // Resets of the same bucket share it; the refusal is a reason-9 drop too.
  dpmod_rcv_packet_reject(v4(dp), skb_of(v4frame(6, tcp(1, 2, 3, 0, 0x02))));
  EXPECT_EQ(snd_.packets.size(), 13u);
  EXPECT_EQ(rcv_.drops.back(), u32(DP_DROP_ICMP_RATE_LIMIT));
  dp_destroy(dp);
}

TEST_F(DpIcmpTest, BucketsPerTypeAndUnlimitedTypes) {
  datapipe* dp = wanpipe(DP_SEC_HOST);
  dpmod* m = v4(dp);
  // Fragmentation needed is never limited.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(dpmod_icmp_ratelimit_allow(m, 3, 4), 1);
  // The same exemption through the whole answer path, since path MTU discovery breaks when these
  // errors go missing. They also must not use up tokens of the other type 3 codes, which the first
  // row below finds at its full six.
  for (int i = 0; i < 50; ++i) dpmod_snd_frag_needed(m, skb_of(v4frame(17, udp(1, 2, 3))), 1400);
  EXPECT_EQ(snd_.packets.size(), 50u);
  struct Row {
    u8 type, code;
    int burst;
  } rows[] = {{3, 1, 6}, {11, 0, 6}, {0, 0, 200}, {8, 0, 200}, {5, 0, 1000}};
  // Each successful call takes a token and the clock stands still, so the count is the burst. The
  // loop gives up at 1000, so that number means never refused, not a bucket of that size. Types 0
  // and 8 both reach 200 one after the other, which shows that they do not share a bucket.
  for (const Row& r : rows) {
    int n = 0;
    while (n < 1000 && dpmod_icmp_ratelimit_allow(m, r.type, r.code)) n++;
    EXPECT_EQ(n, r.burst) << int(r.type);
  }
  dpmod* m6 = v6(dp);
  struct Row6 {
    u8 type;
    int burst;
  } rows6[] = {{1, 6}, {2, 6}, {129, 200}, {128, 200}, {135, 1000}};
  // The IPv4 buckets were drained just before, so the full counts here also show that the two
  // protocols keep separate buckets.
  for (const Row6& r : rows6) {
    int n = 0;
    while (n < 1000 && dpmod_icmp6_ratelimit_allow(m6, r.type)) n++;
    EXPECT_EQ(n, r.burst) << int(r.type);
  }
  // Types 2 and 3 of ICMPv6 share one bucket.
  EXPECT_EQ(dpmod_icmp6_ratelimit_allow(m6, 3), 0);
  // The owner's rates: interval 2 s, burst factor 2 gives a burst of 2.
  platform::advance(10000);
  // The ten seconds before this are more than the six-packet bucket drained above needs to refill
  // at one per second, so the count below measures the new limit and not a bucket that is still
  // empty.
  dp_set_icmp_rate_destunreach(dp, 2, 2);
  EXPECT_EQ(dp->icmp.rl[DP_RL_DESTUNREACH].capacity, 2u * 10 * 2 * 1);
  int n = 0;
  while (n < 100 && dpmod_icmp_ratelimit_allow(m, 3, 1)) n++;
  EXPECT_EQ(n, 2);
  dp_destroy(dp);
}

TEST_F(DpIcmpTest, TooShortPacketsAreDroppedNotAnswered) {
  datapipe* dp = wanpipe(DP_SEC_HOST);
  const Bytes full = v4frame(6, tcp(1, 2, 3, 0, 0x02));
  // Nothing at all, part of the Ethernet header, the link header alone, part of the IP header, and
  // one byte less than the 14 + 20 needed for a whole IPv4 header.
  for (size_t len : {size_t(0), size_t(10), size_t(14), size_t(20), size_t(33)}) {
    reset_owners();
    dpmod_rcv_packet_reject(v4(dp), skb_of(Bytes(full.begin(), full.begin() + long(len))));
    dpmod_snd_packet_reject(v4(dp), skb_of(Bytes(full.begin(), full.begin() + long(len))));
    dpmod_snd_icmp(v4(dp), skb_of(Bytes(full.begin(), full.begin() + long(len))), 3, 1, 0);
    EXPECT_TRUE(answers().empty()) << len;
    // Each of the three calls must account for its packet exactly once. The drops of both
    // directions are added up because the calls do not all refuse in the same one.
    EXPECT_EQ(rcv_.drops.size() + snd_.drops.size(), 3u) << len;
  }
  dp_destroy(dp);
}

// An ICMPv6 answer comes from the router itself: its global address, else
// its link-local one; never from the offending packet's destination, which
// for a packet from the host is the remote peer. With neither address the
// answer cannot be sent and the packet is dropped, counted.
TEST_F(DpIcmpTest, Icmpv6AnswersComeFromAnAddressOfTheRouter) {
  const u8 kLl[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x11};
  const u8 kHost6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x42, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  const u8 zero[16] = {};
  struct Case {
    const char* name;
    const u8* gua;
    const u8* ll;
    const u8* want;  // null: dropped
  } cases[] = {
      {"global address", kGua, kLl, kGua},
      {"link-local only", zero, kLl, kLl},
      {"no address", zero, zero, nullptr},
  };
  for (const Case& c : cases) {
    // Built here and not through wanpipe(), which would install a global address and make the
    // other two rows impossible.
    datapipe* dp = pipe(DP_PKTTYPE_ETHER, DP_SEC_HOST, {"dphost", "ip6_checkinput"});
    dp_set_ipv6_gua(dp, c.gua, nullptr);
    dp_set_ipv6_linklocal(dp, c.ll, nullptr);
    // A packet from the host to the remote peer, answered towards the host.
    using Op = std::function<void(dpmod*, sk_buff*)>;
    // Three ways into the ICMPv6 answer: a plain error towards the host, packet too big, and an
    // error leaving at the other end. Checking all of them makes sure that each picks the source
    // by the same rule.
    const Op ops[] = {[](dpmod* m, sk_buff* s) { dpmod_rcv_icmpv6(m, s, 1, 3, 0); },
                      [](dpmod* m, sk_buff* s) { dpmod_rcv_frag_needed(m, s, 1280); },
                      [](dpmod* m, sk_buff* s) { dpmod_snd_icmpv6(m, s, 1, 4, 0); }};
    for (const Op& op : ops) {
      reset_owners();
      op(v6(dp), skb_of(v6frame(17, udp(4000, 53, 8), kHost6, kPeer6)));
      const auto all = answers();
      if (!c.want) {
        EXPECT_TRUE(all.empty()) << c.name;
        EXPECT_EQ(rcv_.drops.size() + snd_.drops.size(), 1u) << c.name;
        continue;
      }
      ASSERT_EQ(all.size(), 1u) << c.name;
      // Behind 14 bytes of Ethernet the IPv6 source address starts at offset 8, so bytes 22 to 37
      // are the source and 38 to 53 the destination of the answer.
      EXPECT_EQ(Bytes(all[0].begin() + 22, all[0].begin() + 38), Bytes(c.want, c.want + 16)) << c.name;
      EXPECT_EQ(Bytes(all[0].begin() + 38, all[0].begin() + 54), Bytes(kHost6, kHost6 + 16)) << c.name;
    }
    // One pipe serves the three operations, so its counters add up over them: three drops without
    // an address, none otherwise. Three errors also stay below the burst of six, so the rate limit
    // cannot be what drops them.
    const u32 dropped = dp->dropcounter[DP_DROP_REJECT_NOT_POSSIBLE][0] + dp->dropcounter[DP_DROP_REJECT_NOT_POSSIBLE][1];
    EXPECT_EQ(dropped, c.want ? 0u : 3u) << c.name;
    dp_destroy(dp);
  }
}

}  // namespace
