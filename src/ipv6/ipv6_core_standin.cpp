// Stand-ins of the IPv6 services the core calls until the transition
// mechanisms are built (the PCP proxy replaces this file): calls are
// recorded, and the answers are what a test sets, -1 with the module's "not
// attached" line on a pipe without it.
#include "datapipe/dpstandin.h"
#include "ipv6/ip6_xlat.h"
#include "ipv6/ipv6_ops.h"

ipv6_standin_answers ipv6_answers;

int dp_pcp66_forward_for_internal_exists(datapipe* dp, u8 protocol, const u8* addr, u16 port) {
  dp_standin_log(__func__, dp, "%u %s %u", protocol, DP_STANDIN_IP6(addr), port);
  return ipv6_answers.pcp_forward_exists;
}

int dp_pcp66_request(datapipe* dp, pcp_item_cfg* req) {
  dp_standin_log(__func__, dp, "%p", static_cast<void*>(req));
  return dp_standin_has(dp, "%s: %s: ip6_ct module not attached", __func__, "ip6_ct") ? ipv6_answers.pcp_request : -1;
}

int dp_pcp66_set_pcpserver(datapipe* dp, const u8* server) {
  dp_standin_log(__func__, dp, "%s", DP_STANDIN_IP6(server));
  return 0;
}

const u8* ip6_translation_saddr_answer;
// Read on the receive path: answered without a log line.
const u8* dp_ipv6_translation_saddr(const datapipe*) { return ip6_translation_saddr_answer; }
