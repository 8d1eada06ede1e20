/*
 * Compares the text of the dumps with expected strings, most of them built from the live pointers
 * of the timers under test. Output is gathered in a std::string by print_to_string, and time is
 * moved by platform::advance. Since remaining times are part of the text, the exact comparisons
 * rely on the clock standing still between arming a timer, printing it and building the
 * expectation. Tests stop the timers they leave armed, passing the kind they were set up with, or
 * let them run out.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/procfs.h"
#include "platform/spinlock.h"
#include "support/ctimer.h"
#include "support/ctimer_testing.h"

using ctimer_testing::print_to_string;
using ctimer_testing::strf;
using ctimer_testing::WheelTest;

// Callbacks with external names, as the dump shows them.
void ctimer_show_test_cb(ctimer**, void*) {}
namespace showtest {
// The namespace is there to show that the symbol in brackets comes out qualified, as
// [showtest::dp].
void dp(void*, void*, void*) {}
int locked(void*, void*, void*) { return 0; }
}  // namespace showtest

namespace {

// Internal linkage leaves this function without an exported symbol, which the address fallback in
// OneTimerFullAndBrief needs.
void unnamed_cb(ctimer**, void*) {}

std::string show(ctimer** h) {
  std::string s;
  ctimer_show_timer(h, print_to_string, &s);
  return s;
}

std::string brief(ctimer** h) {
  std::string s;
  ctimer_show_timer_brief(h, print_to_string, &s);
  return s;
}

void* fnp(ctimer_func f) { return reinterpret_cast<void*>(f); }

// The cases sit on both sides of the unit limits: 59 and 60, 3599 and 3600, 86399 and 86400.
// Positive differences lie in the past, negative ones in the future.
TEST(CtimerShow, TimeDifferenceInWords) {
  struct {
    long d;
    const char* text;
  } cases[] = {
      {0, "now"},           {1, "1 secs ago"},        {59, "59 secs ago"},
      {60, "1 mins ago"},   {3599, "59 mins ago"},    {3600, "1 hours ago"},
      {86399, "23 hours ago"}, {86400, "1 days ago"}, {-1, "in 1 secs"},
      {-59, "in 59 secs"},  {-60, "in 1 mins"},       {-3600, "in 1 hours"},
      {-172800, "in 2 days"},
  };
  for (const auto& c : cases) {
    std::string s;
    ctimer_show_timediff_secs(c.d, print_to_string, &s);
    EXPECT_EQ(s, c.text) << c.d;
  }
}

TEST_F(WheelTest, OneTimerFullAndBrief) {
  int a1, a2, a3;
  spinlock_t lock;
  spin_lock_init(&lock);
  ctimer* h = nullptr;
  // An empty handle is worded differently by the two calls.
  EXPECT_EQ(show(&h), "timer deleted\n");
  EXPECT_EQ(brief(&h), "not running\n");

  // Kind 2 with arg2 and arg3 null: no middle part.
  ASSERT_EQ(ctimer_setup(&h, 0, 1, 1, ctimer_show_test_cb, &a1), 0);
  // One tick at 1 per second gives 1.000. The interval is printed for a one-shot timer as well,
  // and the owner after "ref" is the address of the handle.
  EXPECT_EQ(show(&h), strf("%p:  ctimer  1.000/1.000 %p(%p) [ctimer_show_test_cb] ref %p\n",
                           static_cast<void*>(h), fnp(h->callback), static_cast<void*>(&a1),
                           static_cast<void*>(&h)));
  EXPECT_EQ(brief(&h), "1.000/1.000\n");

  // Kind 2 with arg2: the middle part; periodic word.
  ASSERT_EQ(ctimer_setup_internal(nullptr, &h, CTIMER_KIND_CTIMER, CTIMER_FLAG_PERIODIC, 25, 10,
                                  reinterpret_cast<ctimer_func>(ctimer_show_test_cb), &a1, &a2,
                                  nullptr),
            1);
  // The handle was still armed, so the set-up above answers 1 instead of 0 and replaces the old
  // values. 25 ticks at 10 per second make 2.500, and the null third argument is printed because
  // the second is set.
  EXPECT_EQ(show(&h), strf("%p:  ctimer  2.500/2.500 %p(%p ,%p,%p) [ctimer_show_test_cb] periodic ref %p\n",
                           static_cast<void*>(h), fnp(h->callback), static_cast<void*>(&a1),
                           static_cast<void*>(&a2), static_cast<void*>(nullptr),
                           static_cast<void*>(&h)));
  EXPECT_EQ(brief(&h), "2.500/2.500 periodic\n");
  // Stopping empties the handle, so the next set-up of another kind starts afresh and returns 0.
  ASSERT_EQ(ctimer_unsetup_internal(&h, CTIMER_KIND_CTIMER), 0);

  // 150 ticks at 100 per second make 1.500.
  ASSERT_EQ(dptimer_setup(&h, 0, 150, 100, showtest::dp, &a1, &a2, &a3), 0);
  EXPECT_EQ(show(&h), strf("%p:  dptimer 1.500/1.500 %p(%p,%p,%p) [showtest::dp] ref %p\n",
                           static_cast<void*>(h), fnp(h->callback), static_cast<void*>(&a1),
                           static_cast<void*>(&a2), static_cast<void*>(&a3),
                           static_cast<void*>(&h)));
  ASSERT_EQ(ctimer_unsetup_internal(&h, CTIMER_KIND_DPTIMER), 0);

  ASSERT_EQ(ctimer_setup_lockedtimer(&h, 0, 2, 1000, showtest::locked, &a1, nullptr, nullptr, &lock), 0);
  // Unlike the plain kind, a locked timer lists its two null arguments.
  EXPECT_EQ(show(&h), strf("%p:  ctimerlocked 0.002/0.002 %p(%p,%p,%p) [showtest::locked] ref %p\n",
                           static_cast<void*>(h), fnp(h->callback), static_cast<void*>(&a1),
                           static_cast<void*>(nullptr), static_cast<void*>(nullptr),
                           static_cast<void*>(&h)));
  ASSERT_EQ(ctimer_unsetup_internal(&h, CTIMER_KIND_LOCKED), 0);

  // A function without an exported name shows as its address.
  ASSERT_EQ(ctimer_setup(&h, 0, 1, 1, unnamed_cb, nullptr), 0);
  EXPECT_NE(show(&h).find(strf(" [0x%lx]", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(fnp(h->callback))))),
            std::string::npos);
  ASSERT_EQ(ctimer_unsetup_internal(&h, CTIMER_KIND_CTIMER), 0);
}

TEST_F(WheelTest, DueTimerShowsNegativeTimeLeft) {
  platform::advance(8);  // the kernel timer ran with an empty wheel: next run ~100 ms on
  ctimer* h = nullptr;
  ASSERT_EQ(ctimer_setup(&h, 0, 1, 1000, ctimer_show_test_cb, nullptr), 0);
  // The timer was due after 1 ms, but the wheel does not run again within these 50 ms, so it stays
  // armed and overdue.
  platform::advance(50);
  ASSERT_NE(h, nullptr);  // due, not run yet
  // 49 ms overdue: the negative milliseconds borrow a second.
  EXPECT_EQ(brief(&h), "-1.951/0.001\n");
  ctimer_tval left;
  // The query for the time left answers zero for an overdue timer, where the dump shows a negative
  // time.
  ASSERT_EQ(ctimer_lefttval_internal(&h, CTIMER_KIND_CTIMER, &left), 0);
  EXPECT_EQ(left.tv_sec, 0);
  EXPECT_EQ(left.tv_usec, 0);
  // This passes the next wheel run: the callback is called and the one-shot timer's handle is
  // cleared.
  platform::advance(100);
  EXPECT_EQ(h, nullptr);
}

TEST_F(WheelTest, StateWordsWhileTheCallbackRuns) {
  // Static because the callback is a lambda without captures, as a plain function pointer
  // requires. It is cleared first so that a repeated run starts empty.
  static std::string seen;
  seen.clear();
  ctimer* h = nullptr;
  ASSERT_EQ(ctimer_setup(&h, 0, 1, 100,
                         [](ctimer** self, void*) {
                           EXPECT_EQ(ctimer_pending_internal(self), 0);  // it is the running one
                           // Setting up the running timer from its own callback answers 1 and only
                           // marks it for restart; the dump on the next line catches that state.
                           EXPECT_EQ(ctimer_setup(self, 0, 1, 100, unnamed_cb, nullptr), 1);
                           ctimer_show_timer_brief(self, print_to_string, &seen);
                           // Takes the restart back, so the timer ends with its callback and the
                           // handle is empty afterwards.
                           EXPECT_EQ(ctimer_unsetup_internal(self, CTIMER_KIND_CTIMER), 0);
                         },
                         nullptr),
            0);
  platform::advance(150);
  // Only the end of the line is checked: the interval, 1 tick at 100 per second, and the state
  // word. The time left depends on when the wheel ran.
  EXPECT_NE(seen.find("/0.010 restart\n"), std::string::npos) << seen;
  EXPECT_EQ(h, nullptr);
}

TEST_F(WheelTest, EmptyWheelDump) {
  std::string s;
  ctimer_internal_show(nullptr, print_to_string, &s);
  // Read after the dump, yet it must match the "time" line to the millisecond, which holds because
  // the clock has not moved.
  u64 ms = ktime_get_raw_ns() / 1000000;
  std::string expected =
      "implementation                 : timewheel\n"
      "wheel/slots                    : 4/64\n"
      "wheel time                     : 0.000\n" +
      strf("time                           : %lu.%03lu\n", static_cast<unsigned long>(ms / 1000),
           static_cast<unsigned long>(ms % 1000)) +
      "-------------------------------\n"
      "timediff min                   : 0.000\n"
      "timediff avg                   : 0.000\n"
      "timediff sigma                 : 0.000\n"
      "timediff max                   : 0.000\n"
      "# callouts                     : 0\n"
      "# flagged for requeue          : 0\n"
      "# requeued                     : 0\n"
      "-------------------------------\n"
      "# busy                         : 0\n"
      "# canceled                     : 0\n"
      "# notcalled                    : 0\n"
      "max execute                    : 0\n"
      "max wheel move                 : 0\n"
      "max slot length                : 0\n"
      "max timer                      : 0\n"
      "# timer                        : 0\n"
      "-------------------------------\n"
      "# setup_wait                   : 0\n"
      "# unsetup_wait                 : 0\n"
      "# setup_restart_wait_detected  : 0\n"
      "# setup_unsetup_wait_detected  : 0\n"
      "# unsetup_restart_wait_detected: 0\n"
      "# unsetup_unsetup_wait_detected: 0\n"
      "-------------------------------\n"
      "0: 0x0 slot 0\n"
      "1: 0x0 slot 63\n"
      "2: 0x0 slot 63\n"
      "3: 0x0 slot 63\n";
  // Wheels 1 to 3 show slot 63 because at wheel time 0 their slot number, 0 - 1, wraps.
  EXPECT_EQ(s, expected);
  std::string o;
  ctimer_internal_overview(nullptr, print_to_string, &o);
  // With no timers there are no timer lines to leave out, so both dumps give the same text.
  EXPECT_EQ(o, expected);
}

TEST_F(WheelTest, WheelDumpWithTimers) {
  // Two callouts with the same lateness: the statistics lines.
  ctimer* a = nullptr;
  ctimer* b = nullptr;
  platform::advance(8);
  // Zero ticks make the timer due at once. Both are armed at the same clock reading and run in the
  // same advance, so their lateness is equal.
  ASSERT_EQ(ctimer_setup(&a, 0, 0, 1, ctimer_show_test_cb, nullptr), 0);
  ASSERT_EQ(ctimer_setup(&b, 0, 0, 1, ctimer_show_test_cb, nullptr), 0);
  platform::advance(200);
  ASSERT_EQ(a, nullptr);
  ASSERT_EQ(b, nullptr);
  ctimer_stats st = stats();
  ASSERT_EQ(st.callouts, 2u);
  ASSERT_EQ(st.lateness_min, st.lateness_max);

  ctimer* h = nullptr;
  ASSERT_EQ(ctimer_setup(&h, 0, 10, 1, ctimer_show_test_cb, nullptr), 0);
  // Taken now for use as the expected timer line in the full dump; the clock must not move before
  // that dump.
  std::string line = show(&h);
  // The slots of all wheels lie in one array, so the distance from the first gives both numbers:
  // with 64 slots per wheel, index 130 is wheel 2, slot 2.
  unsigned idx = unsigned(h->list - &ctimer_global_context.slots[0][0]);
  unsigned w = idx / CTIMER_SLOTS, slot = idx % CTIMER_SLOTS;
  EXPECT_EQ(w, 2u);  // 10 s: wheel 2

  std::string full, overview;
  ctimer_internal_show(nullptr, print_to_string, &full);
  ctimer_internal_overview(nullptr, print_to_string, &overview);
  // With equal lateness the minimum, average, sigma and maximum coincide, so one number fills all
  // four lines. It is below 1000 ms, as the clock moved only 200 ms, hence the fixed "0.".
  long late = long(st.lateness_max);
  EXPECT_NE(full.find(strf("timediff min                   : 0.%03ld\n"
                           "timediff avg                   : 0.%03ld\n"
                           "timediff sigma                 : 0.%03ld\n"
                           "timediff max                   : 0.%03ld\n"
                           "# callouts                     : 2\n",
                           late, late, late, late)),
            std::string::npos)
      << full;
  EXPECT_NE(full.find("max execute                    : 2\n"), std::string::npos);
  // The maximum remembers the two timers armed together earlier, while the current count below is
  // 1.
  EXPECT_NE(full.find("max timer                      : 2\n"), std::string::npos);
  EXPECT_NE(full.find("# timer                        : 1\n"), std::string::npos);
  // One timer on the wheel means exactly one bit in the bitmap, at its slot.
  std::string wheel_line = strf("2: 0x%llx slot %u\n", 1ull << slot,
                                unsigned(((ctimer_global_context.wheel_time >> 12) - 1) % 64));
  std::string slot_line = strf(" 2/%u: 1 timer\n", slot);
  // Ending the match with "3: " proves that nothing else is printed for wheel 2.
  EXPECT_NE(full.find(wheel_line + slot_line + "   " + line + "3: "), std::string::npos) << full;
  EXPECT_NE(overview.find(wheel_line + slot_line + "3: "), std::string::npos) << overview;
  // The dumps differ by the one timer line and its indent of three spaces, nothing more.
  EXPECT_EQ(full.size(), overview.size() + 3 + line.size());
  ASSERT_EQ(ctimer_unsetup_internal(&h, CTIMER_KIND_CTIMER), 0);
}

// A /proc file's print function grows its buffer as it goes (and may
// sleep): the dumps print nothing under the wheel lock.
TEST_F(WheelTest, DumpsThroughAProcFile) {
  cprocfs_dir* d = cprocfs_create_root_dir("ctimertest");
  ASSERT_NE(d, nullptr);
  // The handles must start out null, since a set-up on a non-null handle would take it for an
  // existing timer.
  ctimer* h[40] = {};
  for (auto& x : h) ASSERT_EQ(ctimer_setup(&x, 0, 10, 1, ctimer_show_test_cb, nullptr), 0);
  ASSERT_EQ(cprocfs_register_file(
                d, "ctimer", [](void*, cprocfs_print_fn p, void* c) { ctimer_internal_show(nullptr, p, c); },
                nullptr),
            0);
  // The address of the handle, not the timer, is registered, so each read looks up whatever timer
  // the handle holds then.
  ASSERT_EQ(cprocfs_register_file(
                d, "one",
                [](void* a, cprocfs_print_fn p, void* c) { ctimer_show_timer(static_cast<ctimer**>(a), p, c); },
                &h[0]),
            0);
  std::string text, direct, one;
  ASSERT_EQ(platform::procfs_read("ctimertest/ctimer", &text), 0);
  ctimer_internal_show(nullptr, print_to_string, &direct);
  // The direct dump is the reference: going through the file must neither lose nor alter text.
  EXPECT_EQ(text, direct);
  // Armed at the same time with the same delay, all 40 timers land in one slot.
  EXPECT_NE(text.find(": 40 timer\n"), std::string::npos) << text;
  ASSERT_EQ(platform::procfs_read("ctimertest/one", &one), 0);
  EXPECT_EQ(one, show(&h[0]));
  // The directory goes first, because the file "one" refers to h[0] on this stack frame.
  cprocfs_destroy(d);
  for (auto& x : h) ASSERT_EQ(ctimer_unsetup_internal(&x, CTIMER_KIND_CTIMER), 0);
}

// No memory for the copy of a slot's timers: the slot line stays, its timer
// lines are left out.
TEST_F(WheelTest, DumpWithoutMemoryForTheCopy) {
  expect_error_log("malloc(");
  ctimer* h = nullptr;
  ASSERT_EQ(ctimer_setup(&h, 0, 10, 1, ctimer_show_test_cb, nullptr), 0);
  std::string full, overview;
  // The overview makes no copy of slot timers, so it serves as the reference for what a full dump
  // still prints without memory.
  ctimer_internal_overview(nullptr, print_to_string, &overview);
  {
    // Allocations fail only inside this block; the set-up before it and the stop after it run
    // normally.
    platform::AllocFailScope fail;
    ctimer_internal_show(nullptr, print_to_string, &full);
  }
  EXPECT_EQ(full, overview);
  // One non-empty slot means one attempted copy, hence one logged error.
  EXPECT_EQ(log_count(") failed"), 1u);
  ASSERT_EQ(ctimer_unsetup_internal(&h, CTIMER_KIND_CTIMER), 0);
}

}  // namespace
