// The 6to4/6rd tunnel: what connect forms and reports per mode (by table),
// the refused parameters, the refresh on the virtual clock, disconnect;
// encapsulation (judged by tshark) and decapsulation with the source check
// and the bad packets by table; both fragment queries; a failed resize;
// packets on two processors while the owner reconnects.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "datapipe/datapipe_testing.h"
#include "ipv6/ip6_6to4.h"
#include "ipv6/ip6ctl_testing.h"
#include "ipv6/ipv6_ops.h"
#include "platform/sched.h"
#include "platform/testing/pcap_file.h"

using dptest::Bytes;

namespace {

using Lines = std::vector<std::string>;

// The parsed bytes live inside the object, so an A6 can be passed wherever the module takes a
// const u8*. A temporary such as A6("::") lasts until the end of the call expression. That is long
// enough because the parameter calls copy the address into the state before they return.
struct A6 {
  u8 b[16];
  explicit A6(const char* t) { EXPECT_EQ(str2in6_addr(t, b), 0) << t; }
  operator const u8*() const { return b; }
};
std::string text6(const u8* a) { return ip6test::Recorder::a6(a); }

// interface_id sets the 0x02 bit in the first byte and puts ff:fe in the middle, so this address
// ends the formed addresses as 211:22ff:fe33:4455.
const u8 kMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
// Host byte order, unlike kBr, which is already be32. In anycast mode its four bytes follow 2002,
// which gives 2002:cb00:710a.
constexpr u32 kA = 0xCB00710A;  // 203.0.113.10
const be32 kBr = cpu_to_be32(0xC0000201);  // 192.0.2.1

// Fixture with one pipe holding both tunnel halves and a recorder for what the tunnel tells the
// IPv6 control. Tests that need other modules, or a state without earlier parameters, call make
// again.
class Sixto4 : public dptest::DpTest {
 protected:
  void SetUp() override {
    DpTest::SetUp();
    make({"ip_6to4", "ip6_6to4"});
  }
  void TearDown() override {
    if (dp) dp_destroy(dp);
    DpTest::TearDown();
  }
  // Replaces the current pipe, so mode, connected flag and prefixes start from zero again. The MAC
  // address and MTU are set here because connect derives the interface identifier and the reported
  // MTU from them: 1500 gives 1480.
  void make(std::initializer_list<const char*> mods, u32 pkttype = DP_PKTTYPE_ETHER) {
    if (dp) dp_destroy(dp);
    dp = pipe(pkttype, 0, mods);
    dp_setname(dp, "wan");
    dp_set_macaddr(dp, kMac);
    dp_set_snd_mtu(dp, 1500);
    rec.attach(dp);
  }
  // IPv4 up with address a; what that reported is dropped.
  void ipv4_up(u32 a = kA) {
    // The address goes in before the chain is marked connected, since connect reads the pipe's own
    // IPv4 address to form the prefix and to refuse private ranges.
    dp_set_ipaddr(dp, cpu_to_be32(a), cpu_to_be32(a));
    // With this status set, a later parameter call connects at once through connect_if_up. Without
    // it the call just stores the parameters and still returns 0.
    dpmodchain_connected(&dp->ipv4chain);
    settle();
  }
  // Taking the recorder's lines also empties it, so the checks that follow see just what happens
  // after this point.
  void settle() {
    rec.take();
    prints.clear();
  }
  const ip6_6to4_state* st() { return dp_ip6_6to4_state(dp); }
  dpmod* mod6() { return dp_module_get(dp, "ip6_6to4"); }

  // An ICMPv6 echo request from src to dst, in an Ethernet frame.
 public:
  // With the default payload the frame is 70 bytes: 14 Ethernet, 40 IPv6, 8 ICMPv6 header and 8
  // data. The cut offsets in the tests below rely on this layout.
  static Bytes ping6(const u8* src, const u8* dst, size_t payload = 8) {
    Bytes icmp(8 + payload, 0x55);
    icmp[0] = 128;
    icmp[1] = 0;
    put_be16(&icmp[2], 0);
    // Identifier 7, sequence number 1.
    put_be32(&icmp[4], 0x00070001);
    return dptest::ether(dptest::ipv6(src, dst, 58, icmp), 0x86DD);
  }
  // That packet as the tunnel's far end sends it: IPv4 from `outer`.
  static Bytes in41(u32 outer, u32 to, const Bytes& inner_frame) {
    // Drops the 14-byte Ethernet header. In the new frame the IPv4 header starts at 14 and the
    // inner IPv6 packet at 34.
    const Bytes inner(inner_frame.begin() + 14, inner_frame.end());
    return dptest::ether(dptest::ipv4(outer, to, 41, inner), 0x0800);
  }


 protected:
  datapipe* dp = nullptr;
  ip6test::Recorder rec;
};
using Sixto4Access = Sixto4;

// ---------------------------------------------------------------------------
// Connect by mode.

struct ConnectRow {
  // One row is one parameter call on a new pipe whose IPv4 side is already up, so the call also
  // runs connect.
  const char* what;
  u32 ipv4;
  std::function<int(datapipe*)> params;
  // Says whether the parameters were accepted, not whether the tunnel came up. The private-address
  // rows expect 0 with up false, because connect reports its refusal just as an error line.
  int rc;
  bool up;
  const char* local;   // the local address formed (null: none checked)
  const char* prefix;  // the delegated prefix formed, "addr/len"
  // Outside 6rd, refresh sets this when the prefix is a /64 whose first 8 bytes equal those of the
  // local address.
  bool shared;
  const char* error;  // the one error line, or null
};

TEST_F(Sixto4, ConnectFormsTheAddressAndPrefixOfEachMode) {
  const A6 p6rd("2001:db8::"), p40("2001:db8:6000::");
  // The prefix carries host bits (::99) on purpose: the static mode must clear everything beyond
  // the given length, so /64 yields 2001:db8:1:2:: and /48 yields 2001:db8:1::.
  const A6 local("2001:db8:1:2::10"), remote("2001:db8:1:2::1"), pfx("2001:db8:1:2::99");
  const ConnectRow rows[] = {
      {"anycast", kA, [](datapipe* d) { return dp_ip6_6to4_use_anycast_pop(d); }, 0, true,
       "2002:cb00:710a:8000:211:22ff:fe33:4455", "2002:cb00:710a::/56", false, nullptr},
      {"6rd /32 mask 8 private", 0x0A010203, [&](datapipe* d) { return dp_ip6_6to4_use_6rd(d, kBr, p6rd, 32, 8); },
       0, true, "2001:db8:102:300:211:22ff:fe33:4455", "2001:db8:102:300::/56", false, nullptr},
      {"6rd mask 32 embeds nothing", kA, [&](datapipe* d) { return dp_ip6_6to4_use_6rd(d, kBr, p6rd, 32, 32); }, 0,
       true, nullptr, "2001:db8::/32", false, nullptr},
      {"6rd mask above 32 counts as 32", kA, [&](datapipe* d) { return dp_ip6_6to4_use_6rd(d, kBr, p6rd, 32, 40); },
       0, true, nullptr, "2001:db8::/32", false, nullptr},
      // A delegated /64 the control itself marks shared.
      {"6rd /40 mask 8 to a /64", 0xC0000202, [&](datapipe* d) { return dp_ip6_6to4_use_6rd(d, kBr, p40, 40, 8); },
       0, true, "2001:db8:6000:202:211:22ff:fe33:4455", "2001:db8:6000:202::/64", true, nullptr},
      // Beyond a /64 the prefix would reach into other customers' ones.
      {"6rd /40 mask 0 refused", kA, [&](datapipe* d) { return dp_ip6_6to4_use_6rd(d, kBr, p40, 40, 0); }, -1, false,
       nullptr, nullptr, false, "ERROR: 6to4_use_6rd: wan: 6rd prefix length 40 and IPv4 suffix length 32 exceed 64"},
      {"static /64 of the local address is shared", kA,
       [&](datapipe* d) { return dp_ip6_6to4_use_6to4static(d, kBr, local, remote, pfx, 64); }, 0, true,
       "2001:db8:1:2::10", "2001:db8:1:2::/64", true, nullptr},
      {"static /48 is not", kA, [&](datapipe* d) { return dp_ip6_6to4_use_6to4static(d, kBr, local, remote, pfx, 48); },
       0, true, "2001:db8:1:2::10", "2001:db8:1::/48", false, nullptr},
      {"anycast private", 0x0A000001, [](datapipe* d) { return dp_ip6_6to4_use_anycast_pop(d); }, 0, false, nullptr,
       nullptr, false, "ERROR: wan: ip6_6to4: private address (10.0.0.1) not usable for tunnel"},
      {"static private", 0xC0A80001,
       [&](datapipe* d) { return dp_ip6_6to4_use_6to4static(d, kBr, local, remote, pfx, 64); }, 0, false, nullptr,
       nullptr, false, "ERROR: wan: ip6_6to4: private address (192.168.0.1) not usable for tunnel"},
  };
  for (const ConnectRow& r : rows) {
    SCOPED_TRACE(r.what);
    // A new pipe per row, since a refused call leaves the state as it was and would otherwise show
    // the previous row's connection.
    make({"ip_6to4", "ip6_6to4"});
    ipv4_up(r.ipv4);
    EXPECT_EQ(r.params(dp), r.rc);
    // The state belongs to the attached modules, not to a successful connect, so it exists in the
    // refused rows too. The lines below dereference it.
    ASSERT_NE(st(), nullptr);
    EXPECT_EQ(u32(st()->connected), r.up ? 1u : 0u);
    // Compares the whole list, so a good row also proves that no error was printed.
    EXPECT_EQ(prints.err, r.error ? Lines{r.error} : Lines{});
    EXPECT_EQ(dpmodchain_get_connstatus(&dp->ipv6chain), r.up ? DP_CONN_CONNECTED : DP_CONN_DISCONNECTED);
    if (r.local) {
      EXPECT_EQ(text6(st()->local6), r.local);
    }
    if (r.prefix) {
      EXPECT_EQ(text6(st()->pd) + "/" + std::to_string(st()->pdlen), r.prefix);
    }
    EXPECT_EQ(dp_ip6opt(dp, DP_IP6OPT_PD_SHARED), r.shared);
    // A refusal has to come before refresh, the step that reports address, prefix and MTU to the
    // control.
    if (!r.up) {
      EXPECT_EQ(rec.take(), Lines{});
    }
  }
}

TEST_F(Sixto4, RefusedParametersChangeNothing) {
  ipv4_up();
  const A6 p6rd("2001:db8::");
  ASSERT_EQ(dp_ip6_6to4_use_6rd(dp, kBr, p6rd, 32, 8), 0);
  settle();
  // A copy of the whole state, so the comparison also covers the fields this test doesn't name,
  // such as the timer pointer and the lockless words.
  const ip6_6to4_state before = *st();
  // 56 prefix bits plus 32 - 16 = 16 address bits make 72, above the limit of 64. The length check
  // stands before the first write, so neither the new prefix nor the new relay address may show up
  // in the state.
  EXPECT_EQ(dp_ip6_6to4_use_6rd(dp, cpu_to_be32(0x01020304), A6("2001:db8:ffff::"), 56, 16), -1);
  EXPECT_EQ(memcmp(&before, st(), sizeof before), 0);
  EXPECT_EQ(rec.take(), Lines{});
}

TEST_F(Sixto4, TheTunnelReportsToTheControlAndRefreshesEvery600Seconds) {
  ipv4_up();
  ASSERT_EQ(dp_ip6_6to4_use_anycast_pop(dp), 0);
  const Lines first = rec.take();
  // Matches the start of a line, so an expectation can leave out trailing fields. The space after
  // the address in the calls below makes sure the address ends there.
  const auto has = [](const Lines& l, const std::string& s) {
    for (const auto& x : l)
      if (x.find(s) == 0) return true;
    return false;
  };
  EXPECT_TRUE(has(first, "addr 2002:cb00:710a:8000:211:22ff:fe33:4455 ")) << ::testing::PrintToString(first);
  EXPECT_TRUE(has(first, "prefix 0 2002:cb00:710a::/56 7200 3600")) << ::testing::PrintToString(first);
  EXPECT_TRUE(has(first, "bound"));
  // The 1500 bytes of the IPv4 side less the 20-byte IPv4 header.
  EXPECT_EQ(dp->ipv6.ra_mtu, 1480);
  // One second short of the period nothing may be reported; the next second completes the 600.
  platform::advance(599 * 1000);
  EXPECT_EQ(rec.take(), Lines{});
  platform::advance(1000);
  const Lines again = rec.take();
  EXPECT_TRUE(has(again, "addr 2002:cb00:710a:8000:211:22ff:fe33:4455 ")) << ::testing::PrintToString(again);
  EXPECT_TRUE(has(again, "bound"));
  platform::advance(600 * 1000);
  EXPECT_TRUE(has(rec.take(), "bound"));  // re-armed by each refresh
  // The IPv4 MTU follows, at least 1280.
  dp_set_snd_mtu(dp, 1400);
  // The new value arrives through the IPv4 MTU notifier that the IPv6 half registers on attach,
  // without waiting for the refresh timer.
  EXPECT_EQ(dp->ipv6.ra_mtu, 1380);
  // 1200 - 20 would be 1180, below the 1280 bytes IPv6 requires of a link, so the floor applies.
  dp_set_snd_mtu(dp, 1200);
  EXPECT_EQ(dp->ipv6.ra_mtu, 1280);
  // Disconnect withdraws and stops the refresh.
  settle();
  dpmod_ip6_6to4_disconnect(mod6());
  EXPECT_EQ(u32(st()->connected), 0u);
  EXPECT_EQ(dpmodchain_get_connstatus(&dp->ipv6chain), DP_CONN_DISCONNECTED);
  EXPECT_TRUE(has(rec.take(), "unbound"));
  // Two full periods, so a timer left running would have reported by now.
  platform::advance(1200 * 1000);
  EXPECT_EQ(rec.take(), Lines{});
  EXPECT_EQ(prints.err, Lines{});
}

TEST_F(Sixto4, WithoutBothHalvesOrIpv4TheTunnelStaysDown) {
  // Both halves are attached here, so connect gets past its first check and stops at the IPv4
  // status. The error names the module passed in as caller.
  dpmod_ip6_6to4_connect(mod6());
  EXPECT_EQ(prints.err, Lines{"ERROR: wan: ip6_6to4: dpmod_ip6_6to4_connect: IPv4 not connected"});
  prints.clear();
  // With the IPv4 half absent the state still exists, made by the IPv6 half, but mod4 is null.
  make({"ip6_6to4"});
  ipv4_up();
  EXPECT_EQ(dp_ip6_6to4_use_anycast_pop(dp), 0);  // stored; there is no IPv4 half to connect over
  dpmod_ip6_6to4_connect(mod6());
  dpmod_ip6_6to4_disconnect(mod6());
  // Connect and disconnect print the same text for a missing half, hence two equal lines. The
  // parameter call before them printed nothing, as connect_if_up skips the connect when mod4 is
  // null.
  EXPECT_EQ(prints.err, (Lines{"ERROR: 6to4_connect: wan: modules not attached",
                               "ERROR: 6to4_connect: wan: modules not attached"}));
  // With neither half attached there is no state to store into, so each parameter call fails
  // before it looks at its arguments.
  make({"dpstat"});
  prints.clear();
  const A6 z("::");
  EXPECT_EQ(dp_ip6_6to4_use_anycast_pop(dp), -1);
  EXPECT_EQ(dp_ip6_6to4_use_6rd(dp, kBr, z, 32, 8), -1);
  EXPECT_EQ(dp_ip6_6to4_use_6to4static(dp, kBr, z, z, z, 64), -1);
  EXPECT_EQ(dp_ip6_6to4_use_he(dp, kBr, z, z, z, 64), -1);
  EXPECT_EQ(prints.err, (Lines{"ERROR: 6to4_use_anycast_pop: wan: module not attached",
                               "ERROR: 6to4_use_6rd: wan: module not attached",
                               "ERROR: 6to4_use_6to4static: wan: module not attached",
                               "ERROR: 6to4_use_he: wan: module not attached"}));
  EXPECT_EQ(dp_ip6_6to4_state(dp), nullptr);
}

// ---------------------------------------------------------------------------
// Packets.

TEST_F(Sixto4, EncapsulationWritesTheIpv4HeaderAndTsharkReadsIt) {
  const A6 src("2002:cb00:710a:1::5"), dst("2001:db8:ffff::1");
  // Without a mode the packet passes as it is; with one, down, it is dropped.
  dp_snd_packet(dp, packet(ping6(src, dst)));
  ASSERT_EQ(dp_ip6_6to4_use_anycast_pop(dp), 0);
  dp_snd_packet(dp, packet(ping6(src, dst)));
  // The first packet finds mode none and goes on down the chain. The second finds a mode but no
  // connection and is dropped as not active, so that IPv6 does not leave unwrapped while a tunnel
  // is configured.
  EXPECT_EQ(snd_.events, (Lines{"snd", "snddrop:13"}));
  EXPECT_EQ(snd_.packets.back(), ping6(src, dst));
  ipv4_up();
  // The parameters were stored while IPv4 was down, so connect has to be run for them now.
  dpmod_ip6_6to4_connect(mod6());
  snd_.events.clear();
  const Bytes in = ping6(src, dst);
  dp_snd_packet(dp, packet(in));
  ASSERT_EQ(snd_.events, Lines{"snd"});
  const Bytes f = snd_.packets.back();
  ASSERT_EQ(f.size(), in.size() + 20);
  EXPECT_EQ(get_be16(&f[12]), 0x0800);
  const u8* ip = &f[14];
  EXPECT_EQ(ip[0], 0x45);
  // The total length leaves out the link header: a 70-byte frame gives 70 - 14 + 20 = 76.
  EXPECT_EQ(get_be16(ip + 2), in.size() - 14 + 20);
  // No flags and no fragment offset. The identification in the two bytes before is random, so it
  // is not compared.
  EXPECT_EQ(get_be16(ip + 6), 0);
  EXPECT_EQ(ip[8], 64);
  EXPECT_EQ(ip[9], 41);
  EXPECT_EQ(get_be32(ip + 12), kA);
  EXPECT_EQ(get_be32(ip + 16), 0xC0586301u);
  // Summing a header together with its own correct checksum gives 0. This checks the sum that
  // encapsulate computes from the header words without reading the packet back.
  EXPECT_EQ(dptest::csum16(ip, 20), 0);
  EXPECT_EQ(Bytes(f.begin() + 34, f.end()), Bytes(in.begin() + 14, in.end()));
  // Cut inside the IPv6 header, or even the link header: nothing is written
  // past the packet.
  snd_.events.clear();
  Bytes cut = in;
  // 53 bytes, one less than the 14 + 40 that encapsulate requires before it moves the link header.
  cut.resize(14 + 39);
  dp_snd_packet(dp, packet(cut));
  // An empty packet sent straight to the fragment entry point. The null fragment id is fine here
  // because encapsulate does not take one.
  mod6()->desc->snd_frag(mod6(), alloc_skb(0, GFP_ATOMIC), nullptr);
  EXPECT_EQ(snd_.events, (Lines{"snddrop:90", "snddrop:90"}));

  const std::string tshark = platform::testing::find_tool("tshark");
  REQUIRE_TOOL(!tshark.empty(), "tshark");
  platform::testing::PcapFile pcap(platform::testing::kPcapEthernet);
  pcap.add(f);
  const std::string path = platform::testing::temp_file("ip6_6to4.pcap");
  ASSERT_TRUE(pcap.write(path));
  // Checksum checking is switched on so that the second field carries a verdict; 1 means good. An
  // independent parser also confirms that the inner packet is found behind the IPv4 header.
  const auto lines = platform::testing::run_lines(
      tshark + " -r " + path + " -o ip.check_checksum:TRUE -T fields -E separator=, -e frame.protocols "
               "-e ip.checksum.status -e ip.src -e ip.dst -e ipv6.src -e ipv6.dst -e icmpv6.type");
  // Removed before the assertion, which would leave the test on failure and keep the file behind.
  remove(path.c_str());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "eth:ethertype:ip:ipv6:icmpv6:data,1,203.0.113.10,192.88.99.1,2002:cb00:710a:1::5,2001:db8:ffff::1,128");
}

struct RcvRow {
  const char* what;
  int mode;  // 1 anycast, 2 6rd, 3 static
  // Builds the frame when the row runs; the lambdas refer to addresses and helpers local to the
  // test.
  std::function<Bytes()> frame;
  const char* event;  // "rcv" delivered to the host end, or a drop
  // Tells the two meanings of "rcv" apart: delivered as the inner IPv6 packet, or passed on
  // untouched because it is not protocol 41.
  bool decapsulated;
};

TEST_F(Sixto4, DecapsulationTakesOnlyWhatMaySpeakForTheTunnel) {
  const A6 host("2002:cb00:710a:1::5"), far("2001:db8:ffff::1"), far6to4("2002:c633:6401::1"),
      ce("2001:db8:6000:203::1"), ce_other_net("2001:db8:7000:203::1");
  constexpr u32 kRelayUnicast = 0xC6336407, kFarV4 = 0xC6336401;  // 198.51.100.7, .1
  constexpr u32 kOwn6rd = 0xC0000202, kCe = 0xC0000203, kStaticEnd = 0xC0000201;
  // Overwrites one byte. Offset 34 is the inner version byte, and offset 14 holds the IPv4 version
  // and header length: 0x4F claims 60 bytes, 0x44 claims 16.
  auto b = [](Bytes f, size_t at, u8 v) {
    f[at] = v;
    return f;
  };
  auto cut = [](Bytes f, size_t n) {
    f.resize(n);
    return f;
  };
  // The rows also fix the order of the checks. A missing inner packet counts as a wrong version
  // (91), while 39 bytes that do start with version 6 count as an incomplete header (90). The IPv4
  // header length is judged before either, and the source check comes last, once the inner source
  // address is known to be present.
  const RcvRow rows[] = {
      {"anycast from a relay's unicast address", 1, [&] { return in41(kRelayUnicast, kA, ping6(far, host)); }, "rcv", true},
      {"anycast from the 6to4 host the source embeds", 1, [&] { return in41(kFarV4, kA, ping6(far6to4, host)); }, "rcv",
       true},
      {"anycast, a 6to4 source of another IPv4 address", 1,
       [&] { return in41(kRelayUnicast, kA, ping6(far6to4, host)); }, "rcvdrop:124", false},
      {"6rd from the border relay", 2, [&] { return in41(0xC0000201, kOwn6rd, ping6(far, host)); }, "rcv", true},
      {"6rd from the CE its 6rd source stands for", 2, [&] { return in41(kCe, kOwn6rd, ping6(ce, host)); }, "rcv",
       true},
      {"6rd, a 6rd source from another CE", 2, [&] { return in41(0xC0000204, kOwn6rd, ping6(ce, host)); },
       "rcvdrop:124", false},
      {"6rd, a foreign source not from the relay", 2, [&] { return in41(kCe, kOwn6rd, ping6(far, host)); },
       "rcvdrop:124", false},
      {"6rd, outside the 6rd prefix", 2, [&] { return in41(kCe, kOwn6rd, ping6(ce_other_net, host)); }, "rcvdrop:124",
       false},
      {"static from its remote end", 3, [&] { return in41(kStaticEnd, kA, ping6(far, host)); }, "rcv", true},
      {"static from anyone else", 3, [&] { return in41(kRelayUnicast, kA, ping6(far, host)); }, "rcvdrop:124", false},
      {"inner version 4", 3, [&] { return b(in41(kStaticEnd, kA, ping6(far, host)), 34, 0x45); }, "rcvdrop:91", false},
      {"no inner packet", 3, [&] { return cut(in41(kStaticEnd, kA, ping6(far, host)), 34); }, "rcvdrop:91", false},
      {"inner header cut", 3, [&] { return cut(in41(kStaticEnd, kA, ping6(far, host)), 34 + 39); }, "rcvdrop:90",
       false},
      {"IPv4 header length beyond the packet", 3, [&] { return cut(b(in41(kStaticEnd, kA, ping6(far, host)), 14, 0x4F), 40); },
       "rcvdrop:82", false},
      {"IPv4 header length below 20", 3, [&] { return b(in41(kStaticEnd, kA, ping6(far, host)), 14, 0x44); },
       "rcvdrop:82", false},
      {"not protocol 41", 3, [&] { return dptest::ether(dptest::ipv4(kStaticEnd, kA, 17, dptest::udp(1, 2, 4)), 0x0800); },
       "rcv", false},
  };
  for (const RcvRow& r : rows) {
    SCOPED_TRACE(r.what);
    make({"ip_6to4", "ip6_6to4"});
    if (r.mode == 1) {
      ipv4_up(kA);
      ASSERT_EQ(dp_ip6_6to4_use_anycast_pop(dp), 0);
    } else if (r.mode == 2) {
      ipv4_up(kOwn6rd);
      ASSERT_EQ(dp_ip6_6to4_use_6rd(dp, kBr, A6("2001:db8:6000::"), 40, 8), 0);
    } else {
      ipv4_up(kA);
      ASSERT_EQ(dp_ip6_6to4_use_6to4static(dp, cpu_to_be32(kStaticEnd), A6("2001:db8:1::2"), A6("2001:db8:1::1"),
                                           A6("2001:db8:2::"), 48),
                0);
    }
    ASSERT_EQ(u32(st()->connected), 1u);
    rcv_.events.clear();
    rcv_.packets.clear();
    const Bytes f = r.frame();
    dp_rcv_packet(dp, packet(f));
    EXPECT_EQ(rcv_.events, Lines{r.event});
    if (r.decapsulated) {
      ASSERT_EQ(rcv_.packets.size(), 1u);
      const Bytes& got = rcv_.packets[0];
      // Expected result: the old link header with its type changed to IPv6, then everything behind
      // the 20-byte IPv4 header.
      Bytes want(f.begin(), f.begin() + 14);
      put_be16(&want[12], 0x86DD);
      want.insert(want.end(), f.begin() + 34, f.end());
      EXPECT_EQ(got, want);
    } else if (std::string(r.event) == "rcv") {
      EXPECT_EQ(rcv_.packets[0], f);  // untouched
    }
    // The character at index 3 is 'd' in "rcvdrop:124" and the terminator in "rcv". The reason
    // number starts at index 8.
    const u32 reason = r.event[3] == 'd' ? u32(std::stoul(r.event + 8)) : 0;
    if (reason) {
      // Exactly one, because the pipe and its counters are new for this row.
      EXPECT_EQ(dp->dropcounter[reason][1], 1u);
    }
  }
}

// No parameters were given, so connected is 0 and the IPv4 half hands the packet on. The send side
// differs: it drops once a mode is set but the tunnel is down.
TEST_F(Sixto4, DownTheTunnelLetsProtocol41Pass) {
  const Bytes f = in41(0xC0000201, kA, ping6(A6("2001:db8::1"), A6("2001:db8::2")));
  dp_rcv_packet(dp, packet(f));
  ASSERT_EQ(rcv_.packets.size(), 1u);
  EXPECT_EQ(rcv_.packets[0], f);
}

TEST_F(Sixto4, FragmentQueries) {
  ipv4_up();
  dpmod* m6 = mod6();
  dpmod* m4 = dp_module_get(dp, "ip_6to4");
  // IPv6 fragments: the first decides; a later one waits, in a tunnel mode only.
  auto frag6 = [&](u16 offset) {
    // A fragment header: next header 58, a reserved byte, the 16-bit offset and flags word, then
    // identification 1. The upper 13 bits of the word are the offset, so 0x0100 is a later
    // fragment, while 0x0001 is a first one with just the more-fragments flag set.
    Bytes fh = {58, 0, u8(offset >> 8), u8(offset), 0, 0, 0, 1};
    Bytes l4(16, 0x11);
    fh.insert(fh.end(), l4.begin(), l4.end());
    return dptest::ether(dptest::ipv6(A6("2002:cb00:710a::1"), A6("2001:db8::1"), 44, fh), 0x86DD);
  };
  sk_buff* later = packet(frag6(0x0100));
  sk_buff* first = packet(frag6(0x0001));
  // The same packet is asked about before and after a mode is set, so the change to WAIT can come
  // from the mode alone.
  EXPECT_EQ(m6->snd_fragquery(m6, later, nullptr), IPFRAG_PASS);  // mode none
  ASSERT_EQ(dp_ip6_6to4_use_anycast_pop(dp), 0);
  EXPECT_EQ(m6->snd_fragquery(m6, later, nullptr), IPFRAG_WAIT);
  EXPECT_EQ(m6->snd_fragquery(m6, first, nullptr), IPFRAG_PASS);
  // IPv4 fragments of protocol 41 are put together first.
  sk_buff* p41 = packet(in41(0xC0000201, kA, ping6(A6("2001:db8::1"), A6("2002:cb00:710a::1"))));
  sk_buff* udp = packet(dptest::ether(dptest::ipv4(0xC0000201, kA, 17, dptest::udp(1, 2, 4)), 0x0800));
  // The tunnel asks for reassembly because the inner IPv6 header needed for the source check is in
  // the first fragment.
  EXPECT_EQ(m4->rcv_fragquery(m4, p41, nullptr), IPFRAG_REASM);
  EXPECT_EQ(m4->rcv_fragquery(m4, udp, nullptr), IPFRAG_PASS);
  // The receive query depends on the connected word, which disconnect clears; the send query goes
  // by the mode, which stays set.
  dpmod_ip6_6to4_disconnect(m6);
  EXPECT_EQ(m4->rcv_fragquery(m4, p41, nullptr), IPFRAG_PASS);
  // The queries just look at the packets and leave them with the caller, so the test frees them.
  for (sk_buff* s : {later, first, p41, udp}) skb_free(s);
}

TEST_F(Sixto4, AFailedResizeLosesThePacketAndNothingElse) {
  ipv4_up();
  ASSERT_EQ(dp_ip6_6to4_use_anycast_pop(dp), 0);
  // No headroom: the resize must copy, and that copy fails.
  const Bytes in = ping6(A6("2002:cb00:710a:1::5"), A6("2001:db8:ffff::1"));
  // The buffer is exactly as large as the frame, so there is no room in front for the 20 bytes of
  // IPv4 header.
  sk_buff* tight = alloc_skb(unsigned(in.size()), GFP_ATOMIC);
  ASSERT_NE(tight, nullptr);
  memcpy(skb_put(tight, unsigned(in.size())), in.data(), in.size());
  // Failure is switched on around this one send, so that building packets and events elsewhere in
  // the test still gets memory.
  platform::alloc_fail_all(true);
  dp_snd_packet(dp, tight);
  platform::alloc_fail_all(false);
  // No drop event either: when the resize returns null, encapsulate returns without using the
  // packet again.
  EXPECT_EQ(snd_.events, Lines{});
  // The tunnel still works.
  dp_snd_packet(dp, packet(in));
  EXPECT_EQ(snd_.events, Lines{"snd"});
}

}  // namespace

namespace {

// Atomic because both packet threads reach the callbacks. Relaxed order is enough, as the total is
// read after the threads are joined.
std::atomic<u32> g_ends{0};  // packets that left the pipe or were dropped
void count_out(void*, sk_buff* s) {
  g_ends.fetch_add(1, std::memory_order_relaxed);
  kfree_skb(s);
}
void count_drop(void*, sk_buff* s, u32) {
  g_ends.fetch_add(1, std::memory_order_relaxed);
  kfree_skb(s);
}

// Does not build on Sixto4, because this test creates its own pipe with counting callbacks that
// may run on two threads.
class Sixto4Tsan : public dptest::DpTest {};

// Packets through both halves on two processors while the owner changes
// the tunnel's parameters and connects and disconnects it: the words the
// packet paths read are the state's lockless ones.
TEST_F(Sixto4Tsan, PacketsWhileTheOwnerReconnects) {
  datapipe* dp = dp_create(DP_PKTTYPE_ETHER, 0, nullptr, count_out, count_drop, nullptr, nullptr, count_out,
                           count_drop, nullptr);
  ASSERT_NE(dp, nullptr);
  ASSERT_EQ(dp_add_module(dp, "ip_6to4"), 0);
  ASSERT_EQ(dp_add_module(dp, "ip6_6to4"), 0);
  ASSERT_EQ(dp_create_complete(dp), 0);
  dp_setname(dp, "wan");
  dp_set_macaddr(dp, kMac);
  dp_set_snd_mtu(dp, 1500);
  dp_set_ipaddr(dp, cpu_to_be32(0xC0000202), cpu_to_be32(0xC0000202));
  dpmodchain_connected(&dp->ipv4chain);
  dpmod* m6 = dp_module_get(dp, "ip6_6to4");
  dpmod* m4 = dp_module_get(dp, "ip_6to4");
  const A6 host("2001:db8:6000:202::5"), far("2001:db8:ffff::1");
  const Bytes out6 = Sixto4Access::ping6(host, far);
  // The outer source is the 6rd border relay, and the inner source is not a 2002:: address. The
  // packet is therefore acceptable in both modes the owner switches between, and passes through
  // untouched while the tunnel is down.
  const Bytes in41 = Sixto4Access::in41(0xC0000201, 0xC0000202, Sixto4Access::ping6(far, host));
  std::atomic<bool> stop{false};
  std::atomic<u32> sent{0};
  g_ends = 0;
  auto run = [&](dpmod* m, const Bytes& b, bool snd) {
    while (!stop.load()) {
      // Counted before the packet is handed over; the comparison with the packets that ended is
      // made after both threads have stopped.
      sent.fetch_add(1);
      local_bh_disable();
      // A new packet for each round, since the module takes ownership and the callbacks free it.
      sk_buff* s = dptest::skb_of(b);
      if (snd)
        m->desc->snd_packet(m, s);
      else
        m->desc->rcv_packet(m, s);
      local_bh_enable();
    }
  };
  std::thread a(run, m6, out6, true), b(run, m4, in41, false);
  const A6 p40("2001:db8:6000::");
  // At least 200 rounds, and on until the packet threads have run a while.
  for (int i = 0; i < 200 || (sent.load() < 2000 && i < 200000); ++i) {
    // IPv4 is up, so each parameter call connects at once. A round thus rewrites mode, remote
    // address and 6rd words and flips the connected word four times while packets are in flight.
    dp_ip6_6to4_use_6rd(dp, kBr, p40, 40, 8);
    dpmod_ip6_6to4_disconnect(m6);
    dp_ip6_6to4_use_anycast_pop(dp);
    dpmod_ip6_6to4_disconnect(m6);
  }
  stop = true;
  a.join();
  b.join();
  EXPECT_GE(sent.load(), 2000u);
  // A packet lost without a callback, or ended twice, would make the two counts differ.
  EXPECT_EQ(g_ends.load(), sent.load());  // every packet ended somewhere
  // After the joins, because detaching both halves frees the state that the packet paths read.
  dp_destroy(dp);
}

}  // namespace
