// A scripted ping sender for the GRE servers' dead-peer detection: requests
// are kept until the test answers them; aborts answer at once, as the
// pinger does.
#pragma once

#include <string>
#include <vector>

#include "datapipe/dphelper.h"
#include "vpn/gre.h"

namespace gretest {

struct Ping {
  u8 family;
  u32 addr4;  // host order
  u32 timeout;
  dp_ping_cb cb4;
  dp_ping6_cb cb6;
  void* a[3];
};
inline std::vector<Ping> g_pings;
inline std::vector<std::string> g_aborts;
inline int g_ping_result = 0;  // what a request returns; below 0: not sent

inline int ping4(datapipe*, be32 addr, u32 timeout, dp_ping_cb cb, void* a1, void* a2, void* a3) {
  if (g_ping_result < 0) return g_ping_result;
  g_pings.push_back({4, be32_to_cpu(addr), timeout, cb, nullptr, {a1, a2, a3}});
  return 0;
}
inline int ping6(datapipe*, const u8*, u32 timeout, dp_ping6_cb cb, void* a1, void* a2, void* a3) {
  if (g_ping_result < 0) return g_ping_result;
  g_pings.push_back({6, 0, timeout, nullptr, cb, {a1, a2, a3}});
  return 0;
}
// Answers the oldest pending IPv4 request to `addr` (host order): false
// when there is none.
inline bool answer4(u32 addr, int result) {
  for (size_t i = 0; i < g_pings.size(); i++)
    if (g_pings[i].family == 4 && g_pings[i].addr4 == addr) {
      Ping p = g_pings[i];
      g_pings.erase(g_pings.begin() + long(i));
      p.cb4(p.a[0], p.a[1], p.a[2], cpu_to_be32(addr), nullptr, result);
      return true;
    }
  return false;
}
inline int abort4(datapipe*, be32 addr) {
  g_aborts.push_back(ipaddr2str(addr));
  return answer4(be32_to_cpu(addr), PINGER_ABORT) ? 0 : -1;
}
inline int abort6(datapipe*, const u8* addr) {
  g_aborts.push_back(ip6addr2str(addr));
  return -1;
}
inline const gre_ping_ops kScripted = {ping4, abort4, ping6, abort6};

inline void script_pings() {
  g_pings.clear();
  g_aborts.clear();
  g_ping_result = 0;
  gre_set_ping_ops(&kScripted);
}

}  // namespace gretest
