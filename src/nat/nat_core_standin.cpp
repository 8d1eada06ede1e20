// Stand-ins of the IPv4 NAT, routing and PCP services the core calls until
// that subsystem is built (the routing module's flows, the per-user
// firewall's URL-filter hook and the PCP server replace this file; the NAT
// lookup is the NAT module's): calls are recorded, send flows are never found, and the answers
// are what a test sets, -1 with the module's "not attached" line on a pipe
// without it.
#include "datapipe/dpstandin.h"
#include "nat/nat_core.h"

nat_standin_answers nat_answers;

datapipe_flow* dp_iproute_get_snd_flow(datapipe* dp, sk_buff*) {
  dp_standin_log(__func__, dp, "%s", "");
  return nullptr;
}

int dp_ipfw_user_hijacked_tcp_connection(datapipe* dp, u32 w0, u32 w1, u32 w2) {
  dp_standin_log(__func__, dp, "%u %u %u", w0, w1, w2);
  return dp_standin_has(dp, nullptr, __func__, "ipfw_user") ? nat_answers.hijacked : 0;
}

int dp_pcp44_forward_for_internal_exists(datapipe* dp, u8 protocol, be32 addr, u16 port) {
  dp_standin_log(__func__, dp, "%u %s %u", protocol, DP_STANDIN_IP4(addr), port);
  return nat_answers.pcp_forward_exists;
}

int dp_pcp44_request(datapipe* dp, pcp_item_cfg* req) {
  dp_standin_log(__func__, dp, "%p", static_cast<void*>(req));
  return dp_standin_has(dp, "%s: %s: ipmasq module not attached", __func__, "ipmasq") ? nat_answers.pcp_request : -1;
}
