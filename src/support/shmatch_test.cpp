#include "support/shmatch.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

struct Case {
  const char* text;
  const char* pattern;
  int want;
};

TEST(Shmatch, CaseSensitive) {
  const Case cases[] = {
      {"abc", "a?c", 1},    {"abc", "??", 0},      {"", "*", 1},        {"abc", "", 0},
      {"", "", 1},          {"", "?", 0},          {"eth0", "eth*", 1}, {"eth", "eth*", 1},
      {"xeth", "eth*", 0},  {"abcbc", "a*c", 1},   {"abcbd", "a*c", 0}, {"aXbYc", "a*b*c", 1},
      {"abc", "*?c", 0},    {"a?c", "*?c", 1},     {"abc", "**c", 0},   {"a*c", "a\\*c", 1},
      {"abc", "a\\*c", 0},  {"abc", "a\\bc", 1},   {"ab", "a\\", 0},    {"a", "a\\", 0},
      {"ABC", "abc", 0},    {"abc", "abc", 1},     {"abcd", "abc", 0},  {"ab", "abc", 0},
      {"x*y", "*\\*y", 1},  {"xay", "*\\*y", 0},   {"ab", "*\\", 0},    {"ppplcp", "ppp*", 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shmatch(c.text, c.pattern), c.want) << "'" << c.text << "' ~ '" << c.pattern << "'";
}

TEST(Shmatch, CaseInsensitive) {
  const Case cases[] = {
      {"xAbC", "*bc", 1}, {"ABC", "abc", 1}, {"abc", "ABC", 1}, {"abc", "A?C", 1},
      {"XABC", "*B?", 1}, {"ab[", "AB[", 1}, {"abd", "abc", 0}, {"\xC4", "\xE4", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shcasematch(c.text, c.pattern), c.want) << "'" << c.text << "' ~ '" << c.pattern << "'";
}

TEST(Shmatch, BoundedText) {
  // The bound holds for every step, the search after a star included.
  const char text[6] = {'a', 'b', 'c', 'd', 'e', 'f'};  // not terminated
  EXPECT_EQ(shcasenmatch(text, 3, "abc"), 1);
  EXPECT_EQ(shcasenmatch(text, 3, "ABC"), 1);
  EXPECT_EQ(shcasenmatch(text, 3, "abcd"), 0);
  EXPECT_EQ(shcasenmatch(text, 3, "a*f"), 0);
  EXPECT_EQ(shcasenmatch(text, 3, "a*"), 1);
  EXPECT_EQ(shcasenmatch(text, 6, "a*f"), 1);
  EXPECT_EQ(shcasenmatch(text, 0, "*"), 1);
  EXPECT_EQ(shcasenmatch(text, 0, "?"), 0);
  // A length past the terminator stops at the terminator.
  EXPECT_EQ(shcasenmatch("ab", 100, "ab"), 1);
  EXPECT_EQ(shcasenmatch("ab", 100, "*x"), 0);
}

}  // namespace
