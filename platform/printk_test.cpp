/*
 * Tests the log store, the warning and panic paths, and the formatter behind them. The log tests
 * call printk and compare the lines that log_lines returns, including continuations, threads and
 * trimming. The formatting tests go through kfmt or ksnprintf and take snprintf's output as the
 * reference where C defines the result. Log and capacity are process-wide, so tests that change
 * them clear or restore them.
 */
#include "platform/printk.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/testing/kernel_test.h"

namespace {

using platform::log_lines;

class PrintkTest : public platform::testing::KernelTest {};

TEST_F(PrintkTest, LevelPrefixesSplitLinesAndContinuations) {
  struct {
    const char* what;
    std::vector<const char*> calls;
    std::vector<std::pair<int, std::string>> lines;
  } cases[] = {
      {"levels", {KERN_ERR "e\n", KERN_INFO "i\n", KERN_DEBUG "d\n", KERN_CRIT "c\n", "plain\n"},
       {{3, "e\n"}, {6, "i\n"}, {7, "d\n"}, {2, "c\n"}, {4, "plain\n"}}},
      {"one call, two lines", {KERN_INFO "a\nb\n"}, {{6, "a\n"}, {6, "b\n"}}},
      {"continuation without prefix", {KERN_ERR "start", " more", " end\n"}, {{3, "start more end\n"}}},
      {"KERN_CONT", {KERN_INFO "x=", KERN_CONT "1", KERN_CONT "\n"}, {{6, "x=1\n"}}},
      {"continuation then new lines", {KERN_ERR "a", "b\nc\n"}, {{3, "ab\n"}, {3, "c\n"}}},
      {"a prefix ends the open line", {KERN_ERR "half", KERN_INFO "next\n"}, {{3, "half"}, {6, "next\n"}}},
      {"no open line: default level", {KERN_CONT "lone\n"}, {{4, "lone\n"}}},
      {"unfinished line is visible", {KERN_WARNING "no newline"}, {{4, "no newline"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::log_clear();
    // The prefix travels inside the argument, which works because log_text looks for it only after
    // formatting.
    for (const char* s : c.calls) printk("%s", s);
    auto got = log_lines();
    ASSERT_EQ(got.size(), c.lines.size());
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].level, c.lines[i].first) << i;
      EXPECT_EQ(got[i].text, c.lines[i].second) << i;
    }
  }
  // The last case leaves a line open on this thread. Clearing puts its number out of range, so
  // later text without a prefix cannot join it.
  platform::log_clear();
}

TEST_F(PrintkTest, AnotherThreadDoesNotContinueOurLine) {
  printk(KERN_INFO "mine");
  // The new thread's open_id is 0, so its text without a prefix starts a line at the default level
  // instead of joining "mine".
  std::thread([] { printk(" theirs\n"); }).join();
  printk(" still mine\n");
  auto got = log_lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].text, "mine still mine\n");
  EXPECT_EQ(got[1].level, LOGLEVEL_DEFAULT);
  EXPECT_EQ(got[1].text, " theirs\n");
}

TEST_F(PrintkTest, ErrorLevelCountAndCapacity) {
  printk(KERN_CRIT "crit\n");
  printk(KERN_ERR "err\n");
  printk(KERN_WARNING "warn\n");
  EXPECT_EQ(platform::log_count_at_most(3), 2u);
  EXPECT_EQ(platform::log_count_at_most(2), 1u);
  // Removes the three lines above, so that the capacity check counts only its own.
  platform::log_clear();

  platform::log_set_capacity(3);
  for (int i = 0; i < 5; i++) printk(KERN_INFO "line %d\n", i);
  auto got = log_lines();
  // Restored before the assertions, since a failing ASSERT_EQ leaves the test and would keep the
  // limit of 3 for later tests.
  platform::log_set_capacity(100000);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].text, "line 2\n");
  EXPECT_EQ(got[2].text, "line 4\n");
}

TEST_F(PrintkTest, WarnOnceWarnsOnceAndYieldsTheCondition) {
  int hits = 0;
  // i = 0 is false, i = 1 warns, and i = 2 is true but silent, so the condition is yielded twice
  // for one warning.
  for (int i = 0; i < 3; i++) hits += WARN_ONCE(i >= 1, "odd value %d\n", i) ? 1 : 0;
  EXPECT_EQ(hits, 2);
  EXPECT_EQ(log_count("odd value"), 1u);
  EXPECT_EQ(log_count("WARNING: at "), 1u);
  EXPECT_GE(log_count("Call Trace:"), 1u);
  EXPECT_FALSE(WARN(false, "never\n"));
  EXPECT_EQ(log_count("never"), 0u);
}

TEST(PrintkDeathTest, PanicAbortsWithItsText) {
  // The pattern is matched against the stderr of the dying child process, which is why panic
  // writes there directly as well as logging.
  EXPECT_DEATH(panic("out of %s\n", "luck"), "Kernel panic - not syncing: out of luck");
  EXPECT_DEATH(BUG_ON(1 + 1 == 2), "kernel BUG at .*printk_test.cpp");
}

}  // namespace

namespace printk_symtest {
// Looked up by address: must not be inlined away or folded with another.
__attribute__((noinline)) int target(int x) { return x * 3 + 1; }
}  // namespace printk_symtest

namespace {

// Declared separately because GCC rejects a trailing attribute on a function definition. With it
// the compiler checks the arguments against the format.
std::string kfmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string kfmt(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  kvsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

TEST_F(PrintkTest, SymbolConversionsNameTheFunction) {
  void* fn = reinterpret_cast<void*>(&printk_symtest::target);
  EXPECT_EQ(kfmt("[%ps]", fn), "[printk_symtest::target]");
  // The name has 22 characters, so a width of 24 adds two spaces, on the right because of the
  // minus.
  EXPECT_EQ(kfmt("[%-24ps]", fn), "[printk_symtest::target  ]");
  // Two bytes into the function: still covered by the symbol, and shown as offset 0x2.
  std::string with_offset = kfmt("%pS", static_cast<char*>(fn) + 2);
  EXPECT_TRUE(::testing::internal::RE::PartialMatch(with_offset, "^printk_symtest::target\\+0x2/0x[0-9a-f]+$"))
      << with_offset;
  // No symbol covers it: the address.
  char local = 0;
  // A stack variable belongs to no symbol, so the expected text is its address in hex.
  char want[32];
  snprintf(want, sizeof want, "0x%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&local)));
  EXPECT_EQ(kfmt("%ps", static_cast<void*>(&local)), want);
  EXPECT_EQ(kfmt("%ps", static_cast<void*>(nullptr)), "0x0");
  // printk goes through the same formatting.
  printk(KERN_INFO "cb %ps\n", fn);
  EXPECT_EQ(log_lines().back().text, "cb printk_symtest::target\n");
}

TEST_F(PrintkTest, OtherConversionsAreCsOwn) {
  int dummy = 0;
  void* p = &dummy;
  char want[512];
  // Among the cases, %.*s with 2 cuts "xyz" to "xy", %*d with 6 pads 42 to six columns, and %hhd
  // narrows 300 to 44.
  snprintf(want, sizeof want, "%d|%5s|%-3u|%08.3f|%lx|%llu|%zu|%c|%*d|%.*s|%p|%%|%hhd|%Lg", -4, "ab", 7u, 3.14159, 0xbeefUL,
           1ull << 40, size_t(9), 'z', 6, 42, 2, "xyz", p, 300, 1.5L);
  EXPECT_EQ(kfmt("%d|%5s|%-3u|%08.3f|%lx|%llu|%zu|%c|%*d|%.*s|%p|%%|%hhd|%Lg", -4, "ab", 7u, 3.14159, 0xbeefUL,
                 1ull << 40, size_t(9), 'z', 6, 42, 2, "xyz", p, 300, 1.5L),
            want);
  // Truncated like vsnprintf: the full length is returned, the text cut.
  char small[8];
  void* fn = reinterpret_cast<void*>(&printk_symtest::target);
  // The full text has 23 characters, and that is the result; the 8-byte buffer keeps seven of them
  // and the terminator.
  EXPECT_EQ(ksnprintf(small, sizeof small, "%ps!", fn), int(strlen("printk_symtest::target!")));
  EXPECT_STREQ(small, "printk_");
  // Size 0 with a null buffer only measures: 3 characters for "12 " plus 22 for the name.
  EXPECT_EQ(ksnprintf(nullptr, 0, "%d %ps", 12, fn), int(strlen("12 printk_symtest::target")));
}

}  // namespace
