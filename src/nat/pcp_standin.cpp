// Stand-in of the PCP netlink family until the PCP server and client are
// built (the generic netlink family "pcp", its epochs, queues and the
// client's items replace this file): calls are recorded and the request
// handler kept; no family is registered. The client's item cache is real.
#include "datapipe/dpstandin_log.h"
#include "nat/pcp.h"
#include "platform/slab.h"
#include "support/xxxmsg.h"

namespace {
pcp_request_handler_fn request_handler;
kmem_cache* pcpitem_cache;
// The client's item; its fields come with the client.
struct pcpitem {
  pcpitem* next;
  u8 body[120];
};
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
void pcp_nl_register_request_handler(pcp_request_handler_fn handler) {
  dp_standin_log(__func__, nullptr, "%s", handler ? "set" : "null");
  request_handler = handler;
}
pcp_request_handler_fn pcp_nl_request_handler() { return request_handler; }

int libpcp_internal_init() {
  pcpitem_cache = kmem_cache_create("pcpitem", sizeof(pcpitem), 0, 0, nullptr);
  if (!pcpitem_cache) {
    errmsg("libpcp_internal_init: kmem_cache_create() failed");
    return -12;
  }
  return 0;
}

void libpcp_internal_exit() {
  if (pcpitem_cache) kmem_cache_destroy(pcpitem_cache);
  pcpitem_cache = nullptr;
}
