/*
 * Checks the log message functions, the table of named debug flags and the 64-bit integer helpers,
 * mostly by comparing captured log lines or returned numbers with exact expected values. A flag's
 * handle is its slot in one shared table, given out in order of creation, so the numbers expected
 * here depend on the order in which a test names its flags. The fixture empties that table around
 * each test. Calls that end in a panic run as death tests, and failed allocations are forced
 * within a scope.
 */
#include "support/xxxmsg.h"

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/printk.h"
#include "platform/slab.h"
#include "platform/smp.h"
#include "platform/testing/kernel_test.h"

namespace {

using platform::testing::KernelTest;
using platform::testing::print_to_string;

// The flag table, the program name and the preferred processor outlive a test, so the fixture puts
// them back; otherwise the result of one test would depend on which ran before it.
class XxxmsgTest : public KernelTest {
 protected:
  // Handles are numbered from an empty table, whatever ran before.
  void SetUp() override {
    debug_free_handles();
    KernelTest::SetUp();
  }
  void TearDown() override {
    debug_free_handles();
    // One test renames the program and moves to processor 3, while the others expect lines that
    // begin with "knolt[0]: ".
    setpgmname("knolt");
    platform::prefer_cpu(0);
    KernelTest::TearDown();
  }
  static std::vector<platform::LogLine> lines() { return platform::log_lines(); }
};

// Arguments 4 and 5 are the format and its first value, which lets the compiler check each call.
// The declaration stands apart because GCC takes no such attribute on a function definition.
void call_vxmessage(const char* level, const char* prefix, const char* suffix, const char* fmt,
                    ...) __attribute__((format(printf, 4, 5)));
void call_vxmessage(const char* level, const char* prefix, const char* suffix, const char* fmt,
                    ...) {
  va_list ap;
  va_start(ap, fmt);
  vxmessage(level, prefix, suffix, fmt, ap);
  va_end(ap);
}

TEST_F(XxxmsgTest, LinesCarryLevelProgramAndProcessor) {
  expect_error_log("knolt[0]: broken 5\n");
  errmsg("broken %d", 5);
  infomsg("hello %s", "world");
  warnmsg("careful");
  platform::prefer_cpu(3);
  infomsg("on three");
  setpgmname("other");
  // The prefix goes before the program name and the suffix between text and newline: "pre ",
  // "other[3]: ", "mid 7", " suf".
  call_vxmessage(KERN_INFO, "pre ", " suf", "mid %u", 7u);
  auto l = lines();
  ASSERT_EQ(l.size(), 5u);
  EXPECT_EQ(l[0].level, 3);
  EXPECT_EQ(l[0].text, "knolt[0]: broken 5\n");
  EXPECT_EQ(l[1].level, 6);
  EXPECT_EQ(l[1].text, "knolt[0]: hello world\n");
  EXPECT_EQ(l[2].level, 4);
  EXPECT_EQ(l[2].text, "knolt[0]: careful\n");
  EXPECT_EQ(l[3].text, "knolt[3]: on three\n");
  EXPECT_EQ(l[4].text, "pre other[3]: mid 7 suf\n");
}

// Text and suffix share 1023 characters; the program name and the newline come on top. 2000 x's
// are cut to 1023, and 1020 y's leave room for three characters of the suffix, "SUF".
TEST_F(XxxmsgTest, LongTextIsCutAndStillEndsTheLine) {
  std::string big(2000, 'x');
  infomsg("%s", big.c_str());
  // The suffix only gets what room is left.
  call_vxmessage(KERN_INFO, "", "SUFFIX", "%s", std::string(1020, 'y').c_str());
  auto l = lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].text, "knolt[0]: " + std::string(1023, 'x') + "\n");
  EXPECT_EQ(l[1].text, "knolt[0]: " + std::string(1020, 'y') + "SUF\n");
}

// The panic would end the test program, so the call runs in a death test's child process, with the
// log sent to stderr where the pattern can see it. The pattern also fixes the order: message,
// warning with call trace, panic.
TEST_F(XxxmsgTest, BugmsgLogsCriticalWarnsAndPanics) {
  EXPECT_DEATH(
      {
        platform::log_to_stderr(true);
        bugmsg("invariant %d broken", 7);
      },
      "<2>BUG knolt\\[0\\]: invariant 7 broken\n.*WARNING.*Call Trace.*"
      "Kernel panic - not syncing: knolt: see critial message\n");
}

// The last slot is 127, so 128 is the first value too high and -1 the first too low. Both panic
// instead of returning a value.
TEST_F(XxxmsgTest, HandleValueOutOfRangeIsABug) {
  EXPECT_DEATH(
      {
        platform::log_to_stderr(true);
        debug_handle_value(128);
      },
      "BUG knolt\\[0\\]: debug_handle_value: handle 128 out of range");
  EXPECT_DEATH(debug_handle_value(-1), "see critial message");
}

TEST_F(XxxmsgTest, SameNameSameHandleValueKept) {
  int a = debug_gethandle("main");
  int b = debug_gethandle("ioctl");
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
  // Setting an existing name changes its slot in place: "main" keeps handle 0, and "ioctl" in slot
  // 1 stays off.
  debug_set("main", 1);
  EXPECT_EQ(debug_gethandle("main"), a);
  EXPECT_EQ(debug_handle_value(a), 1);
  EXPECT_EQ(debug_handle_value(b), 0);
  // Names compare exactly.
  EXPECT_NE(debug_gethandle("Main"), a);
  EXPECT_NE(debug_gethandle("mai"), a);
}

TEST_F(XxxmsgTest, TableHoldsExactly128Names) {
  for (int i = 0; i < DEBUG_MAX_HANDLES; i++) {
    ASSERT_EQ(debug_gethandle(("flag" + std::to_string(i)).c_str()), i);
  }
  expect_error_log("debug_gethandle: out of handles");
  EXPECT_EQ(debug_gethandle("one-too-many"), -1);
  EXPECT_EQ(log_count("knolt[0]: debug_gethandle: out of handles\n"), 1u);
  // A new name needs a slot here too, so with the table full the call leaves no flag behind.
  debug_set("one-too-many", 1);
  EXPECT_EQ(debug_flag_exists("one-too-many"), 0);
  // Existing names are still found when the table is full.
  EXPECT_EQ(debug_gethandle("flag127"), 127);
}

// A component's kept handle must not outlive the table: after a reload
// its old slot may name another flag.
TEST_F(XxxmsgTest, KeptHandlesAreForgottenWithTheTable) {
  // debug_free_handles() writes through the address handed over below, and TearDown calls it after
  // this body has returned, so the variable must not live on the stack.
  static int keep = -1;
  debug_gethandle("main");
  EXPECT_EQ(debug_gethandle_kept("ctimer", &keep), 1);
  EXPECT_EQ(keep, 1);
  EXPECT_EQ(debug_gethandle_kept("ctimer", &keep), 1) << "asking again is harmless";
  debug_free_handles();
  EXPECT_EQ(keep, -1);
  debug_gethandle("ioctl");
  debug_gethandle("main");  // now in the slot "ctimer" had
  // Slot 1 is now on and belongs to "main". A handle still holding the old 1 would read 1 below,
  // while the fresh handle 2 reads 0.
  debug_set("main", 1);
  EXPECT_EQ(debug_gethandle_kept("ctimer", &keep), 2);
  EXPECT_EQ(keep, 2);
  EXPECT_EQ(debug_handle_value(keep), 0);
  debug_free_handles();
  EXPECT_EQ(keep, -1) << "still remembered after the second fetch";
  // Without a handle to give (full table, no memory) the variable says so
  // too, and is still reset with the table.
  expect_error_log("malloc(");
  {
    platform::AllocFailScope fail;
    EXPECT_EQ(debug_gethandle_kept("ctimer", &keep), -1);
  }
  EXPECT_EQ(keep, -1);
  // The failed fetch already left -1, so another value is needed to show that the reset really
  // writes the variable.
  keep = -2;
  debug_free_handles();
  EXPECT_EQ(keep, -1);
  EXPECT_EQ(debug_gethandle_kept("nokeep", nullptr), 0);
}

TEST_F(XxxmsgTest, ConcurrentCreationStoresEachNameOnce) {
  // Each thread fills a row of its own, so the results need no lock; only the flag table is
  // contended.
  int got[4][20];
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([t, &got] {
      for (int i = 0; i < 20; i++) got[t][i] = debug_gethandle(("n" + std::to_string(i)).c_str());
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 1; t < 4; t++)
    for (int i = 0; i < 20; i++) EXPECT_EQ(got[t][i], got[0][i]);
  std::string out;
  debug_show_handles(print_to_string, &out);
  // 80 calls for 20 names must leave 20 entries; a name stored twice would raise the count in the
  // heading.
  EXPECT_EQ(out.substr(0, out.find('\n')), "# 20 debughandles");
}

// Also run by the ThreadSanitizer leg.
class XxxmsgTsan : public XxxmsgTest {};

// More threads than processors write at once: each line is built in the
// buffer of the processor its writer holds, and none is mixed with another.
TEST_F(XxxmsgTsan, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 2 * NR_CPUS, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; i++) infomsg("writer %d line %d %s", t, i, std::string(40, char('a' + t)).c_str());
    });
  }
  for (auto& th : threads) th.join();
  auto l = lines();
  ASSERT_EQ(l.size(), size_t(kThreads * kLines));
  // The next line number expected from each writer: lines of different writers may interleave, but
  // those of one writer keep their order.
  std::vector<int> next(kThreads, 0);
  for (const auto& line : l) {
    int t = -1, i = -1;
    unsigned cpu = 99;
    char tail[64] = {};
    // The width 63 leaves room for the terminator in tail[64].
    ASSERT_EQ(sscanf(line.text.c_str(), "knolt[%u]: writer %d line %d %63s", &cpu, &t, &i, tail), 4) << line.text;
    ASSERT_LT(cpu, unsigned(NR_CPUS));
    // The number is used as an index into next, so a mangled line must stop the test here.
    ASSERT_TRUE(t >= 0 && t < kThreads) << line.text;
    EXPECT_EQ(i, next[size_t(t)]++) << line.text;
    EXPECT_EQ(std::string(tail), std::string(40, char('a' + t))) << line.text;
  }
}

TEST_F(XxxmsgTest, FailedNameCopyGivesNoHandle) {
  expect_error_log("malloc(");
  int h;
  {
    platform::AllocFailScope fail;
    h = debug_gethandle("lcp");
  }
  EXPECT_EQ(h, -1);
  // Four bytes are asked for: the three letters of "lcp" and the terminator.
  EXPECT_EQ(log_count("knolt[0]: malloc(4) failed for debug flag \"lcp\"\n"), 1u);
  EXPECT_EQ(debug_flag_exists("lcp"), 0);
  // The slot stayed free: the next names get distinct handles.
  int a = debug_gethandle("ncp");
  int b = debug_gethandle("lcp");
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
  debug_set("ncp", 1);
  EXPECT_EQ(debug_handle_value(b), 0);
}

TEST_F(XxxmsgTest, PatternsSetMatchingFlagsAndCreateNone) {
  int lcp = debug_gethandle("ppplcp");
  int ncp = debug_gethandle("pppncp");
  int main = debug_gethandle("main");
  debug_set("ppp*", 1);
  EXPECT_EQ(debug_handle_value(lcp), 1);
  EXPECT_EQ(debug_handle_value(ncp), 1);
  EXPECT_EQ(debug_handle_value(main), 0);
  // The question mark stands for exactly one character, here the l of "ppplcp" and the n of
  // "pppncp".
  debug_set("ppp?cp", 0);
  EXPECT_EQ(debug_handle_value(lcp), 0);
  EXPECT_EQ(debug_handle_value(ncp), 0);
  debug_set("zz*", 1);
  EXPECT_EQ(debug_handle_value(main), 0);
  EXPECT_EQ(debug_flag_exists("zz*"), 0);
  EXPECT_EQ(debug_flag_exists("m?in"), 1);
  EXPECT_EQ(debug_flag_exists("main"), 1);
  EXPECT_EQ(debug_flag_exists("mai"), 0);
  // A plain name creates its flag.
  debug_set("newflag", 1);
  int nf = debug_gethandle("newflag");
  // Three names came before, in slots 0 to 2, and the patterns took no slot.
  EXPECT_EQ(nf, 3);
  EXPECT_EQ(debug_handle_value(nf), 1);
}

TEST_F(XxxmsgTest, DebugLinesFollowTheirFlag) {
  int h = debug_gethandle("ioctl");
  debugmsg(h, "quiet %d", 1);
  EXPECT_TRUE(lines().empty());
  debug_set("ioctl", 1);
  debugmsg(h, "loud %d", 2);
  debugmsg(-1, "always %d", 3);
  // 128 is one past the last slot. Handles outside the table, such as the -1 of a failed creation,
  // print regardless of any flag.
  debugmsg(DEBUG_MAX_HANDLES, "always %d", 4);
  // A free slot is off.
  debugmsg(5, "free slot %d", 5);
  auto l = lines();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].level, 7);
  EXPECT_EQ(l[0].text, "knolt[0]: ioctl: loud 2\n");
  EXPECT_EQ(l[1].text, "knolt[0]: always 3\n");
  EXPECT_EQ(l[2].text, "knolt[0]: always 4\n");
}


TEST_F(XxxmsgTest, ShowListsNamedFlags) {
  std::string out;
  debug_show_handles(print_to_string, &out);
  EXPECT_EQ(out, "# 0 debughandles\n");
  debug_gethandle("main");
  debug_set("datapipe", 1);
  out.clear();
  debug_show_handles(print_to_string, &out);
  EXPECT_EQ(out,
            "# 2 debughandles\n"
            "main                 off\n"
            "datapipe             on\n");
  debug_free_handles();
  out.clear();
  debug_show_handles(print_to_string, &out);
  EXPECT_EQ(out, "# 0 debughandles\n");
  // Freeing the table must also give back the copies of the names.
  EXPECT_EQ(live_allocations(), 0u);
}

// The root is rounded down. The upper edge is 0xFFFFFFFF squared, 0xFFFFFFFE00000001: that value
// gives 0xFFFFFFFF, and one less gives 0xFFFFFFFE.
TEST(IntMath, SquareRoot) {
  struct {
    u64 in, out;
  } cases[] = {{0, 0},   {1, 1},           {2, 1},          {3, 1},
               {4, 2},   {15, 3},          {16, 4},         {17, 4},
               {99, 9},  {100, 10},        {0xFFFFFFFE00000001ull, 0xFFFFFFFFull},
               {0xFFFFFFFE00000000ull, 0xFFFFFFFEull},      {~0ull, 0xFFFFFFFFull}};
  for (auto& c : cases) EXPECT_EQ(sqrt_u64(c.in), c.out) << c.in;
}

TEST(IntMath, BitScanSelfTestPasses) { EXPECT_EQ(tez_intmath_test(), 0); }

}  // namespace

namespace {

// The bit scans against known answers, over the self test's own values.
TEST(XxxmsgIntmath, BitScansGiveKnownAnswers) {
  // lowbit counts from bit 0 upwards, clz from bit 63 downwards. 0x64 is binary 1100100: its
  // lowest set bit is 2 and its highest is 6, so clz is 63 - 6 = 57.
  struct {
    u64 v;
    int lowbit;
    int clz;
  } cases[] = {
      {1, 0, 63},
      {u64(1) << 31, 31, 32},
      {u64(1) << 32, 32, 31},
      {u64(1) << 54, 54, 9},
      {u64(1) << 56, 56, 7},
      {u64(1) << 63, 63, 0},
      {0x7F84DDAull, 1, 37},
      {0x64ull, 2, 57},
      {0x16FEAF38ull, 3, 35},
      {0x1428Eull, 1, 47},
      {0x8000000080002775ull, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(tez_intmath_lowbit(c.v), c.lowbit);
    EXPECT_EQ(tez_intmath_clz(c.v), c.clz);
  }
  // Zero has no set bit, and clz then gives the full width.
  EXPECT_EQ(tez_intmath_clz(0), 64);
  EXPECT_EQ(tez_intmath_test(), 0);
}

}  // namespace
