// The PPPoE client in-process against Debian's pppoe-server in a namespace
// of the test: the module's PPPoE socket on an Ethernet device whose TAP
// lies in the server's namespace carries the discovery, PADI to PADS, and
// the session's first LCP frames. The host kernel has no PPP, so the
// server's pppd ends at once and the server sends its PADT ("Child pppd
// process terminated"), which ends the session with code 0 and our PADT
// back. Two ways in: the client with callbacks of the test, and a PPP
// interface of the PPP-over-datapipe layer on the engine "pppoe". tshark
// in the namespace checks the wire. Needs root and /dev/net/tun (else
// exit 77).
#include <algorithm>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/wires.h"
#include "platform/testing/pcap_file.h"
#include "tests/integration/netns_testing.h"
#include "tests/integration/pppoe_netns_testing.h"

namespace {

using netnstest::g_id;
using netnstest::Ns;
using netnstest::sh;
using namespace pppoenetns;

// The server, the wire and tshark in one namespace; the PPPoE socket on
// the wire's device.
struct Lab {
  Ns s{"s"};
  std::string eth = g_id + "e";
  std::string pcap = platform::testing::temp_file("pppoe_server_netns") + ".pcap";
  std::unique_ptr<Proc> tshark, server;
  bool wires = false;

  Lab() {
    clear_events();
    std::string err;
    wires = knoltwires::wires_start({knoltwires::Spec{knoltwires::Kind::eth, eth, s.name}}, "", &err);
    EXPECT_TRUE(wires) << err;
    EXPECT_TRUE(sh("ip -n " + s.name + " link set " + eth + " up"));
    g_edev.sock = pppoesocket_register_device_for_client(eth.c_str(), to_client, &g_edev, nullptr);
    EXPECT_NE(g_edev.sock, nullptr);
    tshark = std::make_unique<Proc>(
        s.exec("timeout --foreground 60 /usr/bin/tshark -q -i " + eth + " -w " + pcap + " 2>/dev/null"));
    EXPECT_TRUE(wait_for([&] { return listening(s.name, "0003"); }));
    // Foreground, so that stopping it by its PID ends it; its pppd gets
    // addresses of the documentation range.
    server = std::make_unique<Proc>(s.exec("timeout --foreground 60 pppoe-server -F -I " + eth +
                                           " -C knolt-ac -L 192.0.2.1 -R 192.0.2.10 -N 2 >/dev/null 2>&1"));
    EXPECT_TRUE(wait_for([&] { return listening(s.name, "8863"); }));
  }
  // The capture, one line a frame, once it holds `n` frames that `last` (a
  // display filter) takes.
  std::vector<std::string> frames(const std::string& last, int n = 1) {
    EXPECT_TRUE(netnstest::wait_captured(pcap, last, n)) << "the capture holds fewer than " << n << " frames of " << last;
    if (tshark) tshark->stop();
    return platform::testing::run_lines(
        "/usr/bin/tshark -n -r '" + pcap +
        "' -Y 'pppoed || pppoes' -T fields -E separator=/s -e eth.src -e pppoe.code -e pppoe.session_id "
        "-e pppoed.tags.host_uniq -e pppoed.tags.ac_cookie -e pppoed.tags.generic_error -e ppp.protocol "
        "2>/dev/null");
  }
  ~Lab() {
    if (server) server->stop();
    if (tshark) tshark->stop();
    if (g_edev.sock) pppoesocket_unregister_device_for_client(eth.c_str());
    g_edev.sock = nullptr;
    if (wires) knoltwires::wires_stop();
    unlink(pcap.c_str());
  }
};

bool tools(const char** missing) {
  if (platform::testing::find_tool("pppoe-server").empty()) *missing = "pppoe-server (package pppoe)";
  else if (access("/usr/sbin/pppd", X_OK) != 0) *missing = "pppd (package ppp)";
  else if (access("/usr/bin/tshark", X_OK) != 0) *missing = "tshark";
  else return true;
  return false;
}

// The discovery on the wire: PADI, PADO, PADR with the server's cookie,
// PADS, the server's PADT with its text, and ours back.
// The AC's MAC that the client took must be the PADO's source.
void check_wire(const std::vector<std::string>& lines, const std::string& sid, const std::string& connected) {
  std::vector<std::string> codes;
  std::string cookie_pado, cookie_padr, hostuniq, generic, ac;
  for (const std::string& l : lines) {
    const std::string code = field(l, 1);
    if (code == "0x00") continue;
    codes.push_back(code);
    if (code == "0x09") hostuniq = field(l, 3);
    if (code == "0x07") {
      cookie_pado = field(l, 4);
      ac = field(l, 0);
    }
    if (code == "0x19") cookie_padr = field(l, 4);
    if (code == "0xa7" && generic.empty()) generic = l;
  }
  // A PADO that reaches a loaded client after half a second meets a
  // retransmitted PADI, which the server answers too: the PADIs and PADOs
  // before the PADR count as one exchange.
  const auto padr = std::find(codes.begin(), codes.end(), "0x19");
  if (padr != codes.end() && padr - codes.begin() > 2 && codes[0] == "0x09" &&
      std::all_of(codes.begin(), padr, [](const std::string& c) { return c == "0x09" || c == "0x07"; }) &&
      std::count(codes.begin(), padr, "0x09") <= 3 && std::find(codes.begin(), padr, "0x07") != padr) {
    codes.erase(codes.begin(), padr);
    codes.insert(codes.begin(), {"0x09", "0x07"});
  }
  const std::vector<std::string> want = {"0x09", "0x07", "0x19", "0x65", "0xa7", "0xa7"};
  EXPECT_EQ(codes, want) << testing::PrintToString(lines);
  EXPECT_EQ(hostuniq.size(), 60u) << hostuniq;  // 30 bytes in hex
  EXPECT_FALSE(cookie_pado.empty());
  EXPECT_EQ(cookie_padr, cookie_pado);
  EXPECT_FALSE(ac.empty());
  EXPECT_EQ(connected.substr(connected.size() - ac.size()), ac);
  EXPECT_NE(generic.find(sid), std::string::npos) << generic;
  EXPECT_NE(generic.find("Child pppd process terminated"), std::string::npos) << generic;
}

std::string sid_hex(const std::string& connected) {
  const size_t p = connected.find("sid ");
  if (p == std::string::npos) return "?";
  char b[8];
  snprintf(b, sizeof b, "0x%04x", unsigned(std::stoul(connected.substr(p + 4))));
  return b;
}

TEST(PppoeServerNetns, DiscoveryToSessionAndTheServersPadtEndsItWithCodeZero) {
  const char* missing = nullptr;
  REQUIRE_TOOL(tools(&missing), missing);
  Lab lab;
  ASSERT_NE(g_edev.sock, nullptr);
  g_handle = PPPoEConnect(nullptr, &kClient, "", &g_edev);
  ASSERT_GT(g_handle.load(), 0);
  EXPECT_TRUE(wait_for([] { return saw("disconnected"); })) << testing::PrintToString(events());
  const std::vector<std::string> ev = events();
  ASSERT_GE(ev.size(), 2u) << testing::PrintToString(ev);
  EXPECT_EQ(ev[0].rfind("connected sid 1 ac knolt-ac ", 0), 0u) << ev[0];
  EXPECT_EQ(ev.back(), "disconnected 0 (none)");
  // The record is gone.
  pppoe_channelinfo info;
  EXPECT_EQ(PPPoEChannelInfo(g_handle, &info), -2);
  check_wire(lab.frames("pppoe.code == 0xa7", 2), sid_hex(ev[0]), ev[0]);
}

TEST(PppoeServerNetns, ThePppInterfaceDialsThroughTheEngine) {
  const char* missing = nullptr;
  REQUIRE_TOOL(tools(&missing), missing);
  Lab lab;
  ASSERT_NE(g_edev.sock, nullptr);
  static char name[] = "internet";
  pppcfg_target cfg{};
  cfg.name = name;
  pppdpinterface* pi =
      PPPDP_alloc_interface(&cfg, &pppoechannel_engine, pi_pkt, pi_drop, pi_pkt, pi_drop, pi_pkt, nullptr, nullptr);
  ASSERT_NE(pi, nullptr);
  PPPDP_set_callbacks_low(
      pi, [](pppdpinterface*, int ch) { event("channel up " + std::to_string(ch)); },
      [](pppdpinterface*, int ch) { event("channel down " + std::to_string(ch)); });
  ASSERT_EQ(PPPDP_set_channel_parameter(pi, "", reinterpret_cast<uintptr_t>(&g_edev)), 0);
  PPPDP_interface_ipv4_enable(pi, 2);
  PPPDP_connect_ipv4(pi);
  EXPECT_TRUE(wait_for([] { return saw("channel down"); })) << testing::PrintToString(events());
  EXPECT_TRUE(saw("channel up"));
  const std::vector<std::string> lines = lab.frames("pppoes && ppp.protocol == 0xc021");
  // The PPP library spoke first on the session: an LCP Configure-Request.
  bool lcp = false;
  for (const std::string& l : lines)
    if (field(l, 1) == "0x00" && l.find("0xc021") != std::string::npos) lcp = true;
  EXPECT_TRUE(lcp) << testing::PrintToString(lines);
  PPPDP_disconnect(pi);
  PPPDP_free_interface(pi);
}

}  // namespace

int main(int argc, char** argv) { return pppoenetns::run_tests(argc, argv, "po"); }
