// The PCP netlink family and the PCP client's item cache: what the module
// core calls.
#pragma once

#include "nat/pcp_nl.h"
#include "platform/types.h"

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
