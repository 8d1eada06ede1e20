// The status text of a schedule whose timers are due but have not run yet:
// the kernel timer runs the wheel up to 25 jiffies late, and a /proc read in
// between must not show the small negative time left as a 32-bit wrap.
#include <gtest/gtest.h>

#include <string>

#include "support/ctimer.h"
#include "support/ctimer_testing.h"
#include "support/ctransmit.h"

using ctimer_testing::print_to_string;
using ctimer_testing::WheelTest;

namespace {

void nop(ctimer**, void*) {}

TEST_F(WheelTest, StatusTextOfDueTimersShowsNothingLeft) {
  platform::advance(8);  // the kernel timer has just run: its next run is ~100 ms away
  ctransmit_cfg cfg = {1000, 1, 0, 2, 0, 0, 0, 2};
  ctransmit_runtime rt = {};
  ASSERT_EQ(ctransmit_runtime_start(nullptr, &rt, &cfg, nop, nop, nullptr), 0);
  platform::advance(50);
  ASSERT_NE(rt.rt_timer, nullptr) << "due, not run yet";
  ASSERT_NE(rt.duration_timer, nullptr);
  std::string s;
  ctransmit_runtime_output_infotext(&rt, print_to_string, &s);
  EXPECT_EQ(s, "rt is 1 msecs, 0 retries since 50 msecs, next in ~0 msecs(timeout in 0 msecs)");
  ctransmit_runtime_stop(&rt);
}

}  // namespace
