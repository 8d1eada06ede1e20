// The destination cache of IPv6 neighbour discovery and the send slot that
// gives every IPv6 packet of an Ethernet pipe its link-layer addresses: the
// next hop per destination (on-link prefix or default router), resolved by
// the neighbour cache, packets held while it resolves. The cache keeps its
// entries in least-recently-used order; a collector trims it, and a hard
// bound takes the least recently used entry before a new one goes in.
#include <cstring>
#include <new>

#include "datapipe/dpflow.h"
#include "datapipe/dphelper.h"
#include "ipv6/ip6_ndisc.h"
#include "ipv6/ipv6_ops.h"
#include "platform/printk.h"
#include "platform/rcu.h"

extern dpenv_cache ip6_destination_cache;

namespace {

constexpr u32 kGcSecs = 60;
constexpr u32 kMaxWaiting = 10;

bool is_held_by_table_only(const ip6_destination* d) {
  // The table's and the list's references: nobody else holds it.
  return d->refcnt.load(std::memory_order_relaxed) <= 2;
}

void unhash_nolock(ip6_ndisc_ctx* c, ip6_destination* d) {
  ip6_destination** pp = &c->dest_hash[destination_hash(d->addr)];
  while (*pp && *pp != d) pp = &(*pp)->next;
  if (!*pp) {
    dpmod_bugmsg(c->instance, "destination_unhash: not on hashtab %p", static_cast<void*>(d));
    return;
  }
  // Its own link stays: a lock-free reader on it walks on.
  rcu_assign_pointer(*pp, d->next);
  ip6_ndisc_move_gen(c);
  destination_put_nolock(d);
}

// One collection step on an entry: off the list and the table.
void collect_nolock(ip6_ndisc_ctx* c, ip6_destination* d) {
  destination_hold(d);
  destination_set_neighbour(d, nullptr);
  dest_lru_delete(c, d);
  unhash_nolock(c, d);
  destination_put_nolock(d);
}

bool in_prefix(const u8* a, const u8* prefix, u32 len) {
  if (len > 128) return false;
  const u32 whole = len / 8;
  if (memcmp(a, prefix, whole)) return false;
  const u32 rest = len % 8;
  if (!rest) return true;
  const u8 mask = u8(0xFF << (8 - rest));
  return ((a[whole] ^ prefix[whole]) & mask) == 0;
}

// Under the lock: the entry to the most recently used end, its list
// reference kept.
void lru_touch_nolock(ip6_ndisc_ctx* c, ip6_destination* d) {
  if (c->lru_tail == d) return;
  if (d->lru_prev) d->lru_prev->lru_next = d->lru_next; else c->lru_head = d->lru_next;
  d->lru_next->lru_prev = d->lru_prev;
  d->lru_prev = c->lru_tail;
  d->lru_next = nullptr;
  c->lru_tail->lru_next = d;
  c->lru_tail = d;
}

// Under the lock: the least recently used entry (unheld, when asked).
// An entry the lock-free path used since it was placed first moves to the
// most recently used end, its mark cleared: the walk meets it there again.
ip6_destination* lru_oldest_nolock(ip6_ndisc_ctx* c, bool unheld_only) {
  ip6_destination* d = c->lru_head;
  // Each entry moves at most once: at most two visits each.
  for (u32 left = 2 * c->dest_count.load(std::memory_order_relaxed) + 2; d && left; left--) {
    ip6_destination* next = d->lru_next;
    if (d->touched.load(std::memory_order_relaxed)) {
      d->touched.store(0, std::memory_order_relaxed);
      if (next) {
        lru_touch_nolock(c, d);
        d = next;
        continue;
      }
    }
    if (!unheld_only || is_held_by_table_only(d)) return d;
    d = next;
  }
  return nullptr;
}

ip6_destination* destination_create(ip6_ndisc_ctx* c, const u8* addr) {
  void* mem = dpenv_cache_alloc(&ip6_destination_cache);
  if (!mem) return nullptr;
  memset(mem, 0, sizeof(ip6_destination));
  ip6_destination* d = new (mem) ip6_destination();
  d->instance = c->instance;
  memcpy(d->addr, addr, 16);
  d->refcnt.store(1, std::memory_order_relaxed);  // the table's
  {
    SpinLockBh g(c->lock);
    // Another sender may have made it meanwhile: one entry per address.
    if (ip6_destination* other = destination_find_nolock(c, addr)) {
      dpenv_cache_free(&ip6_destination_cache, d);
      return other;
    }
    // At the bound the least recently used unheld entry makes room.
    if (c->dest_count.load(std::memory_order_relaxed) >= IP6_NDISC_MAX_DESTINATIONS)
      if (ip6_destination* victim = lru_oldest_nolock(c, true)) collect_nolock(c, victim);
    ip6_destination** pp = &c->dest_hash[destination_hash(addr)];
    while (*pp) pp = &(*pp)->next;
    rcu_assign_pointer(*pp, d);
    destination_hold(d);
    dest_lru_insert(c, d);
    c->dest_count.fetch_add(1, std::memory_order_relaxed);
  }
  if (ctimer_setup_internal_locked(nullptr, &c->gc_timer, CTIMER_KIND_LOCKED, CTIMER_FLAG_KEEP, kGcSecs, 1,
                                   reinterpret_cast<ctimer_func>(ndisc_gc_locked), c, nullptr, nullptr, c->lock) < 0)
    dpmod_errmsg(c->instance, "start_gc_timer: failed");
  return d;
}

// Under the lock: the neighbour of the first matching on-link prefix's
// destination, made incomplete when new (`solicit` says so); null when no
// on-link prefix matches (`onlink` false) or the cache is full.
ip6_neighbour* onlink_neighbour_nolock(ip6_ndisc_ctx* c, const u8* addr, bool* onlink, bool* solicit) {
  *onlink = false;
  for (ip6_prefix* e = c->prefixes; e; e = e->next) {
    if (!in_prefix(addr, e->prefix, e->prefixlen)) continue;
    if (!e->onlink) return nullptr;
    *onlink = true;
    bool created = false;
    ip6_neighbour* n = neighbour_add_nolock(c, addr, NEIGH_ADD_OWN, &created);
    if (n && created) {
      neigbour_set_timer_for_state(n);
      *solicit = true;
    }
    return n;
  }
  return nullptr;
}

void send_to(ip6_neighbour* n, sk_buff* skb) { neighbour_send_ip_packet(n, skb); }

}  // namespace

u32 destination_hash(const u8* a) {
  u16 h = 0;
  for (int i = 0; i < 8; i += 2) h ^= u16(a[i] << 8 | a[i + 1]);
  return h & (IP6_NDISC_DEST_HASHSIZE - 1);
}

void destination_hold(ip6_destination* d) { d->refcnt.fetch_add(1, std::memory_order_relaxed); }

void destination_put(ip6_destination* d) {
  ip6_ndisc_ctx* c = static_cast<ip6_ndisc_ctx*>(d->instance->ctx);
  SpinLockBh g(c->lock);
  destination_put_nolock(d);
}

ip6_destination* destination_find_nolock(ip6_ndisc_ctx* c, const u8* addr) {
  for (ip6_destination* d = c->dest_hash[destination_hash(addr)]; d; d = d->next)
    if (!memcmp(d->addr, addr, 16)) {
      destination_hold(d);
      if (d->on_lru) dest_lru_insert(c, d);
      return d;
    }
  return nullptr;
}

ip6_destination* destination_find(ip6_ndisc_ctx* c, const u8* addr) {
  SpinLockBh g(c->lock);
  return destination_find_nolock(c, addr);
}

void destination_set_neighbour(ip6_destination* d, ip6_neighbour* n) {
  if (d->neighbour == n) return;
  if (n) _neighbour_hold(n);
  ip6_neighbour* old = d->neighbour;
  rcu_assign_pointer(d->neighbour, n);
  ip6_ndisc_move_gen(static_cast<ip6_ndisc_ctx*>(d->instance->ctx));
  if (old) _neighbour_put_nolock(old);
}

ip6_neighbour* destination_get_neighbour(ip6_destination* d) {
  ip6_ndisc_ctx* c = static_cast<ip6_ndisc_ctx*>(d->instance->ctx);
  SpinLockBh g(c->lock);
  if (d->neighbour) _neighbour_hold(d->neighbour);
  return d->neighbour;
}

void dest_lru_insert(ip6_ndisc_ctx* c, ip6_destination* d) {
  if (d->on_lru) dest_lru_delete(c, d);
  destination_hold(d);
  d->lru_next = nullptr;
  d->lru_prev = c->lru_tail;
  if (c->lru_tail)
    c->lru_tail->lru_next = d;
  else
    c->lru_head = d;
  c->lru_tail = d;
  d->on_lru = 1;
}

void dest_lru_delete(ip6_ndisc_ctx* c, ip6_destination* d) {
  if (!d->on_lru) {
    dpmod_bugmsg(c->instance, "dest_lru_delete: not on lru %p", static_cast<void*>(d));
    return;
  }
  if (d->lru_prev) d->lru_prev->lru_next = d->lru_next; else c->lru_head = d->lru_next;
  if (d->lru_next) d->lru_next->lru_prev = d->lru_prev; else c->lru_tail = d->lru_prev;
  d->lru_prev = d->lru_next = nullptr;
  d->on_lru = 0;
  destination_put_nolock(d);
}

int ndisc_gc_locked(void* arg1, void*, void*) {
  auto* c = static_cast<ip6_ndisc_ctx*>(arg1);
  if (c->dest_count.load(std::memory_order_relaxed) < IP6_NDISC_BAD_DESTINATIONS) return 0;
  for (u32 i = 0; i < IP6_NDISC_MAXDEL_DESTINATIONS; i++) {
    if (c->dest_count.load(std::memory_order_relaxed) <= IP6_NDISC_GOOD_DESTINATIONS) break;
    ip6_destination* d = lru_oldest_nolock(c, false);
    if (!d) break;
    collect_nolock(c, d);
  }
  return 0;
}

void ip6_ndisc_snd_packet(dpmod* mod, sk_buff* skb) {
  datapipe* dp = mod->dp;
  ip6_ndisc_ctx* c = ip6_ndisc_ctx_of(dp);
  if (!c || c != mod->ctx || dp_ip6_mode_is_tunnel(dp)) return dpmod_snd_packet(mod, skb);
  const u32 L = mod->encaplen;
  if (L < 14 || skb->len < L + 40) return dpmod_snd_packet(mod, skb);
  if (skb->network_header == DP_HDR_UNSET) skb_set_network_header(skb, int(L));
  u8* eth = skb->data;
  const u8* ip = skb->data + L;
  dp_get_macaddr(dp, eth + 6);
  if (READ_ONCE(dp->lte_hack)) {
    memset(eth, 0xFF, 6);
    return dpmod_snd_packet(mod, skb);
  }
  static const u8 kZero[6] = {};
  if (memcmp(eth, kZero, 6)) return dpmod_snd_packet(mod, skb);
  const u8* daddr = ip + 24;
  if (daddr[0] == 0xFF) {
    eth[0] = 0x33;
    eth[1] = 0x33;
    memcpy(eth + 2, daddr + 12, 4);
    return dpmod_snd_packet(mod, skb);
  }
  u8 dst[16];
  memcpy(dst, daddr, 16);

  // A known destination whose next hop's MAC may be used without the lock:
  // by this processor's copy while nothing changed, else by the chain.
  {
    rcu_read_lock();
    ip6_ndisc_hit& h = c->hit[preemptible() ? 0 : smp_processor_id() + 1];
    // Before the walk: a change after this load moves the generation on.
    const u64 gen = c->gen.load(std::memory_order_acquire);
    ip6_destination* d = nullptr;
    u64 v = 0;
    if (h.gen == gen && !memcmp(h.addr, dst, 16)) {
      d = h.dest;
      v = h.fast;
    } else {
      d = rcu_dereference(c->dest_hash[destination_hash(dst)]);
      while (d && memcmp(d->addr, dst, 16)) d = rcu_dereference(d->next);
      const ip6_neighbour* nb = d ? rcu_dereference(d->neighbour) : nullptr;
      v = nb ? nb->fast.load(std::memory_order_acquire) : 0;
      if (v & kNeighbourFastValid) {
        h.gen = gen;
        h.fast = v;
        memcpy(h.addr, dst, 16);
        h.dest = d;
      }
    }
    if (v & kNeighbourFastValid) {
      if (!d->touched.load(std::memory_order_relaxed)) d->touched.store(1, std::memory_order_relaxed);
      rcu_read_unlock();
      for (int i = 0; i < 6; i++) eth[i] = u8(v >> (40 - 8 * i));
      put_be16(eth + 12, 0x86DD);
      return dpmod_snd_packet(mod, skb);
    }
    rcu_read_unlock();
  }

  // A known destination whose next hop is stale (or just changed): one
  // lock section, no references taken.
  {
    u8 mac[6];
    bool hit = false;
    {
      SpinLockBh g(c->lock);
      ip6_destination* d = c->dest_hash[destination_hash(dst)];
      while (d && memcmp(d->addr, dst, 16)) d = d->next;
      ip6_neighbour* nb = d ? d->neighbour : nullptr;
      if (nb) {
        switch (nb->state) {
          case NUD_STALE:
            neighbour_set_state(nb, NUD_DELAY);
            neigbour_set_timer_for_state(nb);
            hit = true;
            break;
          case NUD_REACHABLE:
          case NUD_DELAY:
          case NUD_PROBE:
            hit = true;
            break;
          default:
            break;
        }
      }
      if (hit) {
        memcpy(mac, nb->mac, 6);
        if (d->on_lru) lru_touch_nolock(c, d);
      }
    }
    if (hit) {
      memcpy(eth, mac, 6);
      put_be16(eth + 12, 0x86DD);
      return dpmod_snd_packet(mod, skb);
    }
  }

  ip6_destination* d = destination_find(c, dst);
  if (!d && !(d = destination_create(c, dst))) {
    char a[DP_ADDRSTR_LEN];
    if (ip6_ndisc_msg_allowed(c, false)) dpmod_errmsg(mod, "Warning: can't add destination %s", ip6addr2str_buf(dst, a));
  }
  ip6_neighbour* n = d ? destination_get_neighbour(d) : nullptr;
  ip6_router* r = nullptr;
  if (!n) {
    bool onlink = false, solicit = false;
    if (!(DP_PACKET_CB(skb)->flags & DP_CB_GATEWAY_MARK)) {
      SpinLockBh g(c->lock);
      n = onlink_neighbour_nolock(c, dst, &onlink, &solicit);
    }
    if (onlink && !n) {
      if (d) destination_put(d);
      return dpmod_snd_packet_drop(mod, skb, DP_DROP_BY_IP6_NDISC_NOMEM);
    }
    if (!onlink) {
      r = router_select_default_router(c);
      if (!r) {
        if (d) destination_put(d);
        return dpmod_rcv_icmpv6(mod, skb, 1, 0, 0);
      }
      n = router_get_neighbour(r);
      if (!n) {
        bool created = false;
        {
          SpinLockBh g(c->lock);
          n = neighbour_add_nolock(c, r->addr, NEIGH_ADD_OWN, &created);
          if (n) {
            if (r->listed && !r->neighbour) router_set_neighbour(r, n);
            // An entry that exists keeps what it knows; a new one resolves.
            if (created) neigbour_set_timer_for_state(n);
          }
        }
        if (!n) {
          router_put(r);
          if (d) destination_put(d);
          return dpmod_snd_packet_drop(mod, skb, DP_DROP_BY_IP6_NDISC_NOMEM);
        }
        solicit = created;
      }
    }
    if (solicit) neighbour_send_ns(n);
    if (d) {
      SpinLockBh g(c->lock);
      destination_set_neighbour(d, n);
    }
  }

  // By the next hop's state, decided under the lock with the queue: an
  // advertisement completing the entry meanwhile sends what it finds
  // queued, so nothing is left behind.
  sk_buff_head excess;
  __skb_queue_head_init(&excess);
  ip6_router* fallback = nullptr;
  ip6_neighbour* via = nullptr;
  bool queued = false;
  {
    SpinLockBh g(c->lock);
    switch (n->state) {
      case NUD_INCOMPLETE:
        if (!dp_ip6opt(dp, DP_IP6OPT_LL_USABLE)) {
          for (ip6_router* x = c->routers; x; x = x->next)
            if (x->neighbour && x->neighbour->state != NUD_INCOMPLETE) {
              fallback = x;
              break;
            }
          if (fallback) {
            via = fallback->neighbour;
            _neighbour_hold(via);
            break;
          }
        }
        neighbour_queue_packet(n, skb);
        queued = true;
        while (skb_queue_len(&n->waiting) > kMaxWaiting) __skb_queue_tail(&excess, skb_dequeue(&n->waiting));
        break;
      case NUD_STALE:
        neighbour_set_state(n, NUD_DELAY);
        neigbour_set_timer_for_state(n);
        break;
      default:
        // Deleted while we held it, before it learned a MAC: nowhere to go.
        if (!memcmp(n->mac, kZero, 6)) {
          __skb_queue_tail(&excess, skb);
          queued = true;
        }
        break;
    }
  }
  if (via) {
    send_to(via, skb);
    neighbour_put(via);
  } else if (!queued) {
    send_to(n, skb);
  }
  while (sk_buff* old = __skb_dequeue(&excess)) {
    if (old != skb) dp_packet_flow_queued(old, -1);
    dpmod_snd_packet_drop(mod, old, DP_DROP_BY_IP6_NDISC);
  }
  neighbour_put(n);
  if (r) router_put(r);
  if (d) destination_put(d);
}
