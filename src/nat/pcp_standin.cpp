// Stand-in of the PCP client until it is built (the client's contexts and
// items replace this file): calls are recorded. The client's item cache is
// real.
#include "datapipe/dpstandin_log.h"
#include "nat/pcp.h"
#include "platform/skbuff.h"
#include "platform/slab.h"
#include "support/xxxmsg.h"

namespace {
kmem_cache* pcpitem_cache;
// The client's item; its fields come with the client.
struct pcpitem {
  pcpitem* next;
  u8 body[120];
};
}  // namespace

void (*pcpc_destroy_hook)(pcpcctx* ctx) = nullptr;

void pcpc_destroy(pcpcctx* ctx) {
  dp_standin_log(__func__, nullptr, "%p", static_cast<void*>(ctx));
  if (pcpc_destroy_hook) pcpc_destroy_hook(ctx);
}

pcpc_test_hooks pcpc_hooks{};

be32 pcpc_server_ipv4(const pcpcctx* ctx) { return pcpc_hooks.server ? pcpc_hooks.server(ctx) : be32{}; }

int pcpc_ctx_matches_ipv4(const pcpcctx* ctx, be32 addr, u16 port) {
  return pcpc_hooks.matches ? pcpc_hooks.matches(ctx, addr, port) : 0;
}

void pcpc_rcv_packet_ipv4(dpmod*, pcpcctx* ctx, sk_buff* skb) {
  if (pcpc_hooks.rcv) return pcpc_hooks.rcv(ctx, skb);
  consume_skb(skb);
}

void pcpc_rcv_error_v4(dpmod* mod, be32 server) {
  const u32 a = be32_to_cpu(server);
  dp_standin_log(__func__, nullptr, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
  if (pcpc_hooks.error) pcpc_hooks.error(mod, server);
}

void pcpc_update_client_addr(pcpcctx* ctx, be32 addr) {
  const u32 a = be32_to_cpu(addr);
  dp_standin_log(__func__, nullptr, "%p %u.%u.%u.%u", static_cast<void*>(ctx), a >> 24, (a >> 16) & 0xff,
                 (a >> 8) & 0xff, a & 0xff);
}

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
