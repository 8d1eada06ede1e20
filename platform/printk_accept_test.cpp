// What the host program shows on stderr: one kernel line per row, even when
// a line was left unfinished (the packet-trace release line is one).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "platform/printk.h"
#include "platform/testing/kernel_test.h"

namespace {

// Captures stderr around each test while the log is mirrored there. Capture starts after the base
// SetUp, so output from that step stays out of the expected text.
class PrintkStderrTest : public platform::testing::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    ::testing::internal::CaptureStderr();
    platform::log_to_stderr(true);
  }
  std::string shown() {
    platform::log_to_stderr(false);
    return ::testing::internal::GetCapturedStderr();
  }
  void TearDown() override {
    // A started capture has to be collected once. Tests set taken_ before calling shown()
    // themselves; for one that ends earlier, this call collects it and switches the mirroring off.
    if (!taken_) shown();
    KernelTest::TearDown();
  }
  bool taken_ = false;
};

TEST_F(PrintkStderrTest, AnUnfinishedLineEndsBeforeTheNextLine) {
  printk(KERN_INFO "kmodpackettrace(3): 0 packets dropped");
  printk(KERN_WARNING "next line\n");
  taken_ = true;
  EXPECT_EQ(shown(), "<6>kmodpackettrace(3): 0 packets dropped\n<4>next line\n");
  auto l = platform::log_lines();
  ASSERT_EQ(l.size(), 2u);
  // The line feed that ended the row went to stderr only; the stored line remains unfinished.
  EXPECT_EQ(l[0].text, "kmodpackettrace(3): 0 packets dropped");
  EXPECT_EQ(l[1].text, "next line\n");
}

TEST_F(PrintkStderrTest, AContinuationStaysOnItsRow) {
  printk(KERN_INFO "one ");
  printk(KERN_CONT "two ");
  printk("three\n");
  printk(KERN_INFO "four\n");
  taken_ = true;
  EXPECT_EQ(shown(), "<6>one two three\n<6>four\n");
}

TEST_F(PrintkStderrTest, AnotherThreadsLineInBetweenGetsItsOwnRow) {
  printk(KERN_INFO "begun");
  // Joining at once fixes the order: the other line is logged between the two pieces.
  std::thread([] { printk(KERN_WARNING "other\n"); }).join();
  printk(KERN_CONT " and ended\n");
  taken_ = true;
  // The other thread's line closed the first row, so the continuation no longer matches
  // stderr_open_id and gets a new row, with level 6 taken from the stored line.
  EXPECT_EQ(shown(), "<6>begun\n<4>other\n<6> and ended\n");
  // The captured lines still join the pieces of the first thread.
  auto l = platform::log_lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].text, "begun and ended\n");
  EXPECT_EQ(l[1].text, "other\n");
}

TEST_F(PrintkStderrTest, TheHostEndsAnOpenRowBeforeItsOwnMessages) {
  platform::log_stderr_end_row();  // nothing open: nothing written
  printk(KERN_INFO "kmodpackettrace(0): 0 packets dropped");
  platform::log_stderr_end_row();
  // The row is already closed, so this second call must not add an empty one.
  platform::log_stderr_end_row();
  fprintf(stderr, "knoltd: Interrupt, shutting down\n");
  printk(KERN_INFO "knolt: Deinitialisation ...\n");
  taken_ = true;
  EXPECT_EQ(shown(),
            "<6>kmodpackettrace(0): 0 packets dropped\n"
            "knoltd: Interrupt, shutting down\n"
            "<6>knolt: Deinitialisation ...\n");
}

}  // namespace
