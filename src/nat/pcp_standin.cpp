// Stand-in of the PCP netlink family until it is built (the generic netlink
// family "pcp", its epochs and queues replace this file): calls are
// recorded and the request handler kept; no family is registered.
#include "datapipe/dpstandin_log.h"
#include "nat/pcp.h"
#include "platform/skbuff.h"
#include "platform/slab.h"
#include "support/xxxmsg.h"

namespace {
pcp_request_handler_fn request_handler;
}  // namespace

int pcp_nl_init() {
  dp_standin_log(__func__, nullptr, "%s", "");
  return 0;
}
void pcp_nl_cleanup() {
  dp_standin_log(__func__, nullptr, "%s", "");
  request_handler = nullptr;
}
void pcp_nl_new_epoch() { dp_standin_log(__func__, nullptr, "%s", ""); }
void pcp_nl_generate_announce() { dp_standin_log(__func__, nullptr, "%s", ""); }
int pcp_nl_generate_announce_ipv4() {
  dp_standin_log(__func__, nullptr, "%s", "");
  return 0;
}
int pcp_nl_generate_announce_ipv6() {
  dp_standin_log(__func__, nullptr, "%s", "");
  return 0;
}
void pcp_nl_register_request_handler(pcp_request_handler_fn handler) {
  dp_standin_log(__func__, nullptr, "%s", handler ? "set" : "null");
  request_handler = handler;
}
pcp_request_handler_fn pcp_nl_request_handler() { return request_handler; }

