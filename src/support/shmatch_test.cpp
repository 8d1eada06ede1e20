#include "support/shmatch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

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

// The matcher as first written: at a star followed by more pattern, try
// every later occurrence of the character after the star, recursively.
// Exponential, but its answers are the rule; the bounded matcher must give
// the same ones.
struct RefText {
  const char* p;
  const char* end;
  bool at_end() const { return (end && p >= end) || *p == '\0'; }
};

unsigned char ref_fold(unsigned char c, bool nocase) {
  return (nocase && c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

bool ref_match(RefText t, const char* pat, bool nocase) {
  while (*pat) {
    char pc = *pat;
    if (pc == '?') {
      if (t.at_end()) return false;
      t.p++;
      pat++;
      continue;
    }
    if (pc == '*') {
      pat++;
      if (*pat == '\0') return true;
      if (*pat == '\\') {
        pat++;
        if (*pat == '\0') return false;
      }
      unsigned char c = ref_fold(static_cast<unsigned char>(*pat), nocase);
      pat++;
      for (; !t.at_end(); t.p++) {
        if (ref_fold(static_cast<unsigned char>(*t.p), nocase) != c) continue;
        if (ref_match(RefText{t.p + 1, t.end}, pat, nocase)) return true;
      }
      return false;
    }
    if (pc == '\\') {
      pat++;
      if (*pat == '\0') return false;
      pc = *pat;
    }
    if (t.at_end()) return false;
    if (ref_fold(static_cast<unsigned char>(*t.p), nocase) != ref_fold(static_cast<unsigned char>(pc), nocase))
      return false;
    t.p++;
    pat++;
  }
  return t.at_end();
}

TEST(Shmatch, AgreesWithTheRecursiveRule) {
  // Few distinct characters, so that stars find many occurrences and
  // escapes, case and literal stars after stars all come up often.
  static const char alphabet[] = {'a', 'A', 'b', '*', '?', '\\', '\xFF'};
  std::mt19937 rng(0x5eed);
  auto draw = [&](size_t max) {
    std::string s(std::uniform_int_distribution<size_t>(0, max)(rng), ' ');
    for (auto& c : s) c = alphabet[std::uniform_int_distribution<size_t>(0, sizeof alphabet - 1)(rng)];
    return s;
  };
  for (int i = 0; i < 100000; i++) {
    std::string text = draw(10);
    std::string pat = draw(10);
    size_t len = std::uniform_int_distribution<size_t>(0, text.size() + 1)(rng);
    const char* t = text.c_str();
    const char* p = pat.c_str();
    ASSERT_EQ(shmatch(t, p), ref_match(RefText{t, nullptr}, p, false) ? 1 : 0) << "'" << text << "' ~ '" << pat << "'";
    ASSERT_EQ(shcasematch(t, p), ref_match(RefText{t, nullptr}, p, true) ? 1 : 0)
        << "'" << text << "' ~ '" << pat << "'";
    ASSERT_EQ(shcasenmatch(t, len, p), ref_match(RefText{t, t + len}, p, true) ? 1 : 0)
        << "'" << text << "' [" << len << "] ~ '" << pat << "'";
  }
}

TEST(Shmatch, ManyStarsOverARepetitiveText) {
  // The recursive rule tries every way of placing the stars here (about
  // 10^25 for the failing pattern); the answer must come without that.
  const std::string text(100, '\xFF');
  std::string pat;
  for (int i = 0; i < 27; i++) pat += "*\xFF";
  EXPECT_EQ(shmatch(text.c_str(), pat.c_str()), 1);
  EXPECT_EQ(shmatch(text.c_str(), (pat + "\xFE").c_str()), 0);
  EXPECT_EQ(shcasenmatch(text.c_str(), 26, pat.c_str()), 0);
  EXPECT_EQ(shcasenmatch(text.c_str(), 27, pat.c_str()), 1);
}

}  // namespace
