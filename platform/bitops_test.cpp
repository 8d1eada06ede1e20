/*
 * Checks the bit helpers at zero, where the builtins are undefined, and at the lowest and highest
 * bits, where an index is easily off by one.
 */
#include "platform/bitops.h"

#include <gtest/gtest.h>

namespace {

TEST(Bitops, DefinedAtZeroAndAtTheEdges) {
  static_assert(fls64(0) == 0 && __ffs64(0) == 64 && clz32(0) == 32 && clz64(0) == 64);
  static_assert(fls(0) == 0 && ffs(0u) == 0);
  // In each row fls64 and clz64 add up to 64: 0x80 gives 8 + 56, with its lowest bit at index 7.
  struct {
    u64 x;
    int fls64;
    unsigned ffs64;
    int clz64;
  } cases[] = {
      {0, 0, 64, 64},
      {1, 1, 0, 63},
      {0x80, 8, 7, 56},
      {0x8000000000000000ull, 64, 63, 0},
      {0xffffffffffffffffull, 64, 0, 0},
      {0x0000000100000000ull, 33, 32, 31},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(fls64(c.x), c.fls64);
    EXPECT_EQ(__ffs64(c.x), c.ffs64);
    EXPECT_EQ(clz64(c.x), c.clz64);
  }
  EXPECT_EQ(fls(0x80000000u), 32);
  EXPECT_EQ(ffs(0x80000000u), 32);
  EXPECT_EQ(clz32(1), 31);
  EXPECT_EQ(hweight32(0xf0f0u), 8);
  EXPECT_EQ(hweight64(~0ull), 64);
}

}  // namespace
