// The route sets the IPv6 routing stand-in keeps: one per target pipe, in
// the routing pipe's module context.
#pragma once

#include "datapipe/datapipe.h"
#include "nat/iproute.h"

// One route set of the routing stand-in.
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
// The target's set; else "%s: %s not found" and null.
standin_routeset* standin_routes_find(datapipe* rdp, standin_routes* r, datapipe* target);
// A pipe's name for the log and the errors.
const char* standin_routes_name(const datapipe* dp);
// Appends a route set for the target to the routing module `name` (the
// access set becomes the route's); 0, or -1 with the module's errors.
int standin_routes_add(datapipe* rdp, const char* name, datapipe* target, ipaccessset* set, u32 local_only,
                       u32 isdefault, const u8* tcclassset, void* owner, dp_route_send_fn send);
// Removes and frees the target's route set; 0, or -1 with the module's errors.
int standin_routes_del(datapipe* rdp, const char* name, datapipe* target);
// Applies `change` to the target's route set under the module's lock; 0, or
// -1 with the module's errors.
template <typename F>
int standin_routes_change(datapipe* rdp, const char* name, datapipe* target, F change) {
  standin_routes* r = standin_routes_of(rdp, name);
  if (!r) return -1;
  SpinLockBh guard(&dp_module_get(rdp, name)->lock);
  standin_routeset* rs = standin_routes_find(rdp, r, target);
  if (!rs) return -1;
  change(*rs);
  return 0;
}
void standin_routes_free_all(dpmod* mod);
// Hands the packet to the first enabled default set's send function, or
// answers it as unroutable.
void standin_routes_snd_packet(dpmod* mod, sk_buff* skb);
