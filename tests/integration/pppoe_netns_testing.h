// What the in-process PPPoE tests against real access concentrators share:
// the PPPoE ether device of the test on the PPPoE socket of a wire's
// device, the client's callbacks recording what they see, and the start of
// the module layers involved with the test program's main.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "connection/pppoe_etherdevice.h"
#include "connection/pppoesocket.h"
#include "core/knolt_ptype.h"
#include "platform/time.h"
#include "ppp/pppdp.h"
#include "ppp/pppoe.h"
#include "support/ctimer.h"
#include "support/kmod_procfs.h"
#include "tests/integration/netns_testing.h"

namespace pppoenetns {

using netnstest::Proc;
using netnstest::wait_for;

// The PPPoE ether device of the test: its driver sends through the PPPoE
// socket of the wire's device and keeps the client's sessions there, as
// the core's PPPoE transport does.
struct EtherDev {
  pppoe_etherdevice hdr;
  pppoesocket* sock = nullptr;
};
inline EtherDev g_edev;

inline const pppoe_etherdriver kDriver = {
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

inline void to_client(void* d, sk_buff* skb) { PPPoEReceive(d, skb); }

// What the test's callbacks saw.
inline std::mutex g_mu;
inline std::vector<std::string> g_events;
inline void event(const std::string& e) {
  std::lock_guard<std::mutex> g(g_mu);
  g_events.push_back(e);
}
inline bool saw(const std::string& prefix) {
  std::lock_guard<std::mutex> g(g_mu);
  for (const std::string& e : g_events)
    if (e.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}
inline std::vector<std::string> events() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_events;
}

inline std::atomic<int> g_handle{0};
inline const pppoeinterface kClient = {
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

inline void pi_drop(pppdpinterface*, sk_buff* skb, u32) { kfree_skb(skb); }
inline void pi_pkt(pppdpinterface*, sk_buff* skb) { kfree_skb(skb); }

// True once a packet socket for the protocol (hex, as /proc/net/packet
// shows it: "0003" for every frame, "8863" for PPPoE discovery) is open
// in the namespace: the capture or the concentrator is listening.
inline bool listening(const std::string& ns, const char* proto) {
  return system(("ip netns exec " + ns + " awk '$4 == \"" + proto + "\" {f=1} END {exit !f}' /proc/net/packet").c_str()) ==
         0;
}

inline void clear_events() {
  std::lock_guard<std::mutex> g(g_mu);
  g_events.clear();
}

// Field n of a tshark line (fields separated by one space, empty ones kept).
inline std::string field(const std::string& line, int n) {
  size_t b = 0;
  for (int i = 0; i < n; ++i) {
    b = line.find(' ', b);
    if (b == std::string::npos) return "";
    ++b;
  }
  const size_t e = line.find(' ', b);
  return line.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

// The layers on the hosted kernel running in real time, the test's ether
// driver registered: 0, or -1.
inline int start_module() {
  platform::realtime_start();
  if (ctimer_kernel_init() || kmod_procfs_init("knolt") || knolt_ptype_init() || pppoesocket_init() ||
      PPPDP_init(2, nullptr, &pppdpenv) || pppoechannel_engine.init(nullptr) ||
      pppoe_etherdevice_register_etherdriver("pppoenetns", &kDriver))
    return -1;
  pppoe_etherdevice_init(&g_edev.hdr, "pppoenetns");
  return 0;
}
inline void stop_module() {
  pppoechannel_engine.exit();
  pppoe_etherdevice_unregister_etherdriver("pppoenetns");
  PPPDP_exit();
  pppoesocket_exit();
  knolt_ptype_exit();
  kmod_procfs_exit();
  ctimer_kernel_exit();
  platform::realtime_stop();
}

// The test program's main: exit 77 where namespaces cannot be made.
inline int run_tests(int argc, char** argv, const char* prefix) {
  if (!netnstest::can_run(prefix)) return 77;
  ::testing::InitGoogleTest(&argc, argv);
  if (start_module()) return 1;
  const int r = RUN_ALL_TESTS();
  stop_module();
  return r;
}

}  // namespace pppoenetns
