#include "platform/testing/kernel_test.h"

#include <vector>

namespace platform::testing {

void KernelTest::SetUp() {
  log_clear();
  alloc_fail_nth(0);
  alloc_fail_all(false);
  live_at_start_ = alloc_live_count();
}

void KernelTest::TearDown() {
  alloc_fail_nth(0);
  alloc_fail_all(false);
  check_no_leaks(live_at_start_);
  check_error_log(expected_errors_);
}

void check_no_leaks(size_t live_at_start) {
  size_t live = alloc_live_count();
  if (live > live_at_start) {
    std::vector<char> buf(1 << 16);
    alloc_report(buf.data(), buf.size());
    ADD_FAILURE() << (live - live_at_start) << " allocation(s) left after the test:\n" << buf.data();
  }
}

void check_error_log(const std::vector<std::string>& expected) {
  for (const auto& l : log_lines()) {
    if (l.level > 3) continue;
    bool ok = false;
    for (const auto& e : expected) ok = ok || l.text.find(e) != std::string::npos;
    if (!ok) ADD_FAILURE() << "unexpected kernel log line at level " << l.level << ": " << l.text;
  }
}

std::vector<std::string> KernelTest::log_texts() {
  std::vector<std::string> out;
  for (const auto& l : log_lines()) out.push_back("<" + std::to_string(l.level) + ">" + l.text);
  return out;
}

size_t KernelTest::log_count(const std::string& needle) {
  size_t n = 0;
  for (const auto& l : log_lines()) n += l.text.find(needle) != std::string::npos;
  return n;
}

}  // namespace platform::testing
