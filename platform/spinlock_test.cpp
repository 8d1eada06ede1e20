/*
 * These cases drive spin locks, read-write locks, mutexes and atomics, checking both what the
 * calls return and the context they leave behind. The fixture-based cases must release whatever
 * they take, because KernelTest::TearDown fails a test that ends in atomic context. Wrong lock
 * order does not stop a test: it is read back from the captured kernel log. Misuse that does stop
 * the process sits in small functions near the end, which the death tests run in a child process,
 * so their unbalanced locks never reach the parent.
 */
#include "platform/spinlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/errno.h"
#include "platform/testing/kernel_test.h"
#include "platform/time.h"
#include "platform/uaccess.h"
#include "platform/wait.h"

namespace {

class LockTest : public platform::testing::KernelTest {};

TEST_F(LockTest, TrylockOnAHeldLockFailsEvenForTheHolder) {
  DEFINE_SPINLOCK(s);
  spin_lock(&s);
  EXPECT_TRUE(spin_is_locked(&s));
  // A trylock by the holder returns 0, whereas a plain spin_lock in the same position stops the
  // process, as lock_twice shows.
  EXPECT_EQ(spin_trylock(&s), 0);
  EXPECT_EQ(spin_trylock_bh(&s), 0);
  EXPECT_FALSE(in_softirq()) << "a failed trylock_bh must enable bottom halves again";
  // Joining before the unlock guarantees that the other thread tries while the lock is still held.
  std::thread([&] { EXPECT_EQ(spin_trylock(&s), 0); }).join();
  spin_unlock(&s);
  EXPECT_EQ(spin_trylock_bh(&s), 1);
  EXPECT_TRUE(in_softirq());
  spin_unlock_bh(&s);
  EXPECT_FALSE(spin_is_locked(&s));

  rwlock_t rw;
  rwlock_init(&rw);
  read_lock(&rw);
  read_lock(&rw);  // readers nest
  EXPECT_EQ(write_trylock(&rw), 0);
  // This third reader succeeds, which is why three read_unlock calls follow; one fewer would leave
  // the lock held against write_lock_bh.
  EXPECT_EQ(read_trylock(&rw), 1);
  read_unlock(&rw);
  read_unlock(&rw);
  read_unlock(&rw);
  write_lock_bh(&rw);
  EXPECT_EQ(write_trylock(&rw), 0);
  EXPECT_EQ(read_trylock(&rw), 0);
  write_unlock_bh(&rw);
  EXPECT_EQ(write_trylock(&rw), 1);
  write_unlock(&rw);

  DEFINE_MUTEX(m);
  EXPECT_EQ(mutex_trylock(&m), 1);
  EXPECT_TRUE(mutex_is_locked(&m));
  EXPECT_EQ(mutex_trylock(&m), 0);
  std::thread([&] { EXPECT_EQ(mutex_trylock(&m), 0); }).join();
  mutex_unlock(&m);
  EXPECT_FALSE(mutex_is_locked(&m));
}

TEST_F(LockTest, ContextFollowsTheLocksHeld) {
  DEFINE_SPINLOCK(a);
  unsigned long flags;
  EXPECT_FALSE(in_atomic());
  spin_lock_irqsave(&a, flags);
  EXPECT_TRUE(in_interrupt());
  // Ownership is tracked per lock, so this can tell a lock held by the calling thread from one
  // that is merely locked.
  EXPECT_TRUE(platform::lock_held_by_me(&a));
  spin_unlock_irqrestore(&a, flags);
  EXPECT_FALSE(platform::lock_held_by_me(&a));
  {
    // The braces bound the guard's lifetime: its destructor releases the lock, so the next block
    // can take the same one without deadlocking on itself.
    SpinLockBh g(&a);
    EXPECT_TRUE(in_softirq());
    EXPECT_EQ(platform::current_context().spin_held, 1);
  }
  {
    SpinLockIrqSave g(&a);
    EXPECT_TRUE(in_interrupt());
  }
  rwlock_t rw;
  rwlock_init(&rw);
  {
    ReadLockBh g(&rw);
    EXPECT_TRUE(in_atomic());
  }
  EXPECT_FALSE(in_atomic());
  DEFINE_SPINLOCK(b);
  // Released out of order.
  spin_lock(&a);
  spin_lock(&b);
  // The lock taken first goes first, so the record of held locks cannot simply drop its newest
  // entry: b must still be found and the count must end at 0.
  spin_unlock(&a);
  EXPECT_TRUE(platform::lock_held_by_me(&b));
  spin_unlock(&b);
  EXPECT_EQ(platform::current_context().spin_held, 0);
}

// Ranked locks taken in rank order pass; a lower rank under a higher one
// is reported, unranked locks take no part.
TEST_F(LockTest, RankedLocksReportTheWrongOrder) {
  DEFINE_SPINLOCK(first);
  DEFINE_SPINLOCK(second);
  DEFINE_SPINLOCK(plain);
  spin_lock_set_rank(&first, 1);
  spin_lock_set_rank(&second, 2);
  const char* line = "lock order: first";
  spin_lock_bh(&first);
  // An unranked lock between ranks 1 and 2 must neither be reported nor disturb the comparison of
  // the two.
  spin_lock(&plain);
  spin_lock(&second);
  spin_unlock(&second);
  spin_unlock(&plain);
  spin_unlock_bh(&first);
  EXPECT_EQ(log_count(line), 0u);
  spin_lock(&plain);
  spin_lock(&first);
  spin_unlock(&first);
  spin_unlock(&plain);
  EXPECT_EQ(log_count(line), 0u);
  // Without this announcement check_error_log would fail the test in TearDown if the line is
  // logged at level 3 or below.
  expect_error_log(line);
  spin_lock_bh(&second);
  // Rank 1 is requested while rank 2 is held, which logs one line naming the lock being taken. The
  // lock is still acquired, so it needs its unlock.
  spin_lock(&first);
  spin_unlock(&first);
  spin_unlock_bh(&second);
  EXPECT_EQ(log_count(line), 1u);
  // Released out of order: what is held is still known.
  spin_lock(&first);
  spin_lock(&second);
  spin_unlock(&first);
  spin_unlock(&second);
  EXPECT_EQ(log_count(line), 1u);
}

// A subsystem's order spans its mutexes, read-write locks and spin locks:
// a lock taken against it is reported; the ranks of another domain are
// another order and never compared with these.
TEST_F(LockTest, OrderDomainsSpanMutexesReadWriteAndSpinLocks) {
  constexpr u8 kDom = 'T';
  DEFINE_MUTEX_ORDERED(outer, kDom, 1);
  DEFINE_MUTEX_ORDERED(next, kDom, 2);
  DEFINE_RWLOCK(list);
  rwlock_set_order(&list, "list", {kDom, 3});
  DEFINE_SPINLOCK_ORDERED(inner, kDom, 4);
  DEFINE_SPINLOCK(other);
  // If domains were compared with each other, rank 1 taken under rank 4 of kDom would be reported
  // below.
  spin_lock_set_rank(&other, 1);  // the default domain
  mutex_lock(&outer);
  mutex_lock(&next);
  write_lock_bh(&list);
  spin_lock(&inner);
  spin_lock(&other);
  spin_unlock(&other);
  spin_unlock(&inner);
  write_unlock_bh(&list);
  mutex_unlock(&next);
  mutex_unlock(&outer);
  spin_lock_bh(&inner);
  spin_lock(&other);  // a lower rank, but of another domain
  spin_unlock(&other);
  spin_unlock_bh(&inner);
  // The bare prefix matches a report about whichever lock, so 0 covers both sequences above.
  EXPECT_EQ(log_count("lock order:"), 0u);

  expect_error_log("lock order: list");
  spin_lock_bh(&inner);
  // Rank 3 under rank 4, taken for reading: the read side is checked like the write side.
  read_lock(&list);
  read_unlock(&list);
  spin_unlock_bh(&inner);
  EXPECT_EQ(log_count("lock order: list"), 1u);
  expect_error_log("lock order: outer");
  mutex_lock(&next);
  mutex_lock(&outer);
  mutex_unlock(&outer);
  mutex_unlock(&next);
  EXPECT_EQ(log_count("lock order: outer"), 1u);
  // The total equals the two reports counted separately, so no other lock was named.
  EXPECT_EQ(log_count("lock order:"), 2u);
}

TEST_F(LockTest, Atomics) {
  atomic_t v = ATOMIC_INIT(1);
  // The counter goes from 1 to 0, which makes the test true; atomic_inc_not_zero then refuses the
  // 0.
  EXPECT_TRUE(atomic_dec_and_test(&v));
  EXPECT_FALSE(atomic_inc_not_zero(&v));
  atomic_set(&v, 5);
  EXPECT_TRUE(atomic_inc_not_zero(&v));
  EXPECT_EQ(atomic_read(&v), 6);
  // The return value is what was found. The first call finds 6 and stores 9; the second finds 9
  // instead of 6 and stores nothing, as the exchange returning 9 confirms.
  EXPECT_EQ(atomic_cmpxchg(&v, 6, 9), 6);
  EXPECT_EQ(atomic_cmpxchg(&v, 6, 1), 9);
  EXPECT_EQ(atomic_xchg(&v, 2), 9);
  EXPECT_EQ(atomic_add_return(3, &v), 5);
  // The value is 5 (2 + 3), equal to the excluded one, so nothing is added.
  EXPECT_FALSE(atomic_add_unless(&v, 1, 5));
  atomic64_t w;
  // A value beyond 32 bits shows that the upper half survives the increment.
  atomic64_set(&w, s64(1) << 40);
  EXPECT_EQ(atomic64_inc_return(&w), (s64(1) << 40) + 1);
}

// A mutex held by another thread, waited for interruptibly.
TEST_F(LockTest, MutexLockInterruptibleReturnsEintrOnASignal) {
  DEFINE_MUTEX(m);
  ASSERT_EQ(mutex_lock_interruptible(&m), 0);
  mutex_unlock(&m);

  platform::inject_signal();
  EXPECT_EQ(mutex_lock_interruptible(&m), -EINTR) << "a pending signal refuses even a free mutex";
  EXPECT_FALSE(mutex_is_locked(&m));
  platform::clear_signal();
}

// Threaded cases, also run under ThreadSanitizer (suite name ends in Tsan).
class LockTsan : public platform::testing::KernelTest {};

TEST_F(LockTsan, SignalInterruptsAWaitForAMutexHeldElsewhere) {
  DEFINE_MUTEX(m);
  mutex_lock(&m);
  std::atomic<task_struct*> waiter{nullptr};
  // Starts at neither 0 nor -EINTR, so the check cannot pass unless the waiter stored its result.
  std::atomic<int> result{1};
  std::thread t([&] {
    waiter = current;
    result = mutex_lock_interruptible(&m);
  });
  while (!waiter.load()) std::this_thread::yield();
  // The signal may land before the waiter blocks or during its wait. Both give -EINTR, since a
  // pending signal refuses even a free mutex, so no sleep is needed here.
  platform::inject_signal(waiter.load());
  t.join();
  EXPECT_EQ(result.load(), -EINTR);
  // The interrupted waiter must leave the ownership with this thread.
  EXPECT_EQ(m.owner.load(), current);
  mutex_unlock(&m);
}

TEST_F(LockTsan, LocksExcludeEachOther) {
  DEFINE_SPINLOCK(s);
  DEFINE_MUTEX(m);
  rwlock_t rw;
  rwlock_init(&rw);
  // Plain integers on purpose: only the locks order the increments, so failed exclusion shows as a
  // lost count or a ThreadSanitizer report.
  long a = 0, b = 0, c = 0;
  auto worker = [&] {
    for (int i = 0; i < 2000; i++) {
      {
        SpinLockBh g(&s);
        a++;
      }
      {
        MutexGuard g(&m);
        b++;
      }
      {
        WriteLockBh g(&rw);
        c++;
      }
      {
        ReadLockBh g(&rw);
        (void)c;
      }
    }
  };
  std::thread t1(worker), t2(worker);
  // This thread is the third worker, hence 3 * 2000 = 6000 for each counter.
  worker();
  t1.join();
  t2.join();
  EXPECT_EQ(a, 6000);
  EXPECT_EQ(b, 6000);
  EXPECT_EQ(c, 6000);
}

void sleep_on_mutex_under_spin_lock() {
  DEFINE_SPINLOCK(lock);
  DEFINE_MUTEX(m);
  spin_lock(&lock);
  // The mutex is free, so the stop comes from the context check and not from contention.
  mutex_lock(&m);
}
void wait_in_softirq() {
  DECLARE_WAIT_QUEUE_HEAD(q);
  platform::SoftirqScope softirq;
  // The condition never becomes true, so only the context check can end this call.
  wait_event(q, false);
}
void wait_with_bh_disabled() {
  DECLARE_WAIT_QUEUE_HEAD(q);
  DEFINE_SPINLOCK(lock);
  spin_lock_bh(&lock);
  (void)wait_event_interruptible(q, false);
}
void copy_from_user_under_spin_lock() {
  DEFINE_SPINLOCK(lock);
  u8 buf[4];
  spin_lock(&lock);
  (void)copy_from_user(buf, uptr{0x1000}, sizeof buf);
}
void lock_twice() {
  DEFINE_SPINLOCK(lock);
  spin_lock(&lock);
  spin_lock(&lock);
}
void mutex_twice() {
  DEFINE_MUTEX(m);
  mutex_lock(&m);
  mutex_lock(&m);
}
void unlock_unheld() {
  DEFINE_SPINLOCK(lock);
  spin_unlock(&lock);
}
void write_under_read() {
  rwlock_t rw;
  rwlock_init(&rw);
  read_lock(&rw);
  // The writer would wait for a reader that is this same thread.
  write_lock(&rw);
}

// GoogleTest runs suites named *DeathTest before the others, so these fork ahead of the cases that
// start threads. Each pattern is matched against the child's stderr.
TEST(LockDeathTest, SleepingUnderASpinLockOrInSoftirqStops) {
  EXPECT_DEATH(sleep_on_mutex_under_spin_lock(),
               "sleeping function called from invalid context: might_sleep at .*spinlock.cpp.*"
               "spin locks held 1.*holding: lock");
  EXPECT_DEATH(wait_in_softirq(), "sleeping function called from invalid context: wait at "
                                  ".*spinlock_test.cpp.*softirq 1");
  EXPECT_DEATH(wait_with_bh_disabled(), "invalid context: wait .*bh disabled 1");
  EXPECT_DEATH(copy_from_user_under_spin_lock(), "invalid context: copy_from_user .*holding: lock");
}

TEST(LockDeathTest, SelfDeadlockAndUnbalancedUnlockStopInsteadOfHanging) {
  EXPECT_DEATH(lock_twice(), "spin_lock: lock .* already held by this thread");
  EXPECT_DEATH(mutex_twice(), "mutex_lock: recursive lock by its owner");
  EXPECT_DEATH(unlock_unheld(), "spin_unlock: release of .* which this thread does not hold");
  EXPECT_DEATH(write_under_read(), "write_lock: lock .* already held by this thread");
}

}  // namespace
