// The IPv4 routing module's owner operations, and the route sets its
// stand-in keeps (shared with the IPv6 routing stand-in): one per target
// pipe, in the routing pipe's module context.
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

// One route set of a routing stand-in.
struct standin_routeset {
  standin_routeset* next;
  datapipe* target;
  ipaccessset* set;  // owned: destroyed with the route
  u32 disabled;
  u32 isdefault;  // IPv4: made a default route; IPv6: the Internet flag
  u32 weight;
  u32 force;
  u32 local_only;
  u8 tcclassset[128];
  void* owner;
  dp_route_send_fn send;
};
struct standin_routes {
  standin_routeset* list;  // in the order added
  u32 send_unreach;
  u32 use_first_matching_route;
};
// The routing pipe's list when it has the module `name`; else the error
// "%s: <name> module not attached" and null.
standin_routes* standin_routes_of(datapipe* rdp, const char* name);
standin_routeset* standin_routes_add(dpmod* mod, standin_routes* r, datapipe* target);
// The target's set; else "%s: %s not found" and null.
standin_routeset* standin_routes_find(datapipe* rdp, standin_routes* r, datapipe* target);
void standin_routes_del(dpmod* mod, standin_routes* r, standin_routeset* rs);
void standin_routes_free_all(dpmod* mod);
// Hands the packet to the first enabled default set's send function, or
// answers it as unroutable.
void standin_routes_snd_packet(dpmod* mod, sk_buff* skb);
