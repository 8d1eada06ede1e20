// Test helpers of the PPP binding and its engines.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace pppdptest {

// A print function of the /proc views that appends to a std::string.
inline int text_print(void* ctx, const char* fmt, ...) {
  char b[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(b, sizeof b, fmt, ap);
  va_end(ap);
  *static_cast<std::string*>(ctx) += b;
  return 0;
}

}  // namespace pppdptest
