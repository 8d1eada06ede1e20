// The router-advertisement sender on the virtual clock: silent and
// transparent while disabled; enabled, its advertisements byte by byte and
// as tshark decodes them, the interval clamps, unicast answers to
// solicitations, the random interval, the DNS learning rounds and what an
// IPv6 disconnect leaves. Also the DHCPv6 server stub's view and its
// passing of DHCPv6.
#include <atomic>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "datapipe/datapipe_testing.h"
#include "ipv6/ip6_radvd.h"
#include "platform/testing/pcap_file.h"

using dptest::Bytes;

namespace {

const u8 kMac[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
const u8 kPeerMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
const u8 kLinkLocal[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const u8 kPeerLL[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
const u8 kUnspec[16] = {};
const u8 kAllNodes[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const u8 kAllRouters[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
const u8 kNat64[16] = {0x00, 0x64, 0xff, 0x9b, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

Bytes dns(u8 last) { return {0x20, 0x01, 0x0d, 0xb8, 0, 0x53, 0, 0, 0, 0, 0, 0, 0, 0, 0, last}; }

// A router solicitation from `src`, on Ethernet from the peer's MAC.
Bytes solicitation(const u8* src, bool ether = true) {
  Bytes rs(8, 0);
  rs[0] = 133;
  const Bytes ip = dptest::ipv6(src, kAllRouters, 58, rs);
  if (!ether) return ip;
  const u8 dst[6] = {0x33, 0x33, 0, 0, 0, 2};
  return dptest::ether(ip, 0x86dd, dst, kPeerMac);
}

// The options of an advertisement in a frame (link header `l2` bytes),
// each as its bytes, in order.
std::vector<Bytes> options_of(const Bytes& f, size_t l2) {
  std::vector<Bytes> out;
  size_t at = l2 + 40 + 16;
  while (at + 2 <= f.size() && f[at + 1] != 0) {
    const size_t n = size_t(f[at + 1]) * 8;
    if (at + n > f.size()) break;
    out.emplace_back(f.begin() + long(at), f.begin() + long(at + n));
    at += n;
  }
  return out;
}

// The ICMPv6 checksum over a frame's IPv6 packet: 0 when it is right.
u16 residue(const Bytes& f, size_t l2) {
  const u8* ip = f.data() + l2;
  const u32 len = get_be16(ip + 4);
  u32 sum = dp_csum_partial(ip + 8, 32, 0) + len + 58;
  return u16(~dp_csum_fold(dp_csum_partial(ip + 40, len, sum)));
}

class Radvd : public dptest::DpTest {
 protected:
  void SetUp() override {
    DpTest::SetUp();
    make(DP_PKTTYPE_ETHER, {"ip6_radvd", "ip6_dhcpd"});
  }
  void TearDown() override {
    if (dp) dp_destroy(dp);
    if (root) cprocfs_delete_dir(root);
    DpTest::TearDown();
  }
  void make(u32 pkttype, std::initializer_list<const char*> modules) {
    if (dp) dp_destroy(dp);
    if (!root) root = cprocfs_create_root_dir("radvdt");
    ASSERT_NE(root, nullptr);
    dp = dp_create(pkttype, 0, &snd_, dptest::Owner::snd, dptest::Owner::snddrop, dptest::Owner::filt, &rcv_,
                   dptest::Owner::rcv, dptest::Owner::rcvdrop, dptest::Owner::filt);
    ASSERT_NE(dp, nullptr);
    ASSERT_EQ(dp_setname(dp, "wan"), 0);
    dp_cprocfs_attach_dir(dp, root);
    for (const char* m : modules) ASSERT_EQ(dp_add_module(dp, m), 0) << m;
    ASSERT_EQ(dp_create_complete(dp), 0);
    dp_set_macaddr(dp, kMac);
    dp_set_ipv6_linklocal(dp, kLinkLocal, nullptr);
    l2 = dp_pkttype2encaplen(pkttype);
  }
  std::string proc(const char* module, const char* file) {
    std::string out;
    EXPECT_EQ(platform::procfs_read((std::string("radvdt/wan/") + module + "/" + file).c_str(), &out), 0);
    return out;
  }
  std::vector<Bytes> sent_within(u32 ms) {
    const size_t before = snd_.packets.size();
    platform::advance(ms);
    return {snd_.packets.begin() + long(before), snd_.packets.end()};
  }
  // Enabled and ready: the first advertisement goes out at once.
  Bytes enable_and_ready() {
    dp_call_notifier(dp, DP_EVENT_IPV6 | DP_EVENT_READY_TO_SEND);
    const size_t before = snd_.packets.size();
    EXPECT_EQ(dp_ip6_radvd_enable(dp, 1), 0);
    EXPECT_EQ(snd_.packets.size(), before + 1);
    return snd_.packets.empty() ? Bytes{} : snd_.packets.back();
  }
  // The RDNSS option of the last advertisement, empty when it has none.
  Bytes last_rdnss() {
    if (snd_.packets.empty()) return {};
    for (const Bytes& o : options_of(snd_.packets.back(), l2))
      if (o[0] == 25) return o;
    return {};
  }
  datapipe* dp = nullptr;
  cprocfs_dir* root = nullptr;
  size_t l2 = 14;
};

// Disabled (as the system leaves it): a solicitation goes to the host as it
// came, nothing is ever sent, and both /proc views show the values after
// attach.
TEST_F(Radvd, DisabledPassesSolicitationsAndSendsNothing) {
  dp_call_notifier(dp, DP_EVENT_IPV6 | DP_EVENT_READY_TO_SEND);
  const Bytes rs = solicitation(kPeerLL);
  dp_rcv_packet(dp, packet(rs));
  ASSERT_EQ(rcv_.packets.size(), 1u);
  EXPECT_EQ(rcv_.packets[0], rs);
  EXPECT_TRUE(sent_within(4000 * 1000).empty());
  EXPECT_EQ(proc("ip6_radvd", "info"),
            "enabled                          no\n"
            "MinRtrAdvInterval                1350\n"
            "MaxRtrAdvInterval                1800\n"
            "AdvDefaultLifetime               5400\n"
            "mtu                              1500\n"
            "ra_on_rs_unicast                 yes\n"
            "Pref64                           no\n"
            "DNS servers                      have 0 server(s)\n"
            "ready_to_send                    yes\n"
            "thandle                          not running\n");
  EXPECT_EQ(proc("ip6_dhcpd", "config"),
            "enabled                          no\n"
            "default_lease_time               86400\n"
            "max_lease_time                   172800\n");
}

// A DHCPv6 Solicit from the WAN side reaches the host byte for byte, over
// both modules.
TEST_F(Radvd, Dhcpv6PassesUntouched) {
  Bytes udp = dptest::udp(547, 547, 24);
  const Bytes f = dptest::ether(dptest::ipv6(kPeerLL, kAllRouters, 17, udp), 0x86dd, nullptr, kPeerMac);
  dp_rcv_packet(dp, packet(f));
  ASSERT_EQ(rcv_.packets.size(), 1u);
  EXPECT_EQ(rcv_.packets[0], f);
  EXPECT_TRUE(snd_.packets.empty());
}

// The owner operations without the module: the module's message, -1.
TEST_F(Radvd, OperationsWithoutTheModule) {
  make(DP_PKTTYPE_RAWIP, {"ip6_dhcpd"});
  prints.clear();
  EXPECT_EQ(dp_ip6_radvd_enable(dp, 1), -1);
  EXPECT_EQ(dp_ip6_radvd_set_mtu(dp, 1400), -1);
  EXPECT_EQ(count_lines("wan: dp_ip6_radvd_enable: module ip6_radvd not attached"), 1u);
  EXPECT_EQ(count_lines("wan: dp_ip6_radvd_set_mtu: module ip6_radvd not attached"), 1u);
}

// The clamps of the intervals and the lifetime; the MTU's floor.
TEST_F(Radvd, IntervalAndMtuClamps) {
  struct Case {
    u32 min, max, life;
    u32 want_min, want_max, want_life;
  } const cases[] = {
      {0, 2, 0, 450, 600, 0},        {100, 1000, 500, 100, 1000, 3000}, {2, 200, 0, 150, 200, 0},
      {3, 5000, 9001, 3, 1800, 5400}, {1000, 1000, 2000, 750, 1000, 2000},
  };
  const ip6_radvd_ctx* c = dp->ip6_radvd;
  ASSERT_NE(c, nullptr);
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.min) + "," + std::to_string(k.max) + "," + std::to_string(k.life));
    ASSERT_EQ(dp_ip6_radvd_set_intervals(dp, k.min, k.max, k.life), 0);
    EXPECT_EQ(c->min_interval, k.want_min);
    EXPECT_EQ(c->max_interval, k.want_max);
    EXPECT_EQ(c->lifetime, k.want_life);
  }
  ASSERT_EQ(dp_ip6_radvd_set_mtu(dp, 0), 0);
  EXPECT_EQ(c->mtu, 1280);
  const Bytes ra = enable_and_ready();
  const auto opts = options_of(ra, l2);
  ASSERT_EQ(opts.size(), 2u);
  EXPECT_EQ(opts[1], (Bytes{5, 1, 0, 0, 0, 0, 0x05, 0x00}));
}

// The advertisement on an Ethernet pipe, field by field: headers, flags
// 0x88, the options in order (source link-layer address, MTU, PREF64 with
// its scaled lifetime 5400 and code 1, RDNSS), a right checksum; then the
// same frame as tshark reads it.
TEST_F(Radvd, AdvertisementFieldsAndTshark) {
  ASSERT_EQ(dp_ip6_radvd_set_pref64(dp, kNat64, 64), 0);
  ASSERT_EQ(dp_ip6_radvd_dns_got_begin(dp, 0), 0);
  ASSERT_EQ(dp_ip6_radvd_dnsserver(dp, dns(1).data(), 0), 0);
  ASSERT_EQ(dp_ip6_radvd_dnsserver(dp, dns(2).data(), 0), 0);
  ASSERT_EQ(dp_ip6_radvd_dns_got_commit(dp, 0), 0);
  const Bytes f = enable_and_ready();
  ASSERT_EQ(f.size(), 14u + 40 + 16 + 8 + 8 + 16 + 40);
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 14), (Bytes{0x33, 0x33, 0, 0, 0, 1, 0x02, 0x00, 0x5e, 0x10, 0x20, 0x30, 0x86, 0xdd}));
  const u8* ip = f.data() + 14;
  EXPECT_EQ(get_be32(ip), 0x60000000u);
  EXPECT_EQ(get_be16(ip + 4), 16u + 8 + 8 + 16 + 40);
  EXPECT_EQ(ip[6], 58);
  EXPECT_EQ(ip[7], 255);
  EXPECT_EQ(memcmp(ip + 8, kLinkLocal, 16), 0);
  EXPECT_EQ(memcmp(ip + 24, kAllNodes, 16), 0);
  const u8* ra = ip + 40;
  EXPECT_EQ(Bytes(ra, ra + 2), (Bytes{134, 0}));
  EXPECT_EQ(Bytes(ra + 4, ra + 16), (Bytes{255, 0x88, 0x15, 0x18, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(residue(f, 14), 0);
  const auto opts = options_of(f, 14);
  ASSERT_EQ(opts.size(), 4u);
  EXPECT_EQ(opts[0], (Bytes{1, 1, 0x02, 0x00, 0x5e, 0x10, 0x20, 0x30}));
  EXPECT_EQ(opts[1], (Bytes{5, 1, 0, 0, 0, 0, 0x05, 0xdc}));
  Bytes pref64 = {38, 2, 0x15, 0x19};  // 5401: 5400 with code 1 (/64)
  pref64.insert(pref64.end(), kNat64, kNat64 + 12);
  EXPECT_EQ(opts[2], pref64);
  Bytes rdnss = {25, 5, 0, 0, 0, 0, 0x15, 0x18};
  for (u8 k : {1, 2}) {
    const Bytes a = dns(k);
    rdnss.insert(rdnss.end(), a.begin(), a.end());
  }
  EXPECT_EQ(opts[3], rdnss);

  const std::string tshark = platform::testing::find_tool("tshark");
  REQUIRE_TOOL(!tshark.empty(), "tshark");
  platform::testing::PcapFile pcap(platform::testing::kPcapEthernet);
  pcap.add(f);
  const std::string path = platform::testing::temp_file("radvd.pcap");
  ASSERT_TRUE(pcap.write(path));
  const auto lines = platform::testing::run_lines(
      tshark + " -r " + path + " -T fields -E 'separator=;' -E occurrence=a " +
      "-e ipv6.hlim -e icmpv6.type -e icmpv6.checksum.status -e icmpv6.nd.ra.cur_hop_limit -e icmpv6.nd.ra.flag " +
      "-e icmpv6.nd.ra.router_lifetime -e icmpv6.opt.type -e icmpv6.opt.linkaddr -e icmpv6.opt.mtu " +
      "-e icmpv6.opt.pref64.scaled_lifetime -e icmpv6.opt.pref64.plc -e icmpv6.opt.pref64.prefix " +
      "-e icmpv6.opt.rdnss.lifetime -e icmpv6.opt.rdnss");
  remove(path.c_str());
  ASSERT_EQ(lines.size(), 1u);
  // 675 units of 8 s: 5400 s.
  EXPECT_EQ(lines[0],
            "255;134;1;255;0x88;5400;1,5,38,25;02:00:5e:10:20:30;1500;675;0x0001;64:ff9b:1::;5400;"
            "2001:db8:53::1,2001:db8:53::2");
}

// Solicitations are answered at once by unicast to their sender (its
// Ethernet and IPv6 source); one from the unspecified address, or one while
// the pipe's IPv6 is not ready, is consumed and answered to all nodes or
// not at all; on a raw-IP pipe the answer has no link-layer option.
TEST_F(Radvd, SolicitationsAnswered) {
  ASSERT_EQ(dp_ip6_radvd_enable(dp, 1), 0);
  dp_rcv_packet(dp, packet(solicitation(kPeerLL)));
  EXPECT_TRUE(snd_.packets.empty());  // not ready: nothing
  EXPECT_TRUE(rcv_.packets.empty());
  dp_call_notifier(dp, DP_EVENT_IPV6 | DP_EVENT_READY_TO_SEND);
  struct Case {
    const u8* src;
    Bytes mac;
    const u8* dst;
  } const cases[] = {{kPeerLL, Bytes(kPeerMac, kPeerMac + 6), kPeerLL},
                     {kUnspec, Bytes{0x33, 0x33, 0, 0, 0, 1}, kAllNodes}};
  for (const Case& c : cases) {
    snd_.packets.clear();
    dp_rcv_packet(dp, packet(solicitation(c.src)));
    ASSERT_EQ(snd_.packets.size(), 1u);
    const Bytes& f = snd_.packets[0];
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), c.mac);
    EXPECT_EQ(memcmp(f.data() + 14 + 24, c.dst, 16), 0);
    EXPECT_EQ(residue(f, 14), 0);
  }
  EXPECT_TRUE(rcv_.packets.empty());

  make(DP_PKTTYPE_RAWIP, {"ip6_radvd"});
  ASSERT_EQ(dp_ip6_radvd_enable(dp, 1), 0);
  dp_call_notifier(dp, DP_EVENT_IPV6 | DP_EVENT_READY_TO_SEND);
  snd_.packets.clear();
  dp_rcv_packet(dp, packet(solicitation(kPeerLL, false)));
  ASSERT_EQ(snd_.packets.size(), 1u);
  const Bytes& f = snd_.packets[0];
  EXPECT_EQ(memcmp(f.data() + 24, kPeerLL, 16), 0);
  EXPECT_EQ(residue(f, 0), 0);
  const auto opts = options_of(f, 0);
  ASSERT_EQ(opts.size(), 1u);
  EXPECT_EQ(opts[0][0], 5);
  // A cut solicitation is no solicitation: it goes on to the host.
  const Bytes whole = solicitation(kPeerLL, false);
  const Bytes cut(whole.begin(), whole.begin() + 44);
  dp_rcv_packet(dp, packet(cut));
  EXPECT_EQ(rcv_.packets.size(), 1u);
  EXPECT_EQ(snd_.packets.size(), 1u);
}

// Unsolicited advertisements come at Min + (r mod (Max - Min)) seconds,
// each re-armed; disabling stops them.
TEST_F(Radvd, RandomIntervals) {
  ASSERT_EQ(dp_ip6_radvd_set_intervals(dp, 3, 10, 0), 0);  // 3 + [0, 7)
  enable_and_ready();
  std::vector<u32> gaps;
  u32 last = 0, now = 0;
  const size_t start = snd_.packets.size();
  for (; now < 200 && gaps.size() < 20; now++) {
    const size_t before = snd_.packets.size();
    platform::advance(1000);
    if (snd_.packets.size() > before) {
      gaps.push_back(now + 1 - last);
      last = now + 1;
    }
  }
  ASSERT_EQ(gaps.size(), 20u);
  ASSERT_EQ(snd_.packets.size(), start + 20);
  bool varied = false;
  for (u32 g : gaps) {
    EXPECT_GE(g, 3u);
    EXPECT_LE(g, 10u);  // 9, plus a tick's slack of the wheel
    varied |= g != gaps[0];
  }
  EXPECT_TRUE(varied);
  ASSERT_EQ(dp_ip6_radvd_enable(dp, 0), 0);
  EXPECT_TRUE(sent_within(60 * 1000).empty());
}

// The learning rounds: two sources report the same server; a new round of
// one source without it keeps it for the other, and as the set of addresses
// did not change, list and count stay as they were and nothing is sent.
// The sources the kept list records are the round's: when the other source
// drops the server too, it goes.
TEST_F(Radvd, DnsLearningRounds) {
  enable_and_ready();
  const ip6_radvd_ctx* c = dp->ip6_radvd;
  auto round = [&](u32 source, std::initializer_list<u8> servers) {
    EXPECT_EQ(dp_ip6_radvd_dns_got_begin(dp, source), 0);
    for (u8 s : servers) EXPECT_EQ(dp_ip6_radvd_dnsserver(dp, dns(s).data(), source), 0);
    const size_t before = snd_.packets.size();
    EXPECT_EQ(dp_ip6_radvd_dns_got_commit(dp, 0), 0);
    return snd_.packets.size() - before;
  };
  auto servers = [&] {
    std::vector<std::pair<u8, u32>> out;
    for (const ip6_dns_learned_entry* e = c->dns; e; e = e->next) out.push_back({e->addr[15], e->sources});
    return out;
  };
  using V = std::vector<std::pair<u8, u32>>;
  EXPECT_EQ(round(0, {1}), 1u);
  EXPECT_EQ(servers(), (V{{1, 1}}));
  EXPECT_EQ(round(3, {1, 2}), 1u);
  EXPECT_EQ(servers(), (V{{1, 9}, {2, 8}}));
  EXPECT_EQ(c->dns_count, 2u);
  EXPECT_EQ(last_rdnss()[1], 5);
  const ip6_dns_learned_entry* head = c->dns;
  EXPECT_EQ(round(0, {}), 0u);  // source 0 drops 1, source 3 keeps it
  EXPECT_EQ(c->dns, head);
  EXPECT_EQ(c->dns_count, 2u);
  EXPECT_EQ(servers(), (V{{1, 8}, {2, 8}}));
  EXPECT_EQ(round(3, {2}), 1u);  // now nobody has 1
  EXPECT_EQ(servers(), (V{{2, 8}}));
  EXPECT_EQ(c->dns_count, 1u);
  EXPECT_EQ(last_rdnss()[1], 3);
  EXPECT_EQ(dp_ip6_radvd_dns_got_begin(dp, 32), -1);
  EXPECT_NE(proc("ip6_radvd", "info").find("DNS servers                      have 1 server(s)\n"
                                           "                                 2001:db8:53::2\n"),
            std::string::npos);
}

// After the IPv6 side disconnects the servers are gone: the next
// advertisement carries no RDNSS option until servers are committed again;
// the timer stops while not ready.
TEST_F(Radvd, NoRdnssAfterDisconnect) {
  enable_and_ready();
  ASSERT_EQ(dp_ip6_radvd_dns_got_begin(dp, 1), 0);
  ASSERT_EQ(dp_ip6_radvd_dnsserver(dp, dns(7).data(), 1), 0);
  ASSERT_EQ(dp_ip6_radvd_dns_got_commit(dp, 0), 0);
  EXPECT_EQ(last_rdnss().size(), 24u);
  dp_call_notifier(dp, DP_EVENT_IPV6 | DP_EVENT_DISCONNECTED);
  EXPECT_TRUE(sent_within(4000 * 1000).empty());
  EXPECT_NE(proc("ip6_radvd", "info").find("have 0 server(s)\nready_to_send                    no\n"
                                           "thandle                          not running\n"),
            std::string::npos);
  dp_call_notifier(dp, DP_EVENT_IPV6 | DP_EVENT_READY_TO_SEND);
  snd_.packets.clear();
  dp_rcv_packet(dp, packet(solicitation(kPeerLL)));
  ASSERT_EQ(snd_.packets.size(), 1u);
  EXPECT_TRUE(last_rdnss().empty());
  ASSERT_EQ(dp_ip6_radvd_dns_got_begin(dp, 1), 0);
  ASSERT_EQ(dp_ip6_radvd_dnsserver(dp, dns(8).data(), 1), 0);
  ASSERT_EQ(dp_ip6_radvd_dns_got_commit(dp, 0), 0);
  EXPECT_EQ(last_rdnss().size(), 24u);
}

// The RDNSS length byte counts 8-byte units (1 + 2n): beyond 127 servers
// it would wrap. The option carries the first 127 of the list.
TEST_F(Radvd, RdnssCarriesAtMost127Servers) {
  enable_and_ready();
  ASSERT_EQ(dp_ip6_radvd_dns_got_begin(dp, 0), 0);
  for (u32 k = 0; k < 130; k++) {
    Bytes a = dns(0);
    a[14] = u8(k >> 8);
    a[15] = u8(k);
    ASSERT_EQ(dp_ip6_radvd_dnsserver(dp, a.data(), 0), 0);
  }
  ASSERT_EQ(dp_ip6_radvd_dns_got_commit(dp, 0), 0);
  EXPECT_EQ(dp->ip6_radvd->dns_count, 130u);
  const Bytes f = snd_.packets.back();
  EXPECT_EQ(get_be16(f.data() + 14 + 4) + 54u, f.size());
  const Bytes o = last_rdnss();
  ASSERT_EQ(o.size(), 8u + 127 * 16);
  EXPECT_EQ(o[1], 255);
  EXPECT_EQ(o[8 + 126 * 16 + 15], 126);
  EXPECT_EQ(residue(f, 14), 0);
}

// Without memory: a server not learned is "alloc ip6_dns_learned_entry
// failed" and -1, a round's copy stops at the entry it could not make, and
// a solicitation whose answer cannot be built is consumed with nothing
// sent; nothing leaks.
TEST_F(Radvd, AllocationFailures) {
  enable_and_ready();
  ASSERT_EQ(dp_ip6_radvd_dns_got_begin(dp, 0), 0);
  for (u8 k : {1, 2, 3}) ASSERT_EQ(dp_ip6_radvd_dnsserver(dp, dns(k).data(), 0), 0);
  ASSERT_EQ(dp_ip6_radvd_dns_got_commit(dp, 0), 0);
  prints.clear();
  platform::alloc_fail_nth(1);
  EXPECT_EQ(dp_ip6_radvd_dnsserver(dp, dns(9).data(), 1), -1);
  EXPECT_EQ(count_lines("alloc ip6_dns_learned_entry failed"), 1u);
  platform::alloc_fail_nth(2);
  ASSERT_EQ(dp_ip6_radvd_dns_got_begin(dp, 1), 0);  // keeps source 0's three
  EXPECT_EQ(count_lines("alloc ip6_dns_learned_entry failed"), 2u);
  u32 copied = 0;
  for (const ip6_dns_learned_entry* e = dp->ip6_radvd->learning; e; e = e->next) copied++;
  EXPECT_EQ(copied, 1u);
  snd_.packets.clear();
  sk_buff* rs = packet(solicitation(kPeerLL));
  const u64 failed = platform::alloc_failed_count();
  platform::alloc_fail_nth(1);  // the answer's buffer
  dp_rcv_packet(dp, rs);
  platform::alloc_fail_nth(0);
  EXPECT_EQ(platform::alloc_failed_count(), failed + 1);
  EXPECT_TRUE(snd_.packets.empty());
  EXPECT_TRUE(rcv_.packets.empty());
}

}  // namespace

namespace {

std::atomic<int> g_sent{0};
void count_sent(void*, sk_buff* s) {
  g_sent++;
  kfree_skb(s);
}
void drop_all(void*, sk_buff* s) { kfree_skb(s); }
void drop_all3(void*, sk_buff* s, u32) { kfree_skb(s); }

using RadvdTsan = dptest::DpTest;

// Advertisements of the timer on the clock's thread while other threads
// answer solicitations, toggle the pipe's IPv6 and the switch, learn
// servers and read the view: no deadlock (the timer is never armed or
// stopped under the lock its callback takes), no freed server read; after
// it all the sender still advertises on its own.
TEST_F(RadvdTsan, TimerRacesSolicitationsAndDisconnects) {
  datapipe* dp = dp_create(DP_PKTTYPE_RAWIP, 0, nullptr, count_sent, drop_all3, nullptr, nullptr, drop_all, drop_all3,
                           nullptr);
  ASSERT_NE(dp, nullptr);
  cprocfs_dir* root = cprocfs_create_root_dir("radvdts");
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(dp_setname(dp, "wan"), 0);
  dp_cprocfs_attach_dir(dp, root);
  ASSERT_EQ(dp_add_module(dp, "ip6_radvd"), 0);
  ASSERT_EQ(dp_create_complete(dp), 0);
  dp_set_ipv6_linklocal(dp, kLinkLocal, nullptr);
  ASSERT_EQ(dp_ip6_radvd_set_intervals(dp, 3, 4, 0), 0);
  ASSERT_EQ(dp_ip6_radvd_enable(dp, 1), 0);
  dp_call_notifier(dp, DP_EVENT_IPV6 | DP_EVENT_READY_TO_SEND);
  const Bytes rs = solicitation(kPeerLL, false);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 2000; i++) dp_rcv_packet(dp, dptest::skb_of(rs));
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 300; i++) {
      dp_call_notifier(dp, DP_EVENT_IPV6 | (i % 2 ? DP_EVENT_READY_TO_SEND : DP_EVENT_DISCONNECTED));
      dp_ip6_radvd_dns_got_begin(dp, u32(i % 3));
      for (u8 k = 0; k < 4; k++) dp_ip6_radvd_dnsserver(dp, dns(u8(k + i % 5)).data(), u32(i % 3));
      dp_ip6_radvd_dns_got_commit(dp, 0);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 300; i++) {
      dp_ip6_radvd_enable(dp, u32(i % 4 != 0));
      dp_ip6_radvd_set_mtu(dp, u16(1280 + i % 7));
      std::string out;
      EXPECT_EQ(platform::procfs_read("radvdts/wan/ip6_radvd/info", &out), 0);
    }
  });
  std::thread clock([&] {
    while (!stop.load()) platform::advance(1000);
  });
  for (auto& t : threads) t.join();
  stop = true;
  clock.join();
  ASSERT_EQ(dp_ip6_radvd_enable(dp, 1), 0);
  dp_call_notifier(dp, DP_EVENT_IPV6 | DP_EVENT_READY_TO_SEND);
  const int before = g_sent.load();
  platform::advance(5000);
  EXPECT_GE(g_sent.load(), before + 1);
  dp_destroy(dp);
  cprocfs_delete_dir(root);
}

}  // namespace
