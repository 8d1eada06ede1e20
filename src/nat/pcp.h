// The PCP netlink family and the PCP client's item cache: what the module
// core calls.
#pragma once

#include "platform/types.h"

struct pcp_request;
typedef int (*pcp_request_handler)(pcp_request* req);

int pcp_nl_init();
void pcp_nl_cleanup();
void pcp_nl_new_epoch();
void pcp_nl_generate_announce();
void pcp_nl_register_request_handler(pcp_request_handler handler);
pcp_request_handler pcp_nl_request_handler();

// The PCP client context of a pipe's NAT: what the NAT instance calls. The
// stand-ins record the call (dp_standin_log) and run the hook when a test
// sets one.
struct pcpcctx;
void pcpc_destroy(pcpcctx* ctx);
void pcpc_update_client_addr(pcpcctx* ctx, be32 addr);
extern void (*pcpc_destroy_hook)(pcpcctx* ctx);

// 0, or -12 when the cache "pcpitem" cannot be made.
int libpcp_internal_init();
void libpcp_internal_exit();
