// The IPv6 routing module: picks the connection that carries each IPv6
// packet leaving the LAN or the router. Its state and route sets (read by
// its tests and views); the owner operations are in ipv6/ipv6_ops.h.
#pragma once

#include "datapipe/datapipe.h"
#include "nat/iproute.h"

// Traffic classes the routing treats apart (the IPv4 routing's numbers).
enum : u8 {
  IP6ROUTE_CLASS_NOVPN = IPROUTE_CLASS_NOVPN,            // "dns_novpn": never the VPN
  IP6ROUTE_CLASS_VPN_LIMIT = IPROUTE_CLASS_VPN_LIMIT,    // the VPN step sees classes below
  IP6ROUTE_CLASS_FORCE_FIRST = IPROUTE_CLASS_FORCE_FIRST,  // "dsliface_force%d"
};

// One route set: a target pipe with its classes and send function.
struct ip6_routeset {
  ip6_routeset* next;
  datapipe* target;
  s32 ifacenr;  // of the target at creation: the lists' order
  u8 disabled;
  u8 local_only;  // only for packets the router itself sends
  u8 internet;
  u8 tcclassset[128];
  u32 forcehandling;
  void* owner;
  dp_route_send_fn send;
};

// The routing pipe's instance context; the instance lock guards the lists
// and the two VPN references (which point into the lists).
struct ip6_route_state {
  dpmod* mod;  // null while the module is not attached
  ip6_routeset* other;
  ip6_routeset* internet;
  ip6_routeset* ipsec_route;
  ip6_routeset* wireguard_route;
};

// The routing pipe's state while the module is attached, or null.
ip6_route_state* ip6_route_state_of(datapipe* rdp);
// The target's route set ("other" list first), or null; lock held.
ip6_routeset* ip6_route_find(ip6_route_state* st, const datapipe* target);
