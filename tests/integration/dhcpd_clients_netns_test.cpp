// The DHCPv4 server against ISC dhclient and dhcpcd: the bridge-like pipe
// (ARP, ping sender, server) in the test process with its device end on a
// TAP in a namespace C of the test, where the client runs with a script of
// the test's own that records what it was given. Each client gets .2 with
// the bridge's lease times; tshark in C decodes the OFFER and the ACK
// (options 53, 54, 51, 58 = L/2, 59 = 7L/8, 1, 3, 6, 28, sname empty, UDP
// 67 to 68); `dhclient -r` releases and "leases" shows 0 seconds left. A
// relay agent's kernel socket receives the OFFER to its relayed DISCOVER.
// Needs root and /dev/net/tun (else exit 77); under CI=true a missing
// client or tshark fails.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/testing/pcap_file.h"
#include "tests/integration/dhcpd_netns_testing.h"
#include "tests/integration/tap_netns_testing.h"

namespace {

namespace pt = platform::testing;
using dhcpdtest::kMac;
using dhcpdtest::Server;
using netnstest::Ns;
using netnstest::Proc;
using netnstest::sh;
using netnstest::slurp;
using netnstest::wait_for;

class DhcpdClients : public netnstest::TapNetnsTest {
 protected:
  DhcpdClients() : TapNetnsTest("dhcpd_clients", kMac, "DHCPD_CLIENTS_KEEP") {}

  // The client's script: on a lease it records the reason, address, mask,
  // routers, DNS servers and lease time, and puts the address on the
  // interface (dhclient's RELEASE goes out from it).
  std::string script() {
    const std::string path = dir + "/script.sh";
    std::ofstream f(path);
    f << "#!/bin/sh\ncase \"$reason\" in BOUND|REBOOT)\n"
      << "  ip addr add \"$new_ip_address/24\" dev \"$interface\" 2>/dev/null\n"
      << "  echo \"$reason $new_ip_address $new_subnet_mask $new_routers $new_domain_name_servers "
         "$new_dhcp_lease_time\" >>"
      << dir << "/bound;;\nesac\nexit 0\n";
    f.close();
    sh("chmod +x " + path);
    return path;
  }

  // tshark on the client's side, live before the client starts: a probe
  // datagram to port 9 of a made-up neighbour is taken first, then the
  // probe's address is gone again.
  std::unique_ptr<Proc> capture(const Ns& c) {
    pcap = dir + "/c.pcap";
    auto p = std::make_unique<Proc>(c.exec("tshark -n -a duration:60 -i " + eth +
                                           " -f 'udp port 67 or udp port 68 or udp port 9' -w " + pcap + " >" + dir +
                                           "/tshark.log 2>&1"));
    sh("ip -n " + c.name + " addr add 192.0.2.9/24 dev " + eth + " && ip -n " + c.name +
       " neigh add 192.0.2.10 lladdr 02:00:00:00:00:10 dev " + eth);
    EXPECT_TRUE(pt::wait_capture_live(
        pcap, [&] { sh(c.exec("bash -c 'echo probe >/dev/udp/192.0.2.10/9' 2>/dev/null")); }))
        << slurp(dir + "/tshark.log");
    sh("ip -n " + c.name + " addr del 192.0.2.9/24 dev " + eth);
    return p;
  }

  // The OFFER and the ACK as tshark reads them, once the capture holds the
  // ACK.
  std::vector<std::string> replies(Proc* cap) {
    netnstest::wait_captured(pcap, "dhcp.option.dhcp == 5");
    cap->stop();
    return pt::run_lines("tshark -n -r " + pcap +
                         " -Y 'dhcp.option.dhcp == 2 || dhcp.option.dhcp == 5' -T fields -E separator=+"
                         " -e udp.srcport -e udp.dstport -e dhcp.option.dhcp -e dhcp.option.dhcp_server_id"
                         " -e dhcp.option.ip_address_lease_time -e dhcp.option.renewal_time_value"
                         " -e dhcp.option.rebinding_time_value -e dhcp.option.subnet_mask -e dhcp.option.router"
                         " -e dhcp.option.domain_name_server -e dhcp.option.broadcast_address -e dhcp.server"
                         " -e dhcp.ip.your");
  }

  static std::vector<std::string> want(bool with_offer) {
    const std::string rest =
        "+198.51.100.1+600+300+525+255.255.255.0+198.51.100.1+198.51.100.1+198.51.100.255++198.51.100.2";
    if (!with_offer) return {"67+68+5" + rest};
    return {"67+68+2" + rest, "67+68+5" + rest};
  }

  std::string pcap;
};

TEST_F(DhcpdClients, DhclientLeasesAndReleases) {
  const std::string dhclient = pt::find_tool("dhclient");
  REQUIRE_TOOL(!dhclient.empty(), "dhclient");
  REQUIRE_TOOL(!pt::find_tool("tshark").empty(), "tshark");
  const Ns* c = wire("c");
  ASSERT_TRUE(c);
  Server srv(eth);
  ASSERT_NE(srv.dp, nullptr);
  auto cap = capture(*c);
  const std::string files = " -lf " + dir + "/dhclient.leases -pf " + dir + "/dhclient.pid -sf " + script() + " ";
  Proc client(c->exec("timeout 60 " + dhclient + " -d -1 -v" + files + eth + " >" + dir + "/dhclient.log 2>&1"));
  ASSERT_TRUE(wait_for([&] { return !slurp(dir + "/bound").empty(); }, 30)) << slurp(dir + "/dhclient.log");
  EXPECT_EQ(slurp(dir + "/bound"), "BOUND 198.51.100.2 255.255.255.0 198.51.100.1 198.51.100.1 600\n");
  EXPECT_EQ(replies(cap.get()), want(true));
  EXPECT_NE(srv.leases().find(" 198.51.100.2 "), std::string::npos) << srv.leases();

  // dhclient -r: the running client stopped, the lease released.
  EXPECT_TRUE(sh(c->exec("timeout 30 " + dhclient + " -r -v" + files + eth + " >>" + dir + "/dhclient.log 2>&1")))
      << slurp(dir + "/dhclient.log");
  EXPECT_TRUE(wait_for([&] { return srv.leases().find(" 198.51.100.2 0 ") != std::string::npos; }, 10))
      << srv.leases() << slurp(dir + "/dhclient.log");
  client.stop();
}

TEST_F(DhcpdClients, DhcpcdLeases) {
  const std::string dhcpcd = pt::find_tool("dhcpcd");
  REQUIRE_TOOL(!dhcpcd.empty(), "dhcpcd");
  REQUIRE_TOOL(!pt::find_tool("tshark").empty(), "tshark");
  const Ns* c = wire("d");
  ASSERT_TRUE(c);
  Server srv(eth);
  ASSERT_NE(srv.dp, nullptr);
  auto cap = capture(*c);
  // IPv4 only, in the foreground, once; no configuration file, no ARP
  // probe of its own, no link-local fall-back.
  const bool ok = sh(c->exec("timeout 60 " + dhcpcd + " -4 -B -1 -A -L -f /dev/null -c " + script() + " " + eth +
                             " >" + dir + "/dhcpcd.log 2>&1"));
  EXPECT_TRUE(ok) << slurp(dir + "/dhcpcd.log");
  EXPECT_EQ(slurp(dir + "/bound"), "BOUND 198.51.100.2 255.255.255.0 198.51.100.1 198.51.100.1 600\n")
      << slurp(dir + "/dhcpcd.log");
  EXPECT_EQ(replies(cap.get()), want(true));
  EXPECT_NE(srv.leases().find(" 198.51.100.2 "), std::string::npos) << srv.leases();
}

// A relay agent in C (a kernel UDP socket on 198.51.100.77:67) forwards a
// client's DISCOVER: the OFFER comes from 67 to the relay's 67, in a frame
// to the relay's own MAC, so the kernel takes it.
TEST_F(DhcpdClients, RelayAgentSocketGetsTheOffer) {
  const Ns* c = wire("r", "198.51.100.77/24");
  ASSERT_TRUE(c);
  Server srv(eth);
  ASSERT_NE(srv.dp, nullptr);
  const std::string py =
      "import socket,struct\n"
      "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
      "s.bind(('198.51.100.77',67))\n"
      "s.settimeout(5)\n"
      "m=bytearray(240)\n"
      "m[0:4]=b'\\x01\\x01\\x06\\x01'\n"
      "m[4:8]=struct.pack('!I',0x5eed)\n"
      "m[24:28]=socket.inet_aton('198.51.100.77')\n"
      "m[28:34]=bytes.fromhex('02c1000000aa')\n"
      "m[236:240]=b'\\x63\\x82\\x53\\x63'\n"
      "m+=b'\\x35\\x01\\x01\\xff'\n"
      "s.sendto(bytes(m),('198.51.100.1',67))\n"
      "d,a=s.recvfrom(2048)\n"
      "print(a[0],a[1],d[242],socket.inet_ntoa(d[16:20]),d[28:34].hex())\n";
  {
    std::ofstream f(dir + "/relay.py");
    f << py;
  }
  EXPECT_EQ(pt::run_lines(c->exec("timeout 20 /usr/bin/python3 " + dir + "/relay.py 2>&1")),
            std::vector<std::string>{"198.51.100.1 67 2 198.51.100.2 02c1000000aa"});
}

}  // namespace

int main(int argc, char** argv) { return netnstest::run_pipe_main(argc, argv, "kc"); }
