/*
 * Helpers for C strings: formatting into fresh memory, prefix and last-match search, and texts for
 * MAC addresses and time spans. Ownership differs: cstr_asprintf hands over an allocated string by
 * way of cstr_vasprintf, cstr_macaddr2struc lends a slot of a static ring, and cstr_age2str fills
 * the caller's buffer through Appender.
 */
#include "support/cstr.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/printk.h"
#include "platform/slab.h"

int cstr_vasprintf(char** strp, const char* fmt, va_list ap) {
  *strp = nullptr;
  // Formatting uses up a va_list, so the measuring pass works on a copy and leaves ap for the real
  // one.
  va_list measure;
  va_copy(measure, ap);
  int len = kvsnprintf(nullptr, 0, fmt, measure);
  va_end(measure);
  if (len < 0) return -1;
  size_t size = size_t(len) + 1;
  // GFP_ATOMIC keeps the allocation from sleeping. On failure *strp stays null.
  char* p = static_cast<char*>(kmalloc(size, GFP_ATOMIC));
  if (!p) {
    printk(KERN_ERR "malloc(%zu) failed\n", size);
    return -1;
  }
  kvsnprintf(p, size, fmt, ap);
  *strp = p;
  return len;
}

int cstr_asprintf(char** strp, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = cstr_vasprintf(strp, fmt, ap);
  va_end(ap);
  return r;
}

int cstr_casestarts_with(const char* text, const char* prefix) {
  for (; *prefix; text++, prefix++) {
    if (!*text) return 0;
    // tolower is undefined for negative values, hence the casts for bytes above 0x7F.
    if (std::tolower(static_cast<unsigned char>(*text)) !=
        std::tolower(static_cast<unsigned char>(*prefix)))
      return 0;
  }
  return 1;
}

const char* cstr_strrstr(const char* text, const char* needle) {
  if (!*needle) return text + std::strlen(text);
  const char* last = nullptr;
  // Stepping by one character also finds overlapping matches: "aa" in "aaa" is found at index 1.
  for (const char* p = std::strstr(text, needle); p; p = std::strstr(p + 1, needle)) last = p;
  return last;
}

namespace {
// A returned MAC text stays intact for the next eight calls; the ninth reuses its slot.
constexpr int kMacRing = 9;
char mac_ring[kMacRing][32];
std::atomic<unsigned> mac_next{0};

// Appends a formatted piece, never beyond the buffer: the text is cut at
// size - 1 and stays terminated.
struct Appender {
  char* buf;
  size_t size;
  size_t pos;
  void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (pos + 1 >= size) return;
    va_list ap;
    va_start(ap, fmt);
    int n = kvsnprintf(buf + pos, size - pos, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    // kvsnprintf returns the untruncated length, so pos is held at size - 1, where later pieces
    // are dropped.
    pos = pos + size_t(n) >= size ? size - 1 : pos + size_t(n);
  }
};
}  // namespace

const char* cstr_macaddr2struc(const u8* mac) {
  char* b = mac_ring[mac_next.fetch_add(1, std::memory_order_relaxed) % kMacRing];
  std::snprintf(b, 32, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4],
                mac[5]);
  return b;
}

char* cstr_age2str(char* buf, size_t size, long s, int compact) {
  if (!buf) return nullptr;
  if (size == 0) return buf;
  buf[0] = 0;
  Appender a{buf, size, 0};
  if (s < 0) s = 0;
  // Remembers that days were printed, so that the compact form fills in zero fields: 5 gives "5",
  // but 86405 gives "1:00:00:05".
  bool written = false;
  if (s >= 86400) {
    long d = s / 86400;
    if (compact)
      a.add("%ld:", d);
    else if (s < 172800)
      a.add(" %ld day", d);
    else
      a.add(" %ld days", d);
    s %= 86400;
    written = true;
  }
  // Whole days are already taken off, so h stays below 24: 90061 seconds leaves 3661, which is
  // 01:01:01 after 1 day.
  long h = s / 3600, m = (s / 60) % 60, x = s % 60;
  if (s >= 3600) {
    if (compact)
      a.add("%02ld:%02ld:%02ld", h, m, x);
    else if (s < 7200)
      a.add(" %02ld:%02ld:%02ld hour ", h, m, x);
    else
      a.add(" %02ld:%02ld:%02ld hours ", h, m, x);
  } else if (s >= 60) {
    if (compact)
      written ? a.add("00:%02ld:%02ld", m, x) : a.add("%02ld:%02ld", m, x);
    else if (s < 120)
      a.add(" %02ld:%02ld minute ", m, x);
    else
      a.add(" %02ld:%02ld minutes ", m, x);
  } else {
    if (compact)
      written ? a.add("00:00:%02ld", x) : a.add("%ld", x);
    else if (s == 1)
      a.add(" %ld second ", x);
    else
      a.add(" %ld seconds ", x);
  }
  return buf;
}
