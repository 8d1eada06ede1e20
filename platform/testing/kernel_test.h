// Test fixtures over the hosted kernel.
//
// KernelTest starts each test from a known kernel (log empty, no fault
// injection, random generator seeded with 0, no pending signal, and the
// virtual clock at its start values when no timer is pending) and checks
// after it that no allocation or cache object made during the test is left,
// that no kernel log line at error level (or worse) appeared that the test
// did not announce with expect_error_log(), that no timer, tasklet or work
// item is still queued, and that the test thread holds no spin lock and has
// bottom halves, interrupts and preemption enabled again.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/printk.h"
#include "platform/slab.h"
#include "platform/time.h"

namespace platform::testing {

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Announces that an error-level line containing `text` may appear.
  void expect_error_log(const std::string& text) { expected_errors_.push_back(text); }
  // Every captured line as "<level>text".
  static std::vector<std::string> log_texts();
  // Captured lines containing `needle`.
  static size_t log_count(const std::string& needle);
  // Allocations made since SetUp that are still live.
  size_t live_allocations() const { return alloc_live_count_since(serial_at_start_); }
  // What those allocations are, one "file:line size" line each.
  std::string live_report() const { return alloc_report_since(serial_at_start_); }

 private:
  size_t live_at_start_ = 0;
  u64 serial_at_start_ = 0;
  std::vector<std::string> expected_errors_;
};

// A printf-like output function (as /proc show functions and dumpers take
// one) that appends the formatted text, whole, to the std::string at `ctx`.
int print_to_string(void* ctx, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Checks used by fixtures of higher layers too. Each adds a non-fatal
// failure naming what it found.
void check_no_leaks(size_t live_at_start);
// Only blocks allocated after `serial` (platform::alloc_serial()) count.
void check_no_leaks_since(u64 serial);
void check_error_log(const std::vector<std::string>& expected);
// Pending timers, tasklets and work items are reported and then dropped (a
// later test must not run callbacks into memory that is gone).
void check_loop_idle();
// Spin locks still held, bottom halves or interrupts still disabled.
void check_context_clean();

}  // namespace platform::testing
