// The RS/RA client against radvd: radvd runs in the namespace W at the far
// end of the TUN (tun_pipe_testing.h), on W's link-local fe80::1, with its
// configuration, pid file and log in the test's directory. The pipe's IPv6
// control connects in mode native: our solicitation draws radvd's answer,
// which gives the pipe 2001:db8:aa:: with our interface identifier, MTU
// 1480 and three servers; addrconf ok follows and the control starts DHCPv6
// for the M flag. tshark decodes our solicitation.
//
// This runs the module without knoltd: the knoltd run over a raw-IP WAN
// wire is ip6_addrconf_knoltd_netns_test.sh.
#include <chrono>
#include <thread>

#include "datapipe/dpstandin_log_testing.h"
#include "ipv6/ip6_dhcpc.h"
#include "ipv6/ip6ctl_testing.h"
#include "ipv6/ipv6_ops.h"
#include "tun_pipe_testing.h"

namespace {

using dptest::Bytes;
using namespace tunpipe;

const u8 kOwnLL[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
const u8 kRouterLL[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

bool contains(const std::vector<std::string>& v, const std::string& s) {
  for (const auto& x : v)
    if (x == s) return true;
  return false;
}

class RadvdNetns : public TunPipeTest {
 public:
  void SetUp() override {
    DpTest::SetUp();
    start({"ip6_addrconf", "ip6_dhcpc", "ip6ctl"});
  }
  void start_radvd() {
    ASSERT_TRUE(sh("ip -n " + ns + " -6 addr add fe80::1/64 dev " + dev + " nodad"));
    ASSERT_TRUE(sh("ip netns exec " + ns + " sysctl -qw net.ipv6.conf.all.forwarding=1"));
    write_file("radvd.conf", "interface " + dev +
                                 " {\n"
                                 "  AdvSendAdvert on;\n"
                                 "  MinRtrAdvInterval 3;\n"
                                 "  MaxRtrAdvInterval 4;\n"
                                 "  AdvManagedFlag on;\n"
                                 "  AdvSourceLLAddress off;\n"
                                 "  AdvLinkMTU 1480;\n"
                                 "  prefix 2001:db8:aa::/64 { AdvOnLink on; AdvAutonomous on; };\n"
                                 "  RDNSS 2001:db8:d::1 2001:db8:d::2 2001:db8:d::3 { AdvRDNSSLifetime 600; };\n"
                                 "};\n");
    peer = new Peer(ns,
                    {"radvd", "-n", "-C", dir + "/radvd.conf", "-p", dir + "/radvd.pid", "-m", "stderr"},
                    dir + "/radvd.log");
    for (int i = 0; i < 100 && access((dir + "/radvd.pid").c_str(), F_OK) != 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(access((dir + "/radvd.pid").c_str(), F_OK), 0) << "radvd did not start";
  }
  std::string radvd_log() {
    std::ifstream in(dir + "/radvd.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  ip6test::Recorder rec;
};

TEST_F(RadvdNetns, AnswerToOurSolicitationConfiguresThePipe) {
  if (!dp) return;
  if (!have("radvd")) GTEST_SKIP() << skipped;
  start_radvd();
  dp_set_ipv6_linklocal(dp, kOwnLL, kRouterLL);
  rec.attach(dp);
  rec.on<DP_IPV6_DNSSERVER, DP_IPV6_ADDRCONF_OK, DP_IPV6_ADDRCONF_ERROR, DP_IPV6_LLDAD_OK>(dp);
  dp_standin_log_clear();
  dp_ip6_set_mode(dp, 2);
  dp_ip6ctl_connect(dp);

  // The solicitation goes out at once; radvd answers when its own spacing
  // of advertisements lets it, so the test waits for that answer in real
  // time rather than stepping the pipe through its retries.
  ASSERT_FALSE(wire.sent.empty());
  std::vector<std::string> seen;
  const bool configured = feed_until(
      [&] {
        for (auto& l : rec.take()) seen.push_back(l);
        return contains(seen, "ev 6030");
      },
      30000);
  ASSERT_TRUE(configured) << radvd_log();
  EXPECT_FALSE(contains(seen, "ev 6040"));
  EXPECT_TRUE(contains(seen, "addr 2001:db8:aa::1234:5678:9abc:def0 64 86400 14400 0"));
  for (const char* a : {"2001:db8:d::1", "2001:db8:d::2", "2001:db8:d::3"})
    EXPECT_TRUE(contains(seen, std::string("dns 1 ") + a + " 600")) << a;
  EXPECT_EQ(dp->ipv6.ra_mtu, 1480);
  EXPECT_TRUE(dp_ip6opt(dp, DP_IP6OPT_RA_M));
  EXPECT_EQ(dp->ipv6_hoplimit, 64);
  // Mode native with the M flag: DHCPv6 with IA_NA, the client soliciting.
  const ip6_dhcpc_context* client = ip6_dhcpc_of(dp);
  ASSERT_NE(client, nullptr);
  EXPECT_STREQ(ip6_dhcpc_state2str(client->state), "selecting");
  EXPECT_EQ(client->ia_na_requested, 1u);
  EXPECT_EQ(dp->dropcounter[DP_DROP_BY_IP6_NDISC][1], 0u);

  const std::string tshark = platform::testing::find_tool("tshark");
  REQUIRE_TOOL(!tshark.empty(), "tshark");
  platform::testing::PcapFile pcap(platform::testing::kPcapRawIp);
  for (auto& [t, f] : wire.sent) pcap.add(f);
  const std::string path = dir + "/rs.pcap";
  ASSERT_TRUE(pcap.write(path));
  const auto lines = platform::testing::run_lines(
      tshark + " -r " + path + " -Y icmpv6.type==133 -T fields -E separator=, "
               "-e ipv6.src -e ipv6.dst -e ipv6.hlim -e icmpv6.code -e icmpv6.checksum.status");
  ASSERT_FALSE(lines.empty());
  // Every router solicitation we sent, read as one (the DHCPv6 client's
  // solicitations go out beside them).
  size_t rs = 0;
  for (auto& [t, f] : wire.sent)
    if (f.size() > 40 && f[0] >> 4 == 6 && f[6] == 58 && f[40] == 133) rs++;
  EXPECT_EQ(lines.size(), rs);
  for (const std::string& l : lines) EXPECT_EQ(l, "fe80::1234:5678:9abc:def0,ff02::2,255,0,1") << l;
}

}  // namespace
