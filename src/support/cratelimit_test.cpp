#include "support/cratelimit.h"

#include <gtest/gtest.h>

#include "support/ctimer_testing.h"

using ctimer_testing::WheelTest;

namespace {

int passes(struct cratelimit* b, int tries) {
  int n = 0;
  for (int i = 0; i < tries; i++) n += cratelimit(b);
  return n;
}

TEST_F(WheelTest, BurstThenOnePerSecond) {
  struct cratelimit b;
  ASSERT_EQ(cratelimit_setup(&b, 1, 1, 256), 0);
  EXPECT_EQ(b.cost, 1000);
  EXPECT_EQ(b.capacity, 256000);
  EXPECT_EQ(passes(&b, 300), 256);
  platform::advance(999);
  EXPECT_EQ(cratelimit(&b), 0);
  platform::advance(1);
  EXPECT_EQ(cratelimit(&b), 1);
  EXPECT_EQ(cratelimit(&b), 0);
  for (int i = 0; i < 5; i++) {
    platform::advance(1000);
    EXPECT_EQ(passes(&b, 3), 1);
  }
  // A long idle time fills the bucket to its capacity, never beyond.
  platform::advance(1000 * 1000);
  EXPECT_EQ(passes(&b, 1000), 256);
}

TEST_F(WheelTest, SetupRefusesZeros) {
  struct cratelimit b = {1, 2, 3, 4};
  EXPECT_EQ(cratelimit_setup(&b, 0, 1, 1), -1);
  EXPECT_EQ(cratelimit_setup(&b, 1, 0, 1), -1);
  EXPECT_EQ(cratelimit_setup(&b, 1, 1, 0), -1);
  EXPECT_EQ(b.cost, 1);
  EXPECT_EQ(b.capacity, 2);
  EXPECT_EQ(b.tokens, 3);
  EXPECT_EQ(b.last, 4u);
  ASSERT_EQ(cratelimit_setup(&b, 3, 10, 2), 0);  // 3 events per 10 s, burst 2
  EXPECT_EQ(b.cost, 3333);
  EXPECT_EQ(b.capacity, 6666);
}

// Rates and bursts whose milliseconds do not fit the bucket's fields
// saturate: the bucket stays as large as it can be, never wraps small or
// negative.
TEST_F(WheelTest, LargeRatesAndBurstsSaturate) {
  struct cratelimit b;
  ASSERT_EQ(cratelimit_setup(&b, 1, 3600, 2000000), 0);  // one an hour, burst 2 million
  EXPECT_EQ(b.cost, 3600000);
  EXPECT_EQ(b.capacity, 0x7FFFFFFF);
  EXPECT_EQ(passes(&b, 1000), 0x7FFFFFFF / 3600000);
  ASSERT_EQ(cratelimit_setup(&b, 1, 5000000, 1), 0);  // one per 58 days
  EXPECT_EQ(b.cost, 0x7FFFFFFF);
  EXPECT_EQ(b.capacity, 0x7FFFFFFF);
  EXPECT_EQ(passes(&b, 3), 1);
  ASSERT_EQ(cratelimit_setup(&b, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu), 0);
  EXPECT_EQ(b.cost, 1000);
  EXPECT_EQ(b.capacity, 0x7FFFFFFF);
  // A full bucket that has been idle a long time stays full, not negative.
  platform::advance(3000 * 1000);
  EXPECT_EQ(cratelimit(&b), 1);
  EXPECT_EQ(b.tokens, 0x7FFFFFFF - 1000);
}

// Tokens count milliseconds of a 32-bit clock: an update before its wrap
// and a check after it still see the right elapsed time.
TEST_F(WheelTest, MillisecondClockWrap) {
  struct cratelimit b;
  ASSERT_EQ(cratelimit_setup(&b, 1, 1, 100), 0);  // capacity 100 s
  platform::advance(1000 - ctimer_elapsed(1000) % 1000);
  u32 now = ctimer_elapsed(1000);
  b.tokens = 0;
  b.last = 0xffffffffu - 999;  // 1 s before the wrap; now is after it
  ASSERT_GT(b.last, now);
  u32 elapsed = now + 1000;
  int expected = int((elapsed < 100000 ? elapsed : 100000) / 1000);
  EXPECT_EQ(passes(&b, 200), expected);
  EXPECT_EQ(b.tokens, 0);
  EXPECT_EQ(b.last, now);
}

struct Woken {
  int calls = 0;
  static void cb(ctimer**, void* arg) { static_cast<Woken*>(arg)->calls++; }
};

TEST_F(WheelTest, RefusalArmsATimerThatIsNeverPostponed) {
  struct cratelimit b;
  ASSERT_EQ(cratelimit_setup(&b, 1, 1, 1), 0);
  Woken w;
  ctimer* h = nullptr;
  EXPECT_EQ(cratelimit_with_timer(&b, &h, Woken::cb, &w), 1);
  EXPECT_EQ(h, nullptr);
  platform::advance(100);
  EXPECT_EQ(cratelimit_with_timer(&b, &h, Woken::cb, &w), 0);
  ASSERT_NE(h, nullptr);
  ctimer_tval left;
  ASSERT_EQ(ctimer_lefttval_internal(&h, CTIMER_KIND_CTIMER, &left), 0);
  EXPECT_EQ(left.tv_sec * 1000 + left.tv_usec / 1000, 900);
  ctimer_tval end0;
  ASSERT_EQ(ctimer_endtval_internal(&h, CTIMER_KIND_CTIMER, &end0), 0);
  platform::advance(300);
  EXPECT_EQ(cratelimit_with_timer(&b, &h, Woken::cb, &w), 0);
  ctimer_tval end;
  ASSERT_EQ(ctimer_endtval_internal(&h, CTIMER_KIND_CTIMER, &end), 0);
  EXPECT_EQ(end.tv_sec, end0.tv_sec);
  EXPECT_EQ(end.tv_usec, end0.tv_usec);
  EXPECT_EQ(cratelimit(&b), 0);  // no handle: nothing armed
  platform::advance(700);
  EXPECT_EQ(w.calls, 1);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(cratelimit(&b), 1);
}

}  // namespace
