// The PPPoE client and the PPP stack in-process against a real access
// concentrator: a QEMU guest (TCG) booted from the initramfs that
// scripts/guest/build-initramfs makes, its NIC on a TAP bridged in a
// namespace of the test with the TAP of the module's Ethernet device. For
// each role (pppd requiring PAP, then CHAP): the guest answers the PADI of
// the client, PADI to PADS; then a PPP interface of the PPP-over-datapipe
// layer dials through the engine "pppoe": LCP with MRU 1492,
// authentication, IPCP with the ms-dns servers, and LCP Terminate on our
// disconnect, as pppd logs them on the guest's console. Needs root,
// /dev/net/tun, qemu-system-x86_64 and the guest's packages (else exit 77
// or a skip; under CI=true a missing tool fails).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/wires.h"
#include "platform/testing/kernel_test.h"
#include "platform/testing/pcap_file.h"
#include "tests/integration/netns_testing.h"
#include "tests/integration/pppoe_netns_testing.h"

namespace {

using netnstest::g_id;
using netnstest::Ns;
using netnstest::sh;
using namespace pppoenetns;

const char kGuestMac[] = "52:54:00:4b:4e:01";

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The guest image's directory, built once per machine ("" when the build
// failed; *why says what it said).
std::string guest_image(std::string* why) {
  static std::string dir, err;
  static bool tried = false;
  if (!tried) {
    tried = true;
    // Its complaints go to stderr: inside the shell, so that they are kept.
    const std::vector<std::string> out =
        platform::testing::run_lines("sh -c '" + std::string(KNOLT_GUEST_BUILD) + " 2>&1'");
    if (!out.empty() && access((out.back() + "/initramfs.gz").c_str(), R_OK) == 0)
      dir = out.back();
    else
      for (const std::string& l : out) err += l + "\n";
  }
  *why = err;
  return dir;
}

// The guest in role `role` on a bridge with the wire's TAP, booted; the
// PPPoE socket on the wire's device.
struct Guest {
  Ns g{"g"};
  std::string eth = g_id + "e", tap = g_id + "q";
  std::string console = platform::testing::temp_file("pppoe_guest") + ".console";
  std::unique_ptr<Proc> qemu;
  bool wires = false;

  Guest(const std::string& dir, const std::string& role) {
    clear_events();
    std::string err;
    wires = knoltwires::wires_start({knoltwires::Spec{knoltwires::Kind::eth, eth, g.name}}, "", &err);
    EXPECT_TRUE(wires) << err;
    EXPECT_TRUE(sh("ip -n " + g.name + " link add br0 type bridge forward_delay 0 stp_state 0 && ip -n " + g.name +
                   " link set br0 up && ip -n " + g.name + " link set " + eth + " master br0 up && ip -n " + g.name +
                   " tuntap add dev " + tap + " mode tap && ip -n " + g.name + " link set " + tap + " master br0 up"));
    g_edev.sock = pppoesocket_register_device_for_client(eth.c_str(), to_client, &g_edev, nullptr);
    EXPECT_NE(g_edev.sock, nullptr);
    // TCG: KVM hangs on these machines. Bounded by timeout, stopped by PID.
    qemu = std::make_unique<Proc>(g.exec(
        "timeout --foreground 200 qemu-system-x86_64 -machine accel=tcg -cpu max -m 256 -nodefaults "
        "-no-user-config -display none -monitor none -no-reboot -kernel " +
        dir + "/vmlinuz -initrd " + dir + "/initramfs.gz -append 'console=ttyS0 panic=-1 knolt.role=" + role +
        "' -serial file:" + console + " -netdev tap,id=n0,ifname=" + tap +
        ",script=no,downscript=no -device e1000,netdev=n0,mac=" + kGuestMac + " >/dev/null 2>&1"));
  }
  // Both bridge ports forward and the guest's concentrator runs.
  bool ready(const std::string& role) {
    const std::string fwd = "[ $(bridge -n " + g.name + " link show | grep -c 'state forwarding') -eq 2 ]";
    return wait_for([&] { return sh(fwd); }) &&
           wait_for([&] { return log().find("knolt-guest: " + role + " ready") != std::string::npos; }, 150);
  }
  // The console without the serial line's carriage returns.
  std::string log() const {
    std::string t = slurp(console);
    std::erase(t, '\r');
    return t;
  }
  ~Guest() {
    if (qemu) qemu->stop();
    if (g_edev.sock) pppoesocket_unregister_device_for_client(eth.c_str());
    g_edev.sock = nullptr;
    if (wires) knoltwires::wires_stop();
    unlink(console.c_str());
  }
};

std::string dotted(u32 a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
         "." + std::to_string(a & 255);
}

// IPv4 up (protocol 0): "ipv4 OURS PEER DNS1 DNS2" as the PPP stack has them.
void on_connected(pppdpinterface* pi, int v) {
  if (v != 0) return;
  u32 local = 0, peer = 0, dns1 = 0, dns2 = 0;
  {
    PPPDP_guard g;
    PPPLIB_interface_get_ipaddrs(pi->Pid, &local, &peer);
    PPPLIB_interface_get_dnsservers(pi->Pid, &dns1, &dns2);
  }
  event("ipv4 " + dotted(local) + " " + dotted(peer) + " " + dotted(dns1) + " " + dotted(dns2));
}

char g_user[] = "knolt", g_secret[] = "knolt-secret", g_name[] = "internet";

TEST(PppoeGuest, AccessConcentratorsByRole) {
  REQUIRE_TOOL(!platform::testing::find_tool("qemu-system-x86_64").empty(), "qemu-system-x86_64 (qemu-system-x86)");
  REQUIRE_TOOL(!platform::testing::find_tool("bridge").empty(), "bridge (iproute2)");
  std::string why;
  const std::string dir = guest_image(&why);
  REQUIRE_TOOL(!dir.empty(), "the guest image (scripts/guest/build-initramfs: " + why + ")");
  for (const char* role : {"pap", "chap"}) {
    SCOPED_TRACE(role);
    Guest guest(dir, role);
    ASSERT_NE(g_edev.sock, nullptr);
    ASSERT_TRUE(guest.ready(role)) << guest.log();

    // Discovery with the client alone, then our PADT ends the session.
    g_handle = PPPoEConnect(nullptr, &kClient, "", &g_edev);
    ASSERT_GT(g_handle.load(), 0);
    ASSERT_TRUE(wait_for([] { return saw("connected"); })) << testing::PrintToString(events()) << guest.log();
    const std::string connected = events().front();
    EXPECT_EQ(connected.rfind("connected sid ", 0), 0u) << connected;
    EXPECT_NE(connected.find(std::string(" ac knolt-") + role + " " + kGuestMac), std::string::npos) << connected;
    EXPECT_EQ(PPPoEDisconnect(g_handle), 0);
    EXPECT_TRUE(wait_for([] { return saw("disconnected"); })) << testing::PrintToString(events());

    // The PPP stack over the engine: authentication and IPCP with pppd.
    clear_events();
    pppcfg_target cfg{};
    cfg.name = g_name;
    cfg.local = {g_user, g_secret};
    cfg.mode6 = 2;
    cfg.lispgroup = -1;
    pppdpinterface* pi = PPPDP_alloc_interface(&cfg, &pppoechannel_engine, pi_pkt, pi_drop, pi_pkt, pi_drop, pi_pkt,
                                               nullptr, nullptr);
    ASSERT_NE(pi, nullptr);
    PPPDP_set_callbacks(pi, nullptr, nullptr, on_connected, nullptr, nullptr, nullptr,
                        [](pppdpinterface*, int, int v) { event("ppp disconnected " + std::to_string(v)); }, nullptr,
                        [](pppdpinterface*, int code, const char* t) {
                          event("low error " + std::to_string(code) + " " + (t ? t : ""));
                        },
                        [](pppdpinterface*, u16 proto, u32, const char* t) {
                          event("ppp error " + std::to_string(proto) + " " + (t ? t : ""));
                        },
                        [](pppdpinterface*, const char*) { event("auth ok"); });
    ASSERT_EQ(PPPDP_set_channel_parameter(pi, "", reinterpret_cast<uintptr_t>(&g_edev)), 0);
    PPPDP_interface_ipv4_enable(pi, 2);
    PPPDP_interface_ipv6_enable(pi, 1);
    PPPDP_connect_ipv4(pi);
    ASSERT_TRUE(wait_for([] { return saw("ipv4 "); }, 60)) << testing::PrintToString(events()) << guest.log();
    EXPECT_TRUE(saw("auth ok"));
    std::string text;
    PPPDP_show_interface(pi, platform::testing::print_to_string, &text);
    EXPECT_NE(text.find("IPv4 PPP state : OPENED"), std::string::npos) << text;
    // What the PPP stack took is what pppd handed out: our address, its
    // own, and its ms-dns servers.
    std::string ipv4;
    for (const std::string& e : events())
      if (e.rfind("ipv4 ", 0) == 0) ipv4 = e;
    const std::string ours = field(ipv4, 1);
    EXPECT_EQ(ipv4.substr(ipv4.find(' ', 5)), " 192.0.2.1 192.0.2.53 192.0.2.54") << ipv4;
    EXPECT_EQ(ours.rfind("192.0.2.", 0), 0u) << ipv4;
    EXPECT_TRUE(wait_for([&] { return guest.log().find("remote IP address " + ours + "\n") != std::string::npos; }))
        << guest.log();
    std::string log = guest.log();
    EXPECT_NE(log.find("<mru 1492>"), std::string::npos);
    EXPECT_NE(log.find(role == std::string("pap") ? "PAP peer authentication succeeded for knolt"
                                                  : "sent [CHAP Success id="),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("local  IP address 192.0.2.1\n"), std::string::npos) << log;
    // Our disconnect: LCP Terminate, which pppd logs.
    PPPDP_disconnect(pi);
    EXPECT_TRUE(wait_for([] { return saw("ppp disconnected 0"); }, 30)) << testing::PrintToString(events());
    EXPECT_TRUE(wait_for([&] { return guest.log().find("rcvd [LCP TermReq") != std::string::npos; }))
        << guest.log();
    PPPDP_free_interface(pi);
  }
}

}  // namespace

int main(int argc, char** argv) { return pppoenetns::run_tests(argc, argv, "pg"); }
