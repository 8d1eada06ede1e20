// Text of a view gathered under a lock (see dpprint_locked.h).
#include "datapipe/dpprint_locked.h"

#include <cstdarg>

#include "platform/printk.h"

// Formats twice: a measuring pass gets the length, then the text is appended. After a failed
// allocation `failed` stays set and later calls add nothing.
int ipmasq_locked_print(void* ctx, const char* fmt, ...) {
  auto* t = static_cast<ipmasq_locked_text*>(ctx);
  if (t->failed) return 0;
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  const int n = kvsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (n < 0) {
    va_end(ap2);
    return 0;
  }
  if (t->len + size_t(n) + 1 > t->cap) {
    // Doubling starts at 1024: with len 1000 and n 100, 1101 bytes are needed, so cap becomes
    // 2048.
    size_t cap = t->cap ? t->cap : 1024;
    while (cap < t->len + size_t(n) + 1) cap *= 2;
    char* d = static_cast<char*>(krealloc(t->data, cap, GFP_ATOMIC));
    if (!d) {
      t->failed = true;
      va_end(ap2);
      return 0;
    }
    t->data = d;
    t->cap = cap;
  }
  kvsnprintf(t->data + t->len, t->cap - t->len, fmt, ap2);
  va_end(ap2);
  t->len += size_t(n);
  return n;
}
