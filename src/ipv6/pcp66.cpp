// Stand-ins of the IPv6 PCP proxy's open-port reports until the proxy is
// built: the callback is kept, a query reports nothing.
#include "datapipe/dpstandin.h"
#include "ipv6/ip6_ct_paths.h"
#include "ipv6/ipv6_ops.h"

namespace {
struct op_state {
  dp_standin_cb openport;
};
const dp_standin_owner op_owner = {"pcp66", sizeof(op_state), nullptr};
}  // namespace

int dp_set_openport_v6_notifycb(datapipe* dp, dp_openport_v6_cb fn, void* arg) {
  dp_standin_log(__func__, dp, "%p %p", reinterpret_cast<void*>(fn), arg);
  if (!dp_standin_has(dp, nullptr, __func__, "ip6_ct")) return -1;
  auto* st = dp_standin_state<op_state>(dp, &op_owner);
  if (!st) return -1;
  dp_standin_setcb(&st->openport, fn, arg);
  return 0;
}

// No PCP item exists yet, so a query reports nothing.
int dp_openport_v6_query(datapipe* dp) {
  dp_standin_log(__func__, dp, "%s", "");
  return dp_standin_has(dp, "dp_openport_v6_query: module not attached", __func__, "ip6_ct") ? 0 : -1;
}

// Stand-ins of the PCP proxy's admissions until its items exist: no item
// admits a remote host or a forward.
int pcp66_remote_allowed(pcp66*, const u8*, u16) { return 0; }
int pcp66_forward_allowed(ip6_ct_ctx*, u8, const u8*, const u8*, u16) { return 0; }
