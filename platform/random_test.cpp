#include "platform/random.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/testing/kernel_test.h"

namespace {

class RandomTest : public platform::testing::KernelTest {};

std::vector<u8> draw(int n) {
  std::vector<u8> v(static_cast<size_t>(n));
  get_random_bytes(v.data(), n);
  return v;
}

TEST_F(RandomTest, SeededStreamIsTheSameOnEveryHost) {
  // The fixture seeds 0; these bytes (splitmix64's first word from 0, least
  // significant byte first) hold on little- and big-endian builds.
  EXPECT_EQ(draw(10), (std::vector<u8>{0xaf, 0xcd, 0x1d, 0x7b, 0x39, 0xa8, 0x20, 0xe2, 0xf4, 0x65}));
  platform::random_seed(7);
  auto a = draw(33);
  EXPECT_NE(draw(33), a);
  platform::random_seed(7);
  EXPECT_EQ(draw(33), a);
  get_random_bytes(nullptr, 0);
}

TEST_F(RandomTest, QueuedBytesAndScriptsAnswerFirst) {
  const u8 q[] = {1, 2, 3};
  platform::random_push(q, sizeof q);
  EXPECT_EQ(draw(2), (std::vector<u8>{1, 2}));
  platform::random_script([](void* buf, size_t len) { memset(buf, 0xee, len); });
  EXPECT_EQ(draw(3), (std::vector<u8>{3, 0xee, 0xee})) << "queue first, then the script";
  EXPECT_EQ(prandom_u32(), 0xeeeeeeeeu);
  platform::random_unscript();
  platform::random_seed(0);
  EXPECT_EQ(draw(10), (std::vector<u8>{0xaf, 0xcd, 0x1d, 0x7b, 0x39, 0xa8, 0x20, 0xe2, 0xf4, 0x65}));
}

}  // namespace
