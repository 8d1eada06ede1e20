#include "platform/random.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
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

std::vector<u8> hex(const char* h) {
  std::vector<u8> v;
  for (; h[0] && h[1]; h += 2) v.push_back(u8(std::stoul(std::string(h, 2), nullptr, 16)));
  return v;
}

// The keystream blocks as Python's cryptography package gives them for the
// same key, counter and zero nonce (the first two are the zero-key vectors
// of RFC 7539 A.1); the key's words are read least significant byte first.
TEST_F(RandomTest, ChaCha20BlocksAreTheStandardOnes) {
  struct {
    bool counting_key;
    u64 ctr;
    const char* block;
  } const cases[] = {
      {false, 0,
       "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7da41597c5157488d7724e03fb8d84a376a43b8f41518"
       "a11cc387b669b2ee6586"},
      {false, 1,
       "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed29b721769ce64e43d57133b074d839d531ed1f28510a"
       "fb45ace10a1f4b794d6f"},
      {true, 0x100000001ull,
       "943f7beec4e39c2a775bd3f36d3fdd5b21b8f0d82df9d93d9540f75917a111cd61ae5c26408763293b1385d202b62e10401f7d9bf112"
       "402d67fc4a536234d75a"},
  };
  for (const auto& c : cases) {
    u32 key[8] = {};
    if (c.counting_key)
      for (u32 i = 0; i < 8; i++) key[i] = (4 * i) | (4 * i + 1) << 8 | (4 * i + 2) << 16 | (4 * i + 3) << 24;
    std::vector<u8> out(64);
    platform::chacha20_block(key, c.ctr, out.data());
    EXPECT_EQ(out, hex(c.block)) << c.ctr;
  }
}

// Unseeded, the bytes come from a key the host's entropy gave: neither the
// seeded stream nor what another key gave, and no draw repeats an earlier
// one. Seeding again brings the repeatable stream back.
TEST_F(RandomTest, UnseededStreamIsKeyedFromTheHost) {
  const auto seeded0 = draw(32);
  platform::random_unseed();
  const auto a = draw(32);
  const auto b = draw(32);
  platform::random_unseed();
  const auto c = draw(32);
  EXPECT_NE(a, seeded0);
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  EXPECT_NE(b, c);
  // Queued bytes and scripts still answer first.
  const u8 q[] = {9};
  platform::random_push(q, 1);
  EXPECT_EQ(draw(1), std::vector<u8>{9});
  platform::random_seed(0);
  EXPECT_EQ(draw(32), seeded0);
}

}  // namespace
