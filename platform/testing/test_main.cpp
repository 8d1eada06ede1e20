#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
#if KNOLT_TESTS_EMULATED
  // Under qemu-user the host kernel cannot execute a target binary, so the
  // child cannot re-execute itself: fork only.
  GTEST_FLAG_SET(death_test_style, "fast");
#else
  // Death tests fork a process that may have threads: re-execute instead.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#endif
  return RUN_ALL_TESTS();
}
