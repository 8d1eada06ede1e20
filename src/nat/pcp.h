// The PCP netlink family and the PCP client's item cache: what the module
// core calls.
#pragma once

#include "platform/types.h"

// The request record of the PCP family, as far as the core reads and
// writes it.
#define PCP_REQ_F_IFACE 0x04        // the request names its interface
#define PCP_REQ_F_THIRD_PARTY 0x08  // the internal address is the third-party one
#define PCP_REQ_F_PREFER_FAILURE 0x80
struct pcp_request {
  u8 result;
  u8 flags;
  u16 ifnr;
  u8 client_addr[16];  // IPv4 in IPv4-mapped form
  u8 suggested_ext_addr[16];
  u8 third_party_addr[16];
};
// Answers 1 when it wrote a result code into the request itself.
typedef int (*pcp_request_handler_fn)(pcp_request* req);

int pcp_nl_init();
void pcp_nl_cleanup();
void pcp_nl_new_epoch();
void pcp_nl_generate_announce();
// One ANNOUNCE event for one IP version: 0, or -1 without a record.
int pcp_nl_generate_announce_ipv4();
int pcp_nl_generate_announce_ipv6();
void pcp_nl_register_request_handler(pcp_request_handler_fn handler);
pcp_request_handler_fn pcp_nl_request_handler();

// The PCP client: contexts and items.
#include "nat/libpcp.h"
