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
void pcp_nl_register_request_handler(pcp_request_handler_fn handler);
pcp_request_handler_fn pcp_nl_request_handler();

// The PCP client context of a pipe's NAT: what the NAT instance calls. The
// stand-ins record the call (dp_standin_log) and run the hook when a test
// sets one.
struct pcpcctx;
void pcpc_destroy(pcpcctx* ctx);
void pcpc_update_client_addr(pcpcctx* ctx, be32 addr);
extern void (*pcpc_destroy_hook)(pcpcctx* ctx);

// What the NAT's receive path asks of the client: the upstream server's
// address, whether the context waits for answers at an address and port,
// the answer itself (the client takes the packet), and an ICMP error about
// a request. The stand-ins know no context: no server, no match, the
// packet freed, the error recorded; a test's hooks answer instead.
struct dpmod;
struct sk_buff;
be32 pcpc_server_ipv4(const pcpcctx* ctx);
int pcpc_ctx_matches_ipv4(const pcpcctx* ctx, be32 addr, u16 port);
void pcpc_rcv_packet_ipv4(dpmod* mod, pcpcctx* ctx, sk_buff* skb);
void pcpc_rcv_error_v4(dpmod* mod, be32 server);
struct pcpc_test_hooks {
  be32 (*server)(const pcpcctx* ctx);
  int (*matches)(const pcpcctx* ctx, be32 addr, u16 port);
  void (*rcv)(pcpcctx* ctx, sk_buff* skb);  // takes the packet
  void (*error)(dpmod* mod, be32 server);
};
extern pcpc_test_hooks pcpc_hooks;

// 0, or -12 when the cache "pcpitem" cannot be made.
int libpcp_internal_init();
void libpcp_internal_exit();
