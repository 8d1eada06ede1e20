/*
 * Checks the text helpers one by one on the kernel test fixture, largely with tables of inputs and
 * exact expected texts. The allocation test also makes the allocation fail and counts the logged
 * error. The MAC test depends on call order, since the helper hands out shared buffers in turn.
 * The age tests run both text forms, then look just past the given size for stray writes.
 */
#include "support/cstr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/slab.h"
#include "platform/testing/kernel_test.h"

namespace {

class CstrTest : public platform::testing::KernelTest {};

TEST_F(CstrTest, AsprintfAllocatesTheFormattedText) {
  char* s = nullptr;
  EXPECT_EQ(cstr_asprintf(&s, "%s-%d", "wg", 7), 4);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "wg-7");
  kfree(s);
  EXPECT_EQ(cstr_asprintf(&s, "%s", ""), 0);
  EXPECT_STREQ(s, "");
  kfree(s);

  // Four characters and the terminator make the 5 bytes named in the message.
  expect_error_log("malloc(5) failed");
  platform::AllocFailScope fail;
  // Starts from a non-null value, so the null checked below must have been stored by the failing
  // call.
  s = reinterpret_cast<char*>(1);
  EXPECT_EQ(cstr_asprintf(&s, "%s", "abcd"), -1);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(log_count("malloc(5) failed"), 1u);
}

TEST_F(CstrTest, CaseInsensitivePrefix) {
  struct Case {
    const char* text;
    const char* prefix;
    int want;
  } cases[] = {
      {"set", "SE", 1}, {"set", "sets", 0}, {"set", "", 1},   {"", "", 1},
      {"", "s", 0},     {"Unset", "uNS", 1}, {"set", "sex", 0}, {"SET", "set", 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cstr_casestarts_with(c.text, c.prefix), c.want) << c.text << " / " << c.prefix;
}

TEST_F(CstrTest, LastOccurrence) {
  const char* t = "aaa";
  EXPECT_EQ(cstr_strrstr(t, "aa"), t + 1);  // overlapping hits count
  EXPECT_EQ(cstr_strrstr(t, ""), t + 3);
  EXPECT_EQ(cstr_strrstr(t, "b"), nullptr);
  const char* u = "x.y.z";
  EXPECT_EQ(cstr_strrstr(u, "."), u + 3);
  EXPECT_EQ(cstr_strrstr(u, "x.y.z.w"), nullptr);
}

TEST_F(CstrTest, MacTextsLiveForNineCalls) {
  const u8 mac[6] = {0x00, 0x1a, 0x2B, 0xff, 0x00, 0x09};
  const char* first = cstr_macaddr2struc(mac);
  EXPECT_STREQ(first, "00:1A:2B:FF:00:09");
  std::string kept = first;
  u8 other[6] = {1, 2, 3, 4, 5, 6};
  const char* texts[8];
  // These calls use up the other 8 of the 9 ring buffers, so the next call comes back to the
  // first.
  for (int i = 0; i < 8; i++) texts[i] = cstr_macaddr2struc(other);
  EXPECT_STREQ(first, kept.c_str());  // still intact after 8 more
  for (int i = 0; i < 8; i++) EXPECT_NE(texts[i], first);
  EXPECT_EQ(cstr_macaddr2struc(other), first);  // the 10th call reuses it
}

TEST_F(CstrTest, AgeTexts) {
  // 90061 is 86400 + 3600 + 60 + 1, one of each unit. The plural follows the leading number: 90
  // gives "01:30 minute", 120 gives "02:00 minutes".
  struct Case {
    long secs;
    const char* verbose;
    const char* compact;
  } cases[] = {
      {90061, " 1 day 01:01:01 hour ", "1:01:01:01"},
      {90, " 01:30 minute ", "01:30"},
      {86400, " 1 day 0 seconds ", "1:00:00:00"},
      {-5, " 0 seconds ", "0"},
      {0, " 0 seconds ", "0"},
      {1, " 1 second ", "1"},
      {59, " 59 seconds ", "59"},
      {60, " 01:00 minute ", "01:00"},
      {120, " 02:00 minutes ", "02:00"},
      {3600, " 01:00:00 hour ", "01:00:00"},
      {7200, " 02:00:00 hours ", "02:00:00"},
      {86401, " 1 day 1 second ", "1:00:00:01"},
      {86460, " 1 day 01:00 minute ", "1:00:01:00"},
      {172800, " 2 days 0 seconds ", "2:00:00:00"},
      {10 * 86400 + 7325, " 10 days 02:02:05 hours ", "10:02:02:05"},
  };
  for (const auto& c : cases) {
    char buf[64];
    EXPECT_STREQ(cstr_age2str(buf, sizeof buf, c.secs, 0), c.verbose) << c.secs;
    EXPECT_STREQ(cstr_age2str(buf, sizeof buf, c.secs, 1), c.compact) << c.secs;
  }
}

TEST_F(CstrTest, AgeTextsNeverPassTheBuffer) {
  // The size counts the terminator: 6 bytes leave 5 characters for 90 seconds, hence the cut after
  // "01:3".
  struct Case {
    long secs;
    int compact;
    size_t size;
    const char* want;
  } cases[] = {
      {90, 0, 6, " 01:3"},
      {90061, 1, 4, "1:0"},
      {90061, 0, 8, " 1 day "},
      {90061, 1, 3, "1:"},  // the days piece alone fills it
      {5, 0, 1, ""},
  };
  for (const auto& c : cases) {
    char buf[32];
    // The filler lets the check of buf[c.size] notice a write just past the allowed bytes.
    std::memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(cstr_age2str(buf, c.size, c.secs, c.compact), buf);
    EXPECT_STREQ(buf, c.want) << c.secs << " in " << c.size;
    EXPECT_EQ(buf[c.size], 'Z');
  }
  // Size 0 has no room even for a terminator, so the byte must stay as it was.
  char z = 'Z';
  EXPECT_EQ(cstr_age2str(&z, 0, 5, 0), &z);
  EXPECT_EQ(z, 'Z');
  EXPECT_EQ(cstr_age2str(nullptr, 10, 5, 0), nullptr);
}

}  // namespace
