#include "support/shmatch.h"

#include <cstring>

namespace {

struct Text {
  const char* p;
  const char* end;  // one past the last byte, or null: up to the NUL
  // A NUL ends a bounded text too, so a length larger than the text never
  // reads past its terminator.
  bool at_end() const { return (end && p >= end) || *p == '\0'; }
};

inline unsigned char fold(unsigned char c, bool nocase) {
  return (nocase && c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

bool match(Text t, const char* pat, bool nocase) {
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
      // The character after the star is taken literally, whatever it is.
      if (*pat == '\\') {
        pat++;
        if (*pat == '\0') return false;
      }
      unsigned char c = fold(static_cast<unsigned char>(*pat), nocase);
      pat++;
      for (; !t.at_end(); t.p++) {
        if (fold(static_cast<unsigned char>(*t.p), nocase) != c) continue;
        Text rest{t.p + 1, t.end};
        if (match(rest, pat, nocase)) return true;
      }
      return false;
    }
    if (pc == '\\') {
      pat++;
      if (*pat == '\0') return false;
      pc = *pat;
    }
    if (t.at_end()) return false;
    if (fold(static_cast<unsigned char>(*t.p), nocase) != fold(static_cast<unsigned char>(pc), nocase))
      return false;
    t.p++;
    pat++;
  }
  return t.at_end();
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
