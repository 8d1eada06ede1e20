/*
 * SetUp returns shared kernel state to known values and notes the allocation serial; TearDown then
 * runs the checks against it. The checks add non-fatal failures, so one test can report several
 * problems. Those for the context and the loop also clear what they find, which keeps it out of
 * the next test.
 */
#include "platform/testing/kernel_test.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/random.h"
#include "platform/sched.h"
#include "platform/smp.h"

namespace platform::testing {

void KernelTest::SetUp() {
  log_clear();
  alloc_fail_nth(0);
  alloc_fail_all(false);
  random_unscript();
  // Every test draws the same repeatable stream; a process that never seeds
  // (knoltd) draws the host-keyed one.
  random_seed(0);
  clear_signal();
  // Every test starts on processor 0, as a fresh process would, whatever
  // processor an earlier test's contention left the thread on.
  prefer_cpu(0);
  // With a timer still pending the clock is left alone, as the timer was set against its current
  // values.
  if (timers_pending_count() == 0) clock_reset();
  live_at_start_ = alloc_live_count();
  serial_at_start_ = alloc_serial();
}

void KernelTest::TearDown() {
  alloc_fail_nth(0);
  alloc_fail_all(false);
  clear_signal();
  check_context_clean();
  check_loop_idle();
  check_no_leaks_since(serial_at_start_);
  check_error_log(expected_errors_);
}

int print_to_string(void* ctx, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  // Formatting runs twice, first to measure and then to write, and a va_list cannot be reused
  // after the first pass.
  va_copy(again, ap);
  int n = kvsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (n > 0) {
    std::string& out = *static_cast<std::string*>(ctx);
    size_t at = out.size();
    // The extra byte holds the terminating NUL and is cut off afterwards: adding "abc" to 2
    // characters grows the string to 6, then trims it to 5.
    out.resize(at + size_t(n) + 1);
    kvsnprintf(&out[at], size_t(n) + 1, fmt, again);
    out.resize(at + size_t(n));
  }
  va_end(again);
  return n;
}

void check_no_leaks(size_t live_at_start) {
  size_t live = alloc_live_count();
  if (live > live_at_start) {
    std::vector<char> buf(1 << 16);
    alloc_report(buf.data(), buf.size());
    ADD_FAILURE() << (live - live_at_start) << " allocation(s) left after the test:\n" << buf.data();
  }
}

void check_no_leaks_since(u64 serial) {
  size_t left = alloc_live_count_since(serial);
  if (left) {
    ADD_FAILURE() << left << " allocation(s) left after the test:\n" << alloc_report_since(serial);
  }
}

void check_error_log(const std::vector<std::string>& expected) {
  for (const auto& l : log_lines()) {
    // Lower levels are more severe, so 0 to 3 need an announcement. An announced line that never
    // appears is no failure.
    if (l.level > 3) continue;
    bool ok = false;
    for (const auto& e : expected) ok = ok || l.text.find(e) != std::string::npos;
    if (!ok) ADD_FAILURE() << "unexpected kernel log line at level " << l.level << ": " << l.text;
  }
}

void check_loop_idle() {
  size_t timers = timers_pending_count();
  // This total includes the timers, so they are counted first: 2 timers out of 5 discarded leaves
  // 3 tasklets or work items.
  size_t all = loop_discard_all();
  if (timers) ADD_FAILURE() << timers << " timer(s) still pending after the test";
  if (all > timers) ADD_FAILURE() << (all - timers) << " tasklet(s) or work item(s) still queued after the test";
}

void check_context_clean() {
  Context& c = current_context();
  if (c.spin_held || c.bh_disabled || c.irq_disabled || c.preempt || c.softirq) {
    ADD_FAILURE() << "test ends in atomic context: spin locks held " << c.spin_held << ", bh disabled "
                  << c.bh_disabled << ", irq disabled " << c.irq_disabled << ", preempt " << c.preempt
                  << ", softirq " << c.softirq;
    context_reset();
  }
}

std::vector<std::string> KernelTest::log_texts() {
  std::vector<std::string> out;
  for (const auto& l : log_lines()) out.push_back("<" + std::to_string(l.level) + ">" + l.text);
  return out;
}

size_t KernelTest::log_count(const std::string& needle) {
  size_t n = 0;
  // Adds 1 per matching line, even if the needle occurs in it twice.
  for (const auto& l : log_lines()) n += l.text.find(needle) != std::string::npos;
  return n;
}

}  // namespace platform::testing
