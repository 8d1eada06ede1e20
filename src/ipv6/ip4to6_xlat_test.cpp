// Stateless translation through the 4to6 modules on an Ethernet pipe: RFC
// 7915's ICMP type/code and pointer tables row by row, the IPv4 to IPv6
// and IPv6 to IPv4 header rules with fragments, MTUs and the answers to
// source routes, TTL 1 and unknown or port-foreign sources, inner packets
// of ICMP errors with their addresses and faults, and tshark's reading of
// every frame made (no malformed frame, every checksum good).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "datapipe/datapipe_testing.h"
#include "datapipe/dphelper.h"
#include "datapipe/ipfrag.h"
#include "ipv6/ip4to6.h"
#include "ipv6/ip6ctl_testing.h"
#include "ipv6/ipv6_ops.h"
#include "ipv6/s46_rules.h"
#include "platform/testing/pcap_file.h"

namespace {

using dptest::Bytes;
using Lines = std::vector<std::string>;

struct A6 {
  u8 b[16];
  explicit A6(const char* t) { EXPECT_EQ(str2in6_addr(t, b), 0) << t; }
  operator const u8*() const { return b; }
};
be32 A4(const char* t) {
  be32 v{};
  EXPECT_EQ(str2ipaddr(t, &v), 0) << t;
  return v;
}
std::string s6(const u8* a) { return ip6addr2str(a); }
std::string s4(const u8* a) {
  be32 v;
  memcpy(&v, a, 4);
  return ipaddr2str(v);
}

constexpr u32 kCe4 = 0xC0000212;     // 192.0.2.18, our MAP-T address (PSID 0x56)
constexpr u32 kServer = 0xC6336401;  // 198.51.100.1, outside the rules
const char* const kCe = "2001:db8:12:5600::c000:212:56";
const char* const kServer6 = "2001:db8:ffff::c6:3364:100:0";  // 198.51.100.1 under the DMR /64
// A MAP-T peer sharing 192.0.2.18 with PSID 0x34 (offset 6, 8 bits).
const char* const kPeer = "2001:db8:12:3400::c000:212:34";
const char* const kClat4 = "192.0.0.2";
const char* const kPref64 = "2001:db8:64::";

// tshark's complaints about frames: malformed ones, bad checksums and
// expert errors, one line each.
Lines tshark_complaints(const std::vector<Bytes>& frames) {
  const std::string tshark = platform::testing::find_tool("tshark");
  if (tshark.empty()) return {"no tshark"};
  platform::testing::PcapFile pcap(platform::testing::kPcapEthernet);
  for (const Bytes& f : frames) pcap.add(f);
  const std::string path = platform::testing::temp_file("ip4to6_xlat.pcap");
  EXPECT_TRUE(pcap.write(path));
  const auto bad = platform::testing::run_lines(
      tshark + " -r " + path +
      " -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -o tcp.check_checksum:TRUE"
      " -Y '_ws.malformed || ip.checksum.status == 0 || udp.checksum.status == 0 || tcp.checksum.status == 0 || "
      "icmp.checksum.status == 0 || icmpv6.checksum.status == 0 || _ws.expert.severity >= error' "
      "-T fields -e frame.number -e frame.protocols -e _ws.expert.message");
  remove(path.c_str());
  return bad;
}

class Xlat : public dptest::DpTest {
 protected:
  // Every frame a test made is read by an independent decoder.
  void TearDown() override {
    if (dp) dp_destroy(dp);
    platform::advance(6000);  // delayed frees
    DpTest::TearDown();
    if (frames.empty()) return;
    const Lines bad = tshark_complaints(frames);
    REQUIRE_TOOL(bad != Lines{"no tshark"}, "tshark");
    EXPECT_EQ(bad, Lines{}) << "of " << frames.size() << " frames";
  }
  void make(u32 m4) {
    dp = pipe(DP_PKTTYPE_ETHER, 0, {"ip6ctl", "ip4to6", "ip6_4to6"});
    dp_setname(dp, "wan");
    rec.attach(dp);
    dp_ip6_set_mode(dp, 2);
    dp_ip4_set_mode(dp, m4);
    memcpy(dp->ipv6.gua, A6("2001:db8:12:5600::1"), 16);
    dp->ipv6.mtu = 1500;
    dp->rcv4.usemtu = 1500;
    dpmodchain_connected(&dp->ipv6chain);
  }

 public:
  // MAP-T: rule 2001:db8::/40 192.0.2.0/24 EA 16 offset 6 (basic and
  // forwarding), DMR 2001:db8:ffff::/64.
  void mapt() {
    make(7);
    memcpy(dp->ipv6.pd_prefix, A6("2001:db8:12:5600::"), 16);
    dp->ipv6.pd_prefixlen = 56;
    s46_map_t_rules* t = s46_map_t_rules_alloc();
    s46_mapping_rule* r = s46_mapping_rule_alloc();
    ASSERT_EQ(s46_mapping_rule_calc(r, A6("2001:db8::"), 40, A4("192.0.2.0"), 24, 16, 6), 0);
    r->fmr = 1;
    s46_rule_list_append(&t->rules, r);
    memcpy(t->dmr_prefix, A6("2001:db8:ffff::"), 16);
    t->dmr_prefix_len = 64;
    ASSERT_EQ(dpmod_ip6_got_map_t_config(dp_module_get(dp, "ip6ctl"), t), 0);
    dpmod_ip4to6_connect(dp_module_get(dp, "ip4to6"));
    ASSERT_EQ(dp->s46.ip4to6->activated, 1u);
    ASSERT_EQ(dpmod_map_t_active(dp_module_get(dp, "ip4to6")), 1);
  }
  // 464XLAT: CLAT IPv4 192.0.0.2, NAT64 prefix 2001:db8:64::/96.
  void xlat() {
    make(11);
    dp_set_ipaddr(dp, A4(kClat4), A4(kClat4));
    ASSERT_EQ(dp_ip6_got_464xlat_prefix(dp, A6(kPref64), 96, 600), 0);
    ASSERT_EQ(dpmod_464xlat_active(dp_module_get(dp, "ip4to6")), 1);
    ASSERT_EQ(dp->s46.ip4to6->activated, 1u);
  }
  const u8* clat6() { return dp->s46.xlat.clat_ipv6; }

  void clear() {
    snd_ = {};
    rcv_ = {};
    rec.take();
    prints.clear();
    // Lines of inner-packet faults are limited to two a second.
    platform::advance(600);
  }
  // One IPv4 packet from the LAN: the IPv6 frame that left (empty when none).
  Bytes send4(const Bytes& ip) {
    clear();
    dp_snd_packet(dp, packet(dptest::ether(ip, 0x0800)));
    if (snd_.packets.size() != 1) return {};
    frames.push_back(snd_.packets[0]);
    return Bytes(snd_.packets[0].begin() + 14, snd_.packets[0].end());
  }
  // One IPv6 packet from the WAN: the IPv4 packet that reached the host.
  Bytes recv6(const Bytes& ip6) {
    clear();
    dp_rcv_packet(dp, packet(dptest::ether(ip6, 0x86DD)));
    if (rcv_.packets.size() != 1) return {};
    frames.push_back(rcv_.packets[0]);
    return Bytes(rcv_.packets[0].begin() + 14, rcv_.packets[0].end());
  }

  ip6test::Recorder rec;
  datapipe* dp = nullptr;
  std::vector<Bytes> frames;
};

Bytes fix4(Bytes ip) {
  put_be16(&ip[10], 0);
  put_be16(&ip[10], dptest::csum16(ip.data(), u32(ip[0] & 15) * 4));
  return ip;
}

// An ICMPv4 message with the bytes `rest` behind its 8-byte header.
Bytes icmp4(u8 type, u8 code, u32 word, const Bytes& rest) {
  Bytes m(8);
  m[0] = type;
  m[1] = code;
  put_be32(&m[4], word);
  m.insert(m.end(), rest.begin(), rest.end());
  put_be16(&m[2], dptest::csum16(m.data(), m.size()));
  return m;
}
Bytes icmp6(u8 type, u8 code, u32 word, const Bytes& rest) {
  Bytes m(8);
  m[0] = type;
  m[1] = code;
  put_be32(&m[4], word);
  m.insert(m.end(), rest.begin(), rest.end());
  return m;  // summed by dptest::ipv6
}
Bytes fragment6(u8 next, u16 offset8, bool more, u32 id, const Bytes& data) {
  Bytes f(8);
  f[0] = next;
  put_be16(&f[2], u16((offset8 << 3) | (more ? 1 : 0)));
  put_be32(&f[4], id);
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

TEST(XlatTables, IcmpTypesAndCodesBothWays) {
  struct Row {
    u8 type, code;
    int want;  // 0 discard, 1 info, 2 error
    u8 ntype, ncode;
    u32 word;  // the new second word
  };
  // RFC 7915 4.2, with the MTU of packet too big by the smallest of
  // next-hop + 20, the IPv6 MTU (1500) and the IPv4 MTU + 20 (1500 + 20).
  const Row to6[] = {
      {8, 0, 1, 128, 0, 0x00010002}, {0, 0, 1, 129, 0, 0x00010002}, {3, 0, 2, 1, 0, 0},  {3, 1, 2, 1, 0, 0},
      {3, 2, 2, 4, 1, 6},            {3, 3, 2, 1, 4, 0},            {3, 4, 2, 2, 0, 1280}, {3, 5, 2, 1, 0, 0},
      {3, 6, 2, 1, 0, 0},            {3, 7, 2, 1, 0, 0},            {3, 8, 2, 1, 0, 0},  {3, 9, 2, 1, 1, 0},
      {3, 10, 2, 1, 1, 0},           {3, 11, 2, 1, 0, 0},           {3, 12, 2, 1, 0, 0}, {3, 13, 2, 1, 1, 0},
      {3, 14, 0, 0, 0, 0},           {3, 15, 2, 1, 1, 0},           {3, 16, 0, 0, 0, 0}, {11, 0, 2, 3, 0, 0},
      {11, 1, 2, 3, 1, 0},           {12, 0, 2, 4, 0, 7},           {12, 2, 2, 4, 0, 7}, {12, 1, 0, 0, 0, 0},
      {4, 0, 0, 0, 0, 0},            {5, 0, 0, 0, 0, 0},            {13, 0, 0, 0, 0, 0}, {9, 0, 0, 0, 0, 0},
  };
  for (const Row& r : to6) {
    SCOPED_TRACE(testing::Message() << "icmp " << int(r.type) << "/" << int(r.code));
    u8 in[8] = {r.type, r.code, 0xAB, 0xCD, 0, 1, 0, 2};
    if (r.type == 3 && r.code == 4) put_be16(in + 6, 1000);
    if (r.type == 12) in[4] = 8;  // TTL
    u8 out[8];
    ASSERT_EQ(ip4to6_icmp2icmpv6(in, out, 1500, 1500), r.want);
    if (!r.want) continue;
    EXPECT_EQ(out[0], r.ntype);
    EXPECT_EQ(out[1], r.ncode);
    EXPECT_EQ(get_be32(out + 4), r.word);
  }
  // Packet too big never falls below 1280 and takes the smallest MTU.
  const u8 ptb[8] = {3, 4, 0, 0, 0, 0, 0x05, 0x78};  // next hop 1400
  u8 o[8];
  ASSERT_EQ(ip4to6_icmp2icmpv6(ptb, o, 1500, 1500), 2);
  EXPECT_EQ(get_be32(o + 4), 1420u);
  ASSERT_EQ(ip4to6_icmp2icmpv6(ptb, o, 1400, 1500), 2);
  EXPECT_EQ(get_be32(o + 4), 1400u);
  ASSERT_EQ(ip4to6_icmp2icmpv6(ptb, o, 1500, 1300), 2);
  EXPECT_EQ(get_be32(o + 4), 1320u);

  // RFC 7915 5.2; packet too big by ICMPv6 MTU - 20, the IPv4 MTU (1500)
  // and the IPv6 MTU - 20.
  datapipe pipe{};
  pipe.ipv6.mtu = 1500;
  pipe.rcv4.usemtu = 1500;
  const Row to4[] = {
      {128, 0, 1, 8, 0, 0x00010002}, {129, 0, 1, 0, 0, 0x00010002}, {1, 0, 2, 3, 1, 0},   {1, 1, 2, 3, 10, 0},
      {1, 2, 2, 3, 1, 0},            {1, 3, 2, 3, 1, 0},            {1, 4, 2, 3, 3, 0},   {1, 5, 0, 0, 0, 0},
      {1, 6, 0, 0, 0, 0},            {2, 0, 2, 3, 4, 1380},         {3, 0, 2, 11, 0, 0},  {3, 1, 2, 11, 1, 0},
      {4, 0, 2, 12, 0, 0x08000000},  {4, 1, 2, 3, 2, 0},            {4, 2, 0, 0, 0, 0},   {130, 0, 0, 0, 0, 0},
      {133, 0, 0, 0, 0, 0},          {135, 0, 0, 0, 0, 0},          {137, 0, 0, 0, 0, 0}, {200, 0, 0, 0, 0, 0},
  };
  for (const Row& r : to4) {
    SCOPED_TRACE(testing::Message() << "icmpv6 " << int(r.type) << "/" << int(r.code));
    u8 in[8] = {r.type, r.code, 0xAB, 0xCD, 0, 1, 0, 2};
    if (r.type == 2) put_be32(in + 4, 1400);
    if (r.type == 4) put_be32(in + 4, 7);  // hop limit
    u8 out[8];
    ASSERT_EQ(ip4to6_icmpv62icmp(&pipe, in, out), r.want);
    if (!r.want) continue;
    EXPECT_EQ(out[0], r.ntype);
    EXPECT_EQ(out[1], r.ncode);
    EXPECT_EQ(get_be32(out + 4), r.word);
  }
  // A smaller IPv4 MTU caps packet too big; a tiny ICMPv6 MTU gives 0.
  pipe.rcv4.usemtu = 1200;
  u8 in[8] = {2, 0, 0, 0, 0, 0, 0x05, 0x78};
  u8 out[8];
  ASSERT_EQ(ip4to6_icmpv62icmp(&pipe, in, out), 2);
  EXPECT_EQ(get_be16(out + 6), 1200);
  put_be32(in + 4, 10);
  ASSERT_EQ(ip4to6_icmpv62icmp(&pipe, in, out), 2);
  EXPECT_EQ(get_be16(out + 6), 0);
}

TEST(XlatTables, PointerMapsOfFigures3And6) {
  // Figure 3: every IPv4 header byte.
  const int f3[20] = {0, 1, 4, 4, -1, -1, -1, -1, 7, 6, -1, -1, 8, 8, 8, 8, 24, 24, 24, 24};
  for (u32 p = 0; p < 20; p++) EXPECT_EQ(ip4to6_ptr_4to6(p), f3[p]) << p;
  EXPECT_EQ(ip4to6_ptr_4to6(20), -1);
  EXPECT_EQ(ip4to6_ptr_4to6(255), -1);
  // Figure 6: every IPv6 header byte.
  for (u32 p = 0; p < 40; p++) {
    const int want = p == 0 ? 0 : p == 1 ? 1 : p < 4 ? -1 : p < 6 ? 2 : p == 6 ? 9 : p == 7 ? 8 : p < 24 ? 12 : 16;
    EXPECT_EQ(ip4to6_ptr_6to4(p), want) << p;
  }
  EXPECT_EQ(ip4to6_ptr_6to4(40), -1);
  EXPECT_EQ(ip4to6_ptr_6to4(0x10000), -1);
}

TEST(XlatTables, SourceRouteScan) {
  struct Row {
    const char* what;
    Bytes opts;
    int want;
  } rows[] = {
      {"loose source route", {1, 131, 3, 4}, 1},
      {"strict source route", {137, 3, 0, 0}, 1},
      {"record route then end", {7, 3, 0, 0}, 0},
      {"length 0 ends the scan", {68, 0, 131, 3}, 0},
      {"length 1 ends the scan", {68, 1, 137, 3}, 0},
      {"no-operation and end", {1, 1, 0, 0}, 0},
      {"option cut at the end", {1, 1, 1, 131}, 0},
  };
  for (const auto& r : rows) {
    Bytes ip(20 + r.opts.size());
    ip[0] = u8(0x40 | (ip.size() / 4));
    std::copy(r.opts.begin(), r.opts.end(), ip.begin() + 20);
    EXPECT_EQ(ipoptions_has_source_route(ip.data()), r.want) << r.what;
  }
}

// ---------------------------------------------------------------------------
// IPv4 to IPv6.

TEST_F(Xlat, Ipv4ToIpv6Headers) {
  mapt();
  // UDP to the server: from the CE address to the server under the DMR,
  // hop limit 63, the checksum still good (tshark checks it below).
  const Bytes udp = dptest::ipv4(kCe4, kServer, 17, dptest::udp(0x5604, 4242, 100), 0x28);
  Bytes v6 = send4(udp);
  ASSERT_EQ(v6.size(), udp.size() + 20);
  EXPECT_EQ(get_be32(&v6[0]), 0x60000000u);  // traffic class 0
  EXPECT_EQ(v6[6], 17);
  EXPECT_EQ(v6[7], 63);
  EXPECT_EQ(s6(&v6[8]), kCe);
  EXPECT_EQ(s6(&v6[24]), kServer6);
  EXPECT_TRUE(dp_csum_ipv6_ok(v6.data(), &v6[40], u32(v6.size() - 40), 17));
  EXPECT_EQ(Bytes(v6.begin() + 48, v6.end()), Bytes(udp.begin() + 28, udp.end()));

  // A datagram without checksum gets one (full sum over the datagram).
  Bytes nosum = udp;
  put_be16(&nosum[26], 0);
  v6 = send4(nosum);
  ASSERT_FALSE(v6.empty());
  EXPECT_NE(get_be16(&v6[46]), 0);
  EXPECT_TRUE(dp_csum_ipv6_ok(v6.data(), &v6[40], u32(v6.size() - 40), 17));

  // A SYN with an option of length 0: translated, the options dropped,
  // an MSS of the softwire's 1412 given.
  Bytes opt = dptest::ipv4(kCe4, kServer, 6, dptest::tcp(0x5604, 80, 1, 0, 0x02));
  opt.insert(opt.begin() + 20, {68, 0, 131, 3});
  opt[0] = 0x46;
  put_be16(&opt[2], u16(opt.size()));
  v6 = send4(fix4(opt));
  ASSERT_EQ(v6.size(), 64u);
  EXPECT_EQ(v6[6], 6);
  EXPECT_EQ(Bytes(v6.begin() + 60, v6.end()), (Bytes{2, 4, 1412 >> 8, 1412 & 0xFF}));
  EXPECT_TRUE(dp_csum_ipv6_ok(v6.data(), &v6[40], 24, 6));

  // A fragment: identification 0x1234, offset 185, MF. Fragment header,
  // payload untouched.
  Bytes frag = dptest::ipv4(kCe4, kServer, 17, Bytes(64, 0x77));
  put_be16(&frag[6], 0x2000 | 185);
  frag = fix4(frag);
  v6 = send4(frag);
  ASSERT_EQ(v6.size(), 40u + 8 + 64);
  EXPECT_EQ(v6[6], 44);
  EXPECT_EQ(get_be16(&v6[4]), 72);
  EXPECT_EQ(v6[40], 17);
  EXPECT_EQ(v6[41], 0);
  EXPECT_EQ(get_be16(&v6[42]) >> 3, 185);
  EXPECT_EQ(get_be16(&v6[42]) & 1, 1);
  EXPECT_EQ(get_be32(&v6[44]), 0x00001234u);
  EXPECT_EQ(Bytes(v6.begin() + 48, v6.end()), Bytes(frag.begin() + 20, frag.end()));

  // A first fragment's checksum is adjusted like a whole datagram's.
  Bytes first = dptest::ipv4(kCe4, kServer, 17, dptest::udp(0x5604, 4242, 32));
  const u16 sum4 = get_be16(&first[26]);
  put_be16(&first[6], 0x2000);
  v6 = send4(fix4(first));
  ASSERT_EQ(v6.size(), 48u + 40);
  EXPECT_EQ(get_be16(&v6[42]), 1);
  EXPECT_NE(get_be16(&v6[48 + 6]), sum4);
  // Over the whole datagram the sum would hold; this piece is all of it
  // but for the MF bit, so it must hold here too.
  EXPECT_TRUE(dp_csum_ipv6_ok(v6.data(), &v6[48], 40, 17));

  // 464XLAT: from the CLAT address to the NAT64 prefix.
  dp_destroy(dp);
  dp = nullptr;
  xlat();
  v6 = send4(dptest::ipv4(0xC0000002, kServer, 1, dptest::icmp(8, 0)));
  ASSERT_FALSE(v6.empty());
  EXPECT_EQ(s6(&v6[8]), s6(clat6()));
  EXPECT_EQ(s6(&v6[24]), "2001:db8:64::c633:6401");
  EXPECT_EQ(v6[6], 58);
  EXPECT_EQ(v6[40], 128);
  EXPECT_EQ(get_be32(&v6[44]), 0x00010002u);
  EXPECT_TRUE(dp_csum_ipv6_ok(v6.data(), &v6[40], u32(v6.size() - 40), 58));
}

TEST_F(Xlat, Ipv4AnswersAndDrops) {
  mapt();
  const Bytes udp = dptest::ipv4(kCe4, kServer, 17, dptest::udp(0x5604, 4242, 16));
  struct Row {
    const char* what;
    Bytes ip;
    const char* event;  // "snd", "rcv" (answered to the host) or "snddrop:N"
    u8 type, code;      // of the answer
  };
  Bytes ttl1 = udp;
  ttl1[8] = 1;
  Bytes ttl1_later = ttl1;
  put_be16(&ttl1_later[6], 10);
  Bytes lsrr = udp;
  lsrr.insert(lsrr.begin() + 20, {1, 131, 3, 0});
  lsrr[0] = 0x46;
  put_be16(&lsrr[2], u16(lsrr.size()));
  Bytes cut = udp;
  put_be16(&cut[2], 200);
  Bytes icmp_frag = dptest::ipv4(kCe4, kServer, 1, dptest::icmp(8, 0));
  put_be16(&icmp_frag[6], 0x2000);
  const Bytes inner = dptest::ipv4(kServer, kCe4, 17, dptest::udp(4242, 0x5604, 8));
  const Bytes cut_inner(inner.begin(), inner.begin() + 16);
  Bytes short_ihl = inner;
  short_ihl[0] = 0x4F;  // says 60 bytes of header
  const Bytes inner_icmp = dptest::ipv4(kServer, kCe4, 1, Bytes{0, 0, 0, 0});
  const Row rows[] = {
      {"TTL 1", fix4(ttl1), "rcv", 11, 0},
      {"TTL 1 later fragment", fix4(ttl1_later), "snddrop:123", 0, 0},
      {"loose source route", fix4(lsrr), "rcv", 3, 5},
      {"total length beyond the frame", fix4(cut), "snddrop:119", 0, 0},
      {"ICMP fragment", fix4(icmp_frag), "snddrop:120", 0, 0},
      {"ICMP type without translation", dptest::ipv4(kCe4, kServer, 1, icmp4(13, 0, 0, Bytes(12))), "snddrop:121",
       0, 0},
      {"ICMP unreachable code 14", dptest::ipv4(kCe4, kServer, 1, icmp4(3, 14, 0, inner)), "snddrop:121", 0, 0},
      {"parameter problem pointer 4", dptest::ipv4(kCe4, kServer, 1, icmp4(12, 0, 0x04000000, inner)),
       "snddrop:121", 0, 0},
      {"inner header cut", dptest::ipv4(kCe4, kServer, 1, icmp4(3, 3, 0, cut_inner)), "snddrop:122", 0, 0},
      {"inner header longer than the data", dptest::ipv4(kCe4, kServer, 1, icmp4(3, 3, 0, short_ihl)),
       "snddrop:122", 0, 0},
      {"inner ICMP header cut", dptest::ipv4(kCe4, kServer, 1, icmp4(3, 3, 0, inner_icmp)), "snddrop:122", 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    send4(r.ip);
    const std::string ev = r.event;
    if (ev == "rcv") {
      EXPECT_TRUE(snd_.packets.empty());
      ASSERT_EQ(rcv_.packets.size(), 1u) << testing::PrintToString(snd_.events);
      const Bytes& a = rcv_.packets[0];
      EXPECT_EQ(a[14 + 9], 1);
      EXPECT_EQ(a[34], r.type);
      EXPECT_EQ(a[35], r.code);
    } else {
      EXPECT_EQ(snd_.events, Lines{ev});
    }
  }
  const std::pair<Bytes, const char*> texts[] = {
      {rows[8].ip, "snd xlat: icmp error: inner ip header incomplete"},
      {rows[9].ip, "snd xlat: icmp error: inner ip header incomplete"},
      {rows[10].ip, "snd xlat: icmp error: inner icmp header incomplete"},
  };
  for (const auto& [ip, text] : texts) {
    send4(ip);
    EXPECT_EQ(count_lines(text), 1u) << text << testing::PrintToString(prints.lines);
  }
}

TEST_F(Xlat, Ipv4ErrorsWithTheirInnerPackets) {
  mapt();
  // What the host got from the server and answers with an error about.
  const Bytes inner = dptest::ipv4(kServer, kCe4, 17, dptest::udp(4242, 0x5604, 8));
  struct Row {
    const char* what;
    Bytes msg;
    u8 type, code;
    u32 word;
  };
  const Row rows[] = {
      {"port unreachable", icmp4(3, 3, 0, inner), 1, 4, 0},
      {"fragmentation needed 1000", icmp4(3, 4, 1000, inner), 2, 0, 1280},
      {"time exceeded", icmp4(11, 0, 0, inner), 3, 0, 0},
      {"parameter problem pointer 9", icmp4(12, 0, 0x09000000, inner), 4, 0, 6},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const Bytes v6 = send4(dptest::ipv4(kCe4, kServer, 1, r.msg));
    ASSERT_EQ(v6.size(), 40u + 8 + 40 + 16) << testing::PrintToString(snd_.events);
    EXPECT_EQ(v6[40], r.type);
    EXPECT_EQ(v6[41], r.code);
    EXPECT_EQ(get_be32(&v6[44]), r.word);
    EXPECT_TRUE(dp_csum_ipv6_ok(v6.data(), &v6[40], u32(v6.size() - 40), 58));
    // The inner packet: from the server as we would send to it, to our
    // softwire address, its TTL kept, its UDP sum adjusted.
    const u8* in = &v6[48];
    EXPECT_EQ(in[0] >> 4, 6);
    EXPECT_EQ(get_be16(in + 4), 16);
    EXPECT_EQ(in[6], 17);
    EXPECT_EQ(in[7], 64);
    EXPECT_EQ(s6(in + 8), kServer6);
    EXPECT_EQ(s6(in + 24), kCe);
    EXPECT_TRUE(dp_csum_ipv6_ok(in, in + 40, 16, 17));
  }
  // The inner source of a MAP-T peer maps by its source port: 1232 lies in
  // PSID 0x34's set.
  const Bytes from_peer = dptest::ipv4(kCe4, kCe4, 17, dptest::udp(1232, 0x5604, 8));
  const Bytes v6 = send4(dptest::ipv4(kCe4, kCe4, 1, icmp4(3, 3, 0, from_peer)));
  ASSERT_FALSE(v6.empty());
  EXPECT_EQ(s6(&v6[48 + 8]), kPeer);
  // An inner echo request becomes an ICMPv6 echo with its checksum fixed.
  const Bytes echo = dptest::ipv4(kServer, kCe4, 1, dptest::icmp(8, 0, 24));
  const Bytes e6 = send4(dptest::ipv4(kCe4, kServer, 1, icmp4(11, 0, 0, echo)));
  ASSERT_EQ(e6.size(), 40u + 8 + 40 + 32);
  EXPECT_EQ(e6[88], 128);
  EXPECT_TRUE(dp_csum_ipv6_ok(&e6[48], &e6[88], 32, 58));
}

// ---------------------------------------------------------------------------
// IPv6 to IPv4.

TEST_F(Xlat, Ipv6ToIpv4Headers) {
  mapt();
  const A6 srv(kServer6), ce(kCe);
  struct Row {
    const char* what;
    size_t size;  // IPv6 packet
    u16 tot;
    bool df;
  } rows[] = {{"1300 bytes", 1300, 1280, true}, {"1000 bytes", 1000, 980, false}, {"1281 bytes", 1281, 1261, true},
              {"1280 bytes", 1280, 1260, false}};
  std::vector<u16> ids;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const Bytes in = dptest::ipv6(srv, ce, 17, dptest::udp(4242, 0x5604, r.size - 48));
    const Bytes v4 = recv6(in);
    ASSERT_EQ(v4.size(), r.tot) << testing::PrintToString(rcv_.events);
    EXPECT_EQ(get_be16(&v4[2]), r.tot);
    EXPECT_EQ((get_be16(&v4[6]) & 0x4000) != 0, r.df);
    EXPECT_EQ(get_be16(&v4[6]) & 0xBFFF, 0);
    EXPECT_EQ(v4[8], 63);
    EXPECT_EQ(s4(&v4[12]), "198.51.100.1");
    EXPECT_EQ(s4(&v4[16]), "192.0.2.18");
    EXPECT_EQ(dptest::csum16(v4.data(), 20), 0);
    ids.push_back(get_be16(&v4[4]));
  }
  EXPECT_NE(ids[0], ids[1]);  // drawn per packet

  // A fragment: protocol, identification, offset and MF from the header.
  const Bytes f = recv6(dptest::ipv6(srv, ce, 44, fragment6(17, 185, true, 0xABCD1234, Bytes(64, 0x55))));
  ASSERT_EQ(f.size(), 84u);
  EXPECT_EQ(f[9], 17);
  EXPECT_EQ(get_be16(&f[4]), 0x1234);
  EXPECT_EQ(get_be16(&f[6]), 0x2000 | 185);
  EXPECT_EQ(Bytes(f.begin() + 20, f.end()), Bytes(64, 0x55));

  // Echo reply from the server; Destination Options stepped over.
  Bytes echo = icmp6(129, 0, 0x00070001, Bytes(8, 1));
  const Bytes e = recv6(dptest::ipv6(srv, ce, 58, echo));
  ASSERT_EQ(e.size(), 36u);
  EXPECT_EQ(e[9], 1);
  EXPECT_EQ(e[20], 0);
  EXPECT_EQ(get_be32(&e[24]), 0x00070001u);
  EXPECT_EQ(dptest::csum16(&e[20], 16), 0);
  Bytes dst_opts = {17, 0, 1, 4, 0, 0, 0, 0};
  const Bytes udp = dptest::udp(4242, 0x5604, 8);
  Bytes pl = dst_opts;
  pl.insert(pl.end(), udp.begin(), udp.end());
  Bytes with = dptest::ipv6(srv, ce, 60, pl);
  // The UDP sum under the real pseudo-header (dptest sums for next header 60
  // as nothing).
  u32 ps = dp_csum_ipv6_pseudo(with.data(), 16, 17);
  put_be16(&with[48 + 6], 0);
  put_be16(&with[48 + 6], dptest::csum16(&with[48], 16, ps));
  const Bytes d = recv6(with);
  ASSERT_EQ(d.size(), 36u);
  EXPECT_EQ(d[9], 17);
  const u32 ps4 = dp_csum_partial(&d[12], 8, 0) + 17 + 16;
  EXPECT_EQ(dptest::csum16(&d[20], 16, ps4), 0);
}

TEST_F(Xlat, Ipv6ErrorsWithTheirInnerPackets) {
  mapt();
  const A6 srv(kServer6), ce(kCe);
  // What we sent to the server and hear an error about.
  const Bytes inner = dptest::ipv6(ce, srv, 17, dptest::udp(0x5604, 4242, 8));
  struct Row {
    const char* what;
    Bytes msg;
    const char* event;  // "rcv" or "rcvdrop:N"
    u8 type, code;
    u32 word;
  };
  const Bytes echo_in = dptest::ipv6(ce, srv, 58, icmp6(128, 0, 0x00010001, Bytes(8, 2)));
  const Bytes err_in = dptest::ipv6(ce, srv, 58, icmp6(1, 0, 0, Bytes(8, 2)));
  const Bytes foreign_dst = dptest::ipv6(ce, A6("2001:db9::1"), 17, dptest::udp(1, 2, 8));
  const Bytes foreign_src = dptest::ipv6(A6("2001:db9::9"), srv, 17, dptest::udp(1, 2, 8));
  const Bytes short_l4(inner.begin(), inner.begin() + 44);
  const Row rows[] = {
      {"port unreachable", icmp6(1, 4, 0, inner), "rcv", 3, 3, 0},
      {"packet too big 1400", icmp6(2, 0, 1400, inner), "rcv", 3, 4, 1380},
      {"time exceeded", icmp6(3, 0, 0, inner), "rcv", 11, 0, 0},
      {"parameter problem pointer 7", icmp6(4, 0, 7, inner), "rcv", 12, 0, 0x08000000},
      {"parameter problem pointer 2", icmp6(4, 0, 2, inner), "rcvdrop:121", 0, 0, 0},
      {"parameter problem pointer 40", icmp6(4, 0, 40, inner), "rcvdrop:121", 0, 0, 0},
      {"unreachable code 5", icmp6(1, 5, 0, inner), "rcvdrop:121", 0, 0, 0},
      {"inner echo", icmp6(1, 4, 0, echo_in), "rcv", 3, 3, 0},
      {"inner header cut", icmp6(1, 4, 0, Bytes(inner.begin(), inner.begin() + 39)), "rcvdrop:122", 0, 0, 0},
      {"inner destination unknown", icmp6(1, 4, 0, foreign_dst), "rcvdrop:122", 0, 0, 0},
      {"inner source not ours", icmp6(1, 4, 0, foreign_src), "rcvdrop:122", 0, 0, 0},
      {"inner upper layer under 8 bytes", icmp6(1, 4, 0, short_l4), "rcvdrop:122", 0, 0, 0},
      {"inner ICMPv6 error", icmp6(1, 4, 0, err_in), "rcvdrop:122", 0, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const Bytes v4 = recv6(dptest::ipv6(srv, ce, 58, r.msg));
    const std::string ev = r.event;
    if (ev != "rcv") {
      EXPECT_EQ(rcv_.events, Lines{ev});
      continue;
    }
    ASSERT_FALSE(v4.empty()) << testing::PrintToString(rcv_.events);
    EXPECT_EQ(v4.size(), 20u + 8 + r.msg.size() - 8 - 20);
    EXPECT_EQ(get_be16(&v4[2]), v4.size());
    EXPECT_EQ(dptest::csum16(v4.data(), 20), 0);
    EXPECT_EQ(v4[20], r.type);
    EXPECT_EQ(v4[21], r.code);
    EXPECT_EQ(get_be32(&v4[24]), r.word);
    EXPECT_EQ(dptest::csum16(&v4[20], v4.size() - 20), 0);
    // The inner header: from us to the server.
    const u8* in = &v4[28];
    EXPECT_EQ(in[0], 0x45);
    EXPECT_EQ(s4(in + 12), "192.0.2.18");
    EXPECT_EQ(s4(in + 16), "198.51.100.1");
    EXPECT_EQ(dptest::csum16(in, 20), 0);
    const u32 ilen = u32(v4.size() - 48);
    if (in[9] == 17) {
      EXPECT_EQ(dptest::csum16(in + 20, ilen, dp_csum_partial(in + 12, 8, 0) + 17 + ilen), 0);
    } else {
      EXPECT_EQ(in[20], 8);  // the echo request we sent
    }
  }
  const std::pair<Bytes, const char*> texts[] = {
      {icmp6(1, 4, 0, Bytes(inner.begin(), inner.begin() + 39)), "rcv xlat: icmp error: inner ipv6 header incomplete"},
      {icmp6(1, 4, 0, foreign_dst), "rcv xlat: icmp error: unknown daddr: 2001:db9::1"},
      {icmp6(1, 4, 0, foreign_src), "rcv xlat: icmp error: unknown saddr: 2001:db9::9"},
      {icmp6(1, 4, 0, short_l4), "rcv xlat: icmp error: missing 64 bit of original data (UDP)"},
      {icmp6(1, 4, 0, err_in), "rcv xlat: icmp error: inner icmpv6 header is not info"},
  };
  for (const auto& [msg, text] : texts) {
    recv6(dptest::ipv6(srv, ce, 58, msg));
    EXPECT_EQ(count_lines(text), 1u) << text << testing::PrintToString(prints.lines);
  }
}

TEST_F(Xlat, Ipv6SourcesAndHopLimit) {
  mapt();
  const A6 ce(kCe), stranger("2001:db9::7");
  const Bytes inner = dptest::ipv6(ce, A6(kServer6), 17, dptest::udp(0x5604, 4242, 8));
  // An error from a source no rule knows: translated from 192.0.0.8.
  const Bytes v4 = recv6(dptest::ipv6(stranger, ce, 58, icmp6(3, 0, 0, inner)));
  ASSERT_FALSE(v4.empty()) << testing::PrintToString(rcv_.events);
  EXPECT_EQ(s4(&v4[12]), "192.0.0.8");
  // A TCP segment from it is answered with unreachable code 5.
  struct Row {
    const char* what;
    Bytes ip6;
    u8 type, code;  // the ICMPv6 answer; 0 0: dropped
    u32 drop;
  };
  Bytes hl1 = dptest::ipv6(A6(kServer6), ce, 17, dptest::udp(4242, 0x5604, 8));
  hl1[7] = 1;
  Bytes hl1_later = dptest::ipv6(A6(kServer6), ce, 44, fragment6(17, 10, false, 7, Bytes(16)));
  hl1_later[7] = 1;
  Bytes cut_frag = dptest::ipv6(A6(kServer6), ce, 44, Bytes{17, 0, 0, 0});
  const Row rows[] = {
      {"TCP from an unknown source", dptest::ipv6(stranger, ce, 6, dptest::tcp(80, 0x5604, 1, 0, 0x02)), 1, 5, 0},
      {"echo from an unknown source", dptest::ipv6(stranger, ce, 58, icmp6(128, 0, 1, Bytes(8))), 1, 5, 0},
      {"peer port outside its set", dptest::ipv6(A6(kPeer), ce, 17, dptest::udp(1300, 0x5604, 8)), 1, 5, 0},
      {"hop limit 1", hl1, 3, 0, 0},
      {"hop limit 1 later fragment", hl1_later, 0, 0, 123},
      {"fragment header cut", cut_frag, 0, 0, 120},
      {"echo cut", dptest::ipv6(A6(kServer6), ce, 58, Bytes{129, 0, 0, 0}), 0, 0, 119},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    recv6(r.ip6);
    if (r.drop) {
      EXPECT_EQ(rcv_.events, Lines{"rcvdrop:" + std::to_string(r.drop)});
      continue;
    }
    EXPECT_TRUE(rcv_.packets.empty());
    ASSERT_EQ(snd_.packets.size(), 1u) << testing::PrintToString(snd_.events) << testing::PrintToString(rcv_.events);
    const Bytes& a = snd_.packets[0];
    EXPECT_EQ(a[14 + 6], 58);
    EXPECT_EQ(a[54], r.type);
    EXPECT_EQ(a[55], r.code);
  }
  // The peer's own port is welcome.
  EXPECT_FALSE(recv6(dptest::ipv6(A6(kPeer), ce, 17, dptest::udp(1232, 0x5604, 8))).empty());

  // 464XLAT: to the CLAT address, from the prefix.
  dp_destroy(dp);
  dp = nullptr;
  xlat();
  const Bytes x = recv6(dptest::ipv6(A6("2001:db8:64::c633:6401"), clat6(), 17, dptest::udp(4242, 4000, 8)));
  ASSERT_FALSE(x.empty()) << testing::PrintToString(rcv_.events);
  EXPECT_EQ(s4(&x[12]), "198.51.100.1");
  EXPECT_EQ(s4(&x[16]), kClat4);
}

// A datagram cut to the softwire MTU crosses the whole IPv6 send chain of
// an Internet pipe: every piece leaves, the first still keyed by its UDP
// header behind the fragment header.
TEST_F(Xlat, PiecesCrossTheWholeIpv6Chain) {
  dp = pipe(DP_PKTTYPE_RAWIP, 0,
            {"ipfraginput", "ip4to6", "ipmasq", "ipfragoutput", "ip6ctl", "ip6_prefw", "ip6_checkinput", "ip6_addrconf",
             "ip6_fraginput", "ip6_4to6", "ip6_dhcpc", "ip6_pinger", "ip6_ct", "ip6_dnspreconn", "ip6_connmod",
             "dpfilter6", "ip6_addrflt", "ip6_fragoutput", "ip6_checkoutput"});
  dp_setname(dp, "wan");
  rec.attach(dp);
  dp_ip6_set_mode(dp, 2);
  dp_ip4_set_mode(dp, 7);
  memcpy(dp->ipv6.gua, A6("2001:db8:12:5600::1"), 16);
  dp->ipv6.mtu = 1500;
  dp->rcv4.usemtu = 1500;
  dpmodchain_connected(&dp->ipv6chain);
  memcpy(dp->ipv6.pd_prefix, A6("2001:db8:12:5600::"), 16);
  dp->ipv6.pd_prefixlen = 56;
  s46_map_t_rules* t = s46_map_t_rules_alloc();
  s46_mapping_rule* r = s46_mapping_rule_alloc();
  ASSERT_EQ(s46_mapping_rule_calc(r, A6("2001:db8::"), 40, A4("192.0.2.0"), 24, 16, 6), 0);
  s46_rule_list_append(&t->rules, r);
  memcpy(t->dmr_prefix, A6("2001:db8:ffff::"), 16);
  t->dmr_prefix_len = 64;
  ASSERT_EQ(dpmod_ip6_got_map_t_config(dp_module_get(dp, "ip6ctl"), t), 0);
  dpmod_ip4to6_connect(dp_module_get(dp, "ip4to6"));
  clear();
  dp_snd_packet(dp, packet(dptest::ipv4(kCe4, kServer, 17, dptest::udp(0x5604, 4242, 2972))));
  ASSERT_EQ(snd_.events, (Lines{"snd", "snd", "snd"})) << testing::PrintToString(prints.lines);
  u32 payload = 0;
  for (const Bytes& f : snd_.packets) {
    ASSERT_EQ(f[6], 44);
    payload += get_be16(&f[4]) - 8;
  }
  EXPECT_EQ(payload, 2980u);
  EXPECT_EQ(get_be16(&snd_.packets[0][48 + 2]), 4242);
}

}  // namespace
