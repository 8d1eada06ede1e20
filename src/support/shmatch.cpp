#include "support/shmatch.h"

namespace {

struct Text {
  const char* p;
  const char* end;  // one past the last byte, or null: up to the NUL
  // A NUL ends a bounded text too, so a length larger than the text never
  // reads past its terminator.
  bool at_end(const char* q) const { return (end && q >= end) || *q == '\0'; }
};

inline unsigned char fold(unsigned char c, bool nocase) {
  return (nocase && c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// A star followed by more pattern is "any run, then the literal character c
// that follows the star", so a pattern is a sequence of literals, '?' and
// stars, and a match of the whole text only ever needs to revisit the most
// recent star: whatever an earlier star could still swallow, the later one
// can swallow as well, because everything between them is already matched
// at the earliest place. So, instead of searching every occurrence of c
// recursively (exponential in the number of stars), remember where the
// last star's run began, and when the pattern after it fails, let that run
// take one more character and retry. Each retry moves the run's start
// forward by one, so the work is bounded by text length x pattern length,
// and nothing is allocated.
bool match(Text t, const char* pat, bool nocase) {
  const char* s = t.p;
  const char* p = pat;
  bool literal = false;          // *p is the character after a star
  const char* star_p = nullptr;  // the character after the last star
  const char* star_s = nullptr;  // where that star's run ends so far
  for (;;) {
    if (!literal && *p == '*') {
      p++;
      if (*p == '\0') return true;
      if (*p == '\\') {
        p++;
        // A pattern that ends in a single backslash matches no text.
        if (*p == '\0') return false;
      }
      star_p = p;
      star_s = s;
      literal = true;
      continue;
    }
    bool ok;
    if (*p == '\0') {
      if (t.at_end(s)) return true;
      ok = false;
    } else {
      bool any = false;
      unsigned char pc;
      if (literal) {
        pc = static_cast<unsigned char>(*p);
      } else if (*p == '?') {
        any = true;
        pc = 0;
      } else {
        if (*p == '\\') {
          p++;
          if (*p == '\0') return false;
        }
        pc = static_cast<unsigned char>(*p);
      }
      ok = !t.at_end(s) && (any || fold(static_cast<unsigned char>(*s), nocase) == fold(pc, nocase));
      if (ok) {
        s++;
        p++;
        literal = false;
      }
    }
    if (ok) continue;
    // The last star's run takes one more character, if there is one.
    if (!star_p || t.at_end(star_s)) return false;
    star_s++;
    s = star_s;
    p = star_p;
    literal = true;
  }
}

}  // namespace

int shmatch(const char* text, const char* pattern) {
  return match(Text{text, nullptr}, pattern, false) ? 1 : 0;
}

int shcasematch(const char* text, const char* pattern) {
  return match(Text{text, nullptr}, pattern, true) ? 1 : 0;
}

int shcasenmatch(const char* text, size_t len, const char* pattern) {
  return match(Text{text, text + len}, pattern, true) ? 1 : 0;
}
