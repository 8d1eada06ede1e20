// The BFD echo check against a Linux router's forwarding plane: the namespace
// W at the far end of the TUN (tun_pipe_testing.h) forwards the echoes back
// to the pipe with their TTL (hop limit) lowered to 254. Forwarding off, the
// echoes stop and the check reports down; on again, up. tshark decodes the
// echoes as BFD.
//
// This runs the module without knoltd: the core's commands and WAN wires
// that start it in knoltd are not part of it.
#include <cstdarg>

#include "ipv4/bfdecho.h"
#include "tun_pipe_testing.h"

namespace {

using dptest::Bytes;
using namespace tunpipe;

class BfdEchoNetns : public TunPipeTest {
 public:
  void SetUp() override {
    DpTest::SetUp();
    start({"bfdecho4", "bfdecho6"});
    answer_wait_ms = 300;
    if (dp) dp_bfdecho_set_status_cb(dp, status_cb, this);
  }
  static void status_cb(datapipe*, void* arg, ...) {
    va_list ap;
    va_start(ap, arg);
    const u32 ver = va_arg(ap, u32);
    const u32 state = va_arg(ap, u32);
    va_end(ap);
    static_cast<BfdEchoNetns*>(arg)->reports.push_back(std::to_string(ver) + ":" + bfd_ctrl_state2str(state));
  }
  void forwarding(bool on) {
    const std::string v = on ? "1" : "0";
    ASSERT_TRUE(sh("ip netns exec " + ns + " sysctl -q -w net.ipv4.ip_forward=" + v +
                   " net.ipv4.conf.all.send_redirects=0 net.ipv4.conf." + dev + ".send_redirects=0" +
                   " net.ipv6.conf.all.forwarding=" + v));
  }
  // Steps until the state is reached; the number of steps, or -1.
  int steps_until(const std::string& report, int most) {
    for (int i = 1; i <= most; i++) {
      step();
      if (!reports.empty() && reports.back() == report) return i;
    }
    return -1;
  }
  std::string status() {
    std::string out;
    bfdecho_procfs_show_status(dp_module_get(dp, "bfdecho4"), platform::testing::print_to_string, &out);
    return out;
  }
  std::vector<std::string> reports;
};

TEST_F(BfdEchoNetns, LinuxForwardingUpDownAndUp) {
  forwarding(true);
  const bfdechocfg c{1, 0, 4, 1};
  ASSERT_EQ(dp_bfdecho_set_config(dp, &c), 0);
  dpmodchain_connected(&dp->ipv4chain);
  EXPECT_EQ(reports, (std::vector<std::string>{"0:admin down", "4:init"}));
  // The first echo went out at once; the router returns it.
  ASSERT_GE(steps_until("4:up", 3), 1);
  size_t returned = 0;
  for (const Bytes& b : wire.back)
    if (b.size() >= 52 && b[0] == 0x45 && get_be16(&b[20]) == 3785) {
      returned++;
      EXPECT_EQ(b[8], 254);
    }
  EXPECT_GE(returned, 1u);
  // Forwarding off: five ticks without an echo, then down.
  forwarding(false);
  EXPECT_EQ(steps_until("4:down", 10), 5);
  // On again: up with the next echo.
  forwarding(true);
  EXPECT_EQ(steps_until("4:up", 3), 1);
  const std::string s = status();
  EXPECT_NE(s.find("enabled            : yes\nstate              : up\nipversion          : 0 (used 4)\n"
                   "detect_mult        : 4\ninterval           : 1\n"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("   init            : 1\n   up              : 2\n   down            : 1\n"), std::string::npos) << s;
  EXPECT_NE(s.find("   IPv4 RX MISMATCH: 0\n   IPv4 RX BAD     : 0\n"), std::string::npos) << s;

  const std::string tshark = platform::testing::find_tool("tshark");
  REQUIRE_TOOL(!tshark.empty(), "tshark");
  platform::testing::PcapFile pcap(platform::testing::kPcapRawIp);
  for (auto& [t, f] : wire.sent) pcap.add(f);
  for (auto& f : wire.back) pcap.add(f);
  const std::string path = dir + "/bfd.pcap";
  ASSERT_TRUE(pcap.write(path));
  const auto lines = platform::testing::run_lines(
      tshark + " -r " + path + " -d udp.port==3785,bfd -Y bfd -T fields -E separator=, -e ip.ttl "
               "-e bfd.version -e bfd.message_length -e bfd.detect_time_multiplier -e bfd.my_discriminator");
  char disc[16];
  snprintf(disc, sizeof disc, "0x%08x", dp->bfdecho->my_discriminator);
  size_t sent = 0, back = 0;
  for (const std::string& l : lines) {
    const std::string tail = ",1,24,4," + std::string(disc);
    ASSERT_GE(l.size(), tail.size()) << l;
    EXPECT_EQ(l.substr(l.size() - tail.size()), tail) << l;
    if (l.rfind("255,", 0) == 0) sent++;
    if (l.rfind("254,", 0) == 0) back++;
  }
  EXPECT_EQ(sent, wire.sent.size());
  EXPECT_GE(back, 2u);
}

TEST_F(BfdEchoNetns, Ipv6ForwardedWithHopLimit254) {
  forwarding(true);
  const bfdechocfg c{1, 6, 4, 1};
  ASSERT_EQ(dp_bfdecho_set_config(dp, &c), 0);
  dpmodchain_connected(&dp->ipv6chain);
  ASSERT_GE(steps_until("6:up", 3), 1);
  size_t returned = 0;
  for (const Bytes& b : wire.back)
    if (b.size() >= 72 && (b[0] >> 4) == 6 && b[6] == 17 && get_be16(&b[40]) == 3785) {
      returned++;
      EXPECT_EQ(b[7], 254);
    }
  EXPECT_GE(returned, 1u);
  EXPECT_EQ(dp->bfdecho->packets[BFDECHO_V6_RX_MISMATCH], 0u);
}

}  // namespace
