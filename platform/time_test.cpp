/*
 * Moves virtual time in chosen steps and checks which timers, tasklets and work items ran, and at
 * which jiffy. Callbacks record their runs in file-scope variables such as fired, rearms and
 * slow_state, which a test sets before it arms anything that uses them. Callbacks normally run on
 * the thread that calls advance() or run_pending(), so results can be checked right after the
 * call; the test that uses the real-time driver synchronises through an atomic instead. One jiffy
 * is 4 ms, so delays in jiffies and steps in milliseconds must be changed together. Local timers
 * and work must be out of the loop before their test returns.
 */
#include "platform/time.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/sched.h"
#include "platform/slab.h"
#include "platform/testing/kernel_test.h"

namespace {

using platform::advance;

class TimeTest : public platform::testing::KernelTest {};

TEST_F(TimeTest, ClocksStartAboveZeroAndFollowTheVirtualClock) {
  EXPECT_GT(ktime_get_raw_ns(), 0u);
  EXPECT_EQ(jiffies, INITIAL_JIFFIES);
  EXPECT_EQ(get_jiffies_64(), u64(INITIAL_JIFFIES));
  // After 2026-01-01 00:00:00 UTC.
  EXPECT_GT(ktime_get_real_seconds(), 1767225600);
  u64 mono = ktime_get_ns(), real = ktime_get_real_ns();
  advance(1500);
  EXPECT_EQ(ktime_get_ns() - mono, 1500u * NSEC_PER_MSEC);
  EXPECT_EQ(ktime_get_real_ns() - real, 1500u * NSEC_PER_MSEC);
  // 1500 ms / 4 ms per jiffy = 375. Unsigned subtraction keeps the difference right even across a
  // wrap.
  EXPECT_EQ(jiffies - INITIAL_JIFFIES, 375u);
  platform::set_wall_clock_ns(u64(1800000000) * NSEC_PER_SEC);
  timeval_k tv;
  do_gettimeofday(&tv);
  EXPECT_EQ(tv.tv_sec, 1800000000);
  EXPECT_EQ(ktime_get_ns() - mono, 1500u * NSEC_PER_MSEC) << "setting the wall clock moves only it";
}

TEST_F(TimeTest, JiffyConversionsAndComparisonsAcrossTheWrap) {
  struct {
    u32 ms, j;
  } conv[] = {{0, 0}, {1, 1}, {4, 1}, {5, 2}, {1000, 250}, {0xffffffffu, MAX_JIFFY_OFFSET}};
  // 5 ms is one whole jiffy plus a remainder, so it rounds up to 2; 0xffffffff is negative as a
  // signed int and saturates.
  for (auto c : conv) EXPECT_EQ(msecs_to_jiffies(c.ms), c.j) << c.ms;
  EXPECT_EQ(jiffies_to_msecs(250), 1000u);
  // (4001 + 3999) / 4000 = 2: a single microsecond over one jiffy costs a whole extra one.
  EXPECT_EQ(usecs_to_jiffies(4001), 2u);

  u32 before = 0xfffffff0u, after = 0x10u;  // on either side of the wrap
  // The macro takes the signed difference: 0xfffffff0 - 0x10 is 0xffffffe0, or -32, so the
  // numerically smaller value counts as later.
  EXPECT_TRUE(time_after(after, before));
  EXPECT_TRUE(time_before(before, after));
  EXPECT_TRUE(time_after_eq(after, after));
  EXPECT_FALSE(time_after(before, after));
  EXPECT_TRUE(time_in_range(0u, before, after));
}

// Points at the running test's local vector, so it must be set before a timer using record() can
// fire and is stale once that test returns.
std::vector<std::string>* fired;
struct Named {
  timer_list t;
  const char* name;
  u32 at;  // jiffies when it ran
};
void record(timer_list* t) {
  Named* n = from_timer(n, t, t);
  n->at = jiffies;
  fired->push_back(n->name);
  EXPECT_TRUE(in_softirq());
}

TEST_F(TimeTest, AdvanceFiresTimersInExpiryOrderWithJiffyGranularity) {
  std::vector<std::string> seen;
  fired = &seen;
  Named a{{}, "a", 0}, b{{}, "b", 0}, c{{}, "c", 0}, d{{}, "d", 0};
  for (Named* n : {&a, &b, &c, &d}) timer_setup(&n->t, record, 0);
  u32 j0 = jiffies;
  mod_timer(&c.t, j0 + 3);
  mod_timer(&a.t, j0 + 1);
  mod_timer(&d.t, j0 + 3);  // same jiffy as c: armed later, runs later
  b.t.expires = j0 + 2;
  add_timer(&b.t);
  EXPECT_EQ(platform::timers_pending_count(), 4u);
  // The earliest timer is one jiffy away and the clock stands on a tick boundary, hence 4 ms.
  EXPECT_EQ(platform::next_timer_ms(), 4u);

  EXPECT_EQ(advance(3), 0u) << "4 ms per jiffy: nothing is due after 3 ms";
  EXPECT_TRUE(seen.empty());
  // The 3 ms from the previous step are kept; this one completes the tick.
  EXPECT_EQ(advance(1), 1u);
  EXPECT_EQ(seen, (std::vector<std::string>{"a"}));
  EXPECT_EQ(a.at, j0 + 1);
  EXPECT_EQ(advance(100), 3u);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(b.at, j0 + 2) << "each timer runs at its own jiffy, not at the end of the advance";
  EXPECT_EQ(c.at, j0 + 3);
  EXPECT_FALSE(timer_pending(&a.t));

  // Re-arming moves a timer; deleting stops it; a timer for a jiffy already
  // reached runs at the next tick.
  mod_timer(&a.t, jiffies + 10);
  // Returns 1 because the timer was still pending; the new expiry replaces the one ten jiffies
  // out.
  EXPECT_EQ(mod_timer(&a.t, jiffies + 2), 1);
  mod_timer(&b.t, jiffies + 1);
  EXPECT_EQ(del_timer(&b.t), 1);
  EXPECT_EQ(del_timer(&b.t), 0);
  mod_timer(&c.t, jiffies - 5);
  seen.clear();
  advance(4);
  EXPECT_EQ(seen, (std::vector<std::string>{"c"}));
  advance(4);
  EXPECT_EQ(seen, (std::vector<std::string>{"c", "a"}));
  // Runs well past the old expiry of a and the deleted b, so a leftover entry for either would
  // show up as a third name.
  advance(1000);
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(TimeTest, TimersKeepTheirOrderAcrossThe32BitJiffiesWrap) {
  std::vector<std::string> seen;
  fired = &seen;
  // Jiffies start five minutes before the wrap: go to 8 jiffies before it.
  advance(u64(u32(0) - jiffies - 8) * 4);
  // From the start value the wrap is 75000 jiffies away, so the step above is 74992 ticks.
  ASSERT_EQ(jiffies, 0xfffffff8u);
  Named late{{}, "after-wrap", 0}, early{{}, "before-wrap", 0}, at{{}, "at-wrap", 0};
  for (Named* n : {&late, &early, &at}) timer_setup(&n->t, record, 0);
  mod_timer(&late.t, 5u);  // 13 jiffies from now, past the wrap
  mod_timer(&at.t, 0u);
  mod_timer(&early.t, 0xfffffffcu);
  // 31 ms is seven full ticks, which ends at 0xffffffff, one jiffy short of the wrap.
  advance(8 * 4 - 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"before-wrap"}));
  advance(1);
  EXPECT_EQ(jiffies, 0u);
  EXPECT_EQ(seen, (std::vector<std::string>{"before-wrap", "at-wrap"}));
  advance(5 * 4);
  EXPECT_EQ(seen, (std::vector<std::string>{"before-wrap", "at-wrap", "after-wrap"}));
  EXPECT_EQ(late.at, 5u);
  // The 64-bit count carries into bit 32 where the 32-bit one restarts at 0.
  EXPECT_EQ(get_jiffies_64(), 0x100000005ull);
}

// A timer whose callback re-arms it for "now" runs once per tick, and one
// that frees its own memory is fine.
int rearms;
// The current jiffy already counts as reached, so the timer waits for the next tick instead of
// looping inside this one.
void rearm_now(timer_list* t) {
  rearms++;
  mod_timer(t, jiffies);
}
struct Owned {
  timer_list t;
};
// The null pointer only supplies a type to decltype and is never read. The loop must not touch the
// timer after this callback returns.
void free_self(timer_list* t) { kfree(from_timer(static_cast<Owned*>(nullptr), t, t)); }

TEST_F(TimeTest, CallbacksMayRearmOrFreeTheirTimer) {
  rearms = 0;
  timer_list t;
  timer_setup(&t, rearm_now, 0);
  mod_timer(&t, jiffies + 1);
  advance(40);
  // 40 ms is ten ticks, with one run in each.
  EXPECT_EQ(rearms, 10);
  // The last run armed the timer again, and it lives on this stack frame, so it has to be removed
  // here.
  del_timer_sync(&t);

  auto* o = static_cast<Owned*>(kzalloc(sizeof(Owned), GFP_KERNEL));
  timer_setup(&o->t, free_self, 0);
  mod_timer(&o->t, jiffies + 1);
  advance(4);
  EXPECT_EQ(live_allocations(), 0u);
}

unsigned long old_style_data;
void old_style(unsigned long data) { old_style_data = data; }

TEST_F(TimeTest, OldStyleTimersPassTheirDatum) {
  timer_list t;
  setup_timer(&t, old_style, 42);
  // 10 ms rounds up to 3 jiffies, which is why the test advances 12 ms.
  t.expires = jiffies + msecs_to_jiffies(10);
  add_timer(&t);
  advance(12);
  EXPECT_EQ(old_style_data, 42u);
}

int tasklet_runs, work_runs;
tasklet_struct* tasklet_to_reschedule;
// The datum is the amount added per run. A tasklet scheduled from here while it runs goes to a
// later round.
void count_tasklet(unsigned long data) {
  EXPECT_TRUE(in_softirq());
  tasklet_runs += int(data);
  if (tasklet_to_reschedule) tasklet_schedule(tasklet_to_reschedule);
}
void count_work(work_struct*) {
  EXPECT_FALSE(in_softirq()) << "work items run in process context";
  work_runs++;
}
struct SelfFreeing {
  work_struct w;
};
void free_work(work_struct* w) { kfree(container_of(w, SelfFreeing, w)); }

TEST_F(TimeTest, TaskletsAndWorkRunFromTheLoop) {
  tasklet_runs = work_runs = 0;
  tasklet_to_reschedule = nullptr;
  tasklet_struct t;
  tasklet_init(&t, count_tasklet, 1);
  work_struct w;
  INIT_WORK(&w, count_work);
  tasklet_schedule(&t);
  tasklet_schedule(&t);  // once per schedule while pending
  EXPECT_TRUE(schedule_work(&w));
  EXPECT_FALSE(schedule_work(&w));
  EXPECT_EQ(tasklet_runs, 0) << "nothing runs until the loop does";
  // The count covers one tasklet and one work item; the repeated schedules added nothing.
  EXPECT_EQ(platform::run_pending(), 2u);
  EXPECT_EQ(tasklet_runs, 1);
  EXPECT_EQ(work_runs, 1);

  // Disabled tasklets wait; killed ones do not run.
  tasklet_disable(&t);
  // Scheduling a disabled tasklet still queues it, so enabling it is enough for the next loop run
  // to pick it up.
  tasklet_schedule(&t);
  platform::run_pending();
  EXPECT_EQ(tasklet_runs, 1);
  tasklet_enable(&t);
  advance(4);
  EXPECT_EQ(tasklet_runs, 2);
  tasklet_schedule(&t);
  // Drops the pending schedule without running it, so the count stays at 2.
  tasklet_kill(&t);
  platform::run_pending();
  EXPECT_EQ(tasklet_runs, 2);

  // A tasklet that keeps rescheduling itself does not hang the loop.
  tasklet_to_reschedule = &t;
  tasklet_schedule(&t);
  platform::run_pending();
  // Only a lower bound is checked, since the number of rounds per loop run is not fixed here.
  EXPECT_GE(tasklet_runs, 3);
  // Cleared before the kill so that no later run can queue the tasklet again.
  tasklet_to_reschedule = nullptr;
  tasklet_kill(&t);

  // Delayed work runs after its delay; cancelled work does not run.
  delayed_work dw;
  INIT_DELAYED_WORK(&dw, count_work);
  EXPECT_TRUE(schedule_delayed_work(&dw, 3));
  EXPECT_FALSE(schedule_delayed_work(&dw, 3));
  // 8 ms is two of the three jiffies; the next 4 ms complete the delay.
  advance(8);
  EXPECT_EQ(work_runs, 1);
  advance(4);
  EXPECT_EQ(work_runs, 2);
  schedule_delayed_work(&dw, 3);
  EXPECT_TRUE(cancel_delayed_work_sync(&dw));
  schedule_work(&w);
  EXPECT_TRUE(cancel_work_sync(&w));
  advance(100);
  EXPECT_EQ(work_runs, 2);

  // A queue of its own; mod_delayed_work moves a pending item.
  workqueue_struct* wq = create_singlethread_workqueue("knolt_wq");
  ASSERT_NE(wq, nullptr);
  EXPECT_TRUE(queue_delayed_work(wq, &dw, 2));
  // Replaces the 2 jiffy delay with 10, so the item is due at 40 ms and not at 8.
  EXPECT_TRUE(mod_delayed_work(wq, &dw, 10));
  advance(20);
  EXPECT_EQ(work_runs, 2) << "moved to 40 ms";
  advance(20);
  EXPECT_EQ(work_runs, 3);
  queue_work(wq, &w);
  destroy_workqueue(wq);
  EXPECT_EQ(work_runs, 4) << "destroying a queue runs what it holds";

  auto* s = static_cast<SelfFreeing*>(kzalloc(sizeof(SelfFreeing), GFP_KERNEL));
  INIT_WORK(&s->w, free_work);
  schedule_work(&s->w);
  flush_scheduled_work();
  // Zero covers both the item that freed itself and the destroyed queue, which is an allocation
  // too.
  EXPECT_EQ(live_allocations(), 0u);
}

// The fixture reports (and drops) what a test leaves queued.
TEST(KernelTestFixture, ReportsTimersAndWorkLeftQueued) {
  static timer_list t;
  timer_setup(&t, [](timer_list*) {}, 0);
  mod_timer(&t, jiffies + 100);
  // Passes only if the call raises exactly one nonfatal failure containing this text.
  EXPECT_NONFATAL_FAILURE(platform::testing::check_loop_idle(), "1 timer(s) still pending");
  EXPECT_EQ(platform::timers_pending_count(), 0u);
  static work_struct w;
  INIT_WORK(&w, [](work_struct*) {});
  schedule_work(&w);
  EXPECT_NONFATAL_FAILURE(platform::testing::check_loop_idle(), "1 tasklet(s) or work item(s)");
  EXPECT_EQ(platform::run_pending(), 0u);
}

// del_timer_sync against a callback running on another thread (the
// real-time driver here), and the real-time driver itself.
std::atomic<int> slow_state;
// Handshake through slow_state: 1 means the callback is running, 2 is the test's release, 3 means
// it is about to return. It holds the loop's thread until released.
void slow_callback(timer_list*) {
  slow_state = 1;
  while (slow_state.load() == 1) std::this_thread::yield();
  slow_state = 3;
}

class TimeTsan : public platform::testing::KernelTest {};

TEST_F(TimeTsan, DelTimerSyncWaitsForARunningCallback) {
  slow_state = 0;
  timer_list t;
  timer_setup(&t, slow_callback, 0);
  mod_timer(&t, jiffies + 1);
  platform::realtime_start();
  while (slow_state.load() != 1) std::this_thread::yield();
  std::atomic<bool> returned{false};
  // del_timer_sync blocks while the callback runs, so it needs its own thread; this one must stay
  // free to release the callback.
  std::thread deleter([&] {
    del_timer_sync(&t);
    returned = true;
  });
  // Gives a premature return time to show. A slow machine can hide one but cannot cause a false
  // failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned.load()) << "del_timer_sync returned while the callback ran";
  slow_state = 2;
  deleter.join();
  // The deleter has returned, so the callback must have stored its final state already.
  EXPECT_EQ(slow_state.load(), 3);
  platform::realtime_stop();
  EXPECT_FALSE(platform::realtime_running());
}

void delete_self(timer_list* t) { del_timer_sync(t); }

TEST(TimeDeathTest, DelTimerSyncFromItsOwnCallbackStops) {
  static timer_list t;
  timer_setup(&t, delete_self, 0);
  mod_timer(&t, jiffies + 1);
  EXPECT_DEATH(advance(4), "del_timer_sync: called from the timer's own callback");
  // EXPECT_DEATH fires the timer in a child process; in this process it is still pending and must
  // be removed.
  del_timer(&t);
}

}  // namespace
