// Hex helpers shared by the digest and cipher tests.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

namespace vpncrypt_test {

// Digits are taken in pairs. A space where a pair would start is skipped: stepping back one before
// the loop adds two moves on by one. A lone last digit is dropped.
inline std::vector<u8> unhex(const std::string& s) {
  std::vector<u8> out;
  // Setting bit 0x20 folds upper case to lower, so 'A' and 'a' both give 10.
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    if (s[i] == ' ') {
      --i;
      continue;
    }
    out.push_back(u8(nib(s[i]) << 4 | nib(s[i + 1])));
  }
  return out;
}

// Lower case without separators, so results can be compared as text.
inline std::string hex(const u8* p, size_t n) {
  static const char* x = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += x[p[i] >> 4];
    s += x[p[i] & 15];
  }
  return s;
}
inline std::string hex(const std::vector<u8>& v) { return hex(v.data(), v.size()); }

inline std::vector<u8> rep(u8 b, size_t n) { return std::vector<u8>(n, b); }
inline std::vector<u8> bytes(const std::string& s) { return std::vector<u8>(s.begin(), s.end()); }

inline bool all_zero(const void* p, size_t n) {
  const u8* b = static_cast<const u8*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i]) return false;
  return true;
}

}  // namespace vpncrypt_test
