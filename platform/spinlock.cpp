/*
 * Implements spin locks, read-write locks and mutexes as atomic words that host threads claim by
 * compare-and-exchange. Taking a spin or read-write lock enters a non-preemptible section, claims
 * the word, then records the lock twice: in the thread's context, for the sleep and self-deadlock
 * checks, and in a thread-local list of ranked locks, for the order check. Unlocking undoes this
 * in reverse. Mutexes keep an owner and a rank record but enter no section, so their holder may
 * sleep.
 */
#include "platform/spinlock.h"

#include <chrono>
#include <thread>

#include "platform/errno.h"
#include "platform/printk.h"

using platform::current_context;
using platform::lock_acquired;
using platform::lock_held_by_me;
using platform::lock_released;

namespace {

// Spins briefly, then yields, then naps: a lock held for long (a mutex
// across a sleeping call) must not eat a host CPU.
void backoff(unsigned spins) {
  // Tries 0 to 63 repeat at once, 64 to 1023 yield, and from 1024 on each failed try sleeps at
  // least 50 microseconds.
  if (spins < 64) return;
  if (spins < 1024) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::microseconds(50));
}

void raw_lock(std::atomic<int>& locked) {
  for (unsigned spins = 0;; spins++) {
    // A failed exchange overwrites this with the value it saw, so it is reset on each pass; a 1
    // left here would match a held lock and take it.
    int expected = 0;
    if (locked.compare_exchange_weak(expected, 1, std::memory_order_acquire)) return;
    backoff(spins);
  }
}

bool raw_trylock(std::atomic<int>& locked) {
  int expected = 0;
  return locked.compare_exchange_strong(expected, 1, std::memory_order_acquire);
}

void raw_unlock(std::atomic<int>& locked, const char* what) {
  if (locked.exchange(0, std::memory_order_release) != 1) panic("%s: unlock of an unlocked lock\n", what);
}

// On the target a thread that takes a spin lock it already holds spins
// forever; here it stops with a diagnostic instead of hanging the test.
void check_not_mine(const void* l, const char* what) {
  if (lock_held_by_me(l)) panic("%s: lock %p already held by this thread (deadlock)\n", what, l);
}

// The ranked locks this thread holds, for the order check.
struct ranked_lock {
  const void* lock;
  const char* name;
  lock_order order;
};
// Ranked locks beyond 16 are counted in nranked but not stored, so the order check does not see
// them.
constexpr int kMaxRanked = 16;
thread_local ranked_lock held_ranked[kMaxRanked];
thread_local int nranked;

void rank_check(const void* l, const char* name, lock_order o) {
  if (!o.rank) return;
  // A conflict is only logged and the lock is still taken. Holding rank 3, taking rank 2 of the
  // same domain is reported; rank 3 again, or rank 2 of another domain, is not.
  for (int i = 0; i < nranked && i < kMaxRanked; i++)
    if (held_ranked[i].order.domain == o.domain && held_ranked[i].order.rank > o.rank) {
      printk(KERN_CRIT "lock order: %s %p (rank %u) taken while holding %s %p (rank %u)\n", name, l, o.rank,
             held_ranked[i].name, held_ranked[i].lock, held_ranked[i].order.rank);
      return;
    }
}

void rank_push(const void* l, const char* name, lock_order o) {
  if (!o.rank) return;
  if (nranked < kMaxRanked) held_ranked[nranked] = {l, name, o};
  nranked++;
}

void rank_pop(const void* l, lock_order o) {
  const int n = nranked < kMaxRanked ? nranked : kMaxRanked;
  for (int i = n - 1; i >= 0; i--)
    if (held_ranked[i].lock == l) {
      for (int j = i; j + 1 < n; j++) held_ranked[j] = held_ranked[j + 1];
      nranked--;
      return;
    }
  // Not found: a ranked lock taken past the limit was only counted. With 17 held, releasing the
  // 17th brings nranked to 16. An unranked lock was never counted.
  if (o.rank && nranked > kMaxRanked) nranked--;
}

const char* lock_name(const spinlock_t* l) { return l->name ? l->name : "spinlock"; }
lock_order order_of(const spinlock_t* l) { return {l->rank_domain, l->rank}; }
void rank_check(const spinlock_t* l) { rank_check(l, lock_name(l), order_of(l)); }
void rank_push(const spinlock_t* l) { rank_push(l, lock_name(l), order_of(l)); }
void rank_pop(const spinlock_t* l) { rank_pop(l, order_of(l)); }
const char* lock_name(const rwlock_t* l) { return l->name ? l->name : "rwlock"; }
const char* lock_name(const struct mutex* m) { return m->name ? m->name : "mutex"; }

}  // namespace

void spin_lock_init(spinlock_t* l) { l->locked.store(0); }
void spin_lock_set_rank(spinlock_t* l, u8 rank) { l->rank = rank; }
void spin_lock_set_order(spinlock_t* l, lock_order order) {
  l->rank_domain = order.domain;
  l->rank = order.rank;
}

void spin_lock(spinlock_t* l) {
  check_not_mine(l, "spin_lock");
  rank_check(l);
  // The processor first: a thread never spins for a processor while it
  // holds a lock another processor may be spinning on.
  platform::atomic_enter();
  raw_lock(l->locked);
  lock_acquired(l, l->name ? l->name : "spinlock");
  rank_push(l);
}

void spin_unlock(spinlock_t* l) {
  rank_pop(l);
  // Must come before the word is cleared: it panics when this thread does not hold the lock, which
  // would otherwise open another thread's lock.
  lock_released(l, "spin_unlock");
  raw_unlock(l->locked, "spin_unlock");
  platform::atomic_exit();
}

int spin_trylock(spinlock_t* l) {
  platform::atomic_enter();
  // The holder's own try fails here too. The section just entered must then be left, or the thread
  // would keep its processor.
  if (!raw_trylock(l->locked)) {
    platform::atomic_exit();
    return 0;
  }
  lock_acquired(l, l->name ? l->name : "spinlock");
  rank_push(l);
  return 1;
}

void spin_lock_bh(spinlock_t* l) {
  local_bh_disable();
  spin_lock(l);
}

void spin_unlock_bh(spinlock_t* l) {
  spin_unlock(l);
  local_bh_enable();
}

int spin_trylock_bh(spinlock_t* l) {
  local_bh_disable();
  if (spin_trylock(l)) return 1;
  local_bh_enable();
  return 0;
}

namespace platform {
unsigned long local_irq_save_impl() {
  platform::atomic_enter();
  current_context().irq_disabled++;
  // A constant: nesting lives in the irq_disabled count and local_irq_restore ignores its
  // argument, so each save needs exactly one restore.
  return 1;
}
unsigned long spin_lock_irqsave_impl(spinlock_t* l) {
  unsigned long f = local_irq_save_impl();
  spin_lock(l);
  return f;
}
}  // namespace platform

void local_irq_restore(unsigned long) {
  if (--current_context().irq_disabled < 0) panic("local_irq_restore: interrupts were not disabled\n");
  platform::atomic_exit();
}

void spin_unlock_irqrestore(spinlock_t* l, unsigned long flags) {
  spin_unlock(l);
  local_irq_restore(flags);
}

void spin_lock_irq(spinlock_t* l) {
  platform::local_irq_save_impl();
  spin_lock(l);
}

void spin_unlock_irq(spinlock_t* l) {
  spin_unlock(l);
  local_irq_restore(0);
}

int spin_is_locked(spinlock_t* l) { return l->locked.load() != 0; }

void rwlock_init(rwlock_t* l) { l->state.store(0); }
void rwlock_set_order(rwlock_t* l, const char* name, lock_order order) {
  l->name = name;
  l->order = order;
}

void read_lock(rwlock_t* l) {
  rank_check(l, lock_name(l), l->order);
  platform::atomic_enter();
  for (unsigned spins = 0;; spins++) {
    int s = l->state.load(std::memory_order_relaxed);
    if (s >= 0 && l->state.compare_exchange_weak(s, s + 1, std::memory_order_acquire)) break;
    // Only a writer makes s negative, so finding the lock among this thread's held ones means it
    // waits for itself. One look is enough, as its own write lock shows on the first pass.
    if (s < 0 && spins == 0) check_not_mine(l, "read_lock");
    backoff(spins);
  }
  lock_acquired(l, "rwlock(read)");
  rank_push(l, lock_name(l), l->order);
}

int read_trylock(rwlock_t* l) {
  platform::atomic_enter();
  int s = l->state.load(std::memory_order_relaxed);
  // A failed exchange reloads s, so this retries against other readers and gives up only once it
  // sees a writer.
  while (s >= 0) {
    if (l->state.compare_exchange_weak(s, s + 1, std::memory_order_acquire)) {
      lock_acquired(l, "rwlock(read)");
      rank_push(l, lock_name(l), l->order);
      return 1;
    }
  }
  platform::atomic_exit();
  return 0;
}

void read_unlock(rwlock_t* l) {
  rank_pop(l, l->order);
  lock_released(l, "read_unlock");
  // fetch_sub returns the old value: 1 means the last reader left, 0 or -1 that there was no
  // reader to release.
  if (l->state.fetch_sub(1, std::memory_order_release) <= 0) panic("read_unlock: not read-locked\n");
  platform::atomic_exit();
}

void write_lock(rwlock_t* l) {
  // Read locks are recorded as held too, so a reader trying to upgrade stops here instead of
  // waiting for its own count to reach 0.
  check_not_mine(l, "write_lock");
  rank_check(l, lock_name(l), l->order);
  platform::atomic_enter();
  for (unsigned spins = 0;; spins++) {
    int expected = 0;
    if (l->state.compare_exchange_weak(expected, -1, std::memory_order_acquire)) break;
    backoff(spins);
  }
  lock_acquired(l, "rwlock(write)");
  rank_push(l, lock_name(l), l->order);
}

int write_trylock(rwlock_t* l) {
  platform::atomic_enter();
  int expected = 0;
  if (!l->state.compare_exchange_strong(expected, -1, std::memory_order_acquire)) {
    platform::atomic_exit();
    return 0;
  }
  lock_acquired(l, "rwlock(write)");
  rank_push(l, lock_name(l), l->order);
  return 1;
}

void write_unlock(rwlock_t* l) {
  rank_pop(l, l->order);
  lock_released(l, "write_unlock");
  int expected = -1;
  // The strong form matters: a spurious failure of the weak one would panic on a correct unlock.
  if (!l->state.compare_exchange_strong(expected, 0, std::memory_order_release))
    panic("write_unlock: not write-locked\n");
  platform::atomic_exit();
}

void read_lock_bh(rwlock_t* l) {
  local_bh_disable();
  read_lock(l);
}
void read_unlock_bh(rwlock_t* l) {
  read_unlock(l);
  local_bh_enable();
}
void write_lock_bh(rwlock_t* l) {
  local_bh_disable();
  write_lock(l);
}
void write_unlock_bh(rwlock_t* l) {
  write_unlock(l);
  local_bh_enable();
}

void mutex_init(struct mutex* m) {
  m->locked.store(0);
  m->owner.store(nullptr);
}
void mutex_set_order(struct mutex* m, lock_order order) { m->order = order; }

void mutex_lock(struct mutex* m) {
  might_sleep();
  // Mutexes are not in the context's held list, so recursion is found through the owner.
  if (m->owner.load() == current) panic("mutex_lock: recursive lock by its owner\n");
  rank_check(m, lock_name(m), m->order);
  raw_lock(m->locked);
  m->owner.store(current);
  rank_push(m, lock_name(m), m->order);
}

int mutex_lock_interruptible(struct mutex* m) {
  might_sleep();
  if (m->owner.load() == current) panic("mutex_lock_interruptible: recursive lock by its owner\n");
  rank_check(m, lock_name(m), m->order);
  for (unsigned spins = 0;; spins++) {
    // Checked before each try, so a pending signal gives -EINTR even when the mutex is free;
    // nothing is recorded yet that needs undoing.
    if (signal_pending(current)) return -EINTR;
    if (raw_trylock(m->locked)) break;
    backoff(spins);
  }
  m->owner.store(current);
  rank_push(m, lock_name(m), m->order);
  return 0;
}

int mutex_trylock(struct mutex* m) {
  if (!raw_trylock(m->locked)) return 0;
  m->owner.store(current);
  rank_push(m, lock_name(m), m->order);
  return 1;
}

void mutex_unlock(struct mutex* m) {
  if (m->owner.load() != current) panic("mutex_unlock: not the owner\n");
  rank_pop(m, m->order);
  // Cleared while the mutex is still locked: after raw_unlock a new holder may store itself, and a
  // late null would wipe that out.
  m->owner.store(nullptr);
  raw_unlock(m->locked, "mutex_unlock");
}

int mutex_is_locked(struct mutex* m) { return m->locked.load() != 0; }
