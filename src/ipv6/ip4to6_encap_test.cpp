// IPv4 in IPv6 through the 4to6 modules on an Ethernet pipe: the outer
// header by softwire kind (judged by tshark), the DF rule against the
// softwire MTU, and on the way in the peer checks of DS-Lite, MAP-E with a
// shared address and lw4o6, the extension headers a tunnel end may add, cut
// and foreign inner packets, and the MSS clamp.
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

// The conversion hands out a pointer into the object itself, so a temporary such as A6("::1") may
// feed a call but its pointer must not be kept past that statement. A malformed literal is
// recorded as a non-fatal failure and the test runs on.
struct A6 {
  u8 b[16];
  explicit A6(const char* t) { EXPECT_EQ(str2in6_addr(t, b), 0) << t; }
  operator const u8*() const { return b; }
};
// The result is in network order, unlike the u32 constants below, which spell the address as a
// plain number. It starts from zero, so a literal that fails to parse is reported and not left
// uninitialised.
be32 A4(const char* t) {
  be32 v{};
  EXPECT_EQ(str2ipaddr(t, &v), 0) << t;
  return v;
}

// Host-order numbers for the packet builders: 0xC0A80002 reads byte by byte as 192.168.0.2.
constexpr u32 kLan = 0xC0A80002;     // 192.168.0.2
constexpr u32 kServer = 0xC6336401;  // 198.51.100.1
constexpr u32 kShared = 0xC0000212;  // 192.0.2.18
const char* const kGua = "2001:db8:1::5";
const char* const kAftr = "2001:db8::1";
const char* const kBr = "2001:db8:ffff::1";
// Our CE in MAP-E: 2001:db8:12:5600::/56 -> 192.0.2.18 PSID 0x56.
const char* const kCe = "2001:db8:12:5600:0:c000:212:56";
// A MAP-E peer sharing 192.0.2.18 with PSID 0x34 (a 6, k 8).
const char* const kPeer = "2001:db8:12:3400:0:c000:212:34";
const char* const kLwCe = "2001:db8:0:100:0:c000:205:34";

// The frame must hold at least the 14 bytes of Ethernet header; nothing here checks it.
Bytes strip_eth(const Bytes& f) { return Bytes(f.begin() + 14, f.end()); }

// The IPv4 packet `ip` in IPv6 from src to dst, behind `ext` (extension
// headers whose last one's next header is 4); `next` the first next header.
Bytes in6(const char* src, const char* dst, const Bytes& ip, const Bytes& ext = {}, u8 next = 4) {
  Bytes pl = ext;
  pl.insert(pl.end(), ip.begin(), ip.end());
  return dptest::ether(dptest::ipv6(A6(src), A6(dst), next, pl), 0x86DD);
}

// Sets 0x4000 of the flags and offset field. The checksum covers itself, so it is zeroed before
// the new sum is taken; the 20 bytes assume a header without options.
Bytes with_df(Bytes ip) {
  ip[6] |= 0x40;
  put_be16(&ip[10], 0);
  put_be16(&ip[10], dptest::csum16(ip.data(), 20));
  return ip;
}

// Overwrites the whole flags and offset field: 0x00B9 is 185 units of 8 bytes, offset 1480, with
// DF and "more fragments" clear. The old UDP header bytes stay in the payload, so a receiver that
// wrongly read a port would still find one.
Bytes later_fragment(Bytes ip) {
  put_be16(&ip[6], 0x00B9);  // offset 185*8
  put_be16(&ip[10], 0);
  put_be16(&ip[10], dptest::csum16(ip.data(), 20));
  return ip;
}

class Ip4to6Encap : public dptest::DpTest {
 protected:
  // The loops below destroy their pipe and null dp, hence the test. A rule set taken off a pipe is
  // freed 5 s later, so the clock moves 6000 ms to get past that before the base class tears down.
  void TearDown() override {
    if (dp) dp_destroy(dp);
    platform::advance(6000);  // delayed frees
    DpTest::TearDown();
  }
  // A pipe "wan" with the control and both 4to6 modules (and the NAT in
  // front when sending: it would want a connection for what arrives), IPv6
  // up with the global address kGua, IPv4 mode m4.
  void make(u32 m4) {
    if (with_nat)
      dp = pipe(DP_PKTTYPE_ETHER, 0, {"ipmasq", "ip6ctl", "ip4to6", "ip6_4to6"});
    else
      dp = pipe(DP_PKTTYPE_ETHER, 0, {"ip6ctl", "ip4to6", "ip6_4to6"});
    dp_setname(dp, "wan");
    rec.attach(dp);
    dp_set_ipmasq_stateful_inspection(dp);
    dp_ip6_set_mode(dp, 2);
    // The set-up methods pass 2 for DS-Lite, 8 for MAP-E and 9 for lw4o6.
    dp_ip4_set_mode(dp, m4);
    // For DS-Lite outer_addrs copies this address as the outer source. It and the MTU are in place
    // before the IPv6 chain is reported connected.
    memcpy(dp->ipv6.gua, A6(kGua), 16);
    dp->ipv6.mtu = 1500;
    dpmodchain_connected(&dp->ipv6chain);
  }

 public:
  // The set-up methods are public because the row tables call them through an Ip4to6Encap pointer,
  // which the test's derived class may not use for protected members. A failing ASSERT here
  // returns from this method and not from the test that called it.
  void dslite() {
    make(2);
    ASSERT_EQ(dp_ip6_got_aftr(dp, A6(kAftr)), 0);
    ASSERT_EQ(dp->s46.ip4to6->activated, 1u);
  }
  // MAP-E: one basic and forwarding rule 2001:db8::/40 192.0.2.0/24 EA 16
  // offset 6, border relay kBr.
  void mape(const char* pd = "2001:db8:12:5600::") {
    make(8);
    memcpy(dp->ipv6.pd_prefix, A6(pd), 16);
    dp->ipv6.pd_prefixlen = 56;
    s46_map_e_rules* e = s46_map_e_rules_alloc();
    s46_mapping_rule* r = s46_mapping_rule_alloc();
    // Of the 16 EA bits, 32 - 24 = 8 fill the IPv4 suffix and the other 8 form the PSID. With
    // offset 6 that leaves 16 - 6 - 8 = 2 low port bits below the PSID.
    ASSERT_EQ(s46_mapping_rule_calc(r, A6("2001:db8::"), 40, A4("192.0.2.0"), 24, 16, 6), 0);
    r->fmr = 1;
    s46_rule_list_append(&e->rules, r);
    e->brs = static_cast<u8(*)[16]>(dpenv_malloc0(16));
    memcpy(e->brs[0], A6(kBr), 16);
    e->nbrs = 1;
    // A result of 0 makes the set, its rule and the relay array the pipe's, so nothing here frees
    // them.
    ASSERT_EQ(dpmod_ip6_got_map_e_config(dp_module_get(dp, "ip6ctl"), e), 0);
    // The connect is called by hand before activation is checked, whereas dslite() finds the
    // softwire active right after the AFTR arrives.
    dpmod_ip4to6_connect(dp_module_get(dp, "ip4to6"));
    ASSERT_EQ(dp->s46.ip4to6->activated, 1u);
  }
  void lw4o6() {
    make(9);
    // The binding's 2001:db8::/48 has to cover this /56; a delegated prefix outside it gets the
    // binding refused.
    memcpy(dp->ipv6.pd_prefix, A6("2001:db8:0:100::"), 16);
    dp->ipv6.pd_prefixlen = 56;
    s46_lw4o6_config* c = s46_lw4o6_config_alloc();
    c->ipv4_addr = A4("192.0.2.5");
    c->psid = 0x34;
    c->psid_len = 8;
    c->psid_offset = 6;
    memcpy(c->ipv6_prefix, A6("2001:db8::"), 16);
    c->ipv6_prefix_len = 48;
    c->brs = static_cast<u8(*)[16]>(dpenv_malloc0(16));
    memcpy(c->brs[0], A6(kBr), 16);
    c->nbrs = 1;
    ASSERT_EQ(dpmod_ip6_got_lw4o6_config(dp_module_get(dp, "ip6ctl"), c), 0);
    dpmod_ip4to6_connect(dp_module_get(dp, "ip4to6"));
    ASSERT_EQ(dp->s46.ip4to6->activated, 1u);
  }

 protected:
  // Forgets what the set-up sent, received or recorded, so that the events checked next come from
  // the packet under test.
  void clear() {
    snd_ = {};
    rcv_ = {};
    rec.take();
  }

  ip6test::Recorder rec;
  // Null whenever no pipe is alive; TearDown relies on that.
  datapipe* dp = nullptr;
  // Read by make(), so a test has to change it before calling a set-up method.
  bool with_nat = true;
};

// tshark's reading of frames: protocols, outer addresses, inner addresses.
Lines tshark_read(const std::vector<Bytes>& frames, const char* name) {
  // Without the tool a single marker line comes back, which the caller compares to skip its check.
  // Otherwise tshark prints one line per frame, in the order they were added.
  const std::string tshark = platform::testing::find_tool("tshark");
  if (tshark.empty()) return {"no tshark"};
  platform::testing::PcapFile pcap(platform::testing::kPcapEthernet);
  for (const Bytes& f : frames) pcap.add(f);
  const std::string path = platform::testing::temp_file(name);
  EXPECT_TRUE(pcap.write(path));
  // The last field is the inner header's checksum status. It has a verdict because checking is
  // switched on by option; 1 means good.
  const auto lines = platform::testing::run_lines(
      tshark + " -r " + path +
      " -o ip.check_checksum:TRUE -T fields -E separator=, -e frame.protocols -e ipv6.plen -e ipv6.hlim -e ipv6.src "
      "-e ipv6.dst -e ip.src -e ip.dst -e ip.checksum.status");
  remove(path.c_str());
  return lines;
}

// Sends one UDP packet through a new pipe per softwire kind and has tshark judge the collected
// frames together. The size limits and malformed input then run on one DS-Lite pipe.
TEST_F(Ip4to6Encap, OuterHeaderByKindAndTheDfRule) {
  struct Row {
    const char* what;
    std::function<void(Ip4to6Encap*)> setup;
    u32 src, dst;
    const char* want;  // tshark's line
  };
  const Row rows[] = {
      {"ds-lite to the AFTR", [](Ip4to6Encap* t) { t->dslite(); }, kLan, kServer,
       "eth:ethertype:ipv6:ip:udp:data,1028,255,2001:db8:1::5,2001:db8::1,192.168.0.2,198.51.100.1,1"},
      {"map-e outside the rules to the BR", [](Ip4to6Encap* t) { t->mape(); }, kShared, kServer,
       "eth:ethertype:ipv6:ip:udp:data,1028,255,2001:db8:12:5600:0:c000:212:56,2001:db8:ffff::1,192.0.2.18,198.51.100.1,"
       "1"},
      // Port 1232 lies in PSID 0x34's set: the peer's own address.
      {"map-e mesh to the peer", [](Ip4to6Encap* t) { t->mape(); }, kShared, kShared,
       "eth:ethertype:ipv6:ip:udp:data,1028,255,2001:db8:12:5600:0:c000:212:56,2001:db8:12:3400:0:c000:212:34,"
       "192.0.2.18,192.0.2.18,1"},
      {"lw4o6 to its BR", [](Ip4to6Encap* t) { t->lw4o6(); }, 0xC0000205, kServer,
       "eth:ethertype:ipv6:ip:udp:data,1028,255,2001:db8:0:100:0:c000:205:34,2001:db8:ffff::1,192.0.2.5,198.51.100.1,"
       "1"},
  };
  std::vector<Bytes> frames;
  Lines want;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    r.setup(this);
    clear();
    // The payload length tshark reports follows from here: 1000 data bytes, 8 of UDP and 20 of
    // IPv4 make 1028. For the mesh row, destination port 1232 shifted right by 2 is 0x134, whose
    // low 8 bits are PSID 0x34.
    const Bytes ip = dptest::ipv4(r.src, r.dst, 17, dptest::udp(0x04D0, 1232, 1000));
    dp_snd_packet(dp, packet(dptest::ether(ip, 0x0800)));
    ASSERT_EQ(snd_.events, Lines{"snd"});
    const Bytes& f = snd_.packets[0];
    ASSERT_EQ(f.size(), 14 + 40 + ip.size());
    EXPECT_EQ(get_be16(&f[12]), 0x86DD);
    // The inner packet leaves as it came (the NAT only inspects).
    EXPECT_EQ(Bytes(f.begin() + 54, f.end()), ip);
    frames.push_back(f);
    want.push_back(r.want);
    // The next row builds its own pipe over dp, and TearDown must not destroy this one again.
    dp_destroy(dp);
    dp = nullptr;
  }
  const Lines got = tshark_read(frames, "ip4to6_encap.pcap");
  REQUIRE_TOOL(got != Lines{"no tshark"}, "tshark");
  EXPECT_EQ(got, want);

  // DS-Lite, MTU 1460: a 1500-byte DF packet comes back as "fragmentation
  // needed" 1460; without DF it leaves as 1540 bytes of IPv6.
  dslite();
  ASSERT_EQ(dpmod_4to6_get_mtu(dp_module_get(dp, "ip4to6")), 1460);
  clear();
  // 1472 bytes of data, 8 of UDP and 20 of IPv4 fill 1500, which is 40 more than the softwire MTU.
  const Bytes big = dptest::ipv4(kLan, kServer, 17, dptest::udp(4000, 53, 1472));
  ASSERT_EQ(big.size(), 1500u);
  dp_snd_packet(dp, packet(dptest::ether(with_df(big), 0x0800)));
  EXPECT_TRUE(snd_.packets.empty());
  // The refusal travels back towards the host, so it shows up on the receive side while the send
  // side stays empty.
  ASSERT_EQ(rcv_.events, Lines{"rcv"});
  const Bytes& icmp = rcv_.packets[0];
  ASSERT_GE(icmp.size(), 14u + 28u);
  EXPECT_EQ(icmp[14 + 9], 1);
  // Behind 14 bytes of Ethernet and 20 of IPv4 the ICMP header starts at 34: type 3, code 4, and
  // the next-hop MTU at its bytes 6 and 7.
  EXPECT_EQ(icmp[34], 3);
  EXPECT_EQ(icmp[35], 4);
  EXPECT_EQ(get_be16(&icmp[34 + 6]), 1460);
  clear();
  // The encapsulation does not fragment: without DF the oversized packet gets its 40-byte header
  // and goes on whole.
  dp_snd_packet(dp, packet(dptest::ether(big, 0x0800)));
  ASSERT_EQ(snd_.events, Lines{"snd"});
  EXPECT_EQ(snd_.packets[0].size(), 14u + 1540u);

  // Cut and foreign packets from the host write nothing past their end.
  clear();
  Bytes cut = dptest::ether(big, 0x0800);
  // One byte short of the smallest IPv4 header.
  cut.resize(14 + 19);
  dp_snd_packet(dp, packet(cut));
  Bytes longer = dptest::ether(dptest::ipv4(kLan, kServer, 17, dptest::udp(4000, 53, 8)), 0x0800);
  // The header claims 200 bytes where 20 + 8 + 8 = 36 are present. The checksum is redone so that
  // the length is the one thing wrong, and the direct call keeps the modules in front from judging
  // the packet first.
  put_be16(&longer[14 + 2], 200);  // total length beyond the packet
  put_be16(&longer[14 + 10], 0);
  put_be16(&longer[14 + 10], dptest::csum16(&longer[14], 20));
  ip4to6_snd_packet_encap(dp_module_get(dp, "ip4to6"), packet(longer));
  Bytes v5 = dptest::ether(big, 0x0800);
  // Version 5 with a header length of 5 words, so the version test is what has to stop it.
  v5[14] = 0x55;
  ip4to6_snd_packet_encap(dp_module_get(dp, "ip4to6"), packet(v5));
  EXPECT_TRUE(snd_.packets.empty());
  // The drops come in the order of the three sends above: cut header, excessive total length,
  // wrong version.
  EXPECT_EQ(snd_.drops, (std::vector<u32>{DP_DROP_CHECK_IP_HDR_INCOMPLETE, DP_DROP_CHECK_IP_HDR_INCOMPLETE,
                                          DP_DROP_CHECK_IP_VERSION}))
      << ::testing::PrintToString(snd_.events);
}

struct RcvRow {
  const char* what;
  int kind;  // 0 ds-lite, 1 map-e, 2 lw4o6
  // Called when the row runs. The lambdas capture the test's locals by reference and so must not
  // outlive its body.
  std::function<Bytes()> frame;
  const char* event;  // "decap", "pass" (on as IPv6, unchanged) or "rcvdrop:N"
};

// Each row gets a new pipe and one arriving frame. "pass" must leave the frame untouched, "decap"
// must yield the inner packet behind an IPv4 link header, and a drop must show its reason.
TEST_F(Ip4to6Encap, ArrivingPacketsByPeerAndHeaders) {
  // The source port is the part the PSID test looks at; the destination is our own shared address.
  const auto udp_from = [](u32 src, u16 sport) {
    return dptest::ipv4(src, kShared, 17, dptest::udp(sport, 4000, 16));
  };
  const auto v4 = dptest::ipv4(kServer, kLan, 17, dptest::udp(53, 4000, 16));
  // Destination Options: the encapsulation limit (type 4, length 1) with
  // PadN; then with another option beside it.
  const Bytes tel = {4, 0, 4, 1, 4, 1, 0, 0};
  // Pad1 is a lone zero byte without a length, so the option walk has to step by one here and by 2
  // + length elsewhere.
  const Bytes tel_pad1 = {4, 0, 0, 4, 1, 4, 0, 0};
  // Option 0x1E is neither the limit nor padding, which refuses the header although a valid limit
  // comes first.
  const Bytes other = {4, 0, 4, 1, 4, 0x1E, 1, 0};
  // One PadN of length 4 fills the header. It parses, but the limit count stays 0 where exactly 1
  // is required.
  const Bytes padonly = {4, 0, 1, 4, 0, 0, 0, 0};
  const Bytes routing = {4, 0, 0, 0, 0, 0, 0, 0};
  const auto cut_dst = [&] {
    // Length field 1 means (1 + 1) * 8 = 16 bytes, but just 48 bytes of packet follow the link
    // header where 40 + 16 = 56 are needed.
    Bytes f = in6(kAftr, kGua, {}, {4, 1, 4, 1, 4, 1, 0, 0}, 60);  // says 16 bytes, has 8
    return f;
  };
  // The drop numbers follow from the checks the rows hit: 81 is a wrong or absent inner version,
  // 82 an incomplete inner header, 124 an invalid source. Port 1300 gives 1300 >> 2 = 0x145, so
  // PSID 0x45 and not the peer's 0x34.
  const RcvRow rows[] = {
      {"ds-lite from the AFTR", 0, [&] { return in6(kAftr, kGua, v4); }, "decap"},
      {"ds-lite from another source", 0, [&] { return in6("2001:db8::2", kGua, v4); }, "pass"},
      {"ds-lite behind the encapsulation limit", 0, [&] { return in6(kAftr, kGua, v4, tel, 60); }, "decap"},
      {"ds-lite behind the limit and Pad1", 0, [&] { return in6(kAftr, kGua, v4, tel_pad1, 60); }, "decap"},
      {"ds-lite behind another option", 0, [&] { return in6(kAftr, kGua, v4, other, 60); }, "pass"},
      {"ds-lite behind padding only", 0, [&] { return in6(kAftr, kGua, v4, padonly, 60); }, "pass"},
      {"ds-lite behind a routing header", 0, [&] { return in6(kAftr, kGua, v4, routing, 43); }, "pass"},
      {"ds-lite behind a cut header", 0, cut_dst, "pass"},
      {"ds-lite inner not IPv4", 0,
       [&] {
         Bytes b = v4;
         // Version 6 with a valid header length; the outer header still announces IPv4.
         b[0] = 0x65;
         return in6(kAftr, kGua, b);
       },
       "rcvdrop:81"},
      {"ds-lite inner cut", 0, [&] { return in6(kAftr, kGua, Bytes(v4.begin(), v4.begin() + 12)); }, "rcvdrop:82"},
      {"ds-lite no inner packet", 0, [&] { return in6(kAftr, kGua, {}); }, "rcvdrop:81"},
      {"map-e from the BR", 1, [&] { return in6(kBr, kCe, v4); }, "decap"},
      {"map-e peer port 1232 (PSID 0x34)", 1, [&] { return in6(kPeer, kCe, udp_from(kShared, 1232)); }, "decap"},
      {"map-e peer port 1300", 1, [&] { return in6(kPeer, kCe, udp_from(kShared, 1300)); }, "rcvdrop:124"},
      {"map-e peer later fragment", 1, [&] { return in6(kPeer, kCe, later_fragment(udp_from(kShared, 1300))); },
       "decap"},
      {"map-e peer other IPv4 source", 1, [&] { return in6(kPeer, kCe, udp_from(0xC0000213, 1232)); },
       "rcvdrop:124"},
      {"map-e peer echo id 1232", 1,
       [&] {
         Bytes ic = dptest::icmp(8, 0);
         // An echo message has no ports, so its identifier at bytes 4 and 5 stands in for one:
         // 1232 gives PSID 0x34.
         put_be16(&ic[4], 1232);
         return in6(kPeer, kCe, dptest::ipv4(kShared, kShared, 1, ic));
       },
       "decap"},
      {"map-e peer echo id 1300", 1,
       [&] {
         // Type 0, an echo reply, is tested like a request; identifier 1300 falls into PSID 0x45.
         Bytes ic = dptest::icmp(0, 0);
         put_be16(&ic[4], 1300);
         return in6(kPeer, kCe, dptest::ipv4(kShared, kShared, 1, ic));
       },
       "rcvdrop:124"},
      {"map-e peer GRE untested", 1, [&] { return in6(kPeer, kCe, dptest::ipv4(kShared, kShared, 47, Bytes(8))); },
       "decap"},
      {"map-e peer UDP cut before the port", 1,
       [&] {
         Bytes b = udp_from(kShared, 1232);
         // The 20-byte IPv4 header and one byte of UDP: too little for the 2-byte port, so the
         // PSID cannot be tested and the packet is dropped.
         b.resize(21);
         return in6(kPeer, kCe, b);
       },
       "rcvdrop:82"},
      {"map-e unknown source", 1, [&] { return in6("2001:db9::1", kCe, v4); }, "rcvdrop:124"},
      {"map-e to another address", 1, [&] { return in6(kBr, kGua, v4); }, "pass"},
      {"lw4o6 from its BR", 2, [&] { return in6(kBr, kLwCe, v4); }, "decap"},
      {"lw4o6 from elsewhere", 2, [&] { return in6(kAftr, kLwCe, v4); }, "rcvdrop:124"},
  };
  with_nat = false;
  for (const RcvRow& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.kind == 0) dslite();
    if (r.kind == 1) mape();
    if (r.kind == 2) lw4o6();
    clear();
    const Bytes f = r.frame();
    dp_rcv_packet(dp, packet(f));
    const std::string ev = std::string(r.event);
    if (ev == "decap" || ev == "pass") {
      ASSERT_EQ(rcv_.events, Lines{"rcv"});
      const Bytes& got = rcv_.packets[0];
      if (ev == "pass") {
        EXPECT_EQ(got, f);
      } else {
        EXPECT_EQ(get_be16(&got[12]), 0x0800);
        // The bytes stripped plus the 14 of the link header give the inner packet's place in the
        // old frame: 54 behind a bare IPv6 header, 62 behind one with 8 bytes of options.
        const size_t inner = f.size() - got.size() + 14;
        EXPECT_TRUE(inner == 54 || inner == 62) << inner;
        EXPECT_EQ(Bytes(got.begin() + 14, got.end()), Bytes(f.begin() + long(inner), f.end()));
      }
    } else {
      EXPECT_EQ(rcv_.events, Lines{ev});
    }
    dp_destroy(dp);
    dp = nullptr;
  }
}

TEST_F(Ip4to6Encap, DecapsulationClampsTheMssOfWholeCheckedSyns) {
  with_nat = false;
  dslite();
  // A SYN-ACK with MSS 1460 from the server; the softwire MSS is 1420.
  Bytes t = dptest::tcp(80, 4000, 1, 1, 0x12);
  // The data offset becomes 6 words, 24 bytes, to cover the 4-byte MSS option inserted behind the
  // fixed TCP header.
  t[12] = 6 << 4;
  const Bytes mss = {2, 4, 0x05, 0xB4};
  t.insert(t.begin() + 20, mss.begin(), mss.end());
  const Bytes syn = dptest::ipv4(kServer, kLan, 6, t);
  struct {
    const char* what;
    Bytes ip;
    u16 want;
  } rows[] = {
      {"whole and checked", syn, 1420},
      {"bad TCP checksum", [&] {
         Bytes b = syn;
         // Flips a bit in the TCP checksum. The packet is still decapsulated, but its MSS must
         // stay 1460.
         b[20 + 16] ^= 1;
         return b;
       }(), 1460},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    clear();
    dp_rcv_packet(dp, packet(in6(kAftr, kGua, r.ip)));
    ASSERT_EQ(rcv_.events, Lines{"rcv"});
    const Bytes ip = strip_eth(rcv_.packets[0]);
    // The MSS value lies behind 20 bytes of IPv4, 20 of TCP and the option's kind and length
    // bytes.
    EXPECT_EQ(get_be16(&ip[20 + 22]), r.want);
  }
}

}  // namespace
