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
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection/pppoe_etherdevice.h"
#include "connection/pppoesocket.h"
#include "core/knolt_ptype.h"
#include "host/wires.h"
#include "platform/if_ether.h"
#include "platform/netdevice.h"
#include "platform/testing/pcap_file.h"
#include "platform/time.h"
#include "ppp/pppdp.h"
#include "ppp/pppoe.h"
#include "support/ctimer.h"
#include "support/kmod_procfs.h"
#include "tests/integration/netns_testing.h"

namespace {

using netnstest::g_id;
using netnstest::Ns;
using netnstest::sh;

template <typename F>
bool wait_for(F f, int seconds = 20) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A peer process in its own group, stopped by its PID.
struct Proc {
  pid_t pid = -1;
  explicit Proc(const std::string& cmd) {
    pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      execl("/bin/sh", "sh", "-c", cmd.c_str(), (char*)nullptr);
      _exit(127);
    }
  }
  void stop() {
    if (pid > 0) {
      kill(-pid, SIGINT);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  ~Proc() {
    if (pid > 0) {
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// The PPPoE ether device of the test: its driver sends through the PPPoE
// socket of the wire's device and keeps the client's sessions there, as
// the core's PPPoE transport does.
struct EtherDev {
  pppoe_etherdevice hdr;
  pppoesocket* sock = nullptr;
};
EtherDev g_edev;

const pppoe_etherdriver kDriver = {
    [](void* d, u8 mac[6]) { pppoesocket_get_my_macaddr(static_cast<EtherDev*>(d)->sock, mac); },
    [](void* d, sk_buff* skb) { return pppoesocket_send_from_client(static_cast<EtherDev*>(d)->sock, skb); },
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    [](void* d, const u8* hu, u32 len, u16 sid, const u8* peer, const u8* own) {
      return pppoesocket_remember_client_session(static_cast<EtherDev*>(d)->sock, hu, len, sid, peer, own);
    },
    [](void* d, const u8* hu, u32 len, u16 sid, const u8* peer) {
      pppoesocket_forget_client_session(static_cast<EtherDev*>(d)->sock, hu, len, sid, peer);
      return 0;
    },
    nullptr,
    nullptr,
    nullptr,
};

void to_client(void* d, sk_buff* skb) { PPPoEReceive(d, skb); }

// What the test's callbacks saw.
std::mutex g_mu;
std::vector<std::string> g_events;
void event(const std::string& e) {
  std::lock_guard<std::mutex> g(g_mu);
  g_events.push_back(e);
}
bool saw(const std::string& prefix) {
  std::lock_guard<std::mutex> g(g_mu);
  for (const std::string& e : g_events)
    if (e.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}
std::vector<std::string> events() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_events;
}

std::atomic<int> g_handle{0};
const pppoeinterface kClient = {
    nullptr,
    [](void*) {
      pppoe_channelinfo info{};
      PPPoEChannelInfo(g_handle, &info);
      char mac[18];
      snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", info.peer_mac[0], info.peer_mac[1],
               info.peer_mac[2], info.peer_mac[3], info.peer_mac[4], info.peer_mac[5]);
      event("connected sid " + std::to_string(info.session) + " ac " + info.acname + " " + mac);
    },
    [](void*, sk_buff* skb) {
      event("frame");
      kfree_skb(skb);
    },
    [](void*, int code, const char* text) {
      event("disconnected " + std::to_string(code) + " " + (text ? text : "(none)"));
    },
};

void pi_drop(pppdpinterface*, sk_buff* skb, u32) { kfree_skb(skb); }
void pi_pkt(pppdpinterface*, sk_buff* skb) { kfree_skb(skb); }

// The server, the wire and tshark in one namespace; the PPPoE socket on
// the wire's device.
struct Lab {
  Ns s{"s"};
  std::string eth = g_id + "e";
  std::string pcap = platform::testing::temp_file("pppoe_server_netns") + ".pcap";
  std::unique_ptr<Proc> tshark, server;
  bool wires = false;

  Lab() {
    {
      std::lock_guard<std::mutex> g(g_mu);
      g_events.clear();
    }
    std::string err;
    wires = knoltwires::wires_start({knoltwires::Spec{knoltwires::Kind::eth, eth, s.name}}, "", &err);
    EXPECT_TRUE(wires) << err;
    EXPECT_TRUE(sh("ip -n " + s.name + " link set " + eth + " up"));
    g_edev.sock = pppoesocket_register_device_for_client(eth.c_str(), to_client, &g_edev, nullptr);
    EXPECT_NE(g_edev.sock, nullptr);
    tshark = std::make_unique<Proc>(
        s.exec("timeout --foreground 60 /usr/bin/tshark -q -i " + eth + " -w " + pcap + " 2>/dev/null"));
    for (int i = 0; i < 100 && access(pcap.c_str(), F_OK) != 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Foreground, so that stopping it by its PID ends it; its pppd gets
    // addresses of the documentation range.
    server = std::make_unique<Proc>(s.exec("timeout --foreground 60 pppoe-server -F -I " + eth +
                                           " -C knolt-ac -L 192.0.2.1 -R 192.0.2.10 -N 2 >/dev/null 2>&1"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // The capture, one line a frame.
  std::vector<std::string> frames() {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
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

// Field n of a tshark line (fields separated by one space, empty ones kept).
std::string field(const std::string& line, int n) {
  size_t b = 0;
  for (int i = 0; i < n; ++i) {
    b = line.find(' ', b);
    if (b == std::string::npos) return "";
    ++b;
  }
  const size_t e = line.find(' ', b);
  return line.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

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
  const std::vector<std::string> want = {"0x09", "0x07", "0x19", "0x65", "0xa7", "0xa7"};
  EXPECT_EQ(codes, want);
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
  check_wire(lab.frames(), sid_hex(ev[0]), ev[0]);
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
  const std::vector<std::string> lines = lab.frames();
  // The PPP library spoke first on the session: an LCP Configure-Request.
  bool lcp = false;
  for (const std::string& l : lines)
    if (field(l, 1) == "0x00" && l.find("0xc021") != std::string::npos) lcp = true;
  EXPECT_TRUE(lcp) << testing::PrintToString(lines);
  PPPDP_disconnect(pi);
  PPPDP_free_interface(pi);
}

}  // namespace

int main(int argc, char** argv) {
  if (!netnstest::can_run("po")) return 77;
  ::testing::InitGoogleTest(&argc, argv);
  platform::realtime_start();
  if (ctimer_kernel_init() || kmod_procfs_init("knolt") || knolt_ptype_init() || pppoesocket_init() ||
      PPPDP_init(2, nullptr, &pppdpenv) || pppoechannel_engine.init(nullptr) ||
      pppoe_etherdevice_register_etherdriver("pppoenetns", &kDriver))
    return 1;
  pppoe_etherdevice_init(&g_edev.hdr, "pppoenetns");
  const int r = RUN_ALL_TESTS();
  pppoechannel_engine.exit();
  pppoe_etherdevice_unregister_etherdriver("pppoenetns");
  PPPDP_exit();
  pppoesocket_exit();
  knolt_ptype_exit();
  kmod_procfs_exit();
  ctimer_kernel_exit();
  platform::realtime_stop();
  return r;
}
