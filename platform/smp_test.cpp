#include "platform/smp.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/sched.h"

namespace {

DEFINE_PER_CPU(int, counter);

TEST(Smp, ProcessorIdIsPerThreadAndSelectsPerCpuData) {
  EXPECT_EQ(smp_processor_id(), 0u);
  std::thread([] {
    EXPECT_EQ(smp_processor_id(), 0u);
    platform::set_current_cpu(2);
    EXPECT_EQ(smp_processor_id(), 2u);
    (*this_cpu_ptr(&counter))++;
    get_cpu_var(counter) += 10;
    put_cpu_var(counter);
  }).join();
  EXPECT_EQ(smp_processor_id(), 0u);
  EXPECT_EQ(per_cpu(counter, 2), 11);
  EXPECT_EQ(per_cpu(counter, 0), 0);
  int sum = 0;
  for_each_possible_cpu(cpu) sum += per_cpu(counter, cpu);
  EXPECT_EQ(sum, 11);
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

TEST(SmpDeathTest, UnbalancedEnableAndBadCpuStop) {
  EXPECT_DEATH(preempt_enable(), "preempt_enable: not disabled");
  EXPECT_DEATH(local_bh_enable(), "bottom halves were not disabled");
  EXPECT_DEATH(platform::set_current_cpu(NR_CPUS), "out of range");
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
