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
  gre_tunnel_callbacks bcbs;  // bridges
  bool bridge;
};

namespace {
struct gre_state {
  gre_tunnel* tunnels;
};
void gre_free(gre_tunnel* t) {
  dpenv_free(t->name);
  dpenv_free(t->server);
  dpenv_free(t);
}
void gre_release(void* p) {
  auto* st = static_cast<gre_state*>(p);
  while (gre_tunnel* t = st->tunnels) {
    st->tunnels = t->next;
    gre_free(t);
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

gre_tunnel* dp_gre_add_bridge(datapipe* dp, const char* name, const u8* circuit_id, u32 circuit_id_len,
                              const char* server, u16 vlanid, const gre_tunnel_callbacks* cbs, void* ctx,
                              unsigned long inactivity, unsigned long replywait, u32 npings, unsigned long period) {
  dp_standin_log(__func__, dp, "%s %s %s %u %p %lu %lu %u %lu", DP_STANDIN_TXT(name),
                 DP_STANDIN_HEX(circuit_id, circuit_id ? circuit_id_len : 0), DP_STANDIN_TXT(server), vlanid, ctx,
                 inactivity, replywait, npings, period);
  gre_tunnel* t = dp_gre_add_ip(dp, name, server, nullptr, ctx, nullptr);
  if (!t) return nullptr;
  t->bridge = true;
  if (cbs) t->bcbs = *cbs;
  return t;
}

void dp_gre_del(gre_tunnel* tunnel) {
  if (!tunnel) return;
  dp_standin_log(__func__, tunnel->dp, "%s", DP_STANDIN_TXT(tunnel->name));
  auto* st = dp_standin_find<gre_state>(tunnel->dp, &gre_owner);
  for (gre_tunnel** l = st ? &st->tunnels : nullptr; l && *l; l = &(*l)->next)
    if (*l == tunnel) {
      *l = tunnel->next;
      gre_free(tunnel);
      return;
    }
}

int dp_gre_server_add_ipv4(datapipe* dp, const char* server, be32 addr) {
  dp_standin_log(__func__, dp, "%s %s", DP_STANDIN_TXT(server), DP_STANDIN_IP4(addr));
  return dp_standin_has(dp, "%s: gre: no module attached", __func__, "gre4", "gre6") ? 0 : -1;
}

int dp_gre_server_add_ipv6(datapipe* dp, const char* server, const u8* addr) {
  dp_standin_log(__func__, dp, "%s %s", DP_STANDIN_TXT(server), DP_STANDIN_IP6(addr));
  return dp_standin_has(dp, "%s: gre: no module attached", __func__, "gre4", "gre6") ? 0 : -1;
}

int dp_gre_server_change_begin(datapipe* dp, const char* server) {
  dp_standin_log(__func__, dp, "%s", DP_STANDIN_TXT(server));
  auto* st = dp_standin_find<gre_state>(dp, &gre_owner);
  for (gre_tunnel* t = st ? st->tunnels : nullptr; t; t = t->next)
    if (t->server && server && !strcmp(t->server, server)) return 0;
  return -1;
}

void dp_gre_server_change_commit(datapipe* dp, const char* server) {
  dp_standin_log(__func__, dp, "%s", DP_STANDIN_TXT(server));
}

void dp_gre_standin_fire(gre_tunnel* t, gre_standin_event event, sk_buff* skb, u32 mtu) {
  const gre_tunnel_callbacks& c = t->bcbs;
  switch (event) {
    case gre_standin_event::recv:
      if (c.recv_packet) c.recv_packet(t->ctx, skb);
      else kfree_skb(skb);
      break;
    case gre_standin_event::destroyed: {
      void* ctx = t->ctx;
      auto destroyed = c.tunnel_destroyed;
      dp_gre_del(t);
      if (destroyed) destroyed(ctx);
      break;
    }
    case gre_standin_event::ip4_mtu:
      if (c.set_ip4_mtu) c.set_ip4_mtu(t->ctx, mtu);
      break;
    case gre_standin_event::ip6_mtu:
      if (c.set_ip6_mtu) c.set_ip6_mtu(t->ctx, mtu);
      break;
    case gre_standin_event::dead:
      if (c.srv_dead) c.srv_dead(t->ctx);
      break;
    case gre_standin_event::alive:
      if (c.srv_alive) c.srv_alive(t->ctx);
      break;
  }
}
