// The layout check of user-memory records: live on the target build, empty
// elsewhere, and never silently off on the target.
#include "platform/target_abi.h"

#include <gtest/gtest.h>

namespace {

// A record as the target lays it out in user memory: 32-bit pointers,
// natural alignment, 8-byte aligned 64-bit numbers.
struct SampleRecord {
  be32 addr;
  u16 mtu;
  u8 flags;
  const char* name;
  u64 bytes;
  u32 count;
};
KNOLT_LAYOUT_CHECK(SampleRecord, addr, 0, 4);
KNOLT_LAYOUT_CHECK(SampleRecord, mtu, 4, 2);
KNOLT_LAYOUT_CHECK(SampleRecord, flags, 6, 1);
KNOLT_LAYOUT_CHECK(SampleRecord, name, 8, 4);
KNOLT_LAYOUT_CHECK(SampleRecord, bytes, 16, 8);
KNOLT_LAYOUT_CHECK(SampleRecord, count, 24, 4);
KNOLT_SIZE_CHECK(SampleRecord, 32);

TEST(TargetAbi, FlagMatchesTheBuild) {
  const bool target = KNOLT_BIG_ENDIAN && sizeof(void*) == 4 && sizeof(long) == 4;
  EXPECT_EQ(bool(KNOLT_TARGET_ABI), target);
#ifdef KNOLT_EXPECT_TARGET_ABI
  EXPECT_TRUE(KNOLT_TARGET_ABI) << "the target build is not 32-bit big-endian";
#endif
  if (KNOLT_TARGET_ABI) {
    EXPECT_EQ(sizeof(SampleRecord), 32u);
    EXPECT_EQ(offsetof(SampleRecord, name), 8u);
  }
}

}  // namespace
