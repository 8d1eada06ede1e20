// Datapipe module descriptor of this subsystem: iproute.
// Picks the connection for every IPv4 packet a LAN host or the router sends
// through a LAN routing pipe: IGMP to every connection that wants it, a
// tracked connection to its own pipe, then traffic classes, the VPN
// decision, force classes, route conditions, the longest prefix of the
// connections' own routes, and finally the weighted default routes spread
// over 25 slots. The routing pipe's device end is never reached.
#include "nat/iproute.h"

#include <cstring>

#include "datapipe/dpflow.h"
#include "datapipe/dphelper.h"
#include "nat/ipfw.h"
#include "nat/ipmasq.h"
#include "nat/ipmasq_entry.h"
#include "nat/ipmasq_snd.h"
#include "rules/ipaccess.h"
#include "rules/ipproto.h"
#include "support/tcclass.h"
#include "vpn/ipsecassoc.h"

namespace {

dpenv_cache iprouteset_cache = {"iprouteset", sizeof(iprouteset), nullptr};
dpenv_cache* const iproute_caches[] = {&iprouteset_cache, nullptr};

int iproute_class_init() {
  if (dpenv_create_caches(iproute_caches) < 0) {
    dpenv_destroy_caches(iproute_caches);
    return -1;
  }
  return 0;
}
void iproute_class_exit() { dpenv_destroy_caches(iproute_caches); }

}  // namespace

dp_modclass iproute_modclass = {iproute_class_init, iproute_class_exit, {}};

namespace {

const char* pipe_name(const datapipe* dp) { return dp && dp->name ? dp->name : "<unnamed>"; }

iproute_ctx* ctx_or_error(datapipe* rdp) {
  iproute_ctx* c = iproute_ctx_of(rdp);
  if (!c) dpenv_errmsg("%s: iproute module not attached", rdp && rdp->name ? rdp->name : "datapipe");
  return c;
}

template <typename F>
bool each_route(iproute_ctx* c, F f) {
  for (iprouteset* r = c->routes; r; r = r->next)
    if (f(r)) return true;
  for (iprouteset* r = c->defroutes; r; r = r->next)
    if (f(r)) return true;
  return false;
}

bool has_class(const iprouteset* r, unsigned cls) { return cls < 128 && r->tcclassset[cls]; }

void recount_igmp(iproute_ctx* c) {
  u32 n = 0;
  each_route(c, [&](iprouteset* r) {
    if (!r->disabled && r->target && has_class(r, IPROUTE_CLASS_IGMP)) n++;
    return false;
  });
  c->igmp_routes = n;
}

// Links a route into a list by the target's interface number, after the
// routes with an equal number.
void link_ordered(iprouteset** list, iprouteset* r) {
  iprouteset** l = list;
  while (*l && (*l)->ifacenr <= r->ifacenr) l = &(*l)->next;
  r->next = *l;
  *l = r;
}

bool unlink_from(iprouteset** list, iprouteset* r) {
  for (iprouteset** l = list; *l; l = &(*l)->next)
    if (*l == r) {
      *l = r->next;
      r->next = nullptr;
      return true;
    }
  return false;
}

void unlink_route(iproute_ctx* c, iprouteset* r) {
  if (!unlink_from(&c->routes, r)) unlink_from(&c->defroutes, r);
}

// The default selection: up to four enabled default routes within a budget
// of 100, spread over the slots by weight plus an equal share of what is
// left.
void select_defaults(iproute_ctx* c) {
  iprouteset* sel[IPROUTE_MAX_DEFAULTS];
  u32 n = 0;
  int budget = 100;
  for (iprouteset* list : {c->routes, c->defroutes}) {
    for (iprouteset* r = list; r && n < IPROUTE_MAX_DEFAULTS; r = r->next) {
      if (r->disabled || !r->isdefault) continue;
      if (budget - int(r->weight) < 0) break;
      r->defaultroutenr = n;
      budget -= int(r->weight);
      sel[n++] = r;
    }
  }
  c->ndefault = n;
  c->defaultroute = n == 1 ? sel[0] : nullptr;
  memset(c->default_hash, 0, sizeof c->default_hash);
  if (n < 2) return;
  const u32 share = u32(budget) / n;
  u32 slot = 0;
  for (u32 i = 0; i < n; i++) {
    const u32 k = ((share + sel[i]->weight) / 4) % 256;
    for (u32 j = 0; j < k && slot < IPROUTE_DEFAULT_SLOTS; j++) c->default_hash[slot++] = sel[i];
  }
  while (slot < IPROUTE_DEFAULT_SLOTS) c->default_hash[slot++] = sel[n - 1];
}

// A new route generation: the routing pipe and each target pipe (once)
// hear that IPv4 routes changed. The lists change only through the owner
// operations, which the owner runs one at a time: they are walked here
// without the lock, so that notified modules may take theirs.
void new_active_route(iproute_ctx* c) {
  datapipe* rdp = c->mod->dp;
  // The pipes' packet paths read the generation as they make flows.
  const u16 gen = u16(rdp->route_version + 1);
  __atomic_store_n(&rdp->route_version, gen, __ATOMIC_RELAXED);
  dp_call_notifier(rdp, DP_IPV4_ROUTE_CHANGED);
  each_route(c, [&](iprouteset* r) {
    if (r->target && r->target->route_version != gen) {
      __atomic_store_n(&r->target->route_version, gen, __ATOMIC_RELAXED);
      dp_call_notifier(r->target, DP_IPV4_ROUTE_CHANGED);
    }
    return false;
  });
}

void free_route(iprouteset* r) {
  ipaccess_destroy_set(r->set);
  dpenv_cache_free(&iprouteset_cache, r);
}

// Runs `change` on the target's route under the lock; -1 with the Part's
// errors when the module or the route is missing.
template <typename F>
int with_route(datapipe* rdp, datapipe* target, F change) {
  iproute_ctx* c = ctx_or_error(rdp);
  if (!c) return -1;
  SpinLockBh guard(&c->mod->lock);
  iprouteset* r = iproute_find(c, target);
  if (!r) {
    dpenv_errmsg("%s: %s not found", rdp->name ? rdp->name : "datapipe", pipe_name(target));
    return -1;
  }
  change(c, r);
  return 0;
}

}  // namespace

iproute_ctx* iproute_ctx_of(datapipe* rdp) {
  dpmod* mod = rdp ? dp_module_get(rdp, "iproute") : nullptr;
  return mod ? static_cast<iproute_ctx*>(mod->ctx) : nullptr;
}

iprouteset* iproute_find(iproute_ctx* c, const datapipe* target) {
  iprouteset* found = nullptr;
  each_route(c, [&](iprouteset* r) { return r->target == target && (found = r); });
  return found;
}

// ---------------------------------------------------------------------------
// Owner operations.

int dp_iproute_add_routes(datapipe* rdp, ipaccessset* set, datapipe* target, u32 dproutes_only_for_local,
                          const u8* tcclassset, void* owner, dp_route_send_fn send) {
  iproute_ctx* c = ctx_or_error(rdp);
  if (!c) return -1;
  auto* r = static_cast<iprouteset*>(dpenv_cache_alloc(&iprouteset_cache));
  if (!r) return -1;
  memset(r, 0, sizeof *r);
  r->set = set;
  if (tcclassset) memcpy(r->tcclassset, tcclassset, sizeof r->tcclassset);
  r->target = target;
  r->ifacenr = target ? target->ifacenr : 0;
  r->dproutes_only_for_local = dproutes_only_for_local;
  r->owner = owner;
  r->send = send;
  {
    SpinLockBh guard(&c->mod->lock);
    link_ordered(&c->routes, r);
    recount_igmp(c);
    if (target && target->vpntype == 1) c->ipsec_route = r;
    if (target && target->vpntype == 2) c->wireguard_route = r;
  }
  new_active_route(c);
  return 0;
}

int dp_iproute_del_routes(datapipe* rdp, datapipe* target) {
  iprouteset* gone = nullptr;
  const int rc = with_route(rdp, target, [&](iproute_ctx* c, iprouteset* r) {
    unlink_route(c, r);
    if (c->ipsec_route == r) c->ipsec_route = nullptr;
    if (c->wireguard_route == r) c->wireguard_route = nullptr;
    recount_igmp(c);
    select_defaults(c);
    gone = r;
  });
  // The send path holds no route beyond the lock.
  if (gone) free_route(gone);
  return rc;
}

int dp_iproute_routes_enable(datapipe* rdp, datapipe* target, u32 enable) {
  bool woke = false;
  iproute_ctx* ctx = nullptr;
  const int rc = with_route(rdp, target, [&](iproute_ctx* c, iprouteset* r) {
    woke = r->disabled && enable;
    r->disabled = !enable;
    recount_igmp(c);
    select_defaults(c);
    ctx = c;
  });
  if (woke) new_active_route(ctx);
  return rc;
}

namespace {
void set_default(iproute_ctx* c, iprouteset* r, u32 enable) {
  const u32 flag = enable != 0;
  if (flag == r->isdefault) return;
  unlink_route(c, r);
  r->isdefault = flag;
  link_ordered(flag ? &c->defroutes : &c->routes, r);
}
}  // namespace

int dp_iproute_default_route(datapipe* rdp, datapipe* target, u32 enable, u32 weight) {
  return with_route(rdp, target, [&](iproute_ctx* c, iprouteset* r) {
    r->weight = weight > 100 ? 100 : weight;
    set_default(c, r, enable);
    select_defaults(c);
  });
}

int dp_iproute_default_route_set_enable(datapipe* rdp, datapipe* target, u32 enable) {
  return with_route(rdp, target, [&](iproute_ctx* c, iprouteset* r) {
    if ((enable != 0) == (r->isdefault != 0)) return;
    set_default(c, r, enable);
    select_defaults(c);
  });
}

int dp_iproute_default_route_set_weight(datapipe* rdp, datapipe* target, u32 weight) {
  return with_route(rdp, target, [&](iproute_ctx* c, iprouteset* r) {
    r->weight = weight > 100 ? 100 : weight;
    select_defaults(c);
  });
}

int dp_iproute_set_tcclassset(datapipe* rdp, datapipe* target, const u8* tcclassset) {
  if (!tcclassset) return -1;
  return with_route(rdp, target, [&](iproute_ctx*, iprouteset* r) {
    memcpy(r->tcclassset, tcclassset, sizeof r->tcclassset);
  });
}

int dp_iproute_enable_forcehandling(datapipe* rdp, datapipe* target, u32 flag) {
  return with_route(rdp, target, [&](iproute_ctx*, iprouteset* r) { r->forcehandling = flag; });
}

int dp_iproute_set_send_unreach(datapipe* rdp, u32 flag) {
  iproute_ctx* c = ctx_or_error(rdp);
  if (!c) return -1;
  // Read outside the lock by the unroutable answer.
  __atomic_store_n(&c->send_unreach, flag, __ATOMIC_RELAXED);
  return 0;
}

int dp_iproute_set_use_first_matching_route(datapipe* rdp, u32 flag) {
  iproute_ctx* c = ctx_or_error(rdp);
  if (!c) return -1;
  SpinLockBh guard(&c->mod->lock);
  c->use_first_matching_route = flag != 0;
  return 0;
}

datapipe_flow* dp_iproute_get_snd_flow(datapipe* rdp, sk_buff* skb) {
  iproute_ctx* c = ctx_or_error(rdp);
  if (!c) return nullptr;
  datapipe_flow* flow = nullptr;
  SpinLockBh guard(&c->mod->lock);
  each_route(c, [&](iprouteset* r) { return r->target && (flow = dp_ip4_get_snd_flow(r->target, skb)); });
  return flow;
}

// ---------------------------------------------------------------------------
// Send path.

namespace {

// Copies of an IGMP packet for every route but the last that wants IGMP;
// more connections than this cannot be configured.
constexpr unsigned kMaxIgmpCopies = 32;

struct igmp_copy {
  sk_buff* skb;
  void* owner;
  dp_route_send_fn send;
};

// A copy keeps the packet's data, the first word and the flag byte of its
// control area, its class word and its accelerator data; nothing else of
// the original's state.
sk_buff* igmp_clone(sk_buff* skb) {
  sk_buff* n = skb_copy(skb, GFP_ATOMIC);
  if (!n) return nullptr;
  memset(n->cb + 5, 0, sizeof n->cb - 5);
  n->cb_ptr = nullptr;
  dp_packet_release_ct(n);
  return n;
}

enum class pick { none, route, noroute };

struct choice {
  void* owner = nullptr;
  dp_route_send_fn send = nullptr;
  unsigned ncopies = 0;
  igmp_copy copies[kMaxIgmpCopies];
};

bool take(choice* ch, const iprouteset* r) {
  ch->owner = r->owner;
  ch->send = r->send;
  return true;
}

bool local_packet(const sk_buff* skb) { return skb->skb_iif == 0; }

// The route of a packet; lock held.
pick choose(iproute_ctx* c, dpmod* mod, sk_buff* skb, ipfragid* frag, const ip4view* v, choice* ch) {
  const u32 cls = dp_skb_classfield(skb) & 0xFF;

  if (cls == IPROUTE_CLASS_IGMP && c->igmp_routes) {
    u32 left = c->igmp_routes;
    const iprouteset* last = nullptr;
    each_route(c, [&](iprouteset* r) {
      if (r->disabled || !r->target || !has_class(r, IPROUTE_CLASS_IGMP)) return false;
      if (--left == 0) {
        last = r;
        return true;
      }
      if (ch->ncopies == kMaxIgmpCopies) return false;
      sk_buff* n = igmp_clone(skb);
      if (!n) {
        dpmod_errmsg(mod, "failed to clone igmp packet");
        return false;
      }
      ch->copies[ch->ncopies++] = {n, r->owner, r->send};
      return false;
    });
    if (last) return take(ch, last), pick::route;
  }

  // A tracked connection stays on its pipe, unless it moves into the VPN.
  int decision = 0;
  bool asked = false;
  const iprouteset* vpnroute = nullptr;
  bool flow_dropped = false;
  if (datapipe_flow* flow = dp_packet_flow(skb); flow && flow->dp) {
    decision = packet_vpninfo_find(mod->dp, skb, nullptr, nullptr);
    asked = true;
    vpnroute = decision == 1 ? c->ipsec_route : decision == 2 ? c->wireguard_route : nullptr;
    if (vpnroute && !vpnroute->disabled && vpnroute->target != flow->dp) {
      dp_packet_release_ct(skb);
      flow_dropped = true;
    } else {
      const iprouteset* own = nullptr;
      datapipe* fdp = flow->dp;
      each_route(c, [&](iprouteset* r) { return !r->disabled && r->target == fdp && (own = r); });
      if (own) return take(ch, own), pick::route;
      dpmod_errmsg(mod, "packet %s has flow, but pipe not in routes, strange ...", iph2str(v->ip, v->len));
      dp_packet_release_ct(skb);
    }
  }

  if (cls && cls < 128) {
    for (const iprouteset* r = c->routes; r; r = r->next)
      if (!r->disabled && has_class(r, cls)) return take(ch, r), pick::route;
  }

  if (cls != IPROUTE_CLASS_NOVPN) {
    if (cls < IPROUTE_CLASS_VPN_LIMIT) {
      if (flow_dropped) {
        if (!vpnroute->disabled) return take(ch, vpnroute), pick::route;
        if ((decision && ipsecassoc_killswitch_is_active()) || decision == 4) return pick::noroute;
      } else {
        if (!asked) decision = packet_vpninfo_find(mod->dp, skb, nullptr, nullptr);
        if (decision == 1 || decision == 2) {
          const iprouteset* r = decision == 1 ? c->ipsec_route : c->wireguard_route;
          if (r && !r->disabled) return take(ch, r), pick::route;
          if (ipsecassoc_killswitch_is_active()) return pick::noroute;
        } else if (decision == 4) {
          return pick::noroute;
        }
      }
    }
    if (local_packet(skb) && cls >= IPROUTE_CLASS_FORCE_FIRST && cls < 128) {
      for (const iprouteset* r = c->defroutes; r; r = r->next)
        if ((!r->disabled || r->forcehandling) && has_class(r, cls)) return take(ch, r), pick::route;
    }
  }

  if (cls && cls < 128) {
    for (const iprouteset* r = c->defroutes; r; r = r->next)
      if (!r->disabled && has_class(r, cls)) return take(ch, r), pick::route;
  }

  // Route conditions, asked with the target's NAT connections.
  const ipaccess_logfunc log = ipfw_logfunc();
  const iprouteset* cond = nullptr;
  each_route(c, [&](iprouteset* r) {
    if (r->disabled || !r->set) return false;
    ipmasq_state* st = r->target ? ipmasq_state_of(r->target) : nullptr;
    dpmod* asked_mod = st && st->instance ? st->instance : mod;
    const u32 p = ipaccess_match(r->set, 0, skb, frag, log, mod->dp, st ? connquery_snd_high : nullptr, asked_mod,
                                 nullptr);
    return p == IPACCESS_PERMIT && (cond = r);
  });
  if (cond) return take(ch, cond), pick::route;

  // The longest prefix among the connections' own routes.
  be32 daddr;
  memcpy(&daddr, v->ip + 16, 4);
  const iprouteset* best = nullptr;
  u32 bestlen = 0;
  each_route(c, [&](iprouteset* r) {
    if (r->disabled || !r->target) return false;
    if (r->dproutes_only_for_local && !local_packet(skb)) return false;
    u32 plen = 0;
    if (dp_find_route(r->target, daddr, nullptr, &plen) != 0 || plen == 0) return false;
    if (plen > bestlen || (plen == bestlen && !c->use_first_matching_route)) {
      best = r;
      bestlen = plen;
    }
    return false;
  });
  if (best) return take(ch, best), pick::route;

  if (c->ndefault == 1) {
    if (c->defaultroute && !c->defaultroute->disabled) return take(ch, c->defaultroute), pick::route;
    return pick::none;
  }
  if (c->ndefault >= 2) {
    // Hash the ports only where they are present.
    u8 proto = v->protocol;
    if (v->fragoff || v->l4len < (proto == 1 ? 6u : 4u)) proto = 0;
    const u32 h = dphelper_output_hash_v4(v->ip, proto, v->l4);
    const iprouteset* r = c->default_hash[h % IPROUTE_DEFAULT_SLOTS];
    if (!r) return pick::none;
    if (r->disabled) {
      dpmod_errmsg(mod, "Strange !! disabled route in default_hash");
      return pick::none;
    }
    return take(ch, r), pick::route;
  }
  return pick::none;
}

void unroutable(iproute_ctx* c, dpmod* mod, sk_buff* skb, const ip4view& v) {
  if (!__atomic_load_n(&c->send_unreach, __ATOMIC_RELAXED)) return dpmod_snd_packet_noroute(mod, skb);
  bool answer = true;
  if (v.protocol == 1)
    answer = v.l4len >= 1 && v.l4[0] == 8;
  else if (v.protocol == 6)
    answer = v.l4len >= 14 && !(v.l4[13] & 0x04);
  if (!answer) return dpmod_snd_packet_drop(mod, skb, DP_DROP_BY_DEADEND);
  dpmod_rcv_icmp(mod, skb, 3, 0, 0);
}

void iproute_send(dpmod* mod, sk_buff* skb, ipfragid* frag) {
  iproute_ctx* c = static_cast<iproute_ctx*>(mod->ctx);
  ip4view v;
  if (!ip4view_of(mod, skb, &v)) return dpmod_snd_packet_drop(mod, skb, DP_DROP_PACKET_INVALID);
  choice ch;
  pick p;
  {
    SpinLockBh guard(&mod->lock);
    p = choose(c, mod, skb, frag, &v, &ch);
  }
  // The send functions enter other pipes and take their locks: every copy
  // and the packet leave after the lock is released.
  for (unsigned i = 0; i < ch.ncopies; i++) ch.copies[i].send(ch.copies[i].owner, ch.copies[i].skb);
  if (p == pick::route) return ch.send(ch.owner, skb);
  unroutable(c, mod, skb, v);
}

void iproute_snd_packet(dpmod* mod, sk_buff* skb) { iproute_send(mod, skb, nullptr); }
void iproute_snd_frag(dpmod* mod, sk_buff* skb, ipfragid* frag) { iproute_send(mod, skb, frag); }

int iproute_snd_fragquery(dpmod* mod, sk_buff* skb, ipfragid* frag) {
  ip4view v;
  const int next = dpmod_snd_fragquery(mod, skb, frag);
  if (ip4view_of(mod, skb, &v) && v.fragoff) return ipfw_later_fragment_answer(next);
  return next;
}

// ---------------------------------------------------------------------------
// The "routes" view.

struct route_print {
  cprocfs_print_fn print;
  void* pctx;
};

int print_pipe_route(datapipe*, s32 proto, be32 network, u32 prefixlen, be32 gateway, void* a, void*, void*) {
  if (proto == DP_ROUTE_OWN_NETWORK) return 0;
  const route_print* rp = static_cast<const route_print*>(a);
  char net[16], gw[16];
  const u32 n = be32_to_cpu(network), g = be32_to_cpu(gateway);
  snprintf(net, sizeof net, "%u.%u.%u.%u", n >> 24, (n >> 16) & 0xFF, (n >> 8) & 0xFF, n & 0xFF);
  snprintf(gw, sizeof gw, "%u.%u.%u.%u", g >> 24, (g >> 16) & 0xFF, (g >> 8) & 0xFF, g & 0xFF);
  const char* suffix = prefixlen == 0 ? " (ignored)" : "";
  if (g)
    rp->print(rp->pctx, "   %s/%d via %s proto %d%s\n", net, int(prefixlen), gw, int(proto), suffix);
  else
    rp->print(rp->pctx, "   %s/%d proto %d%s\n", net, int(prefixlen), int(proto), suffix);
  return 0;
}

void show_route(const iprouteset* r, cprocfs_print_fn print, void* pctx) {
  print(pctx, "%s:\n", pipe_name(r->target));
  print(pctx, "   ifacenr %d\n", int(r->ifacenr));
  print(pctx, "   %s\n", r->disabled ? "disabled" : "enabled");
  if (r->forcehandling) print(pctx, "   force handling enabled\n");
  print(pctx, "   dproutes for %s packets\n", r->dproutes_only_for_local ? "local" : "all");
  char classes[1024];
  print(pctx, "   %s\n", tcclassset_value2str(r->tcclassset, classes, sizeof classes));
  if (r->set)
    for (const ipaccessrule* a = r->set->ipv4.head; a; a = a->next) print(pctx, "   %s\n", ipaccess_string(a));
  if (r->target) {
    route_print rp{print, pctx};
    dp_walk_routes(r->target, print_pipe_route, &rp, nullptr, nullptr);
  }
  if (r->isdefault) print(pctx, "   default route (weight %d nr %d)\n", int(r->weight), int(r->defaultroutenr));
}

// Shown from the owner's side (under the core mutex, as the lists change),
// without the lock: the target pipes' route walks may take time.
void show_routes(void* arg, cprocfs_print_fn print, void* pctx) {
  iproute_ctx* c = static_cast<iproute_ctx*>(static_cast<dpmod*>(arg)->ctx);
  for (const iprouteset* r = c->routes; r; r = r->next) show_route(r, print, pctx);
  print(pctx, "---\n");
  for (const iprouteset* r = c->defroutes; r; r = r->next) show_route(r, print, pctx);
}

int iproute_attach(dpmod* mod) {
  static_cast<iproute_ctx*>(mod->ctx)->mod = mod;
  return dpmod_register_procfs(mod, "routes", show_routes);
}

void iproute_detach(dpmod* mod) {
  iproute_ctx* c = static_cast<iproute_ctx*>(mod->ctx);
  for (iprouteset** list : {&c->routes, &c->defroutes})
    while (iprouteset* r = *list) {
      *list = r->next;
      free_route(r);
    }
  c->ipsec_route = c->wireguard_route = c->defaultroute = nullptr;
  c->ndefault = c->igmp_routes = 0;
  memset(c->default_hash, 0, sizeof c->default_hash);
}

dp_module_struct iproute_module = {
    .name = "iproute",
    .ctxsize = sizeof(iproute_ctx),
    .flags = DP_MODFLAG_IPV4,
    .modclass = &iproute_modclass,
    .attach = iproute_attach,
    .detach = iproute_detach,
    .flush = nullptr,
    .snd_packet = iproute_snd_packet,
    .snd_frag = iproute_snd_frag,
    .snd_fragquery = iproute_snd_fragquery,
};

}  // namespace

dp_module_struct* iproute_module_desc = &iproute_module;
