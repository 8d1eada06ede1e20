// Datapipe module descriptor of this subsystem: ip6_route.
// The last module of a LAN routing pipe's IPv6 chain: picks the connection
// (a DSL interface's target pipe) for every IPv6 packet leaving the LAN or
// the router, by the packet's tracked connection, the VPN decision, its
// traffic class and forcing, and its source address against each target's
// addresses and delegated prefix. The routing pipe's device end is never
// reached: a packet goes to a set's send function, is refused as
// unroutable, or, a later fragment, dropped.
#include "ipv6/ip6_route.h"

#include <cstring>

#include "datapipe/dpflow.h"
#include "ipv6/ip6_own.h"
#include "ipv6/ip6_xlat.h"
#include "ipv6/ipv6_ops.h"
#include "rules/ipproto.h"
#include "support/cratelimit.h"
#include "support/tcclass.h"
#include "vpn/ipsecassoc.h"

namespace {

dpenv_cache ip6_routeset_cache = {"ip6_routeset", sizeof(ip6_routeset), nullptr};
dpenv_cache* const ip6_route_caches[] = {&ip6_routeset_cache, nullptr};

int ip6_route_class_init() {
  if (dpenv_create_caches(ip6_route_caches) < 0) {
    dpenv_destroy_caches(ip6_route_caches);
    return -1;
  }
  return 0;
}
void ip6_route_class_exit() { dpenv_destroy_caches(ip6_route_caches); }

}  // namespace

dp_modclass ip6_route_modclass = {ip6_route_class_init, ip6_route_class_exit, {}};

namespace {

constexpr u8 kProtoFragment = 44;

const char* pipe_name(const datapipe* dp) { return dp && dp->name ? dp->name : "<unnamed>"; }

ip6_route_state* state_or_error(datapipe* rdp) {
  ip6_route_state* st = ip6_route_state_of(rdp);
  if (!st) dpenv_errmsg("%s: ip6_route module not attached", rdp && rdp->name ? rdp->name : "datapipe");
  return st;
}

bool usable(const ip6_routeset* r) { return !r->disabled; }
bool has_class(const ip6_routeset* r, u32 cls) { return cls < 128 && r->tcclassset[cls]; }

template <typename F>
ip6_routeset* first_of(ip6_routeset* list, F f) {
  for (ip6_routeset* r = list; r; r = r->next)
    if (f(r)) return r;
  return nullptr;
}
// The "other" list, then the "internet" list.
template <typename F>
ip6_routeset* first_in_both(ip6_route_state* st, F f) {
  if (ip6_routeset* r = first_of(st->other, f)) return r;
  return first_of(st->internet, f);
}

// Links a set by its interface number, after the sets with an equal one.
void link_ordered(ip6_routeset** list, ip6_routeset* r) {
  ip6_routeset** l = list;
  while (*l && (*l)->ifacenr <= r->ifacenr) l = &(*l)->next;
  r->next = *l;
  *l = r;
}

bool unlink_from(ip6_routeset** list, ip6_routeset* r) {
  for (ip6_routeset** l = list; *l; l = &(*l)->next)
    if (*l == r) {
      *l = r->next;
      r->next = nullptr;
      return true;
    }
  return false;
}

}  // namespace

ip6_route_state* ip6_route_state_of(datapipe* rdp) {
  dpmod* mod = rdp ? dp_module_get(rdp, "ip6_route") : nullptr;
  auto* st = mod ? static_cast<ip6_route_state*>(mod->ctx) : nullptr;
  return st && st->mod ? st : nullptr;
}

ip6_routeset* ip6_route_find(ip6_route_state* st, const datapipe* target) {
  return first_in_both(st, [target](const ip6_routeset* r) { return r->target == target; });
}

// ---------------------------------------------------------------------------
// Owner operations.

int dp_ip6_route_add_routes(datapipe* rdp, datapipe* target, u32 local_only, u32 internet, const u8* tcclassset,
                            void* owner, dp_route_send_fn send) {
  ip6_route_state* st = state_or_error(rdp);
  if (!st) return -1;
  auto* r = static_cast<ip6_routeset*>(dpenv_cache_alloc(&ip6_routeset_cache));
  if (!r) return -1;
  memset(r, 0, sizeof *r);
  r->target = target;
  r->ifacenr = target ? target->ifacenr : 0;
  r->local_only = local_only != 0;
  r->internet = internet != 0;
  if (tcclassset) memcpy(r->tcclassset, tcclassset, sizeof r->tcclassset);
  r->owner = owner;
  r->send = send;
  SpinLockBh guard(&st->mod->lock);
  link_ordered(r->internet ? &st->internet : &st->other, r);
  const u32 vpn = target ? target->vpntype : 0;
  if (vpn == 1) st->ipsec_route = r;
  if (vpn == 2) st->wireguard_route = r;
  return 0;
}

int dp_ip6_route_del_routes(datapipe* rdp, datapipe* target) {
  ip6_route_state* st = state_or_error(rdp);
  if (!st) return -1;
  ip6_routeset* gone;
  {
    SpinLockBh guard(&st->mod->lock);
    gone = ip6_route_find(st, target);
    if (!gone) {
      dpenv_errmsg("%s: %s not found", rdp->name ? rdp->name : "datapipe", pipe_name(target));
      return -1;
    }
    if (!unlink_from(&st->other, gone)) unlink_from(&st->internet, gone);
    const u32 vpn = target ? target->vpntype : 0;
    if (vpn == 1) st->ipsec_route = nullptr;
    if (vpn == 2) st->wireguard_route = nullptr;
    // A reference to this set made while the target had another VPN type.
    if (st->ipsec_route == gone) st->ipsec_route = nullptr;
    if (st->wireguard_route == gone) st->wireguard_route = nullptr;
  }
  // The send path holds no set beyond the lock.
  dpenv_cache_free(&ip6_routeset_cache, gone);
  return 0;
}

int dp_ip6_route_routes_enable(datapipe* rdp, datapipe* target, u32 enable) {
  ip6_route_state* st = state_or_error(rdp);
  if (!st) return -1;
  SpinLockBh guard(&st->mod->lock);
  ip6_routeset* r = ip6_route_find(st, target);
  if (!r) {
    dpenv_errmsg("%s: %s not found", rdp->name ? rdp->name : "datapipe", pipe_name(target));
    return -1;
  }
  r->disabled = !enable;
  return 0;
}

int dp_ip6_route_set_tcclassset(datapipe* rdp, datapipe* target, const u8* tcclassset) {
  ip6_route_state* st = state_or_error(rdp);
  if (!st) return -1;
  if (!tcclassset) return 0;
  SpinLockBh guard(&st->mod->lock);
  if (ip6_routeset* r = ip6_route_find(st, target)) memcpy(r->tcclassset, tcclassset, sizeof r->tcclassset);
  return 0;
}

int dp_ip6_route_enable_forcehandling(datapipe* rdp, datapipe* target, u32 on) {
  ip6_route_state* st = ip6_route_state_of(rdp);
  if (!st) return 0;
  SpinLockBh guard(&st->mod->lock);
  if (ip6_routeset* r = ip6_route_find(st, target)) r->forcehandling = on;
  return 0;
}

// The routing pipe's lock, then each target's firewall lock.
datapipe_flow* dp_ip6_route_get_snd_flow(datapipe* rdp, sk_buff* skb) {
  ip6_route_state* st = ip6_route_state_of(rdp);
  if (!st || !skb) return nullptr;
  datapipe_flow* flow = nullptr;
  SpinLockBh guard(&st->mod->lock);
  first_in_both(st, [&](const ip6_routeset* r) { return r->target && (flow = dp_ip6_get_snd_flow(r->target, skb)); });
  return flow;
}

// ---------------------------------------------------------------------------
// Send path.

namespace {

// A LAN host makes this line with every packet of a connection whose pipe
// lost its set.
cmsglimit flow_line_limit = CMSGLIMIT_INIT(ip6_route_flow, 5, 10, 5);

struct choice {
  void* owner = nullptr;
  dp_route_send_fn send = nullptr;
};

bool take(choice* ch, const ip6_routeset* r) {
  ch->owner = r->owner;
  ch->send = r->send;
  return true;
}

const ip6_routeset* vpn_set(const ip6_route_state* st, int decision) {
  return decision == 1 ? st->ipsec_route : decision == 2 ? st->wireguard_route : nullptr;
}

// The source is one of the target's: its addresses, or, with a delegated
// prefix, its softwire address or an address inside that prefix. An
// address not yet learned is all zero: nothing equals it.
bool source_of(const datapipe* p, const u8* src) {
  static const u8 kZero[16] = {};
  if (!p || !memcmp(src, kZero, 16)) return false;
  if (!memcmp(src, p->ipv6.gua, 16) || !memcmp(src, p->ipv6.gua2, 16)) return true;
  const u32 plen = READ_ONCE(p->ipv6.pd_prefixlen);
  if (!plen) return false;
  const u8* sw = dp_ipv6_translation_saddr(p);
  if (sw && !memcmp(src, sw, 16)) return true;
  return ip6_in_prefix(src, p->ipv6.pd_prefix, plen);
}

void flow_without_set(dpmod* mod, const u8* ip, size_t len) {
  u32 suppressed = 0;
  if (!cmsglimit_allow(&flow_line_limit, &suppressed)) return;
  if (suppressed) dpmod_errmsg(mod, "%u similar messages suppressed", suppressed);
  dpmod_errmsg(mod, "packet %s has flow, but pipe not in routes, strange ...", ip ? ip6h2str(ip, len) : "?");
}

// The set of a packet, true; false: no route. Lock held. `ip` is the IPv6
// header (`len` bytes present), null when none is readable.
bool choose(ip6_route_state* st, dpmod* mod, sk_buff* skb, const u8* ip, size_t len, choice* ch) {
  const u32 cls = dp_skb_classfield(skb) & 0xFF;
  const bool local = skb->skb_iif == 0;
  int decision = 0;
  bool asked = false;

  // A tracked connection stays on its pipe, unless it moves into the VPN.
  if (datapipe_flow* flow = dp_packet_flow(skb); flow && flow->dp) {
    decision = packet_vpninfo_find(mod->dp, skb, nullptr, mod->dp->vpnctx);
    asked = true;
    const ip6_routeset* vpn = vpn_set(st, decision);
    if (vpn && usable(vpn) && vpn->target != flow->dp) {
      dp_packet_release_ct(skb);
    } else {
      datapipe* fdp = flow->dp;
      if (const ip6_routeset* own = first_in_both(st, [fdp](const ip6_routeset* r) { return usable(r) && r->target == fdp; }))
        return take(ch, own);
      flow_without_set(mod, ip, len);
      dp_packet_release_ct(skb);
    }
  }

  auto member = [cls](const ip6_routeset* r) { return usable(r) && has_class(r, cls); };
  bool classes = true;  // go on with the class search of the "internet" list
  if (cls) {
    if (const ip6_routeset* r = first_of(st->other, member)) return take(ch, r);
    if (cls == IP6ROUTE_CLASS_NOVPN) {
      if (const ip6_routeset* r = first_of(st->internet, member)) return take(ch, r);
      classes = false;
    }
  }
  if (classes && cls < IP6ROUTE_CLASS_VPN_LIMIT) {
    if (!asked) decision = packet_vpninfo_find(mod->dp, skb, nullptr, mod->dp->vpnctx);
    const ip6_routeset* vpn = vpn_set(st, decision);
    if (vpn && usable(vpn)) return take(ch, vpn);
    if (decision != 0 && (decision == 4 || ipsecassoc_killswitch_is_active())) return false;
    classes = cls != 0;
  }
  if (classes) {
    if (local && cls >= IP6ROUTE_CLASS_FORCE_FIRST && cls < 128) {
      auto forced = [cls](const ip6_routeset* r) { return (usable(r) || r->forcehandling) && has_class(r, cls); };
      if (const ip6_routeset* r = first_of(st->internet, forced)) return take(ch, r);
    }
    if (const ip6_routeset* r = first_of(st->internet, member)) return take(ch, r);
  }

  // Source-address routing.
  if (!ip) return false;
  const u8* src = ip + 8;
  auto by_source = [&](const ip6_routeset* r) {
    if (!usable(r) || !source_of(r->target, src)) return false;
    return local ? r->internet || cls != 0 : !r->local_only;
  };
  if (const ip6_routeset* r = first_in_both(st, by_source)) return take(ch, r);
  return false;
}

// A later fragment is dropped; everything else is answered as unroutable.
void unroutable(dpmod* mod, sk_buff* skb) {
  u8 proto = 0;
  const int off = dpmod_locate_transport(mod, skb, &proto);
  if (off >= 0 && proto == kProtoFragment && skb->len >= u32(off) + 4 && (get_be16(skb->data + off + 2) & 0xFFF8))
    return dpmod_snd_packet_drop(mod, skb, DP_DROP_BY_IP6_ROUTE);
  dpmod_snd_packet_noroute(mod, skb);
}

void ip6_route_snd_packet(dpmod* mod, sk_buff* skb) {
  auto* st = static_cast<ip6_route_state*>(mod->ctx);
  if (skb->network_header == DP_HDR_UNSET || skb_network_header(skb) < skb->data) {
    if (skb->len >= mod->encaplen) skb_set_network_header(skb, int(mod->encaplen));
  }
  const u8* ip = nullptr;
  size_t len = 0;
  if (skb->network_header != DP_HDR_UNSET && skb_network_header(skb) >= skb->data) {
    const u8* h = skb_network_header(skb);
    const size_t have = size_t(skb->data + skb->len - h);
    if (have >= 40 && (h[0] >> 4) == 6) {
      ip = h;
      len = have;
    }
  }
  choice ch;
  bool routed;
  {
    SpinLockBh guard(&mod->lock);
    routed = choose(st, mod, skb, ip, len, &ch);
  }
  // The send function enters another pipe and takes its locks.
  if (routed) return ch.send(ch.owner, skb);
  unroutable(mod, skb);
}

// ---------------------------------------------------------------------------
// The "routes" view.

void show_set(const ip6_routeset* r, cprocfs_print_fn print, void* pctx) {
  print(pctx, "%s:\n", pipe_name(r->target));
  print(pctx, "   ifacenr %d\n", int(r->ifacenr));
  print(pctx, "   %s\n", r->disabled ? "disabled" : "enabled");
  if (r->forcehandling) print(pctx, "   force handling enabled\n");
  print(pctx, "   dproutes for %s packets\n", r->local_only ? "local" : "all");
  char classes[256];
  print(pctx, "%s: %s\n", pipe_name(r->target), tcclassset_value2str(r->tcclassset, classes, sizeof classes));
  print(pctx, "   %s\n", r->internet ? "internet" : "other");
}

// Shown from the owner's side, under the core mutex as the lists change.
void show_routes(void* arg, cprocfs_print_fn print, void* pctx) {
  auto* st = static_cast<ip6_route_state*>(static_cast<dpmod*>(arg)->ctx);
  for (const ip6_routeset* r = st->other; r; r = r->next) show_set(r, print, pctx);
  print(pctx, "---\n");
  for (const ip6_routeset* r = st->internet; r; r = r->next) show_set(r, print, pctx);
}

int ip6_route_attach(dpmod* mod) {
  static_cast<ip6_route_state*>(mod->ctx)->mod = mod;
  return dpmod_register_procfs(mod, "routes", show_routes);
}

void ip6_route_detach(dpmod* mod) {
  auto* st = static_cast<ip6_route_state*>(mod->ctx);
  st->mod = nullptr;
  for (ip6_routeset** list : {&st->other, &st->internet})
    while (ip6_routeset* r = *list) {
      *list = r->next;
      dpenv_cache_free(&ip6_routeset_cache, r);
    }
  st->ipsec_route = st->wireguard_route = nullptr;
}

dp_module_struct ip6_route_module = {
    .name = "ip6_route",
    .ctxsize = sizeof(ip6_route_state),
    .flags = DP_MODFLAG_IPV6,
    .modclass = &ip6_route_modclass,
    .attach = ip6_route_attach,
    .detach = ip6_route_detach,
    .flush = nullptr,
    .snd_packet = ip6_route_snd_packet,
};

}  // namespace

dp_module_struct* ip6_route_module_desc = &ip6_route_module;
