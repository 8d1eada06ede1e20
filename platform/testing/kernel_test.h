// Test fixtures over the hosted kernel.
//
// KernelTest checks after each test that no allocation or cache object is
// left and that no kernel log line at error level (or worse) appeared that
// the test did not announce with expect_error_log().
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
  size_t live_allocations() const { return alloc_live_count() - live_at_start_; }

 private:
  size_t live_at_start_ = 0;
  std::vector<std::string> expected_errors_;
};

// Check used by fixtures of higher layers too.
void check_no_leaks(size_t live_at_start);
void check_error_log(const std::vector<std::string>& expected);

}  // namespace platform::testing
