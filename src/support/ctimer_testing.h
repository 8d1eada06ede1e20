// Shared by the timer tests: a fixture that runs the timer wheel's start-up
// step around each test, and a print function that collects text.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/testing/kernel_test.h"
#include "platform/time.h"
#include "support/ctimer.h"
#include "support/xxxmsg.h"

namespace ctimer_testing {

using platform::testing::print_to_string;

// Milliseconds of the raw monotonic clock.
inline u64 now_ms() { return ktime_get_raw_ns() / 1000000; }

inline std::string strf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string strf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char buf[1024];
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

class WheelTest : public platform::testing::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    ASSERT_EQ(ctimer_kernel_init(), 0);
  }
  void TearDown() override {
    ctimer_kernel_exit();
    debug_free_handles();
    KernelTest::TearDown();
  }
  static ctimer_stats stats() {
    SpinLockBh g(&ctimer_lock);
    return ctimer_global_context.stats;
  }
};

}  // namespace ctimer_testing
