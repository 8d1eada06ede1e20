// Test helpers of the PPP binding and its engines.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace pppdptest {

// Appends the whole text, however long (a view gathered under a lock comes
// as one print).
inline void text_vprint(void* ctx, const char* fmt, va_list ap) {
  va_list ap2;
  va_copy(ap2, ap);
  const int n = vsnprintf(nullptr, 0, fmt, ap2);
  va_end(ap2);
  if (n <= 0) return;
  std::string b(size_t(n) + 1, '\0');
  vsnprintf(b.data(), b.size(), fmt, ap);
  b.resize(size_t(n));
  *static_cast<std::string*>(ctx) += b;
}

// A print function of the /proc views that appends to a std::string.
inline int text_print(void* ctx, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  text_vprint(ctx, fmt, ap);
  va_end(ap);
  return 0;
}

}  // namespace pppdptest
