// The range extender's station table: every source MAC its device sends for
// is a station, with the IPv4 and IPv6 addresses it used and its open DHCP
// transactions. Four XOR-bucket hashes, all under kplovd_globallock; the
// entries expire by locked timers on that lock, idle stations by the
// minute's ageing walk.
#include <cstring>

#include "datapipe/dphelper.h"
#include "lan/kplovd.h"
#include "platform/time.h"

namespace {

// Keeps the hosts behind the extender as reference-counted stations, each with lists of its
// addresses and DHCP transactions, and finds all of them through hash chains in kplovd. A lookup
// or learning call takes the global lock, adds a reference for the caller and unlocks; the caller
// gives it back with the matching put. Entries leave through station_entry_del, whether by
// request, by their timer or with their station. Address entries hold their station by reference
// while transactions do not, so a station has to shed its transactions under the lock before it
// can be freed. Minute drops the stations that have become idle and empty.
u32 bucket_mac(const u8* mac) { return u32(mac[0] ^ mac[1] ^ mac[2] ^ mac[3] ^ mac[4] ^ mac[5]); }
// Folds the four bytes into one: 0x12345678 gives 0x78 ^ 0x56 ^ 0x34 ^ 0x12 = 0x08. The mask keeps
// the index below the 256 buckets.
u32 bucket_u32(u32 v) { return (v ^ (v >> 8) ^ (v >> 16) ^ (v >> 24)) & 0xFF; }
// The XOR of all four bytes does not depend on their order, so the address needs no conversion.
u32 bucket_ip4(be32 a) { return bucket_u32(u32(a)); }
// Only the lower eight bytes count, so addresses that differ just in their first half share a
// chain. The finders compare all 16 bytes.
u32 bucket_ip6(const u8* a) {
  u8 b = 0;
  for (int i = 8; i < 16; i++) b ^= a[i];
  return b;
}

// The table holds one reference and each address entry another, so by now the station has left its
// bucket and its address lists are empty.
void station_release(kref* k) {
  auto* sta = reinterpret_cast<kplovd_station*>(reinterpret_cast<u8*>(k) - offsetof(kplovd_station, ref));
  kmem_cache_free(kplovd_station_cache, sta);
}

void station_ipaddr_release(kref* k) {
  auto* e = reinterpret_cast<kplovd_ipaddr*>(reinterpret_cast<u8*>(k) - offsetof(kplovd_ipaddr, ref));
  // station_entry_del has freed the timer already, but a learning call that still held the entry
  // may have armed it again after that. It must not outlive the entry's memory.
  ctimer_free_internal(&e->timer, CTIMER_KIND_LOCKED);
  // Gives back the reference taken when the address was learned, which may free the station. It
  // comes before the free because the pointer sits in the entry.
  kplovd_station_put(e->sta);
  kmem_cache_free(kplovd_ipaddr_cache, e);
}

void station_ip6addr_release(kref* k) {
  auto* e = reinterpret_cast<kplovd_ip6addr*>(reinterpret_cast<u8*>(k) - offsetof(kplovd_ip6addr, ref));
  ctimer_free_internal(&e->timer, CTIMER_KIND_LOCKED);
  kplovd_station_put(e->sta);
  kmem_cache_free(kplovd_ip6addr_cache, e);
}

// There is no station reference to give back, and e->sta is not followed: the station may be gone
// when the last holder lets go of the transaction.
void station_dhcpxid_release(kref* k) {
  auto* e = reinterpret_cast<kplovd_xid*>(reinterpret_cast<u8*>(k) - offsetof(kplovd_xid, ref));
  ctimer_free_internal(&e->timer, CTIMER_KIND_LOCKED);
  kmem_cache_free(kplovd_xid_cache, e);
}

// Unlinks a station from its bucket (lock held).
void unlink_station(kplovd_station* sta) {
  for (kplovd_station** pp = &kplovd.stations[bucket_mac(sta->mac)]; *pp; pp = &(*pp)->next) {
    if (*pp != sta) continue;
    *pp = sta->next;
    sta->next = nullptr;
    return;
  }
}

// One station fewer (lock held). Stopping the ageing waits for a walk in
// progress, and the walk takes this lock: only the walk itself stops it, at
// once when it removed the last station, else at its next run.
void station_count_down(bool in_ageing) {
  if (__atomic_sub_fetch(&kplovd.nstations, 1u, __ATOMIC_RELAXED) == 0 && in_ageing)
    ctimer_unsetup_internal(&kplovd.agetimer, CTIMER_KIND_CTIMER);
}

// An entry sits in two singly linked lists at once: its hash chain through next, handled here, and
// its station's list through sta_next. An entry that is not found is left as it is.
template <typename E>
void unlink_hash(E** head, E* e) {
  for (E** pp = head; *pp; pp = &(*pp)->next) {
    if (*pp != e) continue;
    *pp = e->next;
    e->next = nullptr;
    return;
  }
}

template <typename E>
void unlink_list(E** head, E* e) {
  for (E** pp = head; *pp; pp = &(*pp)->sta_next) {
    if (*pp != e) continue;
    *pp = e->sta_next;
    e->sta_next = nullptr;
    return;
  }
}

}  // namespace

// The result is only good while the lock is held; whoever wants to keep it takes a reference
// before the unlock.
kplovd_station* __kplovd_station_find(const u8* mac) {
  for (kplovd_station* s = kplovd.stations[bucket_mac(mac)]; s; s = s->next)
    if (memcmp(s->mac, mac, 6) == 0) return s;
  return nullptr;
}

void kplovd_station_get(kplovd_station* sta) { kref_get(&sta->ref); }
void kplovd_station_put(kplovd_station* sta) {
  if (sta) kref_put(&sta->ref, station_release);
}

kplovd_station* kplovd_station_find_or_create(const u8* mac) {
  kplovd_lock();
  kplovd_station* s = __kplovd_station_find(mac);
  if (!s) {
    // Zeroed memory gives the station empty lists and counts. The allocation must not sleep, as
    // the spin lock is held.
    s = static_cast<kplovd_station*>(kmem_cache_zalloc(kplovd_station_cache, GFP_ATOMIC));
    if (!s) {
      kplovd_unlock();
      return nullptr;
    }
    // This reference belongs to the table. With the caller's, taken below, a new station starts at
    // 2.
    kref_init(&s->ref);
    // Without a start value the next ageing walk could take the new, still empty station for an
    // idle one.
    s->last_active = jiffies;
    memcpy(s->mac, mac, 6);
    u32 b = bucket_mac(mac);
    s->next = kplovd.stations[b];
    kplovd.stations[b] = s;
    __atomic_add_fetch(&kplovd.nstations, 1u, __ATOMIC_RELAXED);
    // Asked for with each new station, because the ageing walk takes the timer down once the table
    // is empty.
    ctimer_setup(&kplovd.agetimer, CTIMER_FLAG_PERIODIC | CTIMER_FLAG_KEEP, 60, 1, Minute, nullptr);
  }
  kref_get(&s->ref);
  kplovd_unlock();
  return s;
}

kplovd_station* kplovd_station_find(const u8* mac) {
  kplovd_lock();
  kplovd_station* s = __kplovd_station_find(mac);
  if (s) kref_get(&s->ref);
  kplovd_unlock();
  return s;
}

// Finds or adds an address in the station's own list and returns it with a reference for the
// caller, or null when the allocation fails. The caller must hold the station, since it is used
// before the lock is taken and again for the new entry.
kplovd_ipaddr* kplovd_station_learn_ipaddr(kplovd_station* sta, be32 addr) {
  kplovd_lock();
  kplovd_ipaddr* e = sta->ip4;
  // Follows the walk, so that at the end it points at the link where a new entry is appended.
  kplovd_ipaddr** tail = &sta->ip4;
  for (; e; tail = &e->sta_next, e = e->sta_next)
    if (e->addr == addr) break;
  if (!e) {
    e = static_cast<kplovd_ipaddr*>(kmem_cache_zalloc(kplovd_ipaddr_cache, GFP_ATOMIC));
    if (!e) {
      kplovd_unlock();
      return nullptr;
    }
    kref_init(&e->ref);
    kref_get(&sta->ref);
    e->sta = sta;
    e->addr = addr;
    e->lock = &kplovd_globallock;
    *tail = e;
    sta->n4++;
    u32 b = bucket_ip4(addr);
    e->next = kplovd.ip4hash[b];
    kplovd.ip4hash[b] = e;
  }
  kref_get(&e->ref);
  kplovd_unlock();
  // Done for known addresses too, and after the unlock. The caller's reference keeps the entry
  // valid even if it was deleted in between.
  station_ipaddr_setup_timer(e);
  return e;
}

// Works as the IPv4 variant does, but compares and copies 16 raw bytes.
kplovd_ip6addr* kplovd_station_learn_ip6addr(kplovd_station* sta, const u8* addr) {
  kplovd_lock();
  kplovd_ip6addr* e = sta->ip6;
  kplovd_ip6addr** tail = &sta->ip6;
  for (; e; tail = &e->sta_next, e = e->sta_next)
    if (memcmp(e->addr, addr, 16) == 0) break;
  if (!e) {
    e = static_cast<kplovd_ip6addr*>(kmem_cache_zalloc(kplovd_ip6addr_cache, GFP_ATOMIC));
    if (!e) {
      kplovd_unlock();
      return nullptr;
    }
    kref_init(&e->ref);
    kref_get(&sta->ref);
    e->sta = sta;
    memcpy(e->addr, addr, 16);
    e->lock = &kplovd_globallock;
    *tail = e;
    sta->n6++;
    u32 b = bucket_ip6(addr);
    e->next = kplovd.ip6hash[b];
    kplovd.ip6hash[b] = e;
  }
  kref_get(&e->ref);
  kplovd_unlock();
  station_ip6addr_setup_timer(e);
  return e;
}

// An address is unique only within a station. If two stations hold the same one, the entry added
// last wins, since new entries go to the front of the chain.
kplovd_ipaddr* kplovd_ipaddr_find(be32 addr) {
  kplovd_lock();
  kplovd_ipaddr* e = kplovd.ip4hash[bucket_ip4(addr)];
  for (; e; e = e->next)
    if (e->addr == addr) break;
  if (e) kref_get(&e->ref);
  kplovd_unlock();
  return e;
}

kplovd_ip6addr* kplovd_ip6addr_find(const u8* addr) {
  kplovd_lock();
  kplovd_ip6addr* e = kplovd.ip6hash[bucket_ip6(addr)];
  for (; e; e = e->next)
    if (memcmp(e->addr, addr, 16) == 0) break;
  if (e) kref_get(&e->ref);
  kplovd_unlock();
  return e;
}

// Searches by the number the station chose, which is unique only within that station.
// kplovd_xid_find goes the other way, from the number used upstream.
kplovd_xid* kplovd_station_find_xid(kplovd_station* sta, u32 orig_xid) {
  kplovd_lock();
  kplovd_xid* e = sta->xids;
  for (; e; e = e->sta_next)
    if (e->orig_xid == orig_xid) break;
  if (e) kref_get(&e->ref);
  kplovd_unlock();
  return e;
}

kplovd_xid* kplovd_station_create_xid(kplovd_station* sta, u32 xid, u32 orig_xid) {
  // Allocated before the lock is taken, which keeps the locked part short.
  auto* e = static_cast<kplovd_xid*>(kmem_cache_zalloc(kplovd_xid_cache, GFP_ATOMIC));
  if (!e) return nullptr;
  kref_init(&e->ref);
  e->lock = &kplovd_globallock;
  e->sta = sta;
  e->xid = xid;
  e->orig_xid = orig_xid;
  kplovd_lock();
  // A transaction holds no reference to its station: the station must
  // still be in the table, whose removal deletes its transactions. One the
  // ageing took out while its holder still used it gets none (the holder's
  // last put frees it, which would leave the transaction's pointer behind).
  if (__kplovd_station_find(sta->mac) != sta) {
    kplovd_unlock();
    // Freed directly instead of by a put: no list has seen the entry and it has no timer yet.
    kmem_cache_free(kplovd_xid_cache, e);
    return nullptr;
  }
  e->sta_next = sta->xids;
  sta->xids = e;
  sta->nxids++;
  u32 b = bucket_u32(xid);
  e->next = kplovd.xidhash[b];
  kplovd.xidhash[b] = e;
  // The lists own the first reference and the caller this one. The timer is not armed here; that
  // takes a call of station_dhcpxid_setup_timer.
  kref_get(&e->ref);
  kplovd_unlock();
  return e;
}

kplovd_xid* kplovd_xid_find(u32 xid) {
  kplovd_lock();
  kplovd_xid* e = kplovd.xidhash[bucket_u32(xid)];
  for (; e; e = e->next)
    if (e->xid == xid) break;
  if (e) kref_get(&e->ref);
  kplovd_unlock();
  return e;
}

void kplovd_ipaddr_put(kplovd_ipaddr* e) {
  if (e) kref_put(&e->ref, station_ipaddr_release);
}
void kplovd_ip6addr_put(kplovd_ip6addr* e) {
  if (e) kref_put(&e->ref, station_ip6addr_release);
}
void kplovd_xid_put(kplovd_xid* e) {
  if (e) kref_put(&e->ref, station_dhcpxid_release);
}

namespace {

// The entry `match` finds in the station's list, out of its list, its
// timer and its hash chain; the caller's reference put after the lock.
template <typename E, typename Match>
int station_entry_del(E** list, E** chain, u32* count, Match match, void (*put)(E*),
                      int takelock) {
  // The caller passes 0 when it already holds the lock, as the timer callbacks and
  // kplovd_station_remove do; taking it twice would deadlock.
  if (takelock) kplovd_lock();
  E* e = *list;
  for (; e; e = e->sta_next)
    if (match(e)) break;
  if (e) {
    unlink_list(list, e);
    ctimer_free_internal(&e->timer, CTIMER_KIND_LOCKED);
    unlink_hash(chain, e);
    (*count)--;
  }
  if (takelock) kplovd_unlock();
  // Not found means that the entry has already been deleted, for instance by its timer, so the
  // lists' reference is put only once.
  if (!e) return -1;
  // The last put frees the station too when this was its last holder.
  put(e);
  return 0;
}

}  // namespace

// Chain and match must come from the same address, or the entry would leave the station's list but
// stay in its hash chain.
int station_ipaddr_del(kplovd_station* sta, be32 addr, int takelock) {
  return station_entry_del(&sta->ip4, &kplovd.ip4hash[bucket_ip4(addr)], &sta->n4,
                           [&](const kplovd_ipaddr* e) { return e->addr == addr; }, kplovd_ipaddr_put, takelock);
}

// The address may point into the entry that is being deleted, as it does on expiry. That works
// because the bucket and the match read it before the put.
int station_ip6addr_del(kplovd_station* sta, const u8* addr, int takelock) {
  return station_entry_del(&sta->ip6, &kplovd.ip6hash[bucket_ip6(addr)], &sta->n6,
                           [&](const kplovd_ip6addr* e) { return memcmp(e->addr, addr, 16) == 0; },
                           kplovd_ip6addr_put, takelock);
}

int station_dhcpxid_del(kplovd_station* sta, u32 xid, int takelock) {
  return station_entry_del(&sta->xids, &kplovd.xidhash[bucket_u32(xid)], &sta->nxids,
                           [&](const kplovd_xid* e) { return e->xid == xid; }, kplovd_xid_put, takelock);
}

int station_ipaddr_setup_timer(kplovd_ipaddr* e) {
  // An all-zero address (the answer to an inform) is not kept.
  if (e->addr == be32(0))
    return ctimer_setup_lockedtimer(&e->timer, 0, 1, 1000, station_ipaddr_expire, e, nullptr, nullptr, e->lock);
  return ctimer_setup_lockedtimer(&e->timer, 0, READ_ONCE(kplovd.ip4_timeout), 1, station_ipaddr_expire, e,
                                  nullptr, nullptr, e->lock);
}

int station_ip6addr_setup_timer(kplovd_ip6addr* e) {
  static const u8 zero[16] = {};
  if (memcmp(e->addr, zero, 16) == 0)
    return ctimer_setup_lockedtimer(&e->timer, 0, 1, 1000, station_ip6addr_expire, e, nullptr, nullptr,
                                    e->lock);
  return ctimer_setup_lockedtimer(&e->timer, 0, READ_ONCE(kplovd.ip6_timeout), 1, station_ip6addr_expire, e,
                                  nullptr, nullptr, e->lock);
}

int station_dhcpxid_setup_timer(kplovd_xid* e) {
  return ctimer_setup_lockedtimer(&e->timer, 0, READ_ONCE(kplovd.xid_timeout), 1, station_dhcpxid_expire, e,
                                  nullptr, nullptr, e->lock);
}

// Runs with the global lock held, since the timer is locked on it, hence the 0 for takelock. The
// entry may be freed by the call and is not touched afterwards.
int station_ipaddr_expire(void* entry, void*, void*) {
  auto* e = static_cast<kplovd_ipaddr*>(entry);
  station_ipaddr_del(e->sta, e->addr, 0);
  return 0;
}

int station_ip6addr_expire(void* entry, void*, void*) {
  auto* e = static_cast<kplovd_ip6addr*>(entry);
  station_ip6addr_del(e->sta, e->addr, 0);
  return 0;
}

// The station pointer is valid without a reference: under the lock, a transaction still in the
// lists has a station that is still in the table.
int station_dhcpxid_expire(void* entry, void*, void*) {
  auto* e = static_cast<kplovd_xid*>(entry);
  station_dhcpxid_del(e->sta, e->xid, 0);
  return 0;
}

void kplovd_station_remove(kplovd_station* sta) {
  // Out of the table first: from here on lookups miss the station and kplovd_station_create_xid
  // refuses it.
  unlink_station(sta);
  while (sta->ip4) station_ipaddr_del(sta, sta->ip4->addr, 0);
  while (sta->ip6) station_ip6addr_del(sta, sta->ip6->addr, 0);
  while (sta->xids) station_dhcpxid_del(sta, sta->xids->xid, 0);
  station_count_down(false);
  // Must come last. The deletions above give back the address entries' references, and until here
  // the table's own one keeps the station alive.
  kplovd_station_put(sta);
}

void kplovd_stations_remove_all() {
  // Each removal unlinks the first station, so the head moves on by itself until the bucket is
  // empty.
  for (auto& head : kplovd.stations)
    while (head) kplovd_station_remove(head);
}

void Minute(ctimer** handle, void* arg) {
  (void)handle;
  (void)arg;
  // Read before the lock, so a frame may stamp a station later than this: now 100 and last_active
  // 103 give -3, which is not idle. Across the wrap, now 5 and last_active 0xFFFFFFF0 give 21
  // ticks.
  const u32 now = jiffies;
  kplovd_lock();
  for (auto& head : kplovd.stations) {
    kplovd_station** pp = &head;
    while (kplovd_station* s = *pp) {
      // Compared as a signed difference: jiffies wrap.
      if (s->n4 == 0 && s->n6 == 0 && s->nxids == 0 &&
          s32(now - READ_ONCE(s->last_active)) > s32(KPLOVD_STATION_IDLE_TICKS)) {
        *pp = s->next;
        s->next = nullptr;
        station_count_down(true);
        // Drops only the table's reference; whoever still holds the station can go on using it
        // until its own put.
        kplovd_station_put(s);
        continue;
      }
      pp = &s->next;
    }
  }
  // The last station went by another way since the last walk.
  if (__atomic_load_n(&kplovd.nstations, __ATOMIC_RELAXED) == 0)
    ctimer_unsetup_internal(&kplovd.agetimer, CTIMER_KIND_CTIMER);
  kplovd_unlock();
}

void kplovd_show_stations(void*, cprocfs_print_fn print, void* pctx) {
  // Held for the whole listing, because the stations and entries are printed without taking
  // references. The print function must therefore not sleep.
  kplovd_lock();
  const u32 now = jiffies;
  for (u32 b = 0; b < KPLOVD_STATION_BUCKETS; b++) {
    for (kplovd_station* s = kplovd.stations[b]; s; s = s->next) {
      print(pctx, "%3d: %s, n4=%d, n6=%d, nxids=%d, local=%d ref=%d\n", int(b), ethaddr2str(s->mac), int(s->n4),
            int(s->n6), int(s->nxids), int(READ_ONCE(s->local)), int(kref_read(&s->ref)));
      print(pctx, "     last active");
      // The packet paths set the activity of a station they hold outside the lock.
      kplovd_show_age(long(u32(now - READ_ONCE(s->last_active)) / HZ), print, pctx);
      print(pctx, "ago\n");
      for (kplovd_ipaddr* e = s->ip4; e; e = e->sta_next) {
        print(pctx, "     %s ref=%d timer ", ipaddr2str(e->addr), int(kref_read(&e->ref)));
        ctimer_show_timer_brief(&e->timer, print, pctx);
      }
      for (kplovd_ip6addr* e = s->ip6; e; e = e->sta_next) {
        print(pctx, "     %s ref=%d timer ", ip6addr2str(e->addr), int(kref_read(&e->ref)));
        ctimer_show_timer_brief(&e->timer, print, pctx);
      }
      for (kplovd_xid* e = s->xids; e; e = e->sta_next) {
        print(pctx, "     xid=0x%08X, orig_xid=0x%08X ref=%d timer ", e->xid, e->orig_xid, int(kref_read(&e->ref)));
        ctimer_show_timer_brief(&e->timer, print, pctx);
      }
      print(pctx, "\n");
    }
  }
  kplovd_unlock();
}
