// Datapipe module descriptors of this subsystem: gre4, gre6.
// Registered in the datapipe registry now so that real-shaped pipes can be
// built; the operations come with the subsystem. A pipe passes packets over
// a module without operations.
// Its owner operations are stand-ins until GRE tunnels are built: a tunnel is
// a record of its names and callbacks, kept until the pipe goes; a packet
// sent through it is counted and freed, nothing is encapsulated.
#include "datapipe/dpstandin.h"
#include "vpn/vpn_ops.h"

#include <cstring>

namespace {

dp_module_struct gre4_module = {
    .name = "gre4",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = nullptr,
};

dp_module_struct gre6_module = {
    .name = "gre6",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV6,
    .modclass = nullptr,
};

}  // namespace

dp_module_struct* gre4_module_desc = &gre4_module;
dp_module_struct* gre6_module_desc = &gre6_module;

struct gre_tunnel {
  gre_tunnel* next;
  datapipe* dp;
  char* name;
  char* server;
  gre_callbacks cbs;
  void* ctx;
  u8 dpd[16];
  u32 sent;
};

namespace {
struct gre_state {
  gre_tunnel* tunnels;
};
void gre_release(void* p) {
  auto* st = static_cast<gre_state*>(p);
  while (gre_tunnel* t = st->tunnels) {
    st->tunnels = t->next;
    dpenv_free(t->name);
    dpenv_free(t->server);
    dpenv_free(t);
  }
}
const dp_standin_owner gre_owner = {"gre", sizeof(gre_state), gre_release};
}  // namespace

gre_tunnel* dp_gre_add_ip(datapipe* dp, const char* name, const char* server, const gre_callbacks* cbs, void* ctx,
                          const u8* dpd) {
  dp_standin_log(__func__, dp, "%s %s %p %s", DP_STANDIN_TXT(name), DP_STANDIN_TXT(server), ctx, DP_STANDIN_HEX(dpd, 16));
  if (!dp_standin_has(dp, "%s: gre: no module attached", __func__, "gre4", "gre6")) return nullptr;
  auto* st = dp_standin_state<gre_state>(dp, &gre_owner);
  auto* t = st ? static_cast<gre_tunnel*>(dpenv_malloc0(sizeof(gre_tunnel))) : nullptr;
  if (!t) return nullptr;
  if (dp_standin_setstr(&t->name, name, 255) < 0 || dp_standin_setstr(&t->server, server, 255) < 0) {
    dpenv_free(t->name);
    dpenv_free(t);
    return nullptr;
  }
  t->dp = dp;
  if (cbs) t->cbs = *cbs;
  t->ctx = ctx;
  if (dpd) memcpy(t->dpd, dpd, 16);
  t->next = st->tunnels;
  st->tunnels = t;
  return t;
}

int dp_gre_send(gre_tunnel* tunnel, sk_buff* skb) {
  dp_standin_log(__func__, tunnel ? tunnel->dp : nullptr, "%s %u", tunnel ? DP_STANDIN_TXT(tunnel->name) : "null",
                 skb ? skb->len : 0);
  if (skb) kfree_skb(skb);
  if (!tunnel) return -1;
  tunnel->sent++;
  return 0;
}
