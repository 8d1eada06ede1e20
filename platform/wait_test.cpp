/*
 * Tests waits and completions in virtual time, where a waiting thread has to move the clock
 * itself, and then across real threads. The virtual-time cases arm a timer whose callback changes
 * a condition and wakes a queue, then check how many jiffies the wait used. The threaded cases let
 * one thread wait while another wakes, signals or completes it.
 */
#include "platform/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/slab.h"
#include "platform/testing/kernel_test.h"
#include "platform/time.h"

namespace {

class WaitTest : public platform::testing::KernelTest {};

TEST_F(WaitTest, ConditionAlreadyTrueOrSignalPendingReturnsAtOnce) {
  DECLARE_WAIT_QUEUE_HEAD(q);
  EXPECT_EQ(wait_event_interruptible(q, true), 0);
  wait_event(q, true);
  platform::inject_signal();
  EXPECT_TRUE(signal_pending(current));
  EXPECT_EQ(wait_event_interruptible(q, false), -ERESTARTSYS);
  EXPECT_EQ(wait_event_interruptible(q, true), 0) << "the condition is looked at first";
  platform::clear_signal();
  EXPECT_FALSE(signal_pending(current));
}

// In virtual time an idle waiter moves the clock itself: to the timer that
// makes its condition true, or to its own timeout.
bool flag;
// The callback reaches the test's local queue through this pointer, so it must be set before the
// timer is armed.
wait_queue_head_t* flag_queue;
void set_flag(timer_list*) {
  flag = true;
  wake_up(flag_queue);
}

TEST_F(WaitTest, VirtualTimeWaitsDriveTimersAndTimeouts) {
  DECLARE_WAIT_QUEUE_HEAD(q);
  flag = false;
  flag_queue = &q;
  timer_list t;
  timer_setup(&t, set_flag, 0);
  u32 j0 = jiffies;
  mod_timer(&t, j0 + 250);
  wait_event(q, flag);
  // The idle clock stops at the timer, so the wait uses exactly its 250 jiffies.
  EXPECT_EQ(jiffies, j0 + 250);

  j0 = jiffies;
  EXPECT_EQ(wait_event_timeout(q, false, 25), 0);
  EXPECT_EQ(jiffies, j0 + 25);
  EXPECT_EQ(wait_event_timeout(q, true, 25), 25);
  // A zero timeout tests the condition once without sleeping and gives 1 for true.
  EXPECT_EQ(wait_event_timeout(q, true, 0), 1);

  // A timer beyond the timeout does not fire before it.
  flag = false;
  mod_timer(&t, jiffies + 100);
  EXPECT_EQ(wait_event_interruptible_timeout(q, flag, 10), 0);
  EXPECT_FALSE(flag);
  // About 90 of the timer's 100 jiffies remain, well inside the 1000 allowed.
  EXPECT_GT(wait_event_interruptible_timeout(q, flag, 1000), 0);
  EXPECT_TRUE(flag);
}

void complete_it(timer_list* t);
struct Job {
  timer_list t;
  completion done;
};
void complete_it(timer_list* t) {
  Job* j = from_timer(j, t, t);
  complete(&j->done);
}

TEST_F(WaitTest, CompletionsCountAndTimeOut) {
  // In memory from the allocator, set up by init_completion.
  auto* j = static_cast<Job*>(kmalloc(sizeof(Job), GFP_KERNEL));
  init_completion(&j->done);
  timer_setup(&j->t, complete_it, 0);
  EXPECT_FALSE(completion_done(&j->done));
  EXPECT_EQ(wait_for_completion_timeout(&j->done, 0), 0u);
  EXPECT_EQ(wait_for_completion_timeout(&j->done, 10), 0u);
  mod_timer(&j->t, jiffies + 5);
  u32 j0 = jiffies;
  // The timer completes after 5 of the 20 jiffies, which leaves 15.
  EXPECT_EQ(wait_for_completion_timeout(&j->done, 20), 15u);
  EXPECT_EQ(jiffies, j0 + 5);

  complete(&j->done);
  complete(&j->done);
  EXPECT_TRUE(try_wait_for_completion(&j->done));
  // Two completes were counted and the try took one, so this returns at once and leaves the count
  // at zero.
  wait_for_completion(&j->done);
  EXPECT_FALSE(try_wait_for_completion(&j->done));
  complete_all(&j->done);
  // After complete_all the count is not used up, so repeated waits succeed until
  // reinit_completion.
  for (int i = 0; i < 3; i++) EXPECT_EQ(wait_for_completion_interruptible(&j->done), 0);
  reinit_completion(&j->done);
  platform::inject_signal();
  EXPECT_EQ(wait_for_completion_interruptible(&j->done), -ERESTARTSYS);
  platform::clear_signal();
  kfree(j);
}

// A work item may sleep: waiting inside the loop drives it further, and the
// clock never runs backwards afterwards.
DECLARE_WAIT_QUEUE_HEAD(work_q);
bool work_flag;
void set_work_flag(timer_list*) {
  work_flag = true;
  wake_up(&work_q);
}
void wait_for_flag(work_struct*) { wait_event(work_q, work_flag); }

TEST_F(WaitTest, AWorkItemThatWaitsForATimer) {
  work_flag = false;
  timer_list t;
  timer_setup(&t, set_work_flag, 0);
  mod_timer(&t, jiffies + 100);
  work_struct w;
  INIT_WORK(&w, wait_for_flag);
  schedule_work(&w);
  u64 before = ktime_get_ns();
  // The work item's own wait moves the clock on to the timer, so 100 jiffies pass inside this
  // call, checked below as 400 ms at 4 ms a jiffy.
  platform::advance(4);
  EXPECT_TRUE(work_flag);
  EXPECT_EQ(ktime_get_ns() - before, 400u * NSEC_PER_MSEC);
}

// Threaded cases, also run under ThreadSanitizer.
class WaitTsan : public platform::testing::KernelTest {};

TEST_F(WaitTsan, WaitEventInterruptibleIsWokenByAnotherThread) {
  DECLARE_WAIT_QUEUE_HEAD(q);
  std::atomic<bool> ready{false};
  // Starts at 1, which this wait cannot return, so a result that was not written would show.
  std::atomic<int> result{1};
  std::thread waiter([&] { result = wait_event_interruptible(q, ready.load()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ready = true;
  wake_up_interruptible(&q);
  waiter.join();
  EXPECT_EQ(result.load(), 0);
}

TEST_F(WaitTsan, WaitEventInterruptibleIsInterruptedByASignal) {
  DECLARE_WAIT_QUEUE_HEAD(q);
  std::atomic<task_struct*> task{nullptr};
  std::atomic<int> result{1};
  std::thread waiter([&] {
    // Publishing the task gives the main thread a target. The signal is kept as a flag, so it
    // counts even when set before the wait begins.
    task = current;
    result = wait_event_interruptible(q, false);
  });
  while (!task.load()) std::this_thread::yield();
  platform::inject_signal(task.load());
  waiter.join();
  EXPECT_EQ(result.load(), -ERESTARTSYS);
  EXPECT_FALSE(signal_pending(current)) << "the signal went to the waiter only";
}

TEST_F(WaitTsan, CompletionFromAnotherThread) {
  DECLARE_COMPLETION(c);
  // The complete may run before or after the wait starts; the count keeps it either way.
  std::thread t([&] { complete(&c); });
  wait_for_completion(&c);
  t.join();
}

}  // namespace
