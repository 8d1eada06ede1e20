#include "support/ctimer.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>
#include <vector>

#include "platform/slab.h"
#include "platform/spinlock.h"
#include "support/ctimer_testing.h"

using ctimer_testing::now_ms;
using ctimer_testing::WheelTest;

namespace {

struct Fired {
  int count = 0;
  std::vector<u64> at;  // ms of each call
};

void record(ctimer**, void* arg) {
  auto* f = static_cast<Fired*>(arg);
  f->count++;
  f->at.push_back(now_ms());
}

void record_dp(void* arg1, void*, void*) { record(nullptr, arg1); }

int in_wheel(ctimer* t) {
  ctimer_list* base = &ctimer_global_context.slots[0][0];
  if (t->list < base || t->list >= base + CTIMER_WHEELS * CTIMER_SLOTS) return -1;
  return int((t->list - base) / CTIMER_SLOTS);
}

// ---------------------------------------------------------------------------
// Clock and units

TEST_F(WheelTest, ElapsedInEachUnit) {
  // Move the clock to a whole second plus 234 ms.
  platform::advance((1234 - now_ms() % 1000) % 1000);
  ASSERT_EQ(now_ms() % 1000, 234u);
  u32 s = u32(now_ms() / 1000);
  EXPECT_EQ(ctimer_elapsedsecs(), s);
  struct {
    u32 units;
    u32 elapsed;
    u64 elapsed64;
    const char* name;
  } cases[] = {
      {1, s, s, "secs"},
      {10, s * 10 + 2, s * 10 + 2, "dsecs"},
      {100, s * 100 + 23, s * 100 + 23, "csecs"},
      {1000, s * 1000 + 234, s * 1000 + 234, "msecs"},
      {7, s * 7 + 234 / 142, 0, "?res?"},
      {0, 0, 0, "?res?"},
      {2000, 0, 0, "?res?"},  // would divide by 1000 / 2000 = 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.units);
    EXPECT_EQ(ctimer_elapsed(c.units), c.elapsed);
    EXPECT_EQ(ctimer_elapsed_not_cached(c.units), c.elapsed);
    EXPECT_EQ(ctimer_elapsed64(c.units), c.elapsed64);
    EXPECT_STREQ(ctimer_resolution2shortstr(c.units), c.name);
  }
}

TEST_F(WheelTest, IntervalFromTimeAndUnits) {
  struct {
    u32 time;
    u32 units;
    s32 secs;
    s32 msecs;
  } cases[] = {
      {25, 10, 2, 500},
      {400u * 86400u, 1, 31536000, 0},  // capped at 365 days
      {1999, 1000, 1, 999},
      {7, 100, 0, 70},
      {0, 1, 0, 0},
      // Any other rate but 0 is taken as it is: 1000 / units whole ms per unit.
      {10, 7, 1, 426},
      {5, 3, 1, 666},
      {1000, 999, 1, 1},
      {5001, 2000, 2, 0},
  };
  Fired f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    ctimer* h = nullptr;
    ASSERT_EQ(ctimer_setup(&h, 0, c.time, c.units, record, &f), 0);
    EXPECT_EQ(h->interval_secs, c.secs);
    EXPECT_EQ(h->interval_msecs, c.msecs);
    ctimer_tval left;
    ASSERT_EQ(ctimer_lefttval_internal(&h, CTIMER_KIND_CTIMER, &left), 0);
    EXPECT_EQ(left.tv_sec, c.secs);
    EXPECT_EQ(left.tv_usec, c.msecs * 1000);
    EXPECT_EQ(ctimer_unsetup_internal(&h, CTIMER_KIND_CTIMER), 0);
    EXPECT_EQ(h, nullptr);
  }
}

// Only a rate of 0 is refused (every interval divides by it), and a locked
// timer without its owner's lock.
TEST_F(WheelTest, UnitsZeroAndLockedWithoutLockAreRefused) {
  Fired f;
  ctimer* h = nullptr;
  EXPECT_EQ(ctimer_setup(&h, 0, 5, 0, record, &f), -1);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(ctimer_setup_internal_locked(nullptr, &h, CTIMER_KIND_LOCKED, 0, 1, 1, nullptr, nullptr,
                                         nullptr, nullptr, nullptr),
            -1);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(ctimer_global_context.timer_count, 0u);
}

// The next-expiry computation's three results, one row each, in a sequence
// on one wheel (the clock starts on a jiffy, so 1 ms runs no kernel timer).
TEST_F(WheelTest, NextExpiryResults) {
  platform::advance((4 - now_ms() % 4) % 4);
  Fired f;
  ctimer* a = nullptr;
  ctimer* b = nullptr;
  struct {
    const char* what;
    void (*step)(ctimer** a, ctimer** b, Fired* f);
    int result;
    s64 secs;
    long usecs;
  } rows[] = {
      {"no timer", [](ctimer**, ctimer**, Fired*) {}, -1, 1, 0},
      {"the current slot is occupied",
       [](ctimer** a, ctimer**, Fired* f) { ASSERT_EQ(ctimer_setup(a, 0, 0, 1, record, f), 0); }, 0, 0, 1},
      {"a timer is due", [](ctimer**, ctimer**, Fired*) { platform::advance(1); }, 0, 0, 0},
      {"the next timer is 40 ms ahead",
       [](ctimer** a, ctimer** b, Fired* f) {
         ASSERT_EQ(ctimer_unsetup_internal(a, CTIMER_KIND_CTIMER), 0);
         ASSERT_EQ(ctimer_setup(b, 0, 40, 1000, record, f), 0);
       },
       1, 0, 40000},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    r.step(&a, &b, &f);
    ctimer_tval tv = {-7, -7};
    int got;
    {
      SpinLockBh g(&ctimer_lock);
      got = ctimer_internal_calc(nullptr, &tv);
    }
    EXPECT_EQ(got, r.result);
    EXPECT_EQ(tv.tv_sec, r.secs);
    EXPECT_EQ(tv.tv_usec, r.usecs);
  }
  EXPECT_EQ(f.count, 0);
  EXPECT_EQ(ctimer_unsetup_internal(&b, CTIMER_KIND_CTIMER), 0);
}

// ---------------------------------------------------------------------------
// Slots visited by an advance

u64 bits(std::initializer_list<unsigned> slots) {
  u64 m = 0;
  for (unsigned s : slots) m |= 1ull << s;
  return m;
}

TEST(CtimerWheelVisit, SlotsOfAnAdvance) {
  struct {
    u64 from, to;
    u64 w0, w1, w2, w3;
  } cases[] = {
      {1000, 1001, bits({40, 41}), 0, 0, 0},
      {1023, 1024, bits({63, 0}), bits({15, 16}), 0, 0},
      {1000, 1063, ~0ull, bits({15, 16}), 0, 0},
      {4095, 4096, bits({63, 0}), bits({63, 0}), bits({0, 1}), bits({63, 0})},
      {262143, 262144, bits({63, 0}), bits({63, 0}), bits({63, 0}), bits({0, 1})},
      {0, 64 * 64 * 64, ~0ull, ~0ull, ~0ull, bits({0, 1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    u64 v[CTIMER_WHEELS];
    ctimer_wheel_visit(c.from, c.to, v);
    EXPECT_EQ(v[0], c.w0);
    EXPECT_EQ(v[1], c.w1);
    EXPECT_EQ(v[2], c.w2);
    EXPECT_EQ(v[3], c.w3);
  }
}

// With an overdue timer in every slot of every wheel, an advance moves to
// the due list exactly the timers of the slots it visits, wheel 0 first and
// by increasing slot within a wheel.
TEST(CtimerWheelVisit, AdvanceEmptiesExactlyTheVisitedSlots) {
  struct {
    u64 from, to;
    std::vector<std::pair<int, int>> visited;
  } cases[] = {
      {1000, 1001, {{0, 40}, {0, 41}}},
      {1023, 1024, {{0, 0}, {0, 63}, {1, 15}, {1, 16}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    static ctimer_context ctx;
    static ctimer timers[CTIMER_WHEELS][CTIMER_SLOTS];
    ctx = {};
    for (int w = 0; w < CTIMER_WHEELS; w++) {
      for (int s = 0; s < CTIMER_SLOTS; s++) {
        ctimer* t = &timers[w][s];
        *t = {};
        ctimer_list* l = &ctx.slots[w][s];
        l->head = l->tail = t;
        l->count = 1;
        t->list = l;
      }
      ctx.bitmap[w] = ~0ull;
    }
    ctx.wheel_time = c.from;
    ctimer_wheel_update(&ctx, c.to);
    EXPECT_EQ(ctx.wheel_time, c.to);
    std::vector<std::pair<int, int>> due;
    for (ctimer* t = ctx.due.head; t; t = t->next) {
      int idx = int(t - &timers[0][0]);
      due.push_back({idx / CTIMER_SLOTS, idx % CTIMER_SLOTS});
      EXPECT_EQ(t->list, &ctx.due);
    }
    EXPECT_EQ(due, c.visited);
    EXPECT_EQ(ctx.due.count, c.visited.size());
    for (auto [w, s] : c.visited) {
      EXPECT_EQ(ctx.slots[w][s].count, 0u);
      EXPECT_FALSE(ctx.bitmap[w] & (1ull << s));
    }
    EXPECT_EQ(ctx.stats.max_wheel_move, c.visited.size());
  }
}

// ---------------------------------------------------------------------------
// Arming and firing

TEST_F(WheelTest, SetupNeverFiresSynchronouslyAndTimeZeroRunsAtTheNextTick) {
  platform::advance(4);  // the kernel timer has just run: its next run is up to 25 jiffies away
  Fired f;
  ctimer* h = nullptr;
  ASSERT_EQ(ctimer_setup(&h, 0, 0, 1, record, &f), 0);
  EXPECT_EQ(f.count, 0);
  u64 armed = now_ms();
  platform::advance(100);
  ASSERT_EQ(f.count, 1);
  EXPECT_LE(f.at[0] - armed, 100u);
  EXPECT_EQ(h, nullptr);  // one-shot: freed and the handle cleared
}

TEST_F(WheelTest, TimerTenHoursAheadRidesTheTopWheelAndFiresOnTime) {
  Fired f;
  ctimer* h = nullptr;
  ASSERT_EQ(ctimer_setup(&h, 0, 10 * 3600, 1, record, &f), 0);
  u64 due = now_ms() + 10 * 3600 * 1000ull;
  EXPECT_EQ(in_wheel(h), 3);
  // While more than 2^24 ms ahead it goes back into wheel 3 whenever its
  // slot is visited.
  while (due - now_ms() > (1ull << 24) + 300000) {
    platform::advance(300000);
    ASSERT_NE(h, nullptr);
    SpinLockBh g(&ctimer_lock);
    ASSERT_EQ(in_wheel(h), 3);
  }
  platform::advance(due - now_ms() - 1);
  EXPECT_EQ(f.count, 0);
  platform::advance(10);
  ASSERT_EQ(f.count, 1);
  EXPECT_GE(f.at[0], due);
  EXPECT_LE(f.at[0], due + 4);  // one jiffy
}

// The callback's 30 ms run time moves the clock, which a callback in the
// kernel timer's softirq may not do: the callout runs are driven by hand
// here, from process context, every millisecond.
TEST_F(WheelTest, PeriodicTimerWhoseCallbackTakes30ms) {
  ctimer_kernel_exit();
  ASSERT_EQ(ctimer_init(), 0);
  struct Slow {
    std::vector<u64> at;
    static void cb(ctimer**, void* arg) {
      static_cast<Slow*>(arg)->at.push_back(now_ms());
      platform::advance(30);
    }
  } slow;
  ctimer* h = nullptr;
  ASSERT_EQ(ctimer_setup(&h, CTIMER_FLAG_PERIODIC, 1, 1, Slow::cb, &slow), 0);
  for (int ms = 0; ms < 10 * 1000; ms++) {
    platform::advance(1);
    ctimer_internal_docallouts(nullptr);
  }
  ASSERT_GE(slow.at.size(), 9u);
  // The next expiry counts from the callback's return: 1.03 s apart.
  for (size_t i = 1; i < slow.at.size(); i++) {
    u64 gap = slow.at[i] - slow.at[i - 1];
    EXPECT_GE(gap, 1030u) << i;
    EXPECT_LE(gap, 1031u) << i;
  }
  EXPECT_NE(h, nullptr);
  EXPECT_EQ(ctimer_unsetup_internal(&h, CTIMER_KIND_CTIMER), 0);
  ctimer_exit();
  ASSERT_EQ(ctimer_kernel_init(), 0);
}

TEST_F(WheelTest, KeepAndEarlier) {
  Fired f, g;
  ctimer* h = nullptr;
  ASSERT_EQ(ctimer_setup(&h, 0, 5000, 1000, record, &f), 0);
  ctimer_tval end0;
  ASSERT_EQ(ctimer_endtval_internal(&h, CTIMER_KIND_CTIMER, &end0), 0);

  // KEEP leaves expiry and callback alone.
  EXPECT_EQ(ctimer_setup(&h, CTIMER_FLAG_KEEP, 1, 1000, record, &g), 1);
  ctimer_tval end;
  ASSERT_EQ(ctimer_endtval_internal(&h, CTIMER_KIND_CTIMER, &end), 0);
  EXPECT_EQ(end.tv_sec, end0.tv_sec);
  EXPECT_EQ(end.tv_usec, end0.tv_usec);
  EXPECT_EQ(h->arg1, &f);

  // EARLIER with the same expiry changes nothing.
  EXPECT_EQ(ctimer_setup(&h, CTIMER_FLAG_EARLIER, 5000, 1000, record, &g), 1);
  ASSERT_EQ(ctimer_endtval_internal(&h, CTIMER_KIND_CTIMER, &end), 0);
  EXPECT_EQ(end.tv_sec * 1000000 + end.tv_usec, end0.tv_sec * 1000000 + end0.tv_usec);
  EXPECT_EQ(h->arg1, &f);

  // 1 ms earlier re-arms.
  EXPECT_EQ(ctimer_setup(&h, CTIMER_FLAG_EARLIER, 4999, 1000, record, &g), 1);
  ASSERT_EQ(ctimer_endtval_internal(&h, CTIMER_KIND_CTIMER, &end), 0);
  EXPECT_EQ(end.tv_sec * 1000000 + end.tv_usec, end0.tv_sec * 1000000 + end0.tv_usec - 1000);
  EXPECT_EQ(h->arg1, &g);

  platform::advance(5100);
  EXPECT_EQ(f.count, 0);
  EXPECT_EQ(g.count, 1);
  EXPECT_EQ(h, nullptr);
}

TEST_F(WheelTest, CallbackReArmsOrStopsItsOwnTimer) {
  struct Self {
    int calls = 0;
    int result = 99;
    int mode = 0;  // 0 re-arm once, 1 stop, 2 EARLIER, 3 KEEP
    ctimer* handle_after = reinterpret_cast<ctimer*>(1);
    static void cb(ctimer** h, void* arg) {
      auto* s = static_cast<Self*>(arg);
      s->calls++;
      switch (s->mode) {
        case 0:
          if (s->calls == 1) s->result = ctimer_setup(h, 0, 200, 1000, cb, s);
          break;
        case 1:
          s->result = ctimer_unsetup_internal(h, CTIMER_KIND_CTIMER);
          break;
        case 2:
          s->result = ctimer_setup(h, CTIMER_FLAG_EARLIER, 200, 1000, cb, s);
          break;
        case 3:
          s->result = ctimer_setup(h, CTIMER_FLAG_KEEP, 200, 1000, cb, s);
          break;
      }
      s->handle_after = *h;
    }
  };
  struct {
    int mode;
    int result;
    int calls;
  } cases[] = {
      {0, 1, 2},  // re-armed with the new interval: runs again
      {1, 0, 1},  // stopped: handle null on return
      {2, 1, 1},  // its stored expiry has passed: nothing re-armed
      {3, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Self s;
    s.mode = c.mode;
    ctimer* h = nullptr;
    ASSERT_EQ(ctimer_setup(&h, 0, 100, 1000, Self::cb, &s), 0);
    platform::advance(150);
    EXPECT_EQ(s.calls, 1);
    EXPECT_EQ(s.result, c.result);
    if (c.mode == 0) {
      EXPECT_EQ(s.handle_after, h);
    }
    if (c.mode == 1) {
      EXPECT_EQ(s.handle_after, nullptr);
    }
    platform::advance(500);
    EXPECT_EQ(s.calls, c.calls);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(ctimer_global_context.timer_count, 0u);
  }
}

TEST_F(WheelTest, ResultCodes) {
  Fired f;
  ctimer* h = nullptr;
  // Setup: 0 new, 1 re-armed, -3 other kind, -2 no memory.
  EXPECT_EQ(ctimer_setup(&h, 0, 10, 1, record, &f), 0);
  EXPECT_EQ(ctimer_setup(&h, 0, 20, 1, record, &f), 1);
  EXPECT_EQ(dptimer_setup(&h, 0, 20, 1, record_dp, &f, nullptr, nullptr), -3);
  ctimer* other = nullptr;
  {
    platform::AllocFailScope fail;
    EXPECT_EQ(ctimer_setup(&other, 0, 1, 1, record, &f), -2);
  }
  EXPECT_EQ(other, nullptr);

  // Queries: 0, -1 empty, -3 kind, -4 not the recorded handle.
  ctimer_tval tv;
  EXPECT_EQ(ctimer_endtval_internal(&h, CTIMER_KIND_CTIMER, &tv), 0);
  EXPECT_EQ(ctimer_endsecs_internal(&h, CTIMER_KIND_CTIMER), s32(tv.tv_sec));
  EXPECT_EQ(ctimer_leftsecs_internal(&h, CTIMER_KIND_CTIMER), 20);
  EXPECT_EQ(ctimer_endtval_internal(&other, CTIMER_KIND_CTIMER, &tv), -1);
  EXPECT_EQ(ctimer_lefttval_internal(&other, CTIMER_KIND_CTIMER, &tv), -1);
  EXPECT_EQ(ctimer_endsecs_internal(&other, CTIMER_KIND_CTIMER), 0);
  EXPECT_EQ(ctimer_endtval_internal(&h, CTIMER_KIND_DPTIMER, &tv), -3);
  EXPECT_EQ(ctimer_lefttval_internal(&h, CTIMER_KIND_DPTIMER, &tv), -3);
  ctimer* copy = h;
  EXPECT_EQ(ctimer_endtval_internal(&copy, CTIMER_KIND_CTIMER, &tv), -4);
  EXPECT_EQ(ctimer_lefttval_internal(&copy, CTIMER_KIND_CTIMER, &tv), -4);
  EXPECT_EQ(ctimer_pending_internal(&h), 1);
  EXPECT_EQ(ctimer_pending_internal(&other), 0);

  // Stop: -3, -4, 0, then 1 on the empty handle.
  EXPECT_EQ(ctimer_unsetup_internal(&h, CTIMER_KIND_DPTIMER), -3);
  EXPECT_EQ(ctimer_unsetup_internal(&copy, CTIMER_KIND_CTIMER), -4);
  EXPECT_EQ(ctimer_free_internal(&h, CTIMER_KIND_CTIMER), 0);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(ctimer_unsetup_internal(&h, CTIMER_KIND_CTIMER), 1);

  // A timer without a callback is a cleared object to stop and queries.
  ASSERT_EQ(ctimer_setup_internal(nullptr, &h, CTIMER_KIND_CTIMER, 0, 1, 1000, nullptr, nullptr,
                                  nullptr, nullptr),
            0);
  EXPECT_EQ(ctimer_unsetup_internal(&h, CTIMER_KIND_CTIMER), -2);
  EXPECT_EQ(ctimer_lefttval_internal(&h, CTIMER_KIND_CTIMER, &tv), -2);
  platform::advance(20);  // runs nothing and frees it
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(f.count, 0);
}

TEST_F(WheelTest, ThreeKindsCallTheirCallbacks) {
  struct Args {
    void* a[3] = {};
    ctimer** handle = nullptr;
    int calls = 0;
    int locked = -1;
    spinlock_t* lock = nullptr;
  };
  static Args got;
  got = {};
  spinlock_t lock;
  spin_lock_init(&lock);
  got.lock = &lock;
  int x, y, z;
  ctimer* h2 = nullptr;
  ctimer* h3 = nullptr;
  ctimer* h4 = nullptr;
  ASSERT_EQ(ctimer_setup(&h2, 0, 1, 100, [](ctimer** h, void* a) { got.handle = h; got.a[0] = a; got.calls++; }, &x), 0);
  ASSERT_EQ(dptimer_setup(&h3, 0, 2, 100, [](void* a, void* b, void* c) { got.a[0] = a; got.a[1] = b; got.a[2] = c; got.calls++; }, &x, &y, &z), 0);
  ASSERT_EQ(ctimer_setup_lockedtimer(&h4, 0, 3, 100, [](void* a, void*, void*) -> int { got.locked = spin_is_locked(got.lock); got.a[0] = a; got.calls++; return 0; }, &z, nullptr, nullptr, &lock), 0);
  platform::advance(15);
  EXPECT_EQ(got.calls, 1);
  EXPECT_EQ(got.handle, &h2);
  EXPECT_EQ(got.a[0], &x);
  platform::advance(10);
  EXPECT_EQ(got.calls, 2);
  EXPECT_EQ(got.a[1], &y);
  EXPECT_EQ(got.a[2], &z);
  platform::advance(10);
  EXPECT_EQ(got.calls, 3);
  EXPECT_EQ(got.locked, 1);
  EXPECT_EQ(got.a[0], &z);
  EXPECT_FALSE(spin_is_locked(&lock));  // the wheel released it after the callback
  EXPECT_EQ(h2, nullptr);
  EXPECT_EQ(h3, nullptr);
  EXPECT_EQ(h4, nullptr);
}

// A locked timer whose owner lock is busy is tried again every jiffy, and
// runs at the first try that finds the lock free.
TEST_F(WheelTest, LockedTimerDeferredWhileOwnerLockBusy) {
  struct Owner {
    spinlock_t lock;
    int calls = 0;
    u64 at = 0;
    int result = 0;
    static int cb(void* a, void*, void*) {
      auto* o = static_cast<Owner*>(a);
      o->calls++;
      o->at = now_ms();
      if (o->result == 1) spin_unlock_bh(&o->lock);
      return o->result;
    }
  };
  for (int result : {0, 1}) {
    SCOPED_TRACE(result);
    Owner o;
    spin_lock_init(&o.lock);
    o.result = result;
    ctimer* h = nullptr;
    ctimer_stats before = stats();
    // Arming leaves the kernel timer alone: give it time to come round.
    ASSERT_EQ(ctimer_setup_lockedtimer(&h, 0, 200, 1000, Owner::cb, &o, nullptr, nullptr, &o.lock), 0);
    // The owner's lock is held on another processor meanwhile.
    std::atomic<int> phase{0};
    std::thread holder([&] {
      spin_lock_bh(&o.lock);
      phase.store(1);
      while (phase.load() != 2) std::this_thread::yield();
      spin_unlock_bh(&o.lock);
      phase.store(3);
    });
    while (phase.load() != 1) std::this_thread::yield();
    platform::advance(300);  // due, deferred once per jiffy
    ctimer_stats mid = stats();
    u32 tries = mid.flagged_for_requeue - before.flagged_for_requeue;
    EXPECT_GE(tries, 2u);
    EXPECT_EQ(mid.requeued - before.requeued, tries);
    platform::advance(40);  // ten more jiffies
    ctimer_stats later = stats();
    EXPECT_EQ(later.flagged_for_requeue - mid.flagged_for_requeue, 10u);
    EXPECT_EQ(later.requeued - mid.requeued, 10u);
    EXPECT_EQ(o.calls, 0);
    EXPECT_NE(h, nullptr);
    phase.store(2);
    holder.join();
    u64 freed = now_ms();
    platform::advance(4);
    EXPECT_EQ(o.calls, 1);
    EXPECT_LE(o.at - freed, 4u);
    EXPECT_FALSE(spin_is_locked(&o.lock));
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(stats().requeued, later.requeued);
  }
}

TEST_F(WheelTest, ExitFreesWhatIsLeftWithoutTouchingHandles) {
  Fired f;
  ctimer* a = nullptr;
  ctimer* b = nullptr;
  ASSERT_EQ(ctimer_setup(&a, 0, 1, 1, record, &f), 0);
  ASSERT_EQ(ctimer_setup(&b, 0, 100, 1, record, &f), 0);
  EXPECT_EQ(ctimer_global_context.timer_count, 2u);
  ctimer_kernel_exit();
  EXPECT_NE(a, nullptr);  // owners' records may be gone by now: left alone
  EXPECT_EQ(f.count, 0);
  ASSERT_EQ(ctimer_kernel_init(), 0);
  EXPECT_EQ(ctimer_global_context.timer_count, 0u);
}

TEST_F(WheelTest, ExitCountsTheTimersItFreed) {
  Fired f;
  ctimer* h[3] = {};
  for (auto& x : h) ASSERT_EQ(ctimer_setup(&x, 0, 1, 1, record, &f), 0);
  platform::advance(4);
  ctimer_kernel_exit();  // through the step's exit: the kernel timer stops first
  EXPECT_EQ(platform::timers_pending_count(), 0u);
  for (auto& x : h) x = nullptr;  // the records' owner forgets them
  ASSERT_EQ(ctimer_kernel_init(), 0);
  for (auto& x : h) ASSERT_EQ(ctimer_setup(&x, 0, 1, 1, record, &f), 0);
  EXPECT_EQ(ctimer_exit(), 3);
  ASSERT_EQ(ctimer_init(), 0);
}

using CtimerDeathTest = WheelTest;

TEST_F(CtimerDeathTest, SetupBeforeInitIsABug) {
  ctimer_kernel_exit();
  EXPECT_DEATH(
      {
        platform::log_to_stderr(true);
        ctimer* h = nullptr;
        ctimer_setup(&h, 0, 1, 1, record, nullptr);
      },
      "BUG knolt\\[0\\]: ctimer_alloc: ctimer_init\\(\\) not called");
  ASSERT_EQ(ctimer_kernel_init(), 0);
}

// Loading stops at this step when the timer cache cannot be made; no
// kernel timer is left behind.
TEST_F(WheelTest, StartFailsWithoutMemoryForTheCache) {
  expect_error_log("malloc(");
  ctimer_kernel_exit();
  debug_free_handles();
  {
    platform::AllocFailScope fail;
    EXPECT_EQ(ctimer_kernel_init(), -1);
  }
  EXPECT_EQ(platform::timers_pending_count(), 0u);
  ASSERT_EQ(ctimer_kernel_init(), 0);
  EXPECT_EQ(debug_flag_exists("ctimer"), 1);
}

TEST_F(WheelTest, StartAgainGetsItsDebugFlagsAgain) {
  EXPECT_EQ(debug_flag_exists("ctimer_docallouts"), 1);
  ctimer_kernel_exit();
  debug_free_handles();
  ASSERT_EQ(ctimer_kernel_init(), 0);
  EXPECT_EQ(debug_flag_exists("ctimer"), 1);
  EXPECT_EQ(debug_flag_exists("ctimer_cachedtime"), 1);
  EXPECT_EQ(debug_flag_exists("ctimer_docallouts"), 1);
}

// ---------------------------------------------------------------------------
// Random operations against a reference model: no timer fires early, none
// later than the granularity allows, none that was stopped, every armed one.

TEST_F(WheelTest, RandomOperationsAgainstAModel) {
  constexpr int kTimers = 64;
  struct Model {
    ctimer* handle = nullptr;
    bool armed = false;
    u64 due = 0;     // ms
    u64 latest = 0;  // ms: the latest moment it may fire
    int fired = 0;
  };
  static Model m[kTimers];
  static int failures;
  failures = 0;
  for (auto& x : m) x = {};
  auto cb = [](ctimer** h, void* arg) {
    auto* x = static_cast<Model*>(arg);
    u64 now = now_ms();
    if (!x->armed || now < x->due || now > x->latest) {
      failures++;
      ADD_FAILURE() << "fired at " << now << " armed " << x->armed << " due " << x->due
                    << " latest " << x->latest;
    }
    x->armed = false;
    x->fired++;
    (void)h;
  };
  std::mt19937 rng(1234);
  constexpr u32 kUnits[] = {1, 10, 100, 1000};
  int fired_total = 0;
  for (int step = 0; step < 3000; step++) {
    Model& x = m[rng() % kTimers];
    switch (rng() % 4) {
      case 0:
      case 1: {
        u32 units = kUnits[rng() % 4];
        u32 time = rng() % (units == 1 ? 4 : units == 10 ? 30 : units == 100 ? 300 : 3000);
        u64 now = now_ms();
        int r = ctimer_setup(&x.handle, 0, time, units, cb, &x);
        ASSERT_GE(r, 0);
        x.armed = true;
        x.due = now + u64(time) * (1000 / units);
        // Arming does not move the kernel timer: it may first run at its
        // own expiry; from then on the wheel follows within a jiffy.
        u64 kernel = now + platform::next_timer_ms();
        x.latest = std::max(x.due, kernel) + 4;
        break;
      }
      case 2:
        ASSERT_GE(ctimer_unsetup_internal(&x.handle, CTIMER_KIND_CTIMER), 0);
        x.armed = false;
        break;
      case 3:
        platform::advance(rng() % 60);
        break;
    }
  }
  platform::advance(4000);
  for (auto& x : m) {
    EXPECT_FALSE(x.armed);
    EXPECT_EQ(x.handle, nullptr);
    fired_total += x.fired;
  }
  EXPECT_GT(fired_total, 300);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(ctimer_global_context.timer_count, 0u);
}

}  // namespace
