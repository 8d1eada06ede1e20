// ip6_ndisc: IPv6 neighbour discovery of Ethernet pipes. The module frame:
// descriptor and caches, the context, attach and detach, flush, the
// notifier handlers that start and stop router discovery, the receive
// dispatch, the option parser, the reachable-time draw and the /proc
// views. The neighbour cache is ip6_neighbour.cpp, router discovery
// ip6_ndisc_router.cpp.
#include "ipv6/ip6_ndisc.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "datapipe/dphelper.h"
#include "datapipe/dpprint_locked.h"
#include "datapipe/skbsupport.h"
#include "ipv6/ipv6_ops.h"
#include "platform/random.h"
#include "platform/rcu.h"

// Keeps neighbour discovery running on an Ethernet pipe: attach builds one context per module,
// publishes it in dp->ip6_ndisc and registers the event handlers and views that share it. The
// receive slot checks ICMPv6 messages of types 133 to 137 and hands them to the matching
// ndisc_recv function. The tables are changed under c->lock, which is the module's own lock, while
// senders may read them without it; so removed entries stay behind until a grace period is over.
// Timers of the unlocked kind are stopped before that lock is taken.
dpenv_cache ip6_destination_cache = {"ip6_destination", sizeof(ip6_destination), nullptr};
dpenv_cache ip6_prefix_cache = {"ip6_ndisc_prefix", sizeof(ip6_prefix), nullptr};
dpenv_cache ip6_router_cache = {"ip6_ndisc_router", sizeof(ip6_router), nullptr};
dpenv_cache ip6_neighbour_cache = {"ip6_neighbour", sizeof(ip6_neighbour), nullptr};

namespace {

dpenv_cache* const ip6_ndisc_caches[] = {&ip6_destination_cache, &ip6_prefix_cache, &ip6_router_cache,
                                         &ip6_neighbour_cache, nullptr};

// A failed init gets no exit: what it made goes again here.
int ip6_ndisc_class_init() {
  const int rc = dpenv_create_caches(ip6_ndisc_caches);
  if (rc < 0) dpenv_destroy_caches(ip6_ndisc_caches);
  return rc;
}
void ip6_ndisc_class_exit() { dpenv_destroy_caches(ip6_ndisc_caches); }

}  // namespace

dp_modclass ip6_ndisc_modclass = {ip6_ndisc_class_init, ip6_ndisc_class_exit, {}};

namespace {

constexpr u8 kIcmpv6 = 58;
constexpr u32 kReachableRedrawSecs = 7200;

ip6_ndisc_ctx* ctx_of(dpmod* mod) { return static_cast<ip6_ndisc_ctx*>(mod->ctx); }

// Relaxed access keeps a word whole when it is read or written without the lock; it orders nothing
// else.
u32 ld(const u32& w) { return __atomic_load_n(&w, __ATOMIC_RELAXED); }
void put(u32& w, u32 v) { __atomic_store_n(&w, v, __ATOMIC_RELAXED); }

// --- notifier handlers ----------------------------------------------------

void ip6_ndisc_start(dpmod* mod) {
  ip6_ndisc_ctx* c = ctx_of(mod);
  if (dp_ip6_mode_is_tunnel(mod->dp)) return;
  put(c->items_seen, 0);
  // The flush has to come first: it stops rs_timer and zeroes rs_sent, which would undo what the
  // last two calls set up.
  ip6_ndisc_flush_ndisc(mod);
  u8 ll[16], remote[16];
  dp_get_ipv6_linklocal(mod->dp, ll, remote);
  static const u8 kZero[16] = {};
  // Not while our address is tentative.
  if (memcmp(ll, kZero, 16) && dp_ip6opt(mod->dp, DP_IP6OPT_LL_USABLE)) neighbour_send_na(mod, nullptr, ll, 0);
  ip6_neigh_send_rs(mod, &c->rs_sent);
  ip6_neigh_setup_rstimer(c, 4000);
}

// Clears items_needed as well, which start leaves alone, so after a stop the needs have to be set
// again.
void ip6_ndisc_stop(dpmod* mod) {
  ip6_ndisc_ctx* c = ctx_of(mod);
  put(c->items_seen, 0);
  put(c->items_needed, 0);
  ip6_ndisc_flush_ndisc(mod);
}

void ip6_ndisc_disconnected(dpmod* mod) { ip6_ndisc_stop(mod); }

// The router item is always added, so even a caller that passes 0 asks for a router.
void ip6_ndisc_set_ra_needed(dpmod* mod, u32 items) {
  if (ip6_ndisc_ctx* c = ctx_of(mod)) put(c->items_needed, items | IP6_NDISC_ITEM_ROUTER);
}

void recalc_reachable_time_timer(void* arg1, void*, void*) {
  auto* c = static_cast<ip6_ndisc_ctx*>(arg1);
  {
    // Nobody waits for this timer while holding the lock.
    SpinLockBh g(c->lock);
    ip6_ndisc_recalc_reachable_time(c);
  }
  // The timer is set up again from its own callback; that is what repeats the draw every 7200
  // seconds, two hours.
  setup_recalc_reachable_time_timer(c);
}

// --- /proc views ------------------------------------------------------------

struct MacText {
  char s[20];
};
MacText mac_text(const u8* m) {
  MacText t;
  snprintf(t.s, sizeof t.s, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return t;
}

// Compared as signed numbers, so a deadline already past gives 0 instead of wrapping: with now
// 100, an end of 130 gives 30 and an end of 99 gives 0.
unsigned long secs_left(ctimer** t, int kind, u32 now) {
  const s32 end = ctimer_endsecs_internal(t, kind);
  return end > s32(now) ? u32(end) - now : 0;
}

// Tells three states apart: pending, set but no longer pending while its callback runs, and no
// timer at all.
void print_timer(cprocfs_print_fn print, void* pctx, ctimer** t, u32 now) {
  if (ctimer_pending_internal(t))
    print(pctx, ", timer in %lu secs", secs_left(t, CTIMER_KIND_LOCKED, now));
  else if (READ_ONCE(*t))
    print(pctx, ", timer is executed now");
  else
    print(pctx, ", timer off");
}

// Views of an attached instance, gathered under the instance lock.
template <typename F>
void show(void* arg, cprocfs_print_fn print, void* pctx, F body) {
  auto* mod = static_cast<dpmod*>(arg);
  ip6_ndisc_ctx* c = ctx_of(mod);
  if (!c) return;
  // The body has to print through p and x, not print and pctx: only those gather the text while
  // mod->lock is held.
  ipmasq_print_locked(&mod->lock, print, pctx, [&](cprocfs_print_fn p, void* x) { body(c, p, x); });
}

void ip6_ndisc_procfs_show_config(void* arg, cprocfs_print_fn print, void* pctx) {
  show(arg, print, pctx, [](ip6_ndisc_ctx* c, cprocfs_print_fn p, void* x) {
    const struct {
      const char* name;
      u32 v;
      const char* unit;
    } rows[] = {{"BaseReachableTime", c->BaseReachableTime, "ms"},
                {"DadInitRetransTimer", c->DadInitRetransTimer, "ms"},
                {"RetransTimer", c->RetransTimer, "ms"},
                {"ReachableTime", c->ReachableTime, "ms"},
                {"DelayTime", c->DelayTime, "ms"},
                {"DupAddrDetectTransmits", c->DupAddrDetectTransmits, ""}};
    for (const auto& r : rows) p(x, "%-22s: %8lu%s (0x%lx)\n", r.name, (unsigned long)r.v, r.unit, (unsigned long)r.v);
    p(x, "%-22s: %8lu\n", "# destination", (unsigned long)c->dest_count.load(std::memory_order_relaxed));
    p(x, "%-22s: %8zd\n", "# good destination", ssize_t(IP6_NDISC_GOOD_DESTINATIONS));
    p(x, "%-22s: %8zd\n", "# bad destination", ssize_t(IP6_NDISC_BAD_DESTINATIONS));
    p(x, "%-22s: %8zd\n", "# maxdel destination", ssize_t(IP6_NDISC_MAXDEL_DESTINATIONS));
  });
}

void ip6_ndisc_procfs_show_neighbour(void* arg, cprocfs_print_fn print, void* pctx) {
  show(arg, print, pctx, [](ip6_ndisc_ctx* c, cprocfs_print_fn p, void* x) {
    const u32 now = ctimer_elapsedsecs();
    char a[DP_ADDRSTR_LEN];
    for (ip6_neighbour* n0 : c->neigh_hash)
      for (ip6_neighbour* n = n0; n; n = n->next) {
        p(x, "%s %s %s inuse %hd", ip6addr2str_buf(n->addr, a), ip6_ndisc_state2str(n->state), mac_text(n->mac).s,
          short(n->refcnt.load(std::memory_order_relaxed)));
        if (n->router) p(x, ", router");
        if (const u32 q = skb_queue_len(&n->waiting)) p(x, ", queued %lu", (unsigned long)q);
        if (n->nsent) p(x, ", unanswered %u/%u", unsigned(n->nsent), unsigned(n->nlimit));
        if (n->timer)
          p(x, ", timer in %lu secs", secs_left(&n->timer, CTIMER_KIND_LOCKED, now));
        else
          p(x, ", timer off");
        p(x, "\n");
      }
  });
}

void ip6_ndisc_procfs_show_router(void* arg, cprocfs_print_fn print, void* pctx) {
  show(arg, print, pctx, [](ip6_ndisc_ctx* c, cprocfs_print_fn p, void* x) {
    const u32 now = ctimer_elapsedsecs();
    char a[DP_ADDRSTR_LEN];
    for (ip6_router* r = c->routers; r; r = r->next) {
      const short inuse = short(r->refcnt.load(std::memory_order_relaxed));
      // A router without a neighbour entry has no state or link address to show and is listed as
      // cached.
      if (ip6_neighbour* n = r->neighbour)
        p(x, "%s %s %s, pref %d, inuse %hd", ip6addr2str_buf(r->addr, a), ip6_ndisc_state2str(n->state),
          mac_text(n->mac).s, int(r->pref), inuse);
      else
        p(x, "%s cached, pref %d, inuse %hd", ip6addr2str_buf(r->addr, a), int(r->pref), inuse);
      print_timer(p, x, &r->timer, now);
      p(x, "\n");
    }
  });
}

void ip6_ndisc_procfs_show_prefixes(void* arg, cprocfs_print_fn print, void* pctx) {
  show(arg, print, pctx, [](ip6_ndisc_ctx* c, cprocfs_print_fn p, void* x) {
    const u32 now = ctimer_elapsedsecs();
    char a[DP_ADDRSTR_LEN];
    for (ip6_prefix* e = c->prefixes; e; e = e->next) {
      p(x, "%s/%d%s", ip6addr2str_buf(e->prefix, a), int(e->prefixlen), e->onlink ? " onlink" : "");
      print_timer(p, x, &e->timer, now);
      p(x, "\n");
    }
  });
}

void ip6_ndisc_procfs_show_destinations(void* arg, cprocfs_print_fn print, void* pctx) {
  show(arg, print, pctx, [](ip6_ndisc_ctx* c, cprocfs_print_fn p, void* x) {
    char a[DP_ADDRSTR_LEN];
    for (ip6_destination* d0 : c->dest_hash)
      for (ip6_destination* d = d0; d; d = d->next) {
        const short inuse = short(d->refcnt.load(std::memory_order_relaxed));
        const char* lru = d->on_lru ? "" : " not on lru";
        if (ip6_neighbour* n = d->neighbour)
          p(x, "%s %s %s inuse %hd%s\n", ip6addr2str_buf(d->addr, a), ip6_ndisc_state2str(n->state),
            mac_text(n->mac).s, inuse, lru);
        else
          p(x, "%s cached inuse %hd%s\n", ip6addr2str_buf(d->addr, a), inuse, lru);
      }
  });
}

void ip6_ndisc_procfs_show_dad(void* arg, cprocfs_print_fn print, void* pctx) {
  auto* mod = static_cast<dpmod*>(arg);
  ip6_ndisc_ctx* c = ctx_of(mod);
  if (!c) return;
  if (dp_ip6opt(mod->dp, DP_IP6OPT_LL_USABLE)) {
    print(pctx, "complete\n");
    return;
  }
  // Read without the lock, so the count and the timer may come from slightly different moments.
  print(pctx, "in process, nsent %lu, timer %s\n", (unsigned long)ld(c->dad_sent),
        READ_ONCE(c->dad_timer) ? "running" : "stopped");
}

// --- slots ----------------------------------------------------------------------

void drop(dpmod* mod, sk_buff* skb) { dpmod_rcv_packet_drop(mod, skb, DP_DROP_BY_IP6_NDISC); }

void ip6_ndisc_rcv_packet(dpmod* mod, sk_buff* skb) {
  datapipe* dp = mod->dp;
  ip6_ndisc_ctx* c = ip6_ndisc_ctx_of(dp);
  // The pipe's published context has to be this module's own. Before attach has published it, once
  // detach has withdrawn it, or in tunnel mode, packets pass through untouched.
  if (!c || c != ctx_of(mod) || dp_ip6_mode_is_tunnel(dp)) return dpmod_rcv_packet(mod, skb);
  if (skb->network_header == DP_HDR_UNSET) skb_set_network_header(skb, int(mod->encaplen));
  const u8* ip = skb_network_header(skb);
  const u8* end = skb->data + skb->len;
  // 41 bytes are the fixed IPv6 header and the ICMPv6 type read below.
  if (ip < skb->data || end - ip < 41) return dpmod_rcv_packet(mod, skb);
  if (skb->transport_header == DP_HDR_UNSET) {
    u8 nh = ip[6];
    const int off = ip6_skip_exthdr(skb, int(ip - skb->data) + 40, &nh);
    if (off >= 0) skb_set_transport_header(skb, off);
  }
  const u8 type = ip[40];
  // Only ICMPv6 directly after the fixed header is handled here. With an extension header in
  // between, ip[6] is not 58 and the packet goes on up the pipe.
  if (ip[6] != kIcmpv6 || type < 133 || type > 137) return dpmod_rcv_packet(mod, skb);
  // A message is what the payload length says; one cut short, or failing
  // its checksum, is not looked at.
  const u32 msglen = get_be16(ip + 4);
  // The length is checked against the buffer before the checksum reads that many bytes. Bytes
  // beyond the payload length, such as Ethernet padding, are allowed.
  if (msglen < 4 || msglen > u32(end - (ip + 40)) || !dp_csum_ipv6_ok(ip, ip + 40, msglen, kIcmpv6))
    return drop(mod, skb);
  DP_PACKET_CB(skb)->l4proto = kIcmpv6;
  switch (type) {
    case 134: {
      dpmodchain* chain = &dp->ipv6chain;
      // Read once, so the pointer tested is the pointer called even if it is changed meanwhile.
      int (*allowed)(datapipe*, void*) = READ_ONCE(chain->connect_allowed);
      if (allowed && !allowed(dp, READ_ONCE(chain->connect_allowed_arg))) {
        skb_free(skb);
        return;
      }
      return ndisc_recv_ra(mod, skb);
    }
    case 135:
      return ndisc_recv_ns(mod, skb);
    case 136:
      return ndisc_recv_na(mod, skb);
    case 137:
      return ndisc_recv_redirect(mod, skb);
    default:
      // Router solicitations from the link are not ours to answer.
      skb_free(skb);
      return;
  }
}

int ip6_ndisc_attach(dpmod* mod) {
  datapipe* dp = mod->dp;
  // A pipe of another type gets no context: receive then passes packets on, and detach and flush
  // return at once.
  if (mod->pkttype != DP_PKTTYPE_ETHER) {
    dpmod_errmsg(mod, "attach: pipe not of type ether");
    return 0;
  }
  void* mem = dpmod_malloc0(mod, sizeof(ip6_ndisc_ctx));
  if (!mem) return 0;
  // The memory is zeroed but raw, so the constructor runs by placement; detach matches it with an
  // explicit destructor call and dpmod_free.
  ip6_ndisc_ctx* c = new (mem) ip6_ndisc_ctx();
  c->instance = mod;
  c->BaseReachableTime = 30000;
  c->DadInitRetransTimer = 1000;
  c->RetransTimer = 1000;
  c->stale_time = 300000;
  c->DelayTime = 5000;
  c->DupAddrDetectTransmits = 1;
  c->lock = &mod->lock;
  for (ip6_ndisc_hit& h : c->hit) h.gen = IP6_NDISC_NO_GEN;
  c->neigh_grave.init(c->lock);
  c->dest_grave.init(c->lock);
  cratelimit_setup(&c->msgrate, 1, 1, 10);
  cratelimit_setup(&c->fullrate, 1, 1, 1);
  // Drawn before the context is published, so no lock is needed and ReachableTime does not start
  // out as 0.
  ip6_ndisc_recalc_reachable_time(c);
  setup_recalc_reachable_time_timer(c);
  mod->ctx = c;
  // The release pairs with the acquire in ip6_ndisc_ctx_of: whoever sees the pointer sees the
  // fields filled in above. mod->ctx comes first because receive compares the two.
  __atomic_store_n(&dp->ip6_ndisc, c, __ATOMIC_RELEASE);
  // Registered only now, because the start and stop handlers rely on mod->ctx being set.
  dpmod_register_notifier(mod, DP_EVENT_LLDAD_START, ip6_ndisc_lldad_start);
  dpmod_register_notifier(mod, DP_EVENT_LLDAD_STOP, ip6_ndisc_lldad_stop);
  dpmod_register_notifier(mod, DP_EVENT_ADDRCONF_START, ip6_ndisc_start);
  dpmod_register_notifier(mod, DP_EVENT_ADDRCONF_STOP, ip6_ndisc_stop);
  dpmod_register_notifier(mod, DP_EVENT_DISCONNECTED, ip6_ndisc_disconnected);
  dpmod_ip6_register_set_ra_needed(mod, ip6_ndisc_set_ra_needed);
  dpmod_register_procfs(mod, "destinations", ip6_ndisc_procfs_show_destinations);
  dpmod_register_procfs(mod, "prefixes", ip6_ndisc_procfs_show_prefixes);
  dpmod_register_procfs(mod, "router", ip6_ndisc_procfs_show_router);
  dpmod_register_procfs(mod, "neighbour", ip6_ndisc_procfs_show_neighbour);
  dpmod_register_procfs(mod, "dad", ip6_ndisc_procfs_show_dad);
  dpmod_register_procfs(mod, "config", ip6_ndisc_procfs_show_config);
  return 0;
}

void ip6_ndisc_detach(dpmod* mod) {
  datapipe* dp = mod->dp;
  ip6_ndisc_ctx* c = ctx_of(mod);
  if (!c) return;
  dpmod_ip6_register_set_ra_needed(mod, nullptr);
  if (ip6_ndisc_ctx_of(dp) == c) {
    // Withdrawn before the tables are emptied, so packets received from now on pass through and
    // find no context to fill again.
    __atomic_store_n(&dp->ip6_ndisc, static_cast<ip6_ndisc_ctx*>(nullptr), __ATOMIC_RELEASE);
    // A pipe taken apart without a flush still has its tables.
    ip6_ndisc_flush_ndisc(mod);
    ctimer_free_internal(&c->rs_timer, CTIMER_KIND_DPTIMER);
    ctimer_free_internal(&c->reachable_timer, CTIMER_KIND_DPTIMER);
    ctimer_free_internal(&c->dad_timer, CTIMER_KIND_DPTIMER);
    ctimer_free_internal(&c->gc_timer, CTIMER_KIND_LOCKED);
  }
  // What lock-free senders may still have seen goes after a grace period.
  c->dest_grave.drain();
  c->neigh_grave.drain();
  mod->ctx = nullptr;
  // The graves are members of the context, so both drains must be over before it is destroyed.
  c->~ip6_ndisc_ctx();
  dpmod_free(mod, c);
}

// Beyond emptying the tables this resets duplicate address detection: the count is zeroed and the
// link-local address marked usable, so the dad view reads complete.
void ip6_ndisc_flush(dpmod* mod) {
  ip6_ndisc_ctx* c = ctx_of(mod);
  if (!c) return;
  ip6_ndisc_flush_ndisc(mod);
  ctimer_unsetup_internal(&c->dad_timer, CTIMER_KIND_DPTIMER);
  put(c->dad_sent, 0);
  dp_set_ip6opt(mod->dp, DP_IP6OPT_LL_USABLE, true);
}

dp_module_struct ip6_ndisc_module = {
    .name = "ip6_ndisc",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV6,
    .modclass = &ip6_ndisc_modclass,
    .attach = ip6_ndisc_attach,
    .detach = ip6_ndisc_detach,
    .flush = ip6_ndisc_flush,
    .snd_packet = ip6_ndisc_snd_packet,
    .snd_frag = nullptr,
    .snd_fragquery = nullptr,
    .rcv_packet = ip6_ndisc_rcv_packet,
    .rcv_frag = nullptr,
    .rcv_fragquery = nullptr,
    .next = nullptr,
};

}  // namespace

dp_module_struct* ip6_ndisc_module_desc = &ip6_ndisc_module;

ip6_ndisc_ctx* ip6_ndisc_ctx_of(datapipe* dp) { return __atomic_load_n(&dp->ip6_ndisc, __ATOMIC_ACQUIRE); }

// Fills table with a pointer to each known option, indexed by its type, so it needs more than 38
// slots. The pointers lead into the packet and last only as long as it does. Of two options with
// one type the later wins. On -1 the table may already be partly filled.
int parse_options(const u8* table[IP6_NDISC_OPT_SLOTS], const u8* start, u32 length) {
  for (int i = 0; i < IP6_NDISC_OPT_SLOTS; i++) table[i] = nullptr;
  const u8* p = start;
  const u8* end = start + length;
  while (end - p > 2) {
    const u32 olen = u32(p[1]) * 8;
    // Lengths count units of 8 bytes, so a length byte of 1 is 8 bytes and 4 is 32. Zero would
    // keep the loop on the same option forever.
    if (olen == 0 || olen > u32(end - p)) return -1;
    switch (p[0]) {
      case 0:
        return 0;
      case 1:
      case 2:
      case 3:
      case 4:
      case 5:
      case 25:
      case 38:
        table[p[0]] = p;
        break;
      default:
        break;
    }
    p += olen;
  }
  return 0;
}

void ip6_ndisc_recalc_reachable_time(ip6_ndisc_ctx* c) {
  u32 r;
  get_random_bytes(&r, sizeof r);
  r &= 0x7FFFFFFFu;
  const u32 base = c->BaseReachableTime;
  // A draw from half to one and a half times the base, worked in tenths: with 30000, r % 300000 +
  // 150000 lies between 150000 and 449999, which gives 15000 to 44999 ms. A base of 0 gives 0 and
  // avoids a modulo by zero.
  c->ReachableTime = base ? (r % (base * 10) + base * 5) / 10 : 0;
}

int setup_recalc_reachable_time_timer(ip6_ndisc_ctx* c) {
  return ctimer_setup_internal(nullptr, &c->reachable_timer, CTIMER_KIND_DPTIMER, 0, kReachableRedrawSecs, 1,
                               reinterpret_cast<ctimer_func>(recalc_reachable_time_timer), c, nullptr, nullptr) < 0
             ? -1
             : 0;
}

void ip6_ndisc_flush_ndisc(dpmod* mod) {
  ip6_ndisc_ctx* c = ctx_of(mod);
  if (!c) return;
  // The unlocked timers first, without the lock: their callbacks may raise
  // events whose handlers take it.
  ctimer_unsetup_internal(&c->rs_timer, CTIMER_KIND_DPTIMER);
  ctimer_unsetup_internal(&c->dad_timer, CTIMER_KIND_DPTIMER);
  SpinLockBh g(c->lock);
  // The locked kind, unlike the two above, is stopped with the lock held.
  ctimer_unsetup_internal(&c->gc_timer, CTIMER_KIND_LOCKED);
  for (ip6_destination*& head : c->dest_hash)
    while (ip6_destination* d = head) {
      // Lock-free readers may still stand on d, so only the link to it is replaced and d->next
      // stays as it is.
      rcu_assign_pointer(head, d->next);
      ip6_ndisc_move_gen(c);
      // The LRU list holds a reference of its own. An entry on it is put twice, here and for the
      // hash chain below; one that is off it, once.
      if (d->on_lru) {
        if (d->lru_prev) d->lru_prev->lru_next = d->lru_next; else c->lru_head = d->lru_next;
        if (d->lru_next) d->lru_next->lru_prev = d->lru_prev; else c->lru_tail = d->lru_prev;
        d->lru_prev = d->lru_next = nullptr;
        d->on_lru = 0;
        destination_put_nolock(d);
      }
      destination_put_nolock(d);
    }
  // Destinations can point at neighbours, so they go before the neighbours do. All these calls run
  // under the lock taken above.
  prefix_flush_nolock(c);
  neighbour_unref(c, nullptr);
  neighbour_flush_nolock(c);
  router_unref_nolock(c, nullptr);
  router_flush_nolock(c);
  put(c->rs_sent, 0);
}

// locked says whether the caller already holds c->lock. The lock is not recursive, so passing
// false while holding it deadlocks, and passing true without it leaves the rate state unprotected.
bool ip6_ndisc_msg_allowed(ip6_ndisc_ctx* c, bool locked) {
  if (locked) return cratelimit(&c->msgrate);
  SpinLockBh g(c->lock);
  return cratelimit(&c->msgrate);
}

bool ip6_ndisc_full_msg_allowed(ip6_ndisc_ctx* c, bool locked) {
  if (locked) return cratelimit(&c->fullrate);
  SpinLockBh g(c->lock);
  return cratelimit(&c->fullrate);
}

sk_buff* ip6_ndisc_alloc_packet(dpmod* mod, u32 len, const u8* dst) {
  const u32 L = mod->encaplen;
  // With an Ethernet header L is 14, so pad is 2: 16 + len bytes are allocated, the first 2 are
  // cut off, and the IPv6 header starts at offset 16.
  const u32 pad = L % 4;
  sk_buff* skb = skb_alloc(L + len + pad);
  if (!skb) return nullptr;
  // The bytes in front of the link header put the IPv6 header on a 4-byte
  // boundary.
  if (pad && !(skb = skb_resize(skb, -int(pad), 0))) return nullptr;
  u8* p = skb->data;
  // Zeroed, so callers need to write only the fields that are not 0. len counts the IPv6 header
  // too.
  memset(p, 0, L + len);
  if (L >= 14) {
    memcpy(p, dst, 6);
    dp_get_macaddr(mod->dp, p + 6);
    put_be16(p + 12, 0x86DD);
  }
  return skb;
}

// Completes a packet from ip6_ndisc_alloc_packet once the ICMPv6 body is written: the checksum
// covers the body, so a later change to it would make the checksum wrong.
void ip6_ndisc_finish_icmpv6(dpmod* mod, sk_buff* skb, u32 icmplen, const u8* src, const u8* dst) {
  const u32 L = mod->encaplen;
  u8* ip = skb->data + L;
  put_be32(ip, 0x60000000u);
  put_be16(ip + 4, u16(icmplen));
  ip[6] = kIcmpv6;
  // Receivers of neighbour discovery accept only a hop limit of 255, which no packet forwarded by
  // a router can still have.
  ip[7] = 255;
  memcpy(ip + 8, src, 16);
  memcpy(ip + 24, dst, 16);
  u8* icmp = ip + 40;
  put_be16(icmp + 2, 0);
  // The sum takes in the checksum field, hence the 0 just before, and the pseudo header is read
  // from ip, so the addresses must already be in place.
  put_be16(icmp + 2, u16(~dp_csum_fold(dp_csum_partial(icmp, icmplen, dp_csum_ipv6_pseudo(ip, icmplen, kIcmpv6)))));
  skb->protocol = cpu_to_be16(0x86DD);
  skb_set_network_header(skb, int(L));
  skb_set_transport_header(skb, int(L + 40));
  DP_PACKET_CB(skb)->l4proto = kIcmpv6;
}
