// The checks of the kernel test fixture, shown on purpose-made faults.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/sched.h"
#include "platform/slab.h"
#include "platform/spinlock.h"
#include "platform/testing/kernel_test.h"

namespace {

using namespace platform::testing;

void* leaked;
// At file scope because the statement inside EXPECT_NONFATAL_FAILURE cannot refer to local
// variables of the test.
u64 mark;

TEST(KernelTestChecks, LeakCheckNamesWhatIsLeft) {
  mark = platform::alloc_serial();
  // The allocation must stay on the very next line, since the expected text names that line.
  int line = __LINE__ + 1;
  leaked = kmalloc(77, GFP_KERNEL);
  std::string where = "fixture_test.cpp:" + std::to_string(line) + " 77\n";
  EXPECT_NONFATAL_FAILURE(check_no_leaks_since(mark), "1 allocation(s) left after the test:\n");
  EXPECT_NONFATAL_FAILURE(check_no_leaks_since(mark), where);
  kfree(leaked);
  check_no_leaks_since(mark);
}

TEST(KernelTestChecks, UnannouncedErrorLinesFail) {
  platform::log_clear();
  printk(KERN_INFO "fine\n");
  printk(KERN_ERR "bad thing\n");
  // The macro wants exactly one failure, so this also shows that the KERN_INFO line is let
  // through.
  EXPECT_NONFATAL_FAILURE(check_error_log({}), "unexpected kernel log line at level 3: bad thing");
  check_error_log({"bad"});
  platform::log_clear();
}

DEFINE_SPINLOCK(held);

TEST(KernelTestChecks, EndingInAtomicContextFails) {
  spin_lock_bh(&held);
  EXPECT_NONFATAL_FAILURE(check_context_clean(), "spin locks held 1, bh disabled 1");
  EXPECT_FALSE(in_atomic()) << "the check resets the context";
  // Initialised afresh instead of unlocked, because the check has already reset the context that
  // an unlock would count down.
  spin_lock_init(&held);
}

}  // namespace
