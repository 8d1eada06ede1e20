// The IPv4 routing module: the owner operations of a LAN routing pipe's
// routes, its context and route records (read by its tests and views).
#pragma once

#include "datapipe/datapipe.h"

struct ipaccessset;
typedef void (*dp_route_send_fn)(void* owner, sk_buff* skb);

int dp_iproute_add_routes(datapipe* rdp, ipaccessset* set, datapipe* target, u32 dproutes_only_for_local,
                          const u8* tcclassset, void* owner, dp_route_send_fn send);
int dp_iproute_del_routes(datapipe* rdp, datapipe* target);
int dp_iproute_routes_enable(datapipe* rdp, datapipe* target, u32 enable);
int dp_iproute_default_route(datapipe* rdp, datapipe* target, u32 enable, u32 weight);
int dp_iproute_default_route_set_enable(datapipe* rdp, datapipe* target, u32 enable);
int dp_iproute_default_route_set_weight(datapipe* rdp, datapipe* target, u32 weight);
int dp_iproute_set_tcclassset(datapipe* rdp, datapipe* target, const u8* tcclassset);
int dp_iproute_enable_forcehandling(datapipe* rdp, datapipe* target, u32 flag);
int dp_iproute_set_send_unreach(datapipe* rdp, u32 flag);
int dp_iproute_set_use_first_matching_route(datapipe* rdp, u32 flag);
// The first send flow a route's target pipe has for the packet, or null.
datapipe_flow* dp_iproute_get_snd_flow(datapipe* rdp, sk_buff* skb);

#define IPROUTE_DEFAULT_SLOTS 25
#define IPROUTE_MAX_DEFAULTS 4
// Traffic classes the routing treats apart.
enum : u8 {
  IPROUTE_CLASS_IGMP = 9,
  IPROUTE_CLASS_NOVPN = 13,     // never routed into the VPN
  IPROUTE_CLASS_VPN_LIMIT = 32,   // the VPN step sees classes below
  IPROUTE_CLASS_FORCE_FIRST = 48,  // "dsliface_force%d"
};

// One route: a target pipe with its conditions, classes and send function.
struct iprouteset {
  iprouteset* next;
  u32 disabled;
  u32 isdefault;
  u32 weight;          // 0..100
  u32 defaultroutenr;  // index among the selected default routes
  ipaccessset* set;    // owned: destroyed with the route
  u8 tcclassset[128];
  u32 forcehandling;
  datapipe* target;
  s32 ifacenr;  // of the target at creation: the lists' order
  u32 dproutes_only_for_local;
  void* owner;
  dp_route_send_fn send;
};

// The context of a routing pipe's iproute instance; its lock guards it all.
struct iproute_ctx {
  dpmod* mod;
  u32 send_unreach;
  u32 igmp_routes;  // enabled routes with a target whose classes hold "igmp"
  iprouteset* routes;
  iprouteset* defroutes;
  u32 ndefault;
  iprouteset* defaultroute;  // with ndefault 1
  iprouteset* default_hash[IPROUTE_DEFAULT_SLOTS];
  u32 use_first_matching_route;
  iprouteset* ipsec_route;
  iprouteset* wireguard_route;
};
static_assert(sizeof(void*) != 4 || sizeof(iproute_ctx) == 140);

// The routing pipe's context, or null without the module.
iproute_ctx* iproute_ctx_of(datapipe* rdp);
// The route of a target pipe (plain list, then default list), or null.
iprouteset* iproute_find(iproute_ctx* ctx, const datapipe* target);
