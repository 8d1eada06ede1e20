// For tests of the core's roads: QoS configurations loaded and started
// through the daemon's operations, so that the roads see real results.
#pragma once

#include "qos/nqos.h"
#include "support/ctimer.h"

namespace nqos_testing {

// Result 1 {tos, vlan_prio, queue} and a local rule giving it to every
// packet; `classify` then does what the routing device's send does.
inline void load_result(int queue, int vlanprio, int tos) {
  nqos_free_all();
  nqos_set_result(1, s16(tos), s16(vlanprio), u16(queue), -1, 0xFFFF, 0xFFFF);
  nqos_add_classifer(4, "any", 1);
  nqos_prepare_start();
  nqos_start();
}
inline void classify(sk_buff* skb) { nqos_local_classify(skb); }

// A WAN rate limit over `rule` whose window is open and spent: every
// matching frame is dropped by the WAN classification and counted.
inline void take_wan(const char* rule) {
  nqos_free_all();
  nqos_add_ratelimit(2, rule, 0, 3600, 0);
  nqos_prepare_start();
  nqos_start();
  tez_clfy* r = nqosglob.copies[nqosglob.active].groups[NQOS_RLWAN].cfg.first;
  auto* rl = static_cast<nqos_ratelimit*>(r->actiondata);
  rl->endtime = ctimer_elapsedsecs() + 3600;
}
// Frames the WAN rate limit has dropped.
inline u32 wan_taken() {
  tez_clfy* r = nqosglob.copies[nqosglob.active].groups[NQOS_RLWAN].cfg.first;
  return r && r->actiondata ? static_cast<nqos_ratelimit*>(r->actiondata)->blocked : 0;
}
inline void reset() { nqos_free_all(); }

}  // namespace nqos_testing
