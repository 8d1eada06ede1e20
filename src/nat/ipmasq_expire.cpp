// Life of NAT entries after their creation: references, the expiry timer,
// the release of entries and of mappings left without entries,
// invalidation, and the control hierarchy of gateway connections.
#include <cstring>

#include "datapipe/dpflow.h"
#include "nat/ipmasq_entry.h"
#include "nat/ipmasq_internal.h"
#include "nat/pcp44.h"
#include "platform/slab.h"
#include "rules/ipaccess.h"
#include "rules/ipproto.h"
#include "support/ctimer.h"

// Every caller must already own a reference or hold the lock that keeps one alive: a count of 0 or
// less before the increment means the entry was already on its way out, and is warned about once.
void ipmasq_hold(ipmasqentry* e) {
  const int was = atomic_inc_return(&e->use) - 1;
  WARN_ONCE(was <= 0, "ipmasq_hold: use count was %d\n", was);
}

void ipmasq_put(ipmasqentry* e) {
  if (!e->state) {
    // An entry of no table (ipmasqentry_alloc).
    if (atomic_dec_and_test(&e->use)) {
      // The destructor is run by hand because kfree only returns the memory.
      e->~ipmasqentry();
      kfree(e);
    }
    return;
  }
  // Only the last reference needs the lock: any other is dropped at once.
  if (atomic_add_unless(&e->use, -1, 1)) return;
  // Between the failed test and the lock another processor may have taken a reference through the
  // flow, so ipmasq_put_nolock decrements and tests again. A count of 3 becomes 2 above without
  // the lock; a count of 1 comes here.
  SpinLockBh g(&e->instance->lock);
  ipmasq_put_nolock(e);
}

// Under the lock (the arming of an expiry reports with it held).
static void notify_update_connection_nolock(ipmasqentry* e) {
  datapipe* dp = e->state->dp;
  if (!dp->nat.ct_cb2) return;
  conninfo ci;
  ep2conntrack(e, &ci);
  dp->nat.ct_cb2(dp->nat.ct_arg, &ci);
}

// Without the lock: the entry's fields are read under it (a timer may be
// re-armed on another processor meanwhile), the report runs after it.
void notify_update_connection(ipmasqentry* e) {
  datapipe* dp = e->state->dp;
  if (!dp->nat.ct_cb2) return;
  conninfo ci;
  {
    SpinLockBh g(&e->instance->lock);
    ep2conntrack(e, &ci);
  }
  dp->nat.ct_cb2(dp->nat.ct_arg, &ci);
}

// A hash mark is cleared only when the mapping was really found in its chain, which lets
// ipmasq_mapping_free_nolock notice a mapping that is still marked as hashed.
void ipmasq_mapping_unhash_nolock(ipmasqmapping* m) {
  ipmasq_state* st = m->state;
  if (m->hashmarks & IPMASQ_MM_SRCHASH) {
    // For GRE the slot is computed with port 0, whatever internal_port holds.
    const u16 key = m->protocol == IPM_PROTO_GRE ? 0 : m->internal_port;
    const u32 h = ipmasq_slot(st, m->internal_addr, key, m->protocol);
    for (ipmasqmapping** p = &st->srchash[h]; *p; p = &(*p)->src_next)
      if (*p == m) {
        *p = m->src_next;
        m->hashmarks &= u8(~IPMASQ_MM_SRCHASH);
        break;
      }
    // The filter is redone for this slot after the chain has changed, so that it is worked out
    // from the remaining mappings.
    ipmasq_srcfilter_redo_nolock(st, h);
  }
  if (m->hashmarks & IPMASQ_MM_MASQHASH) {
    const u32 h = ipmasq_slot(st, m->masq_addr, m->masq_port, m->protocol);
    for (ipmasqmapping** p = &st->masqhash[h]; *p; p = &(*p)->masq_next)
      if (*p == m) {
        *p = m->masq_next;
        m->hashmarks &= u8(~IPMASQ_MM_MASQHASH);
        break;
      }
    ipmasq_masqfilter_redo_nolock(st, h);
  }
}

// The mapping leaves the hash chains before its port, counters and address link are given up, and
// the memory goes last. The letter '0' marks it as freed for the test in
// ipmasq_mapping_release_nolock.
void ipmasq_mapping_free_nolock(ipmasqmapping* m) {
  ipmasq_state* st = m->state;
  ipmasq_mapping_unhash_nolock(m);
  if (m->hashmarks & (IPMASQ_MM_SRCHASH | IPMASQ_MM_MASQHASH)) {
    char ia[16], ma[16];
    ipmasq_addr2str(m->internal_addr, ia);
    ipmasq_addr2str(m->masq_addr, ma);
    dpmod_bugmsg(m->instance, "FATAL: %s %s/%d (%s/%d) still in hashtab after unhash", ipproto2str(m->protocol), ia,
                 m->internal_port, ma, m->masq_port);
  }
  ipmasq_portmng_release_nolock(m);
  atomic_dec(&st->mappings);
  if (m->hashmarks & IPMASQ_MM_SYMMETRIC) atomic_dec(&st->symmetric_mappings);
  addrinfo_unlink_nolock(m);
  m->state_letter = '0';
  dpenv_cache_free(&ipmasq_cache_mapping, m);
}

// Frees the mapping only if nothing needs it any more: no entries, no PCP MAP record and no port
// set. It is therefore harmless to call it after each entry that leaves.
void ipmasq_mapping_release_nolock(ipmasqmapping* m) {
  if (m->state_letter != '0' && atomic_read(&m->entries) == 0 && !m->pcp_map && !m->portset_size)
    ipmasq_mapping_free_nolock(m);
}

// ---------------------------------------------------------------------------
// Released entries, freed after a grace period.

void ipmasq_entry_free_after_grace(ipmasqentry* e) {
  // The flow is destroyed here and not at the release, because a reader without the lock may still
  // be looking at it until the grace period ends.
  dpmod_flow_destroy(e->instance, e->flow);
  e->flow = nullptr;
  e->~ipmasqentry();
  dpenv_cache_free(&ipmasq_cache_entry, e);
}

void ipmasq_grave_drain(ipmasq_state* st) { st->grave.drain(); }

// Finds a packet's entry without the lock and returns it with a reference taken, which the caller
// must drop. Null comes back for a packet without a flow, a flow that is not IPv4, or one of
// another pipe.
ipmasqentry* ipmasq_entry_of_flow(dpmod* mod, const sk_buff* skb) {
  if (!skb->gct) return nullptr;
  const datapipe_flow* f = dp_packet_flow(skb);
  if (!f || f->ipversion != 4 || f->dp != mod->dp) return nullptr;
  auto* e = static_cast<ipmasqentry*>(__atomic_load_n(&f->connentry, __ATOMIC_ACQUIRE));
  // A count of 0 means the release has begun, so the entry must not be revived. Reading it is
  // still possible because its memory outlives the release by a grace period.
  if (!e || e->instance != mod || !atomic_inc_not_zero(&e->use)) return nullptr;
  return e;
}

// Runs once the count has reached 0, under the lock. It undoes every link to the entry, then
// leaves the memory to the grave.
static void entry_release_nolock(ipmasqentry* e) {
  ipmasq_state* st = e->state;
  ipmasqmapping* m = e->mapping;
  datapipe* dp = st->dp;
  // The report comes first, while the entry still has its mapping and all its links.
  if (dp->nat.ct_cb3) {
    conninfo ci;
    ep2conntrack(e, &ci);
    dp->nat.ct_cb3(dp->nat.ct_arg, &ci);
  }
  ipmasq_free_expire_nolock(e);
  masq_delete_nolock(e);
  masq_leave_destination_nolock(e);
  ipmasq_fresh_unlink_nolock(e);
  ipmasq_app_unbind_nolock(e);
  if (e->parent) {
    // Without this, detaching a following child would arm it with -1 in ipmasq_set_control_nolock
    // and so give a timer to an entry that is being released.
    e->flags.fetch_and(~u32(IPMASQ_F_FOLLOWS_PARENT));
    ipmasq_set_control_nolock(e, nullptr);
  }
  if (e->flags.load() & IPMASQ_F_HAS_CHILDREN) {
    // Children lose only their pointer to this entry; they are not armed here and keep their own
    // timers.
    ipmasq_for_each_entry_nolock(st, [e](ipmasqentry* x) {
      if (x->parent == e) x->parent = nullptr;
    });
    e->flags.fetch_and(~u32(IPMASQ_F_HAS_CHILDREN));
  }
  if (!e->flow) {
    char ia[16], ma[16], ra[16];
    ipmasq_addr2str(e->internal_addr, ia);
    ipmasq_addr2str(e->masq_addr, ma);
    ipmasq_addr2str(e->remote_addr, ra);
    dpmod_bugmsg(e->instance, "ENTRY %s %s/%d (%s/%d) -> %s/%d flags 0x%lx no flow (double free)",
                 ipproto2str(e->protocol), ia, e->internal_port, ma, e->wire_masq_port, ra, e->remote_port,
                 static_cast<unsigned long>(e->flags.load()));
  }
  // A reader that found the flow before this sees no entry from here on,
  // or fails to take a reference; the memory goes after a grace period.
  __atomic_store_n(&e->flow->connentry, nullptr, __ATOMIC_RELEASE);
  atomic_dec(&st->entries);
  // The mapping's count must fall before ipmasq_mapping_release_nolock, which frees only at 0
  // entries.
  atomic_dec(&m->entries);
  e->mapping = nullptr;
  ipmasq_mapping_release_nolock(m);
  st->grave.add_nolock(e);
}

void ipmasq_put_nolock(ipmasqentry* e) {
  ipmasq_check_lock(e->state, "ipmasq_put_nolock");
  if (atomic_dec_and_test(&e->use)) entry_release_nolock(e);
}

// ---------------------------------------------------------------------------
// Expiry.

static void timer_stopped_nolock(ipmasqentry* e) {
  // The special values -1 and -2 describe a pending timer and are cleared with it. A positive
  // timeout stays, since masq_check_expire may return it for the next arming.
  if (e->timeout == -1 || e->timeout == -2) __atomic_store_n(&e->timeout, 0, __ATOMIC_RELAXED);
  ipmasq_put_nolock(e);
}

// Stopping a pending timer also drops the timer's reference, which can be the last one. A caller
// that goes on using the entry needs a reference of its own.
void ipmasq_unset_expire_nolock(ipmasqentry* e) {
  ipmasq_check_lock(e->state, "ipmasq_unset_expire_nolock");
  if (!e->timer) return;
  if (ctimer_unsetup_internal(&e->timer, CTIMER_KIND_LOCKED) == 0) timer_stopped_nolock(e);
}

void ipmasq_free_expire_nolock(ipmasqentry* e) {
  if (!e->timer) return;
  // Only the release reaches here: the timer's reference is gone already.
  ctimer_free_internal(&e->timer, CTIMER_KIND_LOCKED);
}

// Arms or re-arms the expiry: a positive value is in seconds, -1 means within 512 ms, -2 means
// after the invalidate timeout. Returns 0, or the timer's negative error.
int ipmasq_set_expire_nolock(ipmasqentry* e, s32 secs) {
  ipmasq_state* st = e->state;
  ipmasq_check_lock(st, "ipmasq_set_expire_nolock");
  // An expire-now that is pending wins over any later arming, so traffic cannot prolong an entry
  // that is already leaving.
  if (e->timeout == -1 && ctimer_pending_internal(&e->timer)) return 0;
  if (secs == 0) {
    // Arming with 0 is a caller's mistake that a packet path can reach (a
    // data connection armed with its controller's cleared timeout): the
    // entry goes at once instead of the system stopping.
    dpmod_errmsg(e->instance, "ipmasq_set_expire: called with 0");
    secs = -1;
  }
  u32 time, units;
  if (secs == -1) {
    masq_invalidate_nolock(e);
    // The counter spreads mass expiry over 512 different milliseconds: counter values 0, 511 and
    // 512 give 1, 512 and again 1 ms.
    time = (st->spread_expire++ & 0x1ff) + 1;
    units = 1000;
  } else if (secs == -2) {
    masq_invalidate_nolock(e);
    // With an invalidate timeout of 15 the result lies between 15001 and 15512 ms, spread by a
    // counter of its own.
    time = st->timeouts.slot[IPMASQ_TO_INVALIDATE] * 1000 + 1 + (st->spread_invalidate++ & 0x1ff);
    units = 1000;
  } else {
    time = u32(secs);
    units = 1;
  }
  const int rc = ctimer_setup_internal_locked(nullptr, &e->timer, CTIMER_KIND_LOCKED, 0, time, units,
                                              reinterpret_cast<ctimer_func>(masq_expire_lockedtimer), e, nullptr,
                                              nullptr, e->timer_lock);
  if (rc < 0) {
    char ia[16], ra[16];
    ipmasq_addr2str(e->internal_addr, ia);
    ipmasq_addr2str(e->remote_addr, ra);
    dpmod_errmsg(e->instance, "ipmasqentry: setup timer failed, %lu secs [%s %s:%hu %s:%hu]: rc %d",
                 static_cast<unsigned long>(secs), ipproto2str(e->protocol), ia, e->internal_port, ra, e->remote_port,
                 rc);
    // An earlier timer is stopped too, together with its reference.
    ipmasq_unset_expire_nolock(e);
    return rc;
  }
  // The pending timer owns one reference. Only result 0 adds it, so re-arming a timer that is
  // already pending does not count twice.
  if (rc == 0) atomic_inc(&e->use);
  // Both are read without the lock by the packet paths (ipmasq_conn_update)
  // to leave an expiry alone that a re-arm would not move.
  const u32 now = ctimer_elapsedsecs();
  // At second 100, a value of 60 notes 160, -1 notes 100 and -2 notes 98.
  __atomic_store_n(&e->expiry_second, secs > 0 ? now + u32(secs) : secs == -1 ? now : now - 2, __ATOMIC_RELAXED);
  __atomic_store_n(&e->timeout, secs, __ATOMIC_RELAXED);
  notify_update_connection_nolock(e);
  return 0;
}

int ipmasq_set_expire(ipmasqentry* e, s32 secs) {
  SpinLockBh g(&e->instance->lock);
  return ipmasq_set_expire_nolock(e, secs);
}

// Restarts the running timeout at its full length and answers 1. Entries without a timeout, or
// already expiring or invalidated, answer 0 and are left alone, so a packet cannot bring them
// back.
int ipmasq_touch(ipmasqentry* e) {
  if (!e->state) {
    // No table, no timer: only the time is noted.
    if (e->timeout <= 0) return 0;
    e->expiry_second = ctimer_elapsedsecs() + u32(e->timeout);
    return 1;
  }
  SpinLockBh g(&e->instance->lock);
  const s32 t = e->timeout;
  if (t == 0 || t == -1 || t == -2) return 0;
  ipmasq_set_expire_nolock(e, t);
  return 1;
}

static bool flow_busy(const datapipe_flow* f) {
  return f && (atomic_read(&f->queued) > 0 || atomic_read(&f->session_count[0]) > 0 ||
               atomic_read(&f->session_count[1]) > 0);
}

// Decides at expiry how many seconds the entry stays; 0 lets it go. A PCP record decides alone,
// ahead of traffic, parent and children.
s32 masq_check_expire(ipmasqentry* e) {
  if (e->pcp) return s32(pcp44_lifetime_left(e->pcp));
  // The timer handler has already turned -1 and -2 into 0, so even a busy flow does not keep an
  // entry that was told to expire.
  if (flow_busy(e->flow)) return e->timeout;
  const u32 f = e->flags.load();
  if ((f & IPMASQ_F_KEPT_WHILE_PARENTED) && e->parent) return e->timeout;
  if (!(f & IPMASQ_F_HAS_CHILDREN)) return 0;
  // Teardown runs before the count, so children it detaches no longer keep the entry.
  if (e->appldata && e->appldata->app->teardown) e->appldata->app->teardown(e->appldata->app, e);
  int children = 0;
  ipmasq_for_each_entry_nolock(e->state, [e, &children](ipmasqentry* x) {
    if (x->parent != e) return;
    children++;
    // A following child may not wait longer than its parent: with 10 s here, a child armed with 60
    // s is re-armed with 10.
    if ((x->flags.load() & IPMASQ_F_FOLLOWS_PARENT) && e->timeout > 0 && x->timeout > e->timeout)
      ipmasq_set_expire_nolock(x, e->timeout);
  });
  return children ? e->timeout : 0;
}

// The handler runs with the lock held and needs its own reference, because stopping the timer
// drops the timer's. With only the timer holding it, the count goes 1, 2, 1, and then the final
// put releases the entry, or leaves 1 if it was re-armed.
int masq_expire_lockedtimer(void* entry, void*, void*) {
  auto* e = static_cast<ipmasqentry*>(entry);
  atomic_inc(&e->use);
  ipmasq_unset_expire_nolock(e);
  const s32 keep = masq_check_expire(e);
  if (keep != 0) ipmasq_set_expire_nolock(e, keep);
  ipmasq_put_nolock(e);
  return 0;
}

// ---------------------------------------------------------------------------
// Invalidation.

void masq_invalidate_nolock(ipmasqentry* e) {
  masq_tree_remove_nolock(e);
  masq_leave_destination_nolock(e);
}

static void invalidate_armed_nolock(ipmasqentry* x, u32 now, u32 invalidate) {
  masq_invalidate_nolock(x);
  // Only a distant expiry is brought forward: with an invalidate timeout of 15, an entry with 300
  // s left is re-armed, one with 10 s left keeps its time.
  if (x->expiry_second - now > invalidate) ipmasq_set_expire_nolock(x, -2);
}

// Returns how many PCP records hold the mapping, its own MAP included; their entries are not
// touched. The others are added to counter, if given. The caller holds the lock.
int ipmasq_invalidate_masqentries(ipmasqmapping* m, u32* counter) {
  ipmasq_state* st = m->state;
  const u32 now = ctimer_elapsedsecs();
  const u32 inv = st->timeouts.slot[IPMASQ_TO_INVALIDATE];
  int pcp = m->pcp_map ? 1 : 0;
  for (ipmasqentry* x = m->use_head; x;) {
    // The successor is read first because an arming that fails can release x.
    ipmasqentry* next = x->use_next;
    if (x->pcp) {
      pcp++;
    } else {
      invalidate_armed_nolock(x, now, inv);
      if (counter) (*counter)++;
    }
    x = next;
  }
  return pcp;
}

// The walk of the three dp_ invalidations: each bucket under the lock.
template <typename F>
static u32 invalidate_walk(datapipe* dp, const char* fn, F pick) {
  ipmasq_state* st = ipmasq_state_of(dp);
  if (!st) return 0;
  dpmod* mod = st->instance;
  dpmod_notice(mod, "%s: start: %d mappings, %d entries, %d extern entries.", fn, atomic_read(&st->mappings),
               atomic_read(&st->entries), atomic_read(&st->extern_entries));
  u32 count = 0;
  const u32 inv = st->timeouts.slot[IPMASQ_TO_INVALIDATE];
  // The lock is let go between buckets so that packet paths can run during a long walk; the walk
  // is therefore no snapshot of the whole table.
  for (u32 b = 0; b < st->hash_slots; b++) {
    SpinLockBh g(&mod->lock);
    const u32 now = ctimer_elapsedsecs();
    for (ipmasqmapping* m = st->srchash[b]; m;) {
      ipmasqmapping* mnext = m->src_next;
      for (ipmasqentry* x = m->use_head; x;) {
        ipmasqentry* next = x->use_next;
        // Entries already out of both the tree and their destination are skipped, so a second call
        // does not count them again.
        if (!x->pcp && (x->marks & IPMASQ_EM_IN_TREE || x->destination) && pick(m, x)) {
          invalidate_armed_nolock(x, now, inv);
          count++;
        }
        x = next;
      }
      m = mnext;
    }
  }
  dpmod_notice(mod, "%s: end: %d mappings, %d entries, %d extern entries (%u entries %s).", fn,
               atomic_read(&st->mappings), atomic_read(&st->entries), atomic_read(&st->extern_entries), count,
               "invalidated");
  return count;
}

int dp_ipmasq_invalidate_masqentries(datapipe* dp) {
  return int(invalidate_walk(dp, "dp_ipmasq_invalidate_masqentries",
                             [](ipmasqmapping*, ipmasqentry*) { return true; }));
}

int dp_ipmasq_invalidate_masqentries_by_virtualip(datapipe* dp, be32 vip) {
  return int(invalidate_walk(dp, "dp_ipmasq_invalidate_masqentries_by_virtualip",
                             [vip](ipmasqmapping* m, ipmasqentry*) {
                               // Only VPN mappings that use this masquerading address are chosen.
                               return (m->flags & IPMASQ_F_VPN) && m->masq_addr == vip;
                             }));
}

int dp_ipmasq_invalidate_masqentries_by_set(datapipe* dp, const ipaccessset* set) {
  return int(invalidate_walk(dp, "dp_ipmasq_invalidate_masqentries_by_set", [set](ipmasqmapping*, ipmasqentry* x) {
    // IKE and its NAT traversal, with 500 or 4500 on both sides, are spared before the rules are
    // asked.
    if ((x->internal_port == 500 || x->internal_port == 4500) && x->internal_port == x->remote_port) return false;
    return ipaccess_simple_match(set, x->protocol, x->internal_addr, x->remote_addr, x->internal_port,
                                 x->remote_port, 0, 0, 0) == IPACCESS_PERMIT;
  }));
}

// ---------------------------------------------------------------------------
// Control hierarchy.

void ipmasq_set_control_nolock(ipmasqentry* child, ipmasqentry* parent) {
  ipmasq_check_lock(child->state, "ipmasq_set_control_nolock");
  ipmasqentry* old = child->parent;
  if (old == parent) return;
  // The count is read without the lock too (masqapp_child_room).
  if (old) {
    __atomic_store_n(&old->children, u16(old->children - 1), __ATOMIC_RELAXED);
    // The hook runs after the count has dropped, but while child->parent still names the old
    // parent.
    if (old->appldata && old->appldata->app->childgone) old->appldata->app->childgone(old->appldata->app, old, child);
  }
  if (parent) {
    child->parent = parent;
    // Detaching does not clear this flag, which is why masq_check_expire counts the children
    // itself.
    parent->flags.fetch_or(IPMASQ_F_HAS_CHILDREN);
    __atomic_store_n(&parent->children, u16(parent->children + 1), __ATOMIC_RELAXED);
    if (parent->appldata && parent->appldata->app->newchild)
      parent->appldata->app->newchild(parent->appldata->app, parent, child);
    return;
  }
  child->parent = nullptr;
  // A child that follows its parent has no reason to stay once detached and goes within 512 ms.
  if (child->flags.load() & IPMASQ_F_FOLLOWS_PARENT) ipmasq_set_expire_nolock(child, -1);
}
