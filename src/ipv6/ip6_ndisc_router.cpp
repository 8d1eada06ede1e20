// Router discovery of the neighbour discovery module: router solicitations
// while the IPv6 control configures the pipe, the advertisement receiver,
// the default-router list by preference with router lifetimes, the
// default-router choice and the on-link prefix list.
#include <cstring>
#include <new>

#include "datapipe/dphelper.h"
#include "datapipe/skbsupport.h"
#include "ipv6/ip6_addrconf.h"
#include "ipv6/ip6_ndisc.h"
#include "ipv6/ip6ctl_sinks.h"
#include "ipv6/ipv6_ops.h"
#include "platform/printk.h"

extern dpenv_cache ip6_router_cache;
extern dpenv_cache ip6_prefix_cache;

namespace {

constexpr const char kRecvRa[] = "ndisc_recv_ra";
constexpr u32 kRaFixed = 16;  // ICMPv6 header and the advertisement's fixed part
// In seconds. prefix_option_nolock and router_set_timer arm no timer for a lifetime of this value
// or more.
constexpr u32 kInfinite = 0xFFFFFF;
constexpr u32 kRsInterval = 4000;
constexpr u32 kRsMax = 4;
constexpr u16 kMtuMin = 1280, kMtuMax = 9000;
constexpr u32 kDnsMax = 3;
constexpr u32 kMaxReachable = 3600000;

enum : u8 {
  OPT_SLLA = 1,
  OPT_PREFIX = 3,
  OPT_MTU = 5,
  OPT_RDNSS = 25,
  OPT_PREF64 = 38,
};

u32 ld(const u32& w) { return __atomic_load_n(&w, __ATOMIC_RELAXED); }
void set_bits(u32& w, u32 v) { __atomic_fetch_or(&w, v, __ATOMIC_RELAXED); }
u32 add1(u32& w) { return __atomic_add_fetch(&w, 1, __ATOMIC_RELAXED); }

bool link_local(const u8* a) { return a[0] == 0xFE && (a[1] & 0xC0) == 0x80; }
bool unique_local(const u8* a) { return (a[0] & 0xFE) == 0xFC; }

// An item mask of 0 is complete at once. With needed 3 and seen 1 the masked value is 1, not 3, so
// the answer is no.
bool complete(const ip6_ndisc_ctx* c) {
  const u32 needed = ld(c->items_needed);
  return (needed & ld(c->items_seen)) == needed;
}

// Bits 3 and 4 of the flags byte: 0x08 gives 1, 0x18 gives -1, and both 0x00 and the reserved 0x10
// give 0.
s16 preference(u8 flags) {
  switch ((flags >> 3) & 3) {
    case 1:
      return 1;
    case 3:
      return -1;
    default:
      return 0;
  }
}

// Behind the routers of the same or a higher preference.
void insert_router(ip6_ndisc_ctx* c, ip6_router* r) {
  // pp points at the link to change, so the head needs no case of its own. A new 0 among 1, 0, -1
  // lands between the old 0 and the -1.
  ip6_router** pp = &c->routers;
  while (*pp && (*pp)->pref >= r->pref) pp = &(*pp)->next;
  r->next = *pp;
  *pp = r;
}

// Returns false for a router that is not on the list, and its callers then leave the count and
// references alone. The list's reference is not dropped here.
bool unlink_router(ip6_ndisc_ctx* c, ip6_router* r) {
  for (ip6_router** pp = &c->routers; *pp; pp = &(*pp)->next)
    if (*pp == r) {
      *pp = r->next;
      r->next = nullptr;
      return true;
    }
  return false;
}

void stop_prefix_timer(ip6_prefix* e) { ctimer_unsetup_internal(&e->timer, CTIMER_KIND_LOCKED); }

// The entry must be off the list already. Its timer holds a bare pointer to it, without a
// reference, so the timer goes before the memory does.
void free_prefix(ip6_ndisc_ctx* c, ip6_prefix* e) {
  ctimer_free_internal(&e->timer, CTIMER_KIND_LOCKED);
  c->prefix_count--;
  dpenv_cache_free(&ip6_prefix_cache, e);
}

bool unlink_prefix(ip6_ndisc_ctx* c, ip6_prefix* e) {
  for (ip6_prefix** pp = &c->prefixes; *pp; pp = &(*pp)->next)
    if (*pp == e) {
      *pp = e->next;
      e->next = nullptr;
      return true;
    }
  return false;
}

// Under the lock: an on-link prefix option (its length checked).
void prefix_option_nolock(ip6_ndisc_ctx* c, const u8* o) {
  dpmod* mod = c->instance;
  const u32 plen = o[2];
  const u32 valid = get_be32(o + 4);
  const u8* p = o + 16;
  ip6_prefix* e = c->prefixes;
  for (; e; e = e->next)
    if (e->prefixlen == plen && !memcmp(e->prefix, p, 16)) break;
  if (!e) {
    // Lifetime 0 withdraws a prefix, so an unknown one is not added. A known one goes on below and
    // gets a timer of 0 seconds.
    if (!valid) return;
    void* mem = c->prefix_count < IP6_NDISC_MAX_PREFIXES ? dpenv_cache_alloc(&ip6_prefix_cache) : nullptr;
    if (!mem) {
      if (ip6_ndisc_full_msg_allowed(c, true)) dpmod_errmsg(mod, "prefix_add: no memory");
      return;
    }
    memset(mem, 0, sizeof(ip6_prefix));
    e = static_cast<ip6_prefix*>(mem);
    memcpy(e->prefix, p, 16);
    e->prefixlen = plen;
    e->lock = c->lock;
    c->prefix_count++;
    // Longest prefix first, equal lengths in order of arrival, so a walk from the head meets the
    // most specific match first.
    ip6_prefix** pp = &c->prefixes;
    while (*pp && (*pp)->prefixlen >= plen) pp = &(*pp)->next;
    e->next = *pp;
    *pp = e;
  }
  e->onlink = 1;
  // Each advertisement of the prefix sets the timer anew. From kInfinite up the timer is stopped,
  // and the entry stays until a flush or a later finite lifetime.
  if (valid < kInfinite) {
    const int rc = ctimer_setup_internal_locked(nullptr, &e->timer, CTIMER_KIND_LOCKED, 0, valid, 1,
                                                reinterpret_cast<ctimer_func>(prefix_timeout_locked), c, e, nullptr,
                                                e->lock);
    if (rc < 0) {
      dpmod_errmsg(mod, "ip6_ndisc_prefix: setup timer failed (rc %d)", rc);
      stop_prefix_timer(e);
    }
  } else {
    stop_prefix_timer(e);
  }
}

// Under the lock: a neighbour's link-layer address from an advertisement;
// a new one makes the entry stale.
void learn_mac_nolock(ip6_neighbour* n, const u8* mac, bool always) {
  if (!always && !memcmp(n->mac, mac, 6)) return;
  memcpy(n->mac, mac, 6);
  neighbour_set_state(n, NUD_STALE);
  neigbour_set_timer_for_state(n);
}

}  // namespace

// --- solicitations ----------------------------------------------------------------

void ip6_neigh_send_rs(dpmod* mod, u32* counter) {
  datapipe* dp = mod->dp;
  const bool llopt = !dp_ip6opt(dp, DP_IP6OPT_NO_RS_LLOPT);
  // 8 bytes of solicitation, plus 8 for the link-layer address option when it is sent.
  const u32 icmplen = llopt ? 16 : 8;
  static const u8 kAllRoutersMac[6] = {0x33, 0x33, 0, 0, 0, 0x02};
  static const u8 kAllRouters[16] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02};
  sk_buff* skb = ip6_ndisc_alloc_packet(mod, 40 + icmplen, kAllRoutersMac);
  if (!skb) return;
  u8* icmp = skb->data + mod->encaplen + 40;
  icmp[0] = 133;
  if (llopt) {
    icmp[8] = OPT_SLLA;
    icmp[9] = 1;
    dp_get_macaddr(dp, icmp + 10);
  }
  // The source stays :: unless the link-local address is usable.
  u8 src[16] = {}, remote[16];
  if (dp_ip6opt(dp, DP_IP6OPT_LL_USABLE)) dp_get_ipv6_linklocal(dp, src, remote);
  ip6_ndisc_finish_icmpv6(mod, skb, icmplen, src, kAllRouters);
  add1(*counter);
  dpmod_snd_packet(mod, skb);
}

int ip6_neigh_setup_rstimer(ip6_ndisc_ctx* c, u32 msecs) {
  return ctimer_setup_internal(nullptr, &c->rs_timer, CTIMER_KIND_DPTIMER, 0, msecs, 1000,
                               reinterpret_cast<ctimer_func>(ip6_neigh_rs_timeout), c, nullptr, nullptr) < 0
             ? -1
             : 0;
}

// Expiry of the solicitation timer. It is armed again only after a solicitation, so both error
// paths and a complete configuration end the cycle. With the first solicitation at 0 s, the others
// leave at 4, 8 and 12 s and the error comes at 16 s.
void ip6_neigh_rs_timeout(void* arg1, void*, void*) {
  auto* c = static_cast<ip6_ndisc_ctx*>(arg1);
  dpmod* mod = c->instance;
  // Whether the list is empty is one word read without the lock (written
  // atomically under it): this timer never takes it.
  if (__atomic_load_n(&c->router_count, __ATOMIC_RELAXED)) {
    if (!complete(c)) dp_call_notifier(mod->dp, DP_IPV6_ADDRCONF_ERROR);
    return;
  }
  if (ld(c->rs_sent) < kRsMax) {
    ip6_neigh_send_rs(mod, &c->rs_sent);
    ip6_neigh_setup_rstimer(c, kRsInterval);
    return;
  }
  dp_call_notifier(mod->dp, DP_IPV6_ADDRCONF_ERROR);
}

// --- routers ----------------------------------------------------------------------

void router_hold(ip6_router* r) { r->refcnt.fetch_add(1, std::memory_order_relaxed); }

// Drops one reference with the lock held. The last one frees the timer, unties the neighbour in
// both directions and returns the memory, so r must not be used afterwards.
void router_put_nolock(ip6_router* r) {
  if (r->refcnt.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (ctimer_free_internal(&r->timer, CTIMER_KIND_LOCKED) == 0)
    printk(KERN_WARNING "WARNING: router_release: timer was still running\n");
  if (ip6_neighbour* n = r->neighbour) {
    if (n->router == r) n->router = nullptr;
    r->neighbour = nullptr;
    _neighbour_put_nolock(n);
  }
  dpenv_cache_free(&ip6_router_cache, r);
}

// r->lock points to the context's lock, not to one inside the router, so it is still there to
// release when the put frees r.
void router_put(ip6_router* r) {
  SpinLockBh g(r->lock);
  router_put_nolock(r);
}

// The router comes back with a reference of the caller's, taken under the lock so that a timer or
// flush cannot free it in between. Release it with router_put.
ip6_router* router_find_nolock(ip6_ndisc_ctx* c, const u8* addr) {
  for (ip6_router* r = c->routers; r; r = r->next)
    if (!memcmp(r->addr, addr, 16)) {
      router_hold(r);
      return r;
    }
  return nullptr;
}

ip6_router* router_find(ip6_ndisc_ctx* c, const u8* addr) {
  SpinLockBh g(c->lock);
  return router_find_nolock(c, addr);
}

// Returns null when the list is full or memory is short, with a rate-limited message. Otherwise
// the caller owns one reference and must put it.
ip6_router* router_add(ip6_ndisc_ctx* c, const u8* addr, ip6_neighbour* n, s16 pref) {
  SpinLockBh g(c->lock);
  void* mem = c->router_count < IP6_NDISC_MAX_ROUTERS ? dpenv_cache_alloc(&ip6_router_cache) : nullptr;
  if (!mem) {
    if (ip6_ndisc_full_msg_allowed(c, true)) dpmod_errmsg(c->instance, "router_add: no memory");
    return nullptr;
  }
  memset(mem, 0, sizeof(ip6_router));
  ip6_router* r = new (mem) ip6_router();
  r->instance = c->instance;
  memcpy(r->addr, addr, 16);
  r->pref = pref;
  r->lock = c->lock;
  r->refcnt.store(2, std::memory_order_relaxed);  // the list's and the caller's
  r->listed = 1;
  __atomic_store_n(&c->router_count, c->router_count + 1, __ATOMIC_RELAXED);
  insert_router(c, r);
  if (n) router_set_neighbour(r, n);
  return r;
}

// Call with the lock held. r->neighbour owns a reference, while n->router is a plain back pointer.
// A null n just detaches the old neighbour.
void router_set_neighbour(ip6_router* r, ip6_neighbour* n) {
  if (r->neighbour == n) return;
  if (n) {
    // Taken before the other router's reference is dropped, so n cannot be freed on the way from
    // one router to the next.
    _neighbour_hold(n);
    // A neighbour is one router's.
    if (ip6_router* other = n->router) {
      if (other->neighbour == n) {
        other->neighbour = nullptr;
        _neighbour_put_nolock(n);
      }
    }
  }
  if (ip6_neighbour* old = r->neighbour) {
    if (old->router == r) old->router = nullptr;
    r->neighbour = nullptr;
    _neighbour_put_nolock(old);
  }
  r->neighbour = n;
  if (n) n->router = r;
}

ip6_neighbour* router_get_neighbour(ip6_router* r) {
  SpinLockBh g(r->lock);
  if (r->neighbour) _neighbour_hold(r->neighbour);
  return r->neighbour;
}

// A result of 0 from the unsetup means that a reference was still tied to the timer, and it is
// dropped here. The caller needs one of its own if it uses r afterwards.
void router_unset_timer_nolock(ip6_router* r) {
  if (r->timer && ctimer_unsetup_internal(&r->timer, CTIMER_KIND_LOCKED) == 0) router_put_nolock(r);
}

void router_set_timer(ip6_ndisc_ctx* c, ip6_router* r, u32 secs) {
  if (secs >= kInfinite) return;
  SpinLockBh g(c->lock);
  // A router taken off the list since the caller found it gets no timer, because that would keep a
  // deleted router referenced.
  if (!secs || !r->listed) {
    router_unset_timer_nolock(r);
    return;
  }
  const int rc = ctimer_setup_internal_locked(nullptr, &r->timer, CTIMER_KIND_LOCKED, 0, secs, 1,
                                              reinterpret_cast<ctimer_func>(router_timer_locked), c, r, nullptr,
                                              r->lock);
  // Only a result of 0 takes a reference. A positive result takes none, so arming the same timer
  // again does not count the router twice.
  if (rc == 0) {
    router_hold(r);
  } else if (rc < 0) {
    dpmod_errmsg(c->instance, "ip6_ndisc_router: setup timer failed (rc %d)", rc);
    router_unset_timer_nolock(r);
  }
}

int router_timer_locked(void* arg1, void* arg2, void*) {
  auto* c = static_cast<ip6_ndisc_ctx*>(arg1);
  auto* r = static_cast<ip6_router*>(arg2);
  // The timer's reference keeps the router through the deletion.
  router_hold(r);
  router_delete_nolock(c, r);
  // router_delete_nolock returns early for a router already off the list and leaves its timer
  // alone, so the timer's reference is dropped here too.
  router_unset_timer_nolock(r);
  router_put_nolock(r);
  return 0;
}

// Takes the router off the list once: a second call finds listed at 0 and returns. The list's
// reference goes last, because the steps before it still use r.
void router_delete_nolock(ip6_ndisc_ctx* c, ip6_router* r) {
  if (!r->listed || !unlink_router(c, r)) return;
  r->listed = 0;
  __atomic_store_n(&c->router_count, c->router_count - 1, __ATOMIC_RELAXED);
  router_unref_nolock(c, r);
  router_unset_timer_nolock(r);
  router_put_nolock(r);
}

void router_delete(ip6_ndisc_ctx* c, ip6_router* r) {
  SpinLockBh g(c->lock);
  router_delete_nolock(c, r);
}

// Clears the links between neighbours and router r, or those of every router when r is null. Each
// router->neighbour link that is cut gives its reference back.
void router_unref_nolock(ip6_ndisc_ctx* c, ip6_router* r) {
  for (ip6_neighbour* n0 : c->neigh_hash)
    for (ip6_neighbour* n = n0; n; n = n->next) {
      ip6_router* owner = n->router;
      if (!owner || (r && owner != r)) continue;
      n->router = nullptr;
      if (owner->neighbour == n) {
        owner->neighbour = nullptr;
        _neighbour_put_nolock(n);
      }
    }
  // A router whose neighbour left the cache still holds it.
  if (r && r->neighbour) {
    ip6_neighbour* n = r->neighbour;
    if (n->router == r) n->router = nullptr;
    r->neighbour = nullptr;
    _neighbour_put_nolock(n);
  }
}

// Takes the first router in preference order whose neighbour is past NUD_INCOMPLETE, then the
// first with a neighbour at all, then the head. A resolved router of preference 0 thus beats an
// unresolved one of 1. The caller gets a reference, or null for an empty list.
ip6_router* router_select_default_router(ip6_ndisc_ctx* c) {
  SpinLockBh g(c->lock);
  ip6_router* pick = nullptr;
  for (ip6_router* r = c->routers; r; r = r->next)
    if (r->neighbour && r->neighbour->state != NUD_INCOMPLETE) {
      pick = r;
      break;
    }
  if (!pick)
    for (ip6_router* r = c->routers; r; r = r->next)
      if (r->neighbour) {
        pick = r;
        break;
      }
  if (!pick) pick = c->routers;
  if (pick) router_hold(pick);
  return pick;
}

// A router that someone else still references survives, unlisted, and keeps its neighbour until
// the last put.
void router_flush_nolock(ip6_ndisc_ctx* c) {
  while (ip6_router* r = c->routers) {
    c->routers = r->next;
    r->next = nullptr;
    r->listed = 0;
    __atomic_store_n(&c->router_count, c->router_count - 1, __ATOMIC_RELAXED);
    router_unset_timer_nolock(r);
    router_put_nolock(r);
  }
}

// --- prefixes ----------------------------------------------------------------------

int prefix_timeout_locked(void* arg1, void* arg2, void*) {
  auto* c = static_cast<ip6_ndisc_ctx*>(arg1);
  auto* e = static_cast<ip6_prefix*>(arg2);
  // The timer and a flush both work under the lock, and the entry is freed only after it has been
  // unlinked here.
  if (!unlink_prefix(c, e)) {
    dpmod_errmsg(c->instance, "prefix_timeout: not in list ??");
    return 0;
  }
  free_prefix(c, e);
  return 0;
}

void prefix_flush_nolock(ip6_ndisc_ctx* c) {
  while (ip6_prefix* e = c->prefixes) {
    c->prefixes = e->next;
    free_prefix(c, e);
  }
}

// --- the advertisement ---------------------------------------------------------------

void ndisc_recv_ra(dpmod* mod, sk_buff* skb) {
  ip6_ndisc_ctx* c = static_cast<ip6_ndisc_ctx*>(mod->ctx);
  datapipe* dp = mod->dp;
  const u8* ip = skb_network_header(skb);
  const u8* ra = ip + 40;
  const u8* src = ip + 8;
  // The dispatch checked that the payload length lies within the packet.
  const u32 msglen = get_be16(ip + 4);
  char a[DP_ADDRSTR_LEN];
  auto fail = [&](const char* fmt, int v) {
    if (ip6_ndisc_msg_allowed(c, false)) dpmod_errmsg(mod, fmt, ip6addr2str_buf(src, a), v);
    dpmod_rcv_packet_drop(mod, skb, DP_DROP_BY_IP6_NDISC);
  };
  if (msglen < kRaFixed) return dpmod_rcv_packet_drop(mod, skb, DP_DROP_BY_IP6_NDISC);
  if (!link_local(src)) return fail("ndisc_recv_ra(%s): not link local", 0);
  // Each forwarding router lowers the hop limit, so 255 shows that the sender is on this link.
  if (ip[7] != 255) return fail("ndisc_recv_ra(%s): hop limit != 255 (%d)", ip[7]);
  if (ra[1] != 0) return fail("ndisc_recv_ra(%s): core != 0 (%d)", ra[1]);
  const u8* opts = ra + kRaFixed;
  const u32 optlen = msglen - kRaFixed;
  const u8* opt[IP6_NDISC_OPT_SLOTS];
  // The whole option area is checked before any state changes, so a bad option at the end also
  // discards the good ones before it.
  if (parse_options(opt, opts, optlen) < 0) {
    if (ip6_ndisc_msg_allowed(c, false)) dpmod_errmsg(mod, "%s(%s): parse_options failed", kRecvRa, ip6addr2str_buf(src, a));
    dpmod_attack_event(mod, 6);
    return dpmod_rcv_packet_drop(mod, skb, DP_DROP_BY_IP6_NDISC);
  }
  const u8* slla = opt[OPT_SLLA];
  if (slla && slla[1] != 1) return fail("ndisc_recv_ra(%s): ll addr length mismatch", 0);

  // 6. The router.
  const s16 pref = preference(ra[5]);
  const u32 lifetime = get_be16(ra + 6);
  ip6_router* r = router_find(c, src);
  ip6_neighbour* n = nullptr;
  bool live = false;  // a router of this advertisement still listed
  if (!r) {
    if (lifetime) {
      r = router_add(c, src, nullptr, pref);
      if (!r) goto items;
      live = true;
    }
  } else if (!lifetime) {
    // Drops the list's reference. The one from router_find keeps r valid until the put below.
    router_delete(c, r);
  } else {
    live = true;
    SpinLockBh g(c->lock);
    // A changed preference means a new place in the list. The list's reference and router_count
    // carry over, and listed is checked because the lock was free since router_find.
    if (r->listed && r->pref != pref && unlink_router(c, r)) {
      r->pref = pref;
      insert_router(c, r);
    }
  }
  if (live) {
    set_bits(c->items_seen, IP6_NDISC_ITEM_ROUTER);
    router_set_timer(c, r, lifetime);
    const u8* eth = ip - mod->encaplen;
    if (mod->encaplen >= 14 && eth >= skb->data) dpmod_gwmac_report(mod, 1, eth + 6);
    if (ra[4]) WRITE_ONCE(dp->ipv6_hoplimit, ra[4]);
    const u32 reachable = get_be32(ra + 8);
    const u32 retrans = get_be32(ra + 12);
    bool redraw = false;
    {
      SpinLockBh g(c->lock);
      // A value of 0 or above one hour is ignored, and an unchanged one causes no new draw of the
      // reachable time.
      if (reachable >= 1 && reachable <= kMaxReachable && reachable != c->BaseReachableTime) {
        c->BaseReachableTime = reachable;
        ip6_ndisc_recalc_reachable_time(c);
        redraw = true;
      }
      if (retrans) c->RetransTimer = retrans;
    }
    // Its callback takes the lock: armed after it.
    if (redraw) setup_recalc_reachable_time_timer(c);
  }

  // 7. The router's neighbour.
  {
    bool failed = false;
    SpinLockBh g(c->lock);
    // The lock was released since the router was found or added, so a timer or flush may have
    // removed it. A removed router must not be given a neighbour.
    if (live && !r->listed) live = false;
    if (slla && live) {
      if (r->neighbour) {
        learn_mac_nolock(r->neighbour, slla + 2, false);
      } else {
        n = neighbour_add_nolock(c, src, NEIGH_ADD_OWN, nullptr);
        if (!n) {
          failed = true;
        } else {
          router_set_neighbour(r, n);
          learn_mac_nolock(n, slla + 2, true);
        }
      }
    } else if (slla) {
      // Without a live router the option only updates a neighbour already known; it creates none.
      if ((n = neighbour_find_nolock(c, src))) learn_mac_nolock(n, slla + 2, false);
    } else if (live && !r->neighbour) {
      if ((n = neighbour_find_nolock(c, src))) router_set_neighbour(r, n);
    }
    if (failed) {
      if (ip6_ndisc_full_msg_allowed(c, true))
        dpmod_errmsg(mod, "ndisc_recv_ra(%s): neighbour_add: failed", ip6addr2str_buf(src, a));
    }
    // Drops this function's own reference. A router linked above holds a separate one.
    if (n) _neighbour_put_nolock(n);
    n = nullptr;
    if (failed) {
      // The lock is held here, so the variant without locking is used. Clearing r stops a second
      // put at the label, and the jump releases the lock.
      if (r) router_put_nolock(r);
      r = nullptr;
      goto items_locked_done;
    }
  }

  // 8. MTU.
  if (const u8* o = opt[OPT_MTU]) {
    const u16 value = u16(get_be32(o + 4));
    if (value >= kMtuMin && value <= kMtuMax) {
      set_bits(c->items_seen, IP6_NDISC_ITEM_MTU);
      dpmod_ip6_got_mtu(mod, ip6ctl_module_addrconf, value);
    } else if (ip6_ndisc_msg_allowed(c, false)) {
      dpmod_errmsg(mod, "mtu %u out of range, ignored", unsigned(value));
    }
  }

  // 9. Flags.
  dp_set_ip6opt(dp, DP_IP6OPT_RA_M, ra[5] & 0x80);
  dp_set_ip6opt(dp, DP_IP6OPT_RA_O, ra[5] & 0x40);
  dp_set_ip6opt(dp, DP_IP6OPT_RA_RECEIVED, true);

  // 10. Prefixes, in option order.
  if (opt[OPT_PREFIX]) {
    const u8* p = opts;
    const u8* end = opts + optlen;
    // The table keeps one option per type, so several prefixes need a walk of their own.
    // parse_options refused zero lengths, so p advances each time.
    while (end - p > 2) {
      const u32 olen = u32(p[1]) * 8;
      // The parser stops at type 0 as well, so the bytes behind it have not been checked.
      if (p[0] == 0) break;
      // Only a prefix option of its own size, with a length an address
      // has, has the fields read here.
      if (p[0] == OPT_PREFIX && p[1] == 4 && p[2] <= 128) {
        const u8* pfx = p + 16;
        const u32 valid = get_be32(p + 4), preferred = get_be32(p + 8);
        const bool local = link_local(pfx) || unique_local(pfx);
        if (p[2] == 64 && !local && (p[3] & 0x40) && valid && preferred) {
          u8 addr[16], remote[16];
          // The link-local address supplies the lower 8 bytes: 2001:db8:ab::/64 with
          // fe80::1234:5678:9abc:def0 gives 2001:db8:ab::1234:5678:9abc:def0.
          dp_get_ipv6_linklocal(dp, addr, remote);
          memcpy(addr, pfx, 8);
          dpmod_ip6_got_addr(mod, ip6ctl_module_addrconf, addr, 64, valid, preferred);
          set_bits(c->items_seen, IP6_NDISC_ITEM_ADDR);
        }
        if ((p[3] & 0x80) && !local) {
          SpinLockBh g(c->lock);
          prefix_option_nolock(c, p);
        }
      }
      p += olen;
    }
  }

  // 11. Servers and NAT64 prefixes.
  dpmod_ip6_got_begin(mod, ip6ctl_module_addrconf);
  // Servers of an earlier advertisement do not linger: without the option the array stays zero,
  // and the notifier below still runs.
  memset(dp->ipv6.ra_dns, 0, sizeof dp->ipv6.ra_dns);
  if (const u8* o = opt[OPT_RDNSS]) {
    // The length byte counts units of 8 bytes: 3 gives (24 - 8) / 16 = 1 server, 5 gives 2.
    const u32 count = (u32(o[1]) * 8 - 8) / 16;
    const u32 dnslife = get_be32(o + 4);
    for (u32 i = 0; i < count && i < kDnsMax; ++i) {
      memcpy(dp->ipv6.ra_dns[i], o + 8 + 16 * i, 16);
      dpmod_ip6_got_dnsserver(mod, ip6ctl_module_addrconf, o + 8 + 16 * i, dnslife);
      set_bits(c->items_seen, IP6_NDISC_ITEM_DNS);
    }
  }
  dp_call_notifier(dp, DP_IPV6_DNSSERVER);
  if (opt[OPT_PREF64]) ip6_pref64_handle_options(mod, opts, optlen);
  dpmod_ip6_got_commit(mod, ip6ctl_module_addrconf);
  if (r) router_put(r);
  r = nullptr;

items:
items_locked_done:
  if (r) router_put(r);
  // 12.
  if (complete(c)) dp_call_notifier(dp, DP_IPV6_ADDRCONF_OK);
  skb_free(skb);
}
