// Stand-ins of the IPv4 PCP services the core calls until the PCP server is
// built (it replaces this file; the NAT lookup is the NAT module's): calls
// are recorded, and the answers are what a test sets, -1 with the module's
// "not attached" line on a pipe without it.
#include "datapipe/dpstandin.h"
#include "nat/nat_core.h"

nat_standin_answers nat_answers;

int dp_pcp44_forward_for_internal_exists(datapipe* dp, u8 protocol, be32 addr, u16 port) {
  dp_standin_log(__func__, dp, "%u %s %u", protocol, DP_STANDIN_IP4(addr), port);
  return nat_answers.pcp_forward_exists;
}

int dp_pcp44_request(datapipe* dp, pcp_item_cfg* req) {
  dp_standin_log(__func__, dp, "%p", static_cast<void*>(req));
  return dp_standin_has(dp, "%s: %s: ipmasq module not attached", __func__, "ipmasq") ? nat_answers.pcp_request : -1;
}
