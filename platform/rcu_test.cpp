#include "platform/rcu.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/slab.h"
#include "platform/spinlock.h"
#include "platform/testing/kernel_test.h"
#include "platform/time.h"

namespace {

// Also run by the ThreadSanitizer leg.
class RcuTsan : public platform::testing::KernelTest {};

struct Obj {
  int value;
  rcu_head rcu;
};
Obj* published;

enum class Reader { kBh, kRcu, kSpin, kSoftirq };

// An updater unlinks an object that a reader on another thread still uses
// and frees it after the grace period: the reader's last look at it comes
// before the free, whatever kind of section the reader is in.
TEST_F(RcuTsan, GracePeriodWaitsForEveryKindOfRunningSection) {
  DEFINE_SPINLOCK(lock);
  for (Reader kind : {Reader::kBh, Reader::kRcu, Reader::kSpin, Reader::kSoftirq}) {
    SCOPED_TRACE(int(kind));
    auto* o = static_cast<Obj*>(kmalloc(sizeof(Obj), GFP_KERNEL));
    ASSERT_NE(o, nullptr);
    o->value = 7;
    rcu_assign_pointer(published, o);
    std::atomic<int> phase{0};
    std::atomic<int> seen_after_unlink{-1};
    std::thread reader([&] {
      auto section = [&] {
        Obj* p = rcu_dereference(published);
        phase = 1;
        while (phase.load() != 2) std::this_thread::yield();  // the unlink is done
        // Still safe: the updater waits for this section.
        seen_after_unlink = p->value;
      };
      switch (kind) {
        case Reader::kBh:
          local_bh_disable();
          section();
          local_bh_enable();
          break;
        case Reader::kRcu:
          rcu_read_lock();
          section();
          rcu_read_unlock();
          break;
        case Reader::kSpin: {
          SpinLockGuard g(&lock);
          section();
          break;
        }
        case Reader::kSoftirq: {
          platform::SoftirqScope soft;
          section();
          break;
        }
      }
    });
    while (phase.load() != 1) std::this_thread::yield();
    rcu_assign_pointer(published, static_cast<Obj*>(nullptr));
    phase = 2;
    synchronize_rcu();
    EXPECT_EQ(seen_after_unlink.load(), 7) << "the grace period ended before the reader's section";
    o->value = 0;
    kfree(o);
    reader.join();
  }
}

// A callback waits for the sections of the time it was queued; the loop
// runs it once they have ended.
TEST_F(RcuTsan, CallRcuRunsAfterTheReadersOfItsTime) {
  static std::atomic<int> freed{0};
  auto* o = static_cast<Obj*>(kmalloc(sizeof(Obj), GFP_KERNEL));
  ASSERT_NE(o, nullptr);
  std::atomic<int> phase{0};
  std::thread reader([&] {
    rcu_read_lock();
    phase = 1;
    while (phase.load() != 2) std::this_thread::yield();
    rcu_read_unlock();
    phase = 3;
  });
  while (phase.load() != 1) std::this_thread::yield();
  freed = 0;
  call_rcu(&o->rcu, [](rcu_head* h) {
    EXPECT_TRUE(in_softirq());
    kfree(container_of(h, Obj, rcu));
    freed++;
  });
  platform::run_pending();
  EXPECT_EQ(freed.load(), 0) << "ran while a reader of its time was inside";
  phase = 2;
  while (phase.load() != 3) std::this_thread::yield();
  platform::run_pending();
  EXPECT_EQ(freed.load(), 1);
  reader.join();
}

TEST_F(RcuTsan, WithNoReaderTheWaitEndsAtOnce) {
  synchronize_net();
  synchronize_rcu();
  rcu_barrier();
}

void sync_in(Reader kind, bool net) {
  DEFINE_SPINLOCK(lock);
  switch (kind) {
    case Reader::kBh:
      local_bh_disable();
      break;
    case Reader::kRcu:
      rcu_read_lock();
      break;
    case Reader::kSpin:
      spin_lock(&lock);
      break;
    case Reader::kSoftirq:
      new platform::SoftirqScope;
      break;
  }
  if (net)
    synchronize_net();
  else
    synchronize_rcu();
}

TEST(RcuDeathTest, WaitingInsideASectionStops) {
  EXPECT_DEATH(sync_in(Reader::kBh, false), "sleeping function called from invalid context: synchronize_rcu.*bh disabled 1");
  EXPECT_DEATH(sync_in(Reader::kRcu, true), "sleeping function called from invalid context: synchronize_net.*rcu 1");
  EXPECT_DEATH(sync_in(Reader::kSpin, false), "synchronize_rcu.*spin locks held 1");
  EXPECT_DEATH(sync_in(Reader::kSoftirq, true), "synchronize_net.*softirq 1");
  EXPECT_DEATH(rcu_read_unlock(), "not inside rcu_read_lock");
}

}  // namespace
