/*
 * Checks the table runner by having each row append its init and exit to one shared string, so the
 * order of calls can be compared as text such as i0i1e0. Messages are compared with the captured
 * kernel log, level prefix included. Both records pile up, so a test clears them between runs that
 * it checks separately.
 */
#include "support/cinitexit.h"

#include <string>
#include <vector>

#include "platform/printk.h"
#include "platform/testing/kernel_test.h"

namespace {

using platform::testing::KernelTest;

// Each row records its init and exit in `calls`; the row at `fail_at`
// fails its init.
std::string calls;
// -1 matches no row, so every init succeeds until a test picks a row.
int fail_at = -1;

template <int N>
int row_init() {
  calls += "i" + std::to_string(N);
  // Row 3 returns 3 on success, which would catch a runner that takes any nonzero result for a
  // failure.
  return N == fail_at ? -12 : N;  // any non-negative result is success
}
template <int N>
void row_exit() {
  calls += "e" + std::to_string(N);
}

const cinitexit_entry table[] = {
    {"zero", row_init<0>, row_exit<0>},
    {"one", row_init<1>, row_exit<1>},
    {"two", row_init<2>, row_exit<2>},
    {"three", row_init<3>, row_exit<3>},
};

class CinitexitTest : public KernelTest {
 protected:
  // The string and the failing row are globals that outlive a test, so each test has to start by
  // resetting them.
  void SetUp() override {
    KernelTest::SetUp();
    calls.clear();
    fail_at = -1;
  }
  static std::vector<std::string> texts() { return log_texts(); }
};

TEST_F(CinitexitTest, VerboseSuccess) {
  EXPECT_EQ(cinitexit_init(table, 4, 1), 0);
  EXPECT_EQ(calls, "i0i1i2i3");
  std::vector<std::string> want;
  for (const char* n : {"zero", "one", "two", "three"}) {
    // The prefix <6> is the kernel's info level; the [FAIL] lines further down carry <3>, the
    // error level.
    want.push_back(std::string("<6>knolt[0]: Initialisation of ") + n + " ...\n");
    want.push_back(std::string("<6>knolt[0]: Initialisation of ") + n + " [OK]\n");
  }
  want.push_back("<6>knolt[0]: Initialisation [OK]\n");
  EXPECT_EQ(texts(), want);
  calls.clear();
  cinitexit_exit(table, 4);
  EXPECT_EQ(calls, "e3e2e1e0");
}

TEST_F(CinitexitTest, FailureUndoesEarlierRowsOnly) {
  expect_error_log("[FAIL]");
  struct {
    int fail;
    const char* calls;
    const char* name;
  } cases[] = {
      {0, "i0", "zero"},
      {1, "i0i1e0", "one"},
      {2, "i0i1i2e1e0", "two"},
      {3, "i0i1i2i3e2e1e0", "three"},
  };
  for (const auto& c : cases) {
    for (int verbose : {0, 1}) {
      // Eight runs share one log and one string, so both are emptied before each run.
      platform::log_clear();
      calls.clear();
      fail_at = c.fail;
      EXPECT_EQ(cinitexit_init(table, 4, verbose), -1);
      EXPECT_EQ(calls, c.calls) << c.fail;
      auto t = texts();
      std::string fail = std::string("<3>knolt[0]: Initialisation of ") + c.name + " [FAIL]\n";
      // Calling back() on an empty vector is undefined, so the test has to stop here if nothing
      // was logged.
      ASSERT_FALSE(t.empty());
      EXPECT_EQ(t.back(), fail);
      // Quiet: the [FAIL] line alone. Verbose: two lines per done row, the
      // failing row's start line, then [FAIL]; never the closing line.
      EXPECT_EQ(t.size(), verbose ? size_t(2 * c.fail + 2) : 1u);
      EXPECT_EQ(log_count("Initialisation [OK]"), 0u);
    }
  }
}

TEST_F(CinitexitTest, NullInitAndExitAreSkipped) {
  const cinitexit_entry holes[] = {
      {"a", row_init<0>, nullptr},
      {"b", nullptr, row_exit<1>},
      {"c", nullptr, nullptr},
      {"d", row_init<3>, row_exit<3>},
  };
  // Row d fails after a, b and c count as done. Of these only b has an exit, so the calls are i0,
  // i3 and e1.
  fail_at = 3;
  expect_error_log("Initialisation of d [FAIL]");
  EXPECT_EQ(cinitexit_init(holes, 4, 1), -1);
  EXPECT_EQ(calls, "i0i3e1");
  // A row without an init still counts as done and gets its [OK] line.
  EXPECT_EQ(log_count("Initialisation of b [OK]"), 1u);
  EXPECT_EQ(log_count("Initialisation of c [OK]"), 1u);
  calls.clear();
  cinitexit_exit(holes, 4);
  EXPECT_EQ(calls, "e3e1");
}

TEST_F(CinitexitTest, QuietSuccessWritesNothing) {
  EXPECT_EQ(cinitexit_init(table, 4, 0), 0);
  EXPECT_TRUE(texts().empty());
}

TEST_F(CinitexitTest, EmptyTables) {
  // With no rows the verbose run still writes its closing line, which is all the log holds.
  EXPECT_EQ(cinitexit_init(table, 0, 1), 0);
  EXPECT_EQ(texts(), std::vector<std::string>{"<6>knolt[0]: Initialisation [OK]\n"});
  platform::log_clear();
  // A negative count behaves like an empty table, for the forward runs and for the exit run below.
  EXPECT_EQ(cinitexit_init(table, -3, 0), 0);
  // Verbose is on here, yet the log must stay empty, because the component variant has no closing
  // line.
  EXPECT_EQ(cinitexit_subinit("kplovd", table, 0, 1), 0);
  EXPECT_EQ(cinitexit_subinit("kplovd", table, -1, 1), 0);
  cinitexit_exit(table, 0);
  cinitexit_exit(table, -1);
  EXPECT_TRUE(texts().empty());
  EXPECT_EQ(calls, "");
}

TEST_F(CinitexitTest, SubinitNamesTheComponent) {
  EXPECT_EQ(cinitexit_subinit("kplovd", table, 2, 1), 0);
  EXPECT_EQ(texts(), (std::vector<std::string>{
                         "<6>knolt[0]: Initialisation of kplovd:zero ...\n",
                         "<6>knolt[0]: Initialisation of kplovd:zero [OK]\n",
                         "<6>knolt[0]: Initialisation of kplovd:one ...\n",
                         "<6>knolt[0]: Initialisation of kplovd:one [OK]\n",
                     }));
  platform::log_clear();
  calls.clear();
  fail_at = 1;
  expect_error_log("Initialisation of kplovd:one [FAIL]");
  // Three rows are offered but row 1 fails, so row 2 is never started and only row 0 is undone. In
  // quiet mode the [FAIL] line is the only one written.
  EXPECT_EQ(cinitexit_subinit("kplovd", table, 3, 0), -1);
  EXPECT_EQ(calls, "i0i1e0");
  EXPECT_EQ(texts(), std::vector<std::string>{"<3>knolt[0]: Initialisation of kplovd:one [FAIL]\n"});
}


TEST_F(CinitexitTest, EnvironmentSteps) {
  EXPECT_EQ(cenv_init(), 0);
  cenv_exit();
  EXPECT_EQ(cmemstack_init(), 0);
  cmemstack_exit();
  std::string out;
  // The context pointer reaches the print function unchanged, which lets the text be collected in
  // out.
  cmemstack_show(platform::testing::print_to_string, &out);
  EXPECT_EQ(out, "using standard allocator\n");
}

}  // namespace
