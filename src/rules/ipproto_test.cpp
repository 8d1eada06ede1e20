// Packet trace texts, byte for byte.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "rules/ipproto.h"

namespace {

using Bytes = std::vector<u8>;

// Formats `th` with fixed addresses. The returned end must be the terminator's position, so each
// row that goes through here also checks the pointer. The text is copied out because `buf` ends
// with the call.
std::string text(u8 proto, const Bytes& th) {
  char buf[IPPROTO_TEXT_LEN];
  char* end = protohdr2str(proto, th.data(), th.size(), "1.2.3.4", "5.6.7.8", buf, buf + sizeof buf);
  EXPECT_EQ(size_t(end - buf), strlen(buf));
  return buf;
}

Bytes icmp(u8 type, u8 code) { return Bytes{type, code, 0, 0, 0x01, 0x02, 0x00, 0x07}; }

TEST(Ipproto, IcmpDetails) {
  const char* unreach[] = {"network unreachable", "host unreachable", "protocol unreachable", "port unreachable",
                           "fragmentation needed", "source route failed", "net unknown", "host unknown",
                           "host isolated", "net ano", "host ano", "net unreachable (tos)",
                           "host unreachable (tos)", "packet filtered (adm)", "precedence violation",
                           "precedende cutoff"};
  // The index is the code, so the order of `unreach` matters. Code 16 is the first one past the
  // names and stands among the rows below, with its number printed.
  for (u8 c = 0; c < 16; ++c) EXPECT_EQ(text(1, icmp(3, c)), std::string("ICMP 1.2.3.4 -> 5.6.7.8 ") + unreach[c]);
  const struct {
    u8 type, code;
    const char* detail;
  } rows[] = {
      {0, 0, "echo reply id=258 seq=7"},
      {8, 0, "echo request id=258 seq=7"},
      {3, 16, "unreachable code=16"},
      {4, 0, "source quench"},
      {5, 0, "redirect net to 1.2.0.7"},
      {5, 1, "redirect host to 1.2.0.7"},
      {5, 2, "redirect net for tos to 1.2.0.7"},
      {5, 3, "redirect host for tos to 1.2.0.7"},
      {5, 4, "redirect code=4 to 1.2.0.7"},
      {11, 0, "ttl count exceeded"},
      {11, 1, "frag reass time exceeded"},
      {11, 2, "time exceeded code=2"},
      {12, 0, "param problem"},
      {13, 0, "timestamp request"},
      {14, 0, "timestamp reply"},
      {15, 0, "info request"},
      {16, 0, "info reply"},
      {17, 0, "address request"},
      {18, 0, "address reply"},
      {42, 3, "type=42 code=3"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(text(1, icmp(r.type, r.code)), std::string("ICMP 1.2.3.4 -> 5.6.7.8 ") + r.detail);
}

TEST(Ipproto, Icmpv6Details) {
  const struct {
    u8 type, code;
    const char* detail;
  } rows[] = {
      {1, 0, "no route"},
      {1, 1, "adm prohibited"},
      {1, 2, "beyond scope of source address"},
      {1, 3, "addr unreachable"},
      {1, 4, "port unreachable"},
      {1, 5, "source address failed policy"},
      {1, 6, "reject route to destination"},
      {1, 7, "dest unreach (code 7)"},
      {2, 0, "pkt too big"},
      {3, 0, "hop limit exceeded"},
      {3, 1, "fragtime exceeded"},
      {3, 2, "time exceeded (code 2)"},
      {4, 0, "hdr field problem"},
      {4, 1, "unknown nexthdr"},
      {4, 2, "unknown option"},
      {4, 3, "parameter problem (code 3)"},
      {128, 0, "echo request"},
      {129, 0, "echo reply"},
      {130, 0, "mgm query"},
      {131, 0, "mgm report"},
      {132, 0, "mgm reduction"},
      {133, 0, "RS"},
      {134, 0, "RA"},
      {135, 0, "NS"},
      {136, 0, "NA"},
      {137, 0, "redirect"},
      {139, 0, "ni query"},
      {140, 0, "ni reply"},
      {143, 0, "mld2 report"},
      {144, 0, "dhaad request"},
      {145, 0, "dhaad reply"},
      {146, 0, "mobile PS"},
      {147, 0, "mobile PA"},
      {200, 9, "type 200 code 9"},
  };
  // Four bytes are enough here because these texts use only type and code. An ICMPv4 echo cut to
  // four bytes loses its id and seq, as a row of TransportTexts shows.
  for (const auto& r : rows)
    EXPECT_EQ(text(58, Bytes{r.type, r.code, 0, 0}), std::string("ICMPv6 1.2.3.4 -> 5.6.7.8 ") + r.detail);
}

TEST(Ipproto, TransportTexts) {
  Bytes tcp(20);
  put_be16(&tcp[0], 40000);
  put_be16(&tcp[2], 80);
  // 0x12 is ACK (0x10) plus SYN (0x02). The text gives SYN first because the order of names is
  // fixed, not that of the bits.
  tcp[13] = 0x12;
  Bytes udp = {0x00, 0x35, 0x04, 0x00, 0, 8, 0, 0};
  Bytes esp = {0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 42};
  // The SPI is read from bytes 4-7 (0x00001001) and the sequence number from bytes 8-11 (0x100 =
  // 256).
  Bytes ah = {51, 4, 0, 0, 0, 0, 0x10, 0x01, 0, 0, 1, 0};
  Bytes ipcomp = {4, 0, 0x12, 0x34};
  // The offset word 0x05b9 holds both values: without its three low bits it is 0x05b8 = 1464,
  // already in bytes, and its lowest bit is MF. The id 0x3039 is 12345, and next header 17 gives
  // the closing "UDP".
  Bytes frag = {17, 0, 0x05, 0xb9, 0, 0, 0x30, 0x39};
  const struct {
    u8 proto;
    Bytes th;
    const char* want;
  } rows[] = {
      {6, tcp, "TCP 1.2.3.4:40000 -> 5.6.7.8:80 SYN,ACK"},
      {17, udp, "UDP 1.2.3.4:53 -> 5.6.7.8:1024"},
      {2, Bytes{0x11, 0, 0, 0, 224, 0, 0, 1}, "IGMP 1.2.3.4 -> 5.6.7.8 query 224.0.0.1"},
      {2, Bytes{0x12, 0, 0, 0, 239, 1, 2, 3}, "IGMP 1.2.3.4 -> 5.6.7.8 v1 report 239.1.2.3"},
      {2, Bytes{0x16, 0, 0, 0, 239, 1, 2, 3}, "IGMP 1.2.3.4 -> 5.6.7.8 v2 report 239.1.2.3"},
      {2, Bytes{0x17, 0, 0, 0, 239, 1, 2, 3}, "IGMP 1.2.3.4 -> 5.6.7.8 v2 leave 239.1.2.3"},
      {2, Bytes{0x22, 0, 0, 0, 0, 0, 0, 1}, "IGMP 1.2.3.4 -> 5.6.7.8 v3 report"},
      {2, Bytes{0x30, 0, 0, 0, 0, 0, 0, 0}, "IGMP 1.2.3.4 -> 5.6.7.8 type 0x30"},
      {50, esp, "ESP 1.2.3.4 -> 5.6.7.8 SPI deadbeef SEQ 42"},
      {51, ah, "AH 1.2.3.4 -> 5.6.7.8 SPI 00001001 SEQ 256"},
      {108, ipcomp, "IPComp 1.2.3.4 -> 5.6.7.8 CPI 1234"},
      {44, frag, "IPv6-Frag 1.2.3.4 -> 5.6.7.8 off=1464 MF id=12345 UDP"},
      {47, Bytes{0, 0, 0x08, 0}, "GRE 1.2.3.4 -> 5.6.7.8"},
      {255, Bytes{}, "IP 1.2.3.4 -> 5.6.7.8"},
      {94, Bytes{}, "IPIP 1.2.3.4 -> 5.6.7.8"},
      {200, Bytes{}, "P200 1.2.3.4 -> 5.6.7.8"},
      // Headers cut short keep only what was there.
      {6, Bytes(13), "TCP 1.2.3.4 -> 5.6.7.8"},
      {50, Bytes(7), "ESP 1.2.3.4 -> 5.6.7.8"},
      {1, Bytes{8, 0, 0, 0}, "ICMP 1.2.3.4 -> 5.6.7.8 type=8 code=0"},
  };
  for (const auto& r : rows) EXPECT_EQ(text(r.proto, r.th), r.want);

  EXPECT_STREQ(tcpflags2str(tcp.data(), tcp.size()), "SYN,ACK");
  // All five named flags and one more bit, 0x20, which must leave no trace in the text.
  tcp[13] = 0x1F | 0x20;
  EXPECT_STREQ(tcpflags2str(tcp.data(), tcp.size()), "SYN,ACK,PSH,FIN,RST");
  // Only the three top bits are set; none of them has a name, so the text is empty.
  tcp[13] = 0xE0;
  EXPECT_STREQ(tcpflags2str(tcp.data(), tcp.size()), "");
  // The flags are byte 13, so with 13 bytes present the byte is just out of reach.
  EXPECT_STREQ(tcpflags2str(tcp.data(), 13), "");

  // The buffer's end is kept, with the terminator inside it.
  char small[12];
  // Twelve bytes hold eleven characters and the terminator, and the returned end stays on that
  // terminator instead of running on to the full length.
  char* e = protohdr2str(17, udp.data(), udp.size(), "1.2.3.4", "5.6.7.8", small, small + sizeof small);
  EXPECT_STREQ(small, "UDP 1.2.3.4");
  EXPECT_EQ(e, small + 11);
}

TEST(Ipproto, IpHeaderTexts) {
  // Bytes 6-7 are 0x2003: the MF bit 0x2000 and an offset of 3 units of 8 bytes, hence 24. The
  // total length 28 is 20 bytes of header and 8 of payload.
  Bytes ip = {0x45, 0, 0, 28, 0, 0, 0x20, 0x03, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
  EXPECT_STREQ(iph2str(ip.data(), ip.size()), "UDP 10.0.0.1 -> 10.0.0.2 off=24  MF");
  ip[6] = 0x00;
  // The blank after the offset is written with or without MF, so it stays at the end of this text.
  EXPECT_STREQ(iph2str(ip.data(), ip.size()), "UDP 10.0.0.1 -> 10.0.0.2 off=24 ");
  ip[7] = 0;
  Bytes with_udp = ip;
  for (u8 b : {0x00, 0x44, 0x00, 0x43, 0, 8, 0, 0}) with_udp.push_back(b);
  EXPECT_STREQ(iph2str(with_udp.data(), with_udp.size()), "UDP 10.0.0.1:68 -> 10.0.0.2:67");
  // The total length bounds the transport bytes.
  with_udp[3] = 22;
  // A total length of 22 leaves two transport bytes, too few for the ports, although the buffer
  // still holds all eight.
  EXPECT_STREQ(iph2str(with_udp.data(), with_udp.size()), "UDP 10.0.0.1 -> 10.0.0.2");
  EXPECT_STREQ(iph2str(ip.data(), 19), "(short or unknown header, 19 bytes)");

  Bytes v6(40 + 8);
  v6[0] = 0x60;
  v6[5] = 8;
  v6[6] = 58;
  v6[8] = 0x20;
  v6[9] = 0x01;
  v6[23] = 1;
  v6[24] = 0xff;
  v6[25] = 0x02;
  v6[39] = 1;
  v6[40] = 128;
  // Version 6 in the first byte makes iph2str give the IPv6 text. Bytes 8-23 are the source, 24-39
  // the destination, and byte 40 is the ICMPv6 type 128.
  EXPECT_STREQ(iph2str(v6.data(), v6.size()), "ICMPv6 2001::1 -> ff02::1 echo request");
  EXPECT_STREQ(ip6h2str(v6.data(), 39), "(short or unknown header, 39 bytes)");

  // Nine texts stand side by side.
  std::set<const char*> seen;
  // Protocol 200 has no name in the table, so each call has to write "P200" into a ring buffer.
  // Nine different pointers show that none was reused.
  for (int i = 0; i < IPPROTO_TEXT_RING; ++i) seen.insert(ipproto2str(200));
  EXPECT_EQ(seen.size(), size_t(IPPROTO_TEXT_RING));
}

TEST(Ipproto, ForwardRuleText) {
  // A set as the daemon hands it over: head, then the port rules.
  struct Set {
    std::vector<u8> b = std::vector<u8>(IP6_FORWARDRULE_HEADLEN);
    // Appends a rule and then rewrites the count and the size word, so the set is whole after each
    // call: one rule gives count 1 and size 56 + 28 = 84.
    void rule(u8 proto, u16 low, u16 high) {
      // The filler is not zero, so a reader that strayed into these bytes would change the
      // expected text.
      std::vector<u8> r(IP6_FORWARDRULE_RULELEN, 0xEE);  // the unread bytes
      r[1] = proto;
      put_be16(&r[2], low);
      put_be16(&r[4], high);
      b.insert(b.end(), r.begin(), r.end());
      put_be16(&b[44], u16((b.size() - IP6_FORWARDRULE_HEADLEN) / IP6_FORWARDRULE_RULELEN));
      put_be32(&b[0], u32(b.size()));
    }
    // The protocol words start at byte 12. Protocol 47 is bit 15 of word 1 at byte 16, and 254 is
    // bit 30 of word 7 at byte 40.
    void proto(unsigned p) { put_be32(&b[12 + 4 * (p / 32)], get_be32(&b[12 + 4 * (p / 32)]) | 1u << (p % 32)); }
    // The pointer goes into the vector, so it must be taken again after rule(), which may move the
    // bytes.
    const ip6_forwardrule* get() const { return reinterpret_cast<const ip6_forwardrule*>(b.data()); }
  };
  Set exposed;
  // A set exposed-host word outranks the port rules: the text is "ip" alone.
  put_be32(&exposed.b[4], 1);
  exposed.rule(6, 80, 80);
  EXPECT_STREQ(ip6_forwardrule2str(exposed.get()), "ip");
  Set s;
  put_be32(&s.b[8], 1);
  s.rule(6, 80, 80);
  s.rule(6, 8000, 8080);
  s.rule(17, 53, 53);
  // A last port of 0 prints as the single port 22. The UDP rule in between makes TCP start a new
  // group rather than join the first.
  s.rule(6, 22, 0);
  s.proto(47);  // GRE, no ports
  s.proto(6);   // TCP: shown by its ports only
  s.proto(254);
  EXPECT_EQ(ip6_forwardrule_count(s.get()), 4);
  EXPECT_EQ(ip6_forwardrule_len(s.get()), 56u + 4 * 28);
  EXPECT_STREQ(ip6_forwardrule2str(s.get()), "ping TCP 80,8000-8080 UDP 53 TCP 22 GRE P254");
  EXPECT_STREQ(ip6_forwardrule2str(Set{}.get()), "");
}

}  // namespace
