#include "platform/smp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/sched.h"
#include "platform/spinlock.h"

namespace {

DEFINE_PER_CPU(int, counter);

TEST(Smp, ProcessorIdIsPerThreadAndSelectsPerCpuData) {
  const unsigned mine = smp_processor_id();
  // A section takes the preferred processor when it is free; another thread
  // of the process may hold it for a moment, so the data is checked on the
  // processors the sections really ran on.
  unsigned first = 0, second = 0;
  std::thread([&] {
    platform::prefer_cpu(2);
    EXPECT_EQ(smp_processor_id(), 2u);
    preempt_disable();
    first = smp_processor_id();
    (*this_cpu_ptr(&counter))++;
    preempt_enable();
    second = smp_processor_id();
    get_cpu_var(counter) += 10;
    put_cpu_var(counter);
  }).join();
  EXPECT_EQ(smp_processor_id(), mine);  // another thread's choice is its own
  EXPECT_EQ(second, first);  // outside a section: the last one it ran on
  int sum = 0;
  for_each_possible_cpu(cpu) sum += per_cpu(counter, cpu);
  EXPECT_EQ(sum, 11);
  EXPECT_GE(per_cpu(counter, first), 1);
  for_each_possible_cpu(cpu) per_cpu(counter, cpu) = 0;
}

TEST(Smp, PreemptionCountsNest) {
  preempt_disable();
  preempt_disable();
  EXPECT_TRUE(in_atomic());
  preempt_enable_no_resched();
  EXPECT_TRUE(in_atomic());
  preempt_enable();
  EXPECT_FALSE(in_atomic());
}

// A thread inside a section keeps its processor; one that wants another
// while it is taken gets a free one.
TEST(Smp, AThreadInASectionKeepsItsProcessorFromOthers) {
  std::atomic<int> phase{0};
  unsigned held = 99;
  std::thread holder([&] {
    local_bh_disable();  // a section that lasts until phase 2
    held = smp_processor_id();
    phase = 1;
    while (phase.load() != 2) std::this_thread::yield();
    local_bh_enable();
  });
  while (phase.load() != 1) std::this_thread::yield();
  platform::prefer_cpu(held);
  local_bh_disable();
  unsigned mine = smp_processor_id();
  local_bh_enable();
  EXPECT_NE(mine, held);
  phase = 2;
  holder.join();
  platform::prefer_cpu(0);
}

// Also run by the ThreadSanitizer leg.
class SmpTsan : public ::testing::Test {};

DEFINE_PER_CPU(long, plain_count);
DEFINE_PER_CPU(std::atomic<int>, occupied);

// More threads than processors run bottom-half sections at once. Inside a
// section a thread is alone on its processor: a plain per-CPU counter needs
// no other guard, and no two sections ever overlap on one processor.
TEST_F(SmpTsan, SectionsOnOneProcessorNeverOverlap) {
  constexpr int kThreads = 3 * NR_CPUS, kRounds = 2000;
  // The counters are the program's: a repeated run starts them again.
  for_each_possible_cpu(cpu) per_cpu(plain_count, cpu) = 0;
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; i++) {
        bool irq = (i + t) % 3 == 0;
        unsigned long flags = 0;
        if (irq)
          local_irq_save(flags);
        else
          local_bh_disable();
        unsigned cpu = smp_processor_id();
        if (per_cpu(occupied, cpu).exchange(1)) overlaps++;
        per_cpu(plain_count, cpu)++;
        per_cpu(occupied, cpu).store(0);
        if (irq)
          local_irq_restore(flags);
        else
          local_bh_enable();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(overlaps.load(), 0);
  long sum = 0;
  for_each_possible_cpu(cpu) sum += per_cpu(plain_count, cpu);
  EXPECT_EQ(sum, long(kThreads) * kRounds);
}

TEST(SmpDeathTest, UnbalancedEnableAndBadCpuStop) {
  EXPECT_DEATH(preempt_enable(), "preempt_enable: not disabled");
  EXPECT_DEATH(local_bh_enable(), "bottom halves were not disabled");
  EXPECT_DEATH(platform::prefer_cpu(NR_CPUS), "out of range");
  EXPECT_DEATH(
      {
        local_bh_disable();
        platform::prefer_cpu(1);
      },
      "inside a non-preemptible section");
}

TEST(SmpDeathTest, SleepingWithPreemptionDisabledStops) {
  EXPECT_DEATH(
      {
        preempt_disable();
        might_sleep();
      },
      "sleeping function called from invalid context.*preempt 1");
}

}  // namespace
