// The DHCPv4 server against a real client: an Ethernet pipe with the ping
// sender and the server (ARP at its device end, as on the bridge's pipe),
// its device end on a TAP in a namespace C of the test where busybox
// udhcpc asks for an address, in-process on the real-time clock. Until the
// IPsec bridge builds this pipe in knoltd, this is where the server meets
// real clients. Needs root and /dev/net/tun (else exit 77); under CI=true
// a missing busybox fails.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/schemas/dhcpoptions.h"
#include "datapipe/datapipe.h"
#include "datapipe/dpenv_standalone.h"
#include "datapipe/skbsupport.h"
#include "host/wires.h"
#include "ipv4/dhcpd.h"
#include "ipv4/ipv4_ops.h"
#include "platform/testing/kernel_test.h"
#include "platform/testing/pcap_file.h"
#include "platform/time.h"
#include "support/ctimer.h"
#include "tests/integration/dhcpd_netns_testing.h"
#include "tests/integration/tap_netns_testing.h"

namespace {

using knoltwires::Bytes;
using netnstest::g_id;
using netnstest::Ns;
using netnstest::sh;
using netnstest::slurp;
using netnstest::wait_for;
using dhcpdtest::kMac;
using dhcpdtest::Server;


class DhcpdNetns : public netnstest::TapNetnsTest {
 protected:
  DhcpdNetns() : TapNetnsTest("dhcpd_netns", kMac, "DHCPD_NETNS_KEEP") {}
};

// Runs udhcpc in C once (bounded); its script records what it was given.
std::string udhcpc(const Ns& c, const std::string& busybox, const std::string& dir, const std::string& eth) {
  const std::string script = dir + "/script.sh";
  {
    std::ofstream f(script);
    f << "#!/bin/sh\n[ \"$1\" = bound ] && echo \"$ip $subnet $router $dns $lease\" > " << dir << "/bound\nexit 0\n";
  }
  sh("chmod +x " + script + "; rm -f " + dir + "/bound");
  if (!sh(c.exec("timeout 30 " + busybox + " udhcpc -f -q -n -t 5 -T 3 -i " + eth + " -s " + script + " >" + dir +
                 "/udhcpc.log 2>&1")))
    ADD_FAILURE() << slurp(dir + "/udhcpc.log");
  return slurp(dir + "/bound");
}

TEST_F(DhcpdNetns, BusyboxUdhcpcGetsTheFirstAddress) {
  const std::string busybox = platform::testing::find_tool("busybox");
  REQUIRE_TOOL(!busybox.empty(), "busybox");
  const Ns* c = wire("c");
  ASSERT_TRUE(c);
  Server srv(eth);
  ASSERT_NE(srv.dp, nullptr);
  EXPECT_EQ(udhcpc(*c, busybox, dir, eth), "198.51.100.2 255.255.255.0 198.51.100.1 198.51.100.1 600\n")
      << slurp(dir + "/udhcpc.log");
  EXPECT_NE(srv.leases().find(" 198.51.100.2 "), std::string::npos) << srv.leases();
}

// A kernel host in C (another MAC) already holds .2 and answers the probe:
// the client is offered .3.
TEST_F(DhcpdNetns, ProbeAnsweredByAKernelHost) {
  const std::string busybox = platform::testing::find_tool("busybox");
  REQUIRE_TOOL(!busybox.empty(), "busybox");
  const Ns* c = wire("h");
  ASSERT_TRUE(c);
  ASSERT_TRUE(sh("ip -n " + c->name + " link add mv0 link " + eth + " type macvlan mode bridge && ip -n " + c->name +
                 " addr add 198.51.100.2/24 dev mv0 && ip -n " + c->name + " link set mv0 up"));
  Server srv(eth);
  ASSERT_NE(srv.dp, nullptr);
  EXPECT_EQ(udhcpc(*c, busybox, dir, eth), "198.51.100.3 255.255.255.0 198.51.100.1 198.51.100.1 600\n")
      << slurp(dir + "/udhcpc.log");
}

}  // namespace

int main(int argc, char** argv) { return netnstest::run_pipe_main(argc, argv, "kq"); }
