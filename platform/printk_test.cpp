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
    for (const char* s : c.calls) printk("%s", s);
    auto got = log_lines();
    ASSERT_EQ(got.size(), c.lines.size());
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].level, c.lines[i].first) << i;
      EXPECT_EQ(got[i].text, c.lines[i].second) << i;
    }
  }
  platform::log_clear();
}

TEST_F(PrintkTest, AnotherThreadDoesNotContinueOurLine) {
  printk(KERN_INFO "mine");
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
  platform::log_clear();

  platform::log_set_capacity(3);
  for (int i = 0; i < 5; i++) printk(KERN_INFO "line %d\n", i);
  auto got = log_lines();
  platform::log_set_capacity(100000);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].text, "line 2\n");
  EXPECT_EQ(got[2].text, "line 4\n");
}

TEST_F(PrintkTest, WarnOnceWarnsOnceAndYieldsTheCondition) {
  int hits = 0;
  for (int i = 0; i < 3; i++) hits += WARN_ONCE(i >= 1, "odd value %d\n", i) ? 1 : 0;
  EXPECT_EQ(hits, 2);
  EXPECT_EQ(log_count("odd value"), 1u);
  EXPECT_EQ(log_count("WARNING: at "), 1u);
  EXPECT_GE(log_count("Call Trace:"), 1u);
  EXPECT_FALSE(WARN(false, "never\n"));
  EXPECT_EQ(log_count("never"), 0u);
}

TEST(PrintkDeathTest, PanicAbortsWithItsText) {
  EXPECT_DEATH(panic("out of %s\n", "luck"), "Kernel panic - not syncing: out of luck");
  EXPECT_DEATH(BUG_ON(1 + 1 == 2), "kernel BUG at .*printk_test.cpp");
}

}  // namespace
