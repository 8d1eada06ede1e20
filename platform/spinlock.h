// Spin locks, read-write locks, mutexes and atomics of the hosted kernel.
// Spin locks are real locks between host threads and are not recursive: a
// trylock by the holder reports busy, as on the target. Every held spin lock
// is counted in the thread's context so that sleeping under it is caught.
#pragma once

#include <atomic>

#include "platform/printk.h"
#include "platform/sched.h"
#include "platform/types.h"

// Lock order. A ranked lock (spin lock, read-write lock or mutex) belongs
// to an order domain (a subsystem's lock order; 0 the default one): taking
// a lock of a lower rank while one of a higher rank of the same domain is
// held is reported (critical log line, which fails a test). Rank 0:
// unranked. Trylocks are not checked (they cannot wait), only recorded.
struct lock_order {
  u8 domain = 0;
  u8 rank = 0;
};

struct spinlock_t {
  std::atomic<int> locked{0};
  const char* name = nullptr;
  u8 rank = 0;
  u8 rank_domain = 0;
};
#define DEFINE_SPINLOCK(x) spinlock_t x{{0}, #x}
#define DEFINE_SPINLOCK_ORDERED(x, domain, rank) spinlock_t x{{0}, #x, (rank), (domain)}
#define __SPIN_LOCK_UNLOCKED(x) spinlock_t{}
void spin_lock_init(spinlock_t* l);
// A rank in the default domain.
void spin_lock_set_rank(spinlock_t* l, u8 rank);
void spin_lock_set_order(spinlock_t* l, lock_order order);

void spin_lock(spinlock_t* l);
void spin_unlock(spinlock_t* l);
int spin_trylock(spinlock_t* l);
void spin_lock_bh(spinlock_t* l);
void spin_unlock_bh(spinlock_t* l);
int spin_trylock_bh(spinlock_t* l);
#define spin_lock_irqsave(l, flags) ((flags) = platform::spin_lock_irqsave_impl(l))
void spin_unlock_irqrestore(spinlock_t* l, unsigned long flags);
void spin_lock_irq(spinlock_t* l);
void spin_unlock_irq(spinlock_t* l);
int spin_is_locked(spinlock_t* l);
#define assert_spin_locked(l) BUG_ON(!spin_is_locked(l))

#define local_irq_save(flags) ((flags) = platform::local_irq_save_impl())
void local_irq_restore(unsigned long flags);

namespace platform {
unsigned long spin_lock_irqsave_impl(spinlock_t* l);
unsigned long local_irq_save_impl();
}  // namespace platform

// Read-write lock: many readers or one writer; readers may nest.
struct rwlock_t {
  std::atomic<int> state{0};  // -1 writer, >0 readers
  const char* name = nullptr;
  lock_order order;
};
#define DEFINE_RWLOCK(x) rwlock_t x
void rwlock_init(rwlock_t* l);
void rwlock_set_order(rwlock_t* l, const char* name, lock_order order);
void read_lock(rwlock_t* l);
void read_unlock(rwlock_t* l);
void write_lock(rwlock_t* l);
void write_unlock(rwlock_t* l);
void read_lock_bh(rwlock_t* l);
void read_unlock_bh(rwlock_t* l);
void write_lock_bh(rwlock_t* l);
void write_unlock_bh(rwlock_t* l);
int write_trylock(rwlock_t* l);
int read_trylock(rwlock_t* l);

// Sleeping mutex. Taking it where sleeping is not allowed, or again by its
// owner, stops the process with a diagnostic.
struct mutex {
  std::atomic<int> locked{0};
  std::atomic<task_struct*> owner{nullptr};
  const char* name = nullptr;
  lock_order order;
};
#define DEFINE_MUTEX(x) struct mutex x{{0}, {nullptr}, #x, {}}
#define DEFINE_MUTEX_ORDERED(x, domain, rank) struct mutex x{{0}, {nullptr}, #x, {(domain), (rank)}}
void mutex_init(struct mutex* m);
void mutex_set_order(struct mutex* m, lock_order order);
void mutex_lock(struct mutex* m);
// 0 when locked, -EINTR when a signal is pending before or while waiting
// (platform::inject_signal; it stays pending until platform::clear_signal).
int mutex_lock_interruptible(struct mutex* m);
int mutex_trylock(struct mutex* m);
void mutex_unlock(struct mutex* m);
int mutex_is_locked(struct mutex* m);

// RAII guards for module code.
struct SpinLockBh {
  explicit SpinLockBh(spinlock_t* l) : l_(l) { spin_lock_bh(l_); }
  ~SpinLockBh() { spin_unlock_bh(l_); }
  SpinLockBh(const SpinLockBh&) = delete;
  SpinLockBh& operator=(const SpinLockBh&) = delete;
  spinlock_t* l_;
};
struct SpinLockGuard {
  explicit SpinLockGuard(spinlock_t* l) : l_(l) { spin_lock(l_); }
  ~SpinLockGuard() { spin_unlock(l_); }
  SpinLockGuard(const SpinLockGuard&) = delete;
  SpinLockGuard& operator=(const SpinLockGuard&) = delete;
  spinlock_t* l_;
};
struct SpinLockIrqSave {
  explicit SpinLockIrqSave(spinlock_t* l) : l_(l) { spin_lock_irqsave(l_, flags_); }
  ~SpinLockIrqSave() { spin_unlock_irqrestore(l_, flags_); }
  SpinLockIrqSave(const SpinLockIrqSave&) = delete;
  SpinLockIrqSave& operator=(const SpinLockIrqSave&) = delete;
  spinlock_t* l_;
  unsigned long flags_ = 0;
};
struct ReadLockBh {
  explicit ReadLockBh(rwlock_t* l) : l_(l) { read_lock_bh(l_); }
  ~ReadLockBh() { read_unlock_bh(l_); }
  ReadLockBh(const ReadLockBh&) = delete;
  ReadLockBh& operator=(const ReadLockBh&) = delete;
  rwlock_t* l_;
};
struct WriteLockBh {
  explicit WriteLockBh(rwlock_t* l) : l_(l) { write_lock_bh(l_); }
  ~WriteLockBh() { write_unlock_bh(l_); }
  WriteLockBh(const WriteLockBh&) = delete;
  WriteLockBh& operator=(const WriteLockBh&) = delete;
  rwlock_t* l_;
};
struct MutexGuard {
  explicit MutexGuard(struct mutex* m) : m_(m) { mutex_lock(m_); }
  ~MutexGuard() { mutex_unlock(m_); }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;
  struct mutex* m_;
};

// Kernel-style atomics.
struct atomic_t {
  std::atomic<int> counter{0};
};
#define ATOMIC_INIT(i) atomic_t{i}
inline int atomic_read(const atomic_t* v) { return v->counter.load(std::memory_order_relaxed); }
inline void atomic_set(atomic_t* v, int i) { v->counter.store(i, std::memory_order_relaxed); }
inline void atomic_inc(atomic_t* v) { v->counter.fetch_add(1); }
inline void atomic_dec(atomic_t* v) { v->counter.fetch_sub(1); }
inline void atomic_add(int i, atomic_t* v) { v->counter.fetch_add(i); }
inline void atomic_sub(int i, atomic_t* v) { v->counter.fetch_sub(i); }
inline int atomic_inc_return(atomic_t* v) { return v->counter.fetch_add(1) + 1; }
inline int atomic_dec_return(atomic_t* v) { return v->counter.fetch_sub(1) - 1; }
inline int atomic_add_return(int i, atomic_t* v) { return v->counter.fetch_add(i) + i; }
inline bool atomic_dec_and_test(atomic_t* v) { return v->counter.fetch_sub(1) == 1; }
inline bool atomic_inc_and_test(atomic_t* v) { return v->counter.fetch_add(1) == -1; }
inline int atomic_cmpxchg(atomic_t* v, int old, int nw) {
  v->counter.compare_exchange_strong(old, nw);
  return old;
}
inline int atomic_xchg(atomic_t* v, int nw) { return v->counter.exchange(nw); }
// Adds `a` unless the value is `u`; true when it added.
inline bool atomic_add_unless(atomic_t* v, int a, int u) {
  int c = v->counter.load();
  while (c != u) {
    if (v->counter.compare_exchange_weak(c, c + a)) return true;
  }
  return false;
}
inline bool atomic_inc_not_zero(atomic_t* v) { return atomic_add_unless(v, 1, 0); }

struct atomic64_t {
  std::atomic<s64> counter{0};
};
inline s64 atomic64_read(const atomic64_t* v) { return v->counter.load(std::memory_order_relaxed); }
inline void atomic64_set(atomic64_t* v, s64 i) { v->counter.store(i, std::memory_order_relaxed); }
inline void atomic64_add(s64 i, atomic64_t* v) { v->counter.fetch_add(i); }
inline void atomic64_inc(atomic64_t* v) { v->counter.fetch_add(1); }
inline void atomic64_sub(s64 i, atomic64_t* v) { v->counter.fetch_sub(i); }
inline void atomic64_dec(atomic64_t* v) { v->counter.fetch_sub(1); }
inline s64 atomic64_add_return(s64 i, atomic64_t* v) { return v->counter.fetch_add(i) + i; }
inline s64 atomic64_inc_return(atomic64_t* v) { return v->counter.fetch_add(1) + 1; }

inline void smp_mb() { std::atomic_thread_fence(std::memory_order_seq_cst); }
inline void smp_rmb() { std::atomic_thread_fence(std::memory_order_acquire); }
inline void smp_wmb() { std::atomic_thread_fence(std::memory_order_release); }
#define READ_ONCE(x) (__atomic_load_n(&(x), __ATOMIC_RELAXED))
#define WRITE_ONCE(x, v) (__atomic_store_n(&(x), (v), __ATOMIC_RELAXED))
