/*
 * Checks the schedule's arithmetic, its timers and its status text on a simulated clock. Some
 * tests call the advance function by hand and compare the computed times exactly, with random
 * draws scripted where the configuration has a random part. Others let the timers fire into an
 * owner that advances, re-arms or stops, and compare the recorded times within tolerances. Tests
 * that start a schedule successfully also end it by stop or free, directly or from a callback,
 * which clears its configuration.
 */
#include "support/ctransmit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>

#include "platform/random.h"
#include "platform/slab.h"
#include "support/ctimer_testing.h"

using ctimer_testing::now_ms;
using ctimer_testing::print_to_string;
using ctimer_testing::WheelTest;

namespace {

// Answers each 4-byte draw with the next scripted value.
struct ScriptedRandom {
  std::deque<u32> values;
  ScriptedRandom() {
    // The callback holds a pointer to this object, so the object must stay in place until its
    // destructor unscripts the source. An empty queue yields 0, and a request longer than four
    // bytes is zero beyond the first four.
    platform::random_script([this](void* buf, size_t n) {
      u32 v = 0;
      if (!values.empty()) {
        v = values.front();
        values.pop_front();
      }
      memset(buf, 0, n);
      memcpy(buf, &v, n < 4 ? n : 4);
    });
  }
  ~ScriptedRandom() { platform::random_unscript(); }
};

constexpr ctransmit_cfg kPcpRequest = {1000, 3000, 1024000, 0, 0, 100, 0, 2};
constexpr ctransmit_cfg kPcpErrorCheck = {1000, 4000, 0, 0, 0, 2000, 1, 2};

// Start refuses a null retransmission callback, so tests that only look at computed values or text
// pass this one.
void nop(ctimer**, void*) {}

// Start already applies the random part: 3000 - 100 = 2900. Each advance doubles the previous
// result including its random part, so 2900 gives 5800 + 99 = 5899 and then 11798. The cap comes
// before the random part: 2 * 755072 = 1510144 becomes 1024000, and the result may still end above
// it, as 1024099 does.
TEST_F(WheelTest, PcpScheduleDoublesUpToItsCap) {
  ScriptedRandom rnd;
  ctransmit_runtime rt = {};
  // r mod 200 - 100: 0 -> -100, 199 -> +99, 100 -> 0; the top bit is dropped.
  rnd.values = {0};
  ASSERT_EQ(ctransmit_runtime_start(nullptr, &rt, &kPcpRequest, nop, nullptr, nullptr), 0);
  EXPECT_EQ(rt.rt, 2900);
  EXPECT_EQ(rt.retries, 0);
  struct {
    u32 r;
    s32 rt;
  } steps[] = {
      {0x80000000u + 199, 5800 + 99},   // doubled including the previous random part
      {100, 11798},
      {100, 23596},
      {100, 47192},
      {100, 94384},
      {100, 188768},
      {100, 377536},
      {100, 755072},
      {0, 1024000 - 100},  // capped, then the random part
      {199, 1024000 + 99},
      {150, 1024000 + 50},
  };
  for (const auto& s : steps) {
    // Replaces the queue, so each advance sees exactly the draw of its own row.
    rnd.values = {s.r};
    ASSERT_EQ(ctransmit_rt_advance(&rt), 1);
    EXPECT_EQ(rt.rt, s.rt);
  }
  EXPECT_EQ(rt.retries, 11);
  ctransmit_runtime_stop(&rt);
  EXPECT_EQ(rt.cfg, nullptr);
  EXPECT_EQ(rt.rt_timer, nullptr);
}

// With R = 2000 the part is the draw without its top bit, modulo 1999, plus 1. So 1998 gives the
// largest part, 1999, while 1999 wraps round to 1 and 3997 = 1999 + 1998 reaches 1999 again.
// Neither 0 nor R itself can come out.
TEST_F(WheelTest, RandomPartModeOneStaysWithinItsBounds) {
  ScriptedRandom rnd;
  ctransmit_runtime rt = {};
  struct {
    u32 r;
    s32 part;
  } cases[] = {{0, 1}, {1997, 1998}, {1998, 1999}, {1999, 1}, {0xffffffffu, s32(0x7fffffffu % 1999) + 1}, {3997, 1999}};
  for (const auto& c : cases) {
    rnd.values = {c.r};
    ASSERT_EQ(ctransmit_runtime_start(nullptr, &rt, &kPcpErrorCheck, nop, nullptr, nullptr), 0);
    EXPECT_EQ(rt.rt, 4000 + c.part) << c.r;
    EXPECT_GE(rt.rt, 4001);
    EXPECT_LE(rt.rt, 5999);
    ctransmit_runtime_stop(&rt);
  }
}

TEST_F(WheelTest, MaximumCountEndsTheSchedule) {
  ctransmit_cfg cfg = {10, 5, 0, 0, 2, 0, 0, 2};  // PPPoE discovery: 0.5 s, twice, doubling
  ctransmit_runtime rt = {};
  ASSERT_EQ(ctransmit_runtime_start(nullptr, &rt, &cfg, nop, nullptr, nullptr), 0);
  EXPECT_EQ(ctransmit_rt_advance(&rt), 1);
  EXPECT_EQ(rt.rt, 10);
  EXPECT_EQ(ctransmit_rt_advance(&rt), 1);
  EXPECT_EQ(rt.rt, 20);
  // The refused advance must change nothing: the time stays at 20 and the retry count at 2.
  EXPECT_EQ(ctransmit_rt_advance(&rt), 0);
  EXPECT_EQ(rt.rt, 20);
  EXPECT_EQ(rt.retries, 2);
  ctransmit_runtime_free(&rt);
  EXPECT_EQ(rt.cfg, nullptr);
}

// The owner's side of the schedule: resend on each rt callback until the
// count is used up, give up when the duration timer fires.
struct Owner {
  ctransmit_runtime rt = {};
  std::vector<u64> sends;
  u64 gave_up = 0;
  static void retransmit(ctimer**, void* arg) {
    auto* o = static_cast<Owner*>(arg);
    // Advance must come before arming, because it computes the time the new timer is armed with. A
    // result of 0 means the count is used up, and the owner has to stop the schedule itself.
    if (ctransmit_rt_advance(&o->rt) == 1) {
      ASSERT_GE(ctransmit_setup_rt_timer(&o->rt), 0);
      o->sends.push_back(now_ms());
    } else {
      ctransmit_runtime_stop(&o->rt);
      o->gave_up = now_ms();
    }
  }
  static void timeout(ctimer**, void* arg) {
    auto* o = static_cast<Owner*>(arg);
    // Stopping from inside the timeout callback also has to drop the pending retransmission timer,
    // which the second half of the wheel test checks.
    ctransmit_runtime_stop(&o->rt);
    o->gave_up = now_ms();
  }
};

TEST_F(WheelTest, RetransmissionsAndTimeoutOnTheWheel) {
  {
    Owner o;
    ctransmit_cfg cfg = {10, 5, 0, 0, 2, 0, 0, 2};
    u64 t0 = now_ms();
    ASSERT_EQ(ctransmit_runtime_start(&o, &o.rt, &cfg, Owner::retransmit, Owner::timeout, &o), 0);
    platform::advance(5000);
    ASSERT_EQ(o.sends.size(), 2u);
    // The start can fall between two runs of the wheel, so the first interval gets the wide
    // tolerance. The later timers are armed from a callback, during a run, and must be close to 10
    // and 20 tenths of a second.
    EXPECT_NEAR(double(o.sends[0] - t0), 500, 104);
    EXPECT_NEAR(double(o.sends[1] - o.sends[0]), 1000, 4);
    EXPECT_NEAR(double(o.gave_up - o.sends[1]), 2000, 4);  // the third advance ends it
    EXPECT_EQ(o.rt.cfg, nullptr);
  }
  {
    Owner o;
    ctransmit_cfg cfg = {1, 1, 0, 3, 0, 0, 0, 1};  // every second, time out after 3 s
    // The start is kept in whole units, so starting at 0.7 s into a second would make 2.5 s of
    // running read as 3 secs instead of 2.
    platform::advance(1000 - now_ms() % 1000);  // whole seconds: the unit of this schedule
    u64 t0 = now_ms();
    ASSERT_EQ(ctransmit_runtime_start(&o, &o.rt, &cfg, Owner::retransmit, Owner::timeout, &o), 0);
    platform::advance(2500);
    std::string s;
    ctransmit_runtime_output_infotext(&o.rt, print_to_string, &s);
    EXPECT_EQ(s.find("rt is 1 secs, 2 retries since 2 secs, next in ~"), 0u) << s;
    EXPECT_NE(s.find("(timeout in "), std::string::npos) << s;
    platform::advance(2000);
    // The count has no limit here, so only the duration timer can have set this time.
    EXPECT_NEAR(double(o.gave_up - t0), 3000, 104);
    EXPECT_EQ(o.rt.cfg, nullptr);
    EXPECT_EQ(o.rt.rt_timer, nullptr);
    EXPECT_EQ(o.rt.duration_timer, nullptr);
  }
}

TEST_F(WheelTest, StartRefusals) {
  ctransmit_runtime rt = {};
  ctransmit_cfg with_duration = {1, 1, 0, 10, 0, 0, 0, 1};
  ctransmit_cfg odd_units = {7, 1, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(ctransmit_runtime_start(nullptr, nullptr, &kPcpRequest, nop, nullptr, nullptr), -1);
  EXPECT_EQ(ctransmit_runtime_start(nullptr, &rt, nullptr, nop, nullptr, nullptr), -1);
  EXPECT_EQ(ctransmit_runtime_start(nullptr, &rt, &kPcpRequest, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(ctransmit_runtime_start(nullptr, &rt, &with_duration, nop, nullptr, nullptr), -1);
  EXPECT_EQ(ctransmit_runtime_start(nullptr, &rt, &odd_units, nop, nullptr, nullptr), -1);
  EXPECT_EQ(rt.cfg, nullptr);

  ASSERT_EQ(ctransmit_runtime_start(nullptr, &rt, &kPcpRequest, nop, nullptr, nullptr), 0);
  // The first start left its timer armed, and starting again must be refused rather than replace
  // it.
  EXPECT_EQ(ctransmit_runtime_start(nullptr, &rt, &kPcpRequest, nop, nullptr, nullptr), -4);
  ctransmit_runtime_stop(&rt);

  // No memory for the retransmission timer, then for the duration timer.
  for (u64 nth : {1u, 2u}) {
    // A timeout callback is given this time, so the start gets past its argument checks and fails
    // on memory. With the second allocation failing, the retransmission timer already exists and
    // must be taken back, hence the null pointers here and the zero timer count below.
    SCOPED_TRACE(nth);
    platform::alloc_fail_nth(nth);
    EXPECT_EQ(ctransmit_runtime_start(nullptr, &rt, &with_duration, nop, nop, nullptr), -2);
    platform::alloc_fail_nth(0);
    EXPECT_EQ(rt.cfg, nullptr);
    EXPECT_EQ(rt.rt_timer, nullptr);
    EXPECT_EQ(rt.duration_timer, nullptr);
  }
  EXPECT_EQ(ctimer_global_context.timer_count, 0u);
}

TEST_F(WheelTest, StatusText) {
  ctransmit_runtime rt = {};
  std::string s;
  ctransmit_runtime_output_infotext(&rt, print_to_string, &s);
  EXPECT_EQ(s, "not running");

  ctransmit_cfg cfg = {1000, 3000, 0, 10000, 0, 0, 0, 2};
  ASSERT_EQ(ctransmit_runtime_start(nullptr, &rt, &cfg, nop, nop, nullptr), 0);
  platform::advance(1000);
  s.clear();
  ctransmit_runtime_output_infotext(&rt, print_to_string, &s);
  EXPECT_EQ(s, "rt is 3000 msecs, 0 retries since 1000 msecs, next in ~2000 msecs(timeout in 9000 msecs)");
  ctransmit_runtime_stop(&rt);

  // Without a maximum duration there is no timeout to report, so the text must end after the next
  // retransmission.
  cfg.maximum_duration = 0;
  ASSERT_EQ(ctransmit_runtime_start(nullptr, &rt, &cfg, nop, nop, nullptr), 0);
  s.clear();
  ctransmit_runtime_output_infotext(&rt, print_to_string, &s);
  EXPECT_EQ(s, "rt is 3000 msecs, 0 retries since 0 msecs, next in ~3000 msecs");
  ctransmit_runtime_stop(&rt);
}

using CtransmitDeathTest = WheelTest;

// The logging switch sits inside the death statement because that runs in a child process, whose
// stderr is what the pattern is matched against.
TEST_F(CtransmitDeathTest, AdvanceOrArmOfAStoppedRuntimeIsABug) {
  ctransmit_runtime rt = {};
  EXPECT_DEATH(
      {
        platform::log_to_stderr(true);
        ctransmit_rt_advance(&rt);
      },
      "BUG knolt\\[0\\]: ctransmit_rt_advance: cfg not set");
  EXPECT_DEATH(
      {
        platform::log_to_stderr(true);
        ctransmit_setup_rt_timer(&rt);
      },
      "BUG knolt\\[0\\]: ctransmit_setup_rt_timer: cfg not set");
}

}  // namespace
