// Timers used from several threads while a callback runs, on the default
// set-up: the test thread drives the clock as knoltd's real-time driver
// does, so callbacks run on it in softirq context; helper threads call in
// from process context, as the daemon's connection threads do. Nobody picks
// a processor: the processor model keeps a thread in a section off the
// processor that runs the callouts.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "support/ctimer.h"
#include "support/ctimer_testing.h"

using ctimer_testing::WheelTest;

namespace {

// Also run by the ThreadSanitizer leg.
class CtimerSmpTsan : public WheelTest {};

struct Scene {
  ctimer* h = nullptr;
  std::atomic<int> started{0};    // callback entered (count)
  std::atomic<int> returned{0};   // callback about to return (count)
  std::function<void(ctimer**)> inside;  // run by the first call
};

void scene_cb(ctimer** h, void* arg) {
  auto* s = static_cast<Scene*>(arg);
  int n = s->started.fetch_add(1);
  if (n == 0 && s->inside) s->inside(h);
  s->returned.fetch_add(1);
}

ctimer_stats stats_now() {
  SpinLockBh g(&ctimer_lock);
  return ctimer_global_context.stats;
}

// Spins (inside the callback) until a counter of the wheel reaches n.
void wait_stat(u32 ctimer_stats::*field, u32 n) {
  while (stats_now().*field < n) std::this_thread::yield();
}

void wait_for(const std::atomic<int>& v, int n) {
  while (v.load() < n) std::this_thread::yield();
}

// Drives the clock until the callback has run once, then
// waits, with the clock standing, for the helper threads to finish.
void drive(const Scene& s, const std::atomic<int>& done, int threads) {
  for (int i = 0; i < 100000 && s.returned.load() < 1; i++) platform::advance(4);
  ASSERT_GE(s.returned.load(), 1);
  wait_for(done, threads);
}

// The daemon frees a record whose timer callback runs on the driver thread
// right now: the free returns only after the callback has, so the owner
// cannot free what the callback still uses.
TEST_F(CtimerSmpTsan, DaemonSideFreeWaitsForTheCallbackOnTheDriverThread) {
  Scene s;
  int setup_inside = 99;
  std::atomic<int> free_result{99};
  std::atomic<int> returned_before_free{-1};
  std::atomic<int> done{0};
  s.inside = [&](ctimer** h) {
    wait_stat(&ctimer_stats::unsetup_wait, 1);  // the free now waits for us
    setup_inside = ctimer_setup(h, 0, 1, 1, scene_cb, &s);
  };
  ASSERT_EQ(ctimer_setup(&s.h, 0, 0, 1, scene_cb, &s), 0);
  std::thread daemon([&] {
    wait_for(s.started, 1);
    free_result = ctimer_free_internal(&s.h, CTIMER_KIND_CTIMER);
    returned_before_free = s.returned.load();
    done.fetch_add(1);
  });
  drive(s, done, 1);
  daemon.join();
  EXPECT_EQ(free_result.load(), 0);
  EXPECT_EQ(returned_before_free.load(), 1);  // it returned only after the callback
  EXPECT_EQ(setup_inside, -2);                // dead: nothing can re-arm it
  EXPECT_EQ(s.h, nullptr);
  platform::advance(2000);
  EXPECT_EQ(s.started.load(), 1);
  EXPECT_EQ(ctimer_global_context.timer_count, 0u);
  EXPECT_EQ(stats_now().unsetup_wait, 1u);
}

TEST_F(CtimerSmpTsan, StopFromAnotherCpuAndStopFromInside) {
  Scene s;
  int stop_inside = 99;
  int pending_inside = 99;
  std::atomic<int> stop_result{99};
  std::atomic<int> done{0};
  s.inside = [&](ctimer** h) {
    wait_stat(&ctimer_stats::unsetup_wait, 1);
    pending_inside = ctimer_pending_internal(h);
    stop_inside = ctimer_unsetup_internal(h, CTIMER_KIND_CTIMER);  // a deletion is pending
  };
  ASSERT_EQ(ctimer_setup(&s.h, CTIMER_FLAG_PERIODIC, 0, 1, scene_cb, &s), 0);
  std::thread daemon([&] {
    wait_for(s.started, 1);
    stop_result = ctimer_unsetup_internal(&s.h, CTIMER_KIND_CTIMER);
    done.fetch_add(1);
  });
  drive(s, done, 1);
  daemon.join();
  EXPECT_EQ(stop_result.load(), 0);
  EXPECT_EQ(stop_inside, 2);
  EXPECT_EQ(pending_inside, 0);  // the running timer is not pending
  EXPECT_EQ(s.h, nullptr);
  platform::advance(3000);
  EXPECT_EQ(s.started.load(), 1);  // periodic, but stopped
  EXPECT_EQ(ctimer_global_context.timer_count, 0u);
}

TEST_F(CtimerSmpTsan, SetupFromAnotherCpuReArmsAfterTheCallback) {
  Scene s;
  int stop_inside = 99;
  std::atomic<int> setup_result{99};
  std::atomic<int> done{0};
  std::atomic<int> returned_before_setup{-1};
  s.inside = [&](ctimer** h) {
    wait_stat(&ctimer_stats::setup_wait, 1);
    // Loses to the waiting setup.
    stop_inside = ctimer_unsetup_internal(h, CTIMER_KIND_CTIMER);
  };
  ASSERT_EQ(ctimer_setup(&s.h, 0, 0, 1, scene_cb, &s), 0);
  std::thread daemon([&] {
    wait_for(s.started, 1);
    setup_result = ctimer_setup(&s.h, 0, 1, 1, scene_cb, &s);
    returned_before_setup = s.returned.load();
    done.fetch_add(1);
  });
  drive(s, done, 1);
  daemon.join();
  EXPECT_EQ(setup_result.load(), 1);
  EXPECT_EQ(returned_before_setup.load(), 1);
  EXPECT_EQ(stop_inside, 1);
  ctimer_stats st = stats_now();
  EXPECT_EQ(st.unsetup_found_restart_waiting, 1u);
  ASSERT_NE(s.h, nullptr);  // re-armed, one second on
  EXPECT_EQ(ctimer_pending_internal(&s.h), 1);
  platform::advance(1200);
  EXPECT_EQ(s.started.load(), 2);
  EXPECT_EQ(s.h, nullptr);
}

// One thread stops the timer and waits; then a third arms it again
// (0: an unsetup was waiting) or frees it (2: deletion pending). A free
// must not return before the callback has: its owner frees the record
// holding the handle next.
TEST_F(CtimerSmpTsan, ThirdCpuMeetsAWaitingStop) {
  for (bool free : {false, true}) {
    SCOPED_TRACE(free);
    Scene s;
    std::atomic<int> stop_result{99};
    std::atomic<int> third_result{99};
    std::atomic<int> returned_before_third{-1};
    std::atomic<int> go{0};
    std::atomic<int> done{0};
    ctimer_stats before = stats_now();
    s.inside = [&](ctimer** h) {
      wait_stat(&ctimer_stats::unsetup_wait, before.unsetup_wait + 1);
      go = 1;
      if (!free) {
        wait_stat(&ctimer_stats::setup_wait, before.setup_wait + 1);
        return;
      }
      for (;;) {  // until the free has marked the timer dead
        SpinLockBh g(&ctimer_lock);
        if (*h && ((*h)->flags & CTIMER_DEAD)) break;
      }
    };
    ASSERT_EQ(ctimer_setup(&s.h, 0, 0, 1, scene_cb, &s), 0);
    std::thread daemon([&] {
      wait_for(s.started, 1);
      stop_result = ctimer_unsetup_internal(&s.h, CTIMER_KIND_CTIMER);
      done.fetch_add(1);
    });
    std::thread third([&] {
      wait_for(go, 1);
      third_result = free ? ctimer_free_internal(&s.h, CTIMER_KIND_CTIMER)
                          : ctimer_setup(&s.h, 0, 1, 1, scene_cb, &s);
      returned_before_third = s.returned.load();
      done.fetch_add(1);
    });
    drive(s, done, 2);
    daemon.join();
    third.join();
    EXPECT_EQ(stop_result.load(), 0);
    EXPECT_EQ(third_result.load(), free ? 2 : 0);
    EXPECT_EQ(returned_before_third.load(), 1);
    if (free) {
      EXPECT_EQ(s.h, nullptr);
    } else {
      // The later setup wins: armed again.
      ASSERT_NE(s.h, nullptr);
      EXPECT_EQ(stats_now().setup_found_unsetup_waiting, before.setup_found_unsetup_waiting + 1);
      platform::advance(1200);
      EXPECT_EQ(s.started.load(), 2);
      EXPECT_EQ(s.h, nullptr);
    }
    EXPECT_EQ(ctimer_global_context.timer_count, 0u);
  }
}

}  // namespace

namespace {

// A stop from another thread that meets a waiting request, one row per
// branch: a waiting setup wins (counted as setup-found-restart-waiting), a
// waiting stop whose deletion was revived from inside the callback wins
// (setup-found-unsetup-waiting), and a pending deletion answers 2. A plain
// stop returns at once; a free still waits for the callback, since its
// owner frees the record next, and its timer dies with the callback.
TEST_F(CtimerSmpTsan, StopMeetingAWaitingRequest) {
  enum Op { kUnsetup, kFree, kSetup };
  struct {
    const char* what;
    Op first;          // waits for the callback
    bool revive;       // inside the callback, after the first waits
    Op second;
    int result;
    u32 ctimer_stats::*counter;
    u32 counted;
    bool second_waits;
    bool armed_after;
  } rows[] = {
      {"setup waits, stop", kSetup, false, kUnsetup, 1, &ctimer_stats::setup_found_restart_waiting, 1, false, true},
      // The free marks the timer dead all the same: freed, not re-armed.
      {"setup waits, free", kSetup, false, kFree, 1, &ctimer_stats::setup_found_restart_waiting, 1, true, false},
      {"revived stop waits, stop", kUnsetup, true, kUnsetup, 1, &ctimer_stats::setup_found_unsetup_waiting, 2, false,
       false},
      {"revived stop waits, free", kUnsetup, true, kFree, 1, &ctimer_stats::setup_found_unsetup_waiting, 2, true,
       false},
      {"deletion pending, stop", kUnsetup, false, kUnsetup, 2, &ctimer_stats::setup_found_unsetup_waiting, 0, false,
       false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Scene s;
    ctimer_stats before = stats_now();
    std::atomic<int> go{0};
    std::atomic<int> second_done{0};
    std::atomic<int> second_result{99};
    std::atomic<int> returned_before_second{-1};
    std::atomic<int> done{0};
    int revive_result = 99;
    auto op = [&](Op o) {
      switch (o) {
        case kUnsetup: return ctimer_unsetup_internal(&s.h, CTIMER_KIND_CTIMER);
        case kFree: return ctimer_free_internal(&s.h, CTIMER_KIND_CTIMER);
        case kSetup: return ctimer_setup(&s.h, 0, 1, 1, scene_cb, &s);
      }
      return 99;
    };
    s.inside = [&](ctimer** h) {
      if (r.first == kSetup)
        wait_stat(&ctimer_stats::setup_wait, before.setup_wait + 1);
      else
        wait_stat(&ctimer_stats::unsetup_wait, before.unsetup_wait + 1);
      if (r.revive) revive_result = ctimer_setup(h, 0, 1, 1, scene_cb, &s);
      go = 1;
      if (r.second_waits)
        wait_stat(r.counter, (before.*r.counter) + r.counted);  // the second is in its wait
      else
        wait_for(second_done, 1);  // returned while the callback still runs
    };
    ASSERT_EQ(ctimer_setup(&s.h, 0, 0, 1, scene_cb, &s), 0);
    std::thread first([&] {
      wait_for(s.started, 1);
      op(r.first);
      done.fetch_add(1);
    });
    std::thread second([&] {
      wait_for(go, 1);
      second_result = op(r.second);
      returned_before_second = s.returned.load();
      second_done = 1;
      done.fetch_add(1);
    });
    drive(s, done, 2);
    first.join();
    second.join();
    EXPECT_EQ(second_result.load(), r.result);
    EXPECT_EQ(returned_before_second.load(), r.second_waits ? 1 : 0);
    if (r.revive) {
      EXPECT_EQ(revive_result, 1);
    }
    EXPECT_EQ(stats_now().*r.counter - before.*r.counter, r.counted);
    EXPECT_EQ(s.h != nullptr, r.armed_after);
    if (s.h) {
      platform::advance(1200);
      EXPECT_EQ(s.started.load(), 2);
    }
    if (s.h) ctimer_free_internal(&s.h, CTIMER_KIND_CTIMER);
    EXPECT_EQ(ctimer_global_context.timer_count, 0u);
  }
}

}  // namespace
