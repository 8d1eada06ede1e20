#include "support/dnsutil.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/slab.h"
#include "platform/spinlock.h"
#include "support/xxxmsg.h"

namespace {

// Compression pointers carry 14 bits of offset.
constexpr size_t kMaxPointerOffset = 0x3FFF;
constexpr size_t kWireNameBuf = 256;

// -1: not asked yet (also after the flag table was freed); -2: asked, and
// the table had no handle to give. A line without a valid handle is always
// written, so then every trace line is (once asked, the table is not asked
// again for each line, which would log its error every time).
int dnsutil_handle = -1;

bool dnsutil_tracing() {
  int h = READ_ONCE(dnsutil_handle);
  if (h == -1) {
    h = debug_gethandle_kept("dnsutil", &dnsutil_handle);
    if (h < 0) {
      h = -2;
      WRITE_ONCE(dnsutil_handle, h);
    }
  }
  return h < 0 || debug_handle_value(h) != 0;
}

__attribute__((format(printf, 1, 2))) void dnstrace(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vdebugmsg(READ_ONCE(dnsutil_handle), fmt, ap);
  va_end(ap);
}

ptrdiff_t trace_offset(const u8* msg, const u8* pos) {
  return static_cast<ptrdiff_t>(reinterpret_cast<uintptr_t>(pos) - reinterpret_cast<uintptr_t>(msg));
}

// Wire name to text for trace lines only: at most 255 characters, never
// reading past `nameend` nor outside [msg, msgend), pointer chains bounded.
void trace_name(char (&out)[256], const u8* name, const u8* nameend, const u8* msg,
                const u8* msgend) {
  size_t len = 0;
  out[0] = 0;
  auto add = [&](const char* s, size_t n) {
    if (len + n > 255) return false;
    memcpy(out + len, s, n);
    len += n;
    out[len] = 0;
    return true;
  };
  const u8* p = name;
  const u8* lim = nameend;
  int jumps = 0;
  while (p < lim && *p != 0) {
    u8 b = *p;
    if (b >= 192) {
      if (!msg) {
        add(".=>", 3);
        return;
      }
      size_t off = lim - p >= 2 ? get_be16(p) & kMaxPointerOffset : SIZE_MAX;
      if (off >= size_t(msgend - msg) || ++jumps > 64) {
        add(".=>ILL", 6);
        return;
      }
      p = msg + off;
      lim = msgend;
      continue;
    }
    if (b >= 64) {
      add(".~>", 3);
      return;
    }
    if (size_t(lim - p) <= b) return;
    if (len + (len ? 1 : 0) + b > 255) {
      add("...", 3);
      return;
    }
    if (len) add(".", 1);
    add(reinterpret_cast<const char*>(p + 1), b);
    p += 1 + b;
  }
}

// Offset of a place in the message, after the header and before `limit`,
// that holds exactly the labels of `suffix` and ends there; -1 if none.
long finddnsname(const u8* msg, size_t limit, const u8* suffix, const u8* suffixend) {
  if (dnsutil_tracing()) {
    char text[256];
    trace_name(text, suffix, suffixend, msg, msg + limit);
    dnstrace("%s(%p/%zd): %s", "finddnsname", static_cast<const void*>(msg), ptrdiff_t(limit), text);
  }
  size_t first = suffix[0];
  for (size_t p = DNS_HEADER_LEN; p + first + 1 < limit && p <= kMaxPointerOffset; p++) {
    size_t q = p;
    const u8* s = suffix;
    bool match = false;
    for (;;) {
      if (q >= limit) break;
      u8 b = msg[q];
      // A byte of 64 to 191 is no valid start of anything: pointing at a name
      // that holds one would hand the reader a name it must refuse.
      if (b >= 64 && b < 192) break;
      if (b >= 192) {
        if (q + 1 >= limit) break;
        size_t t = get_be16(msg + q) & kMaxPointerOffset;
        if (t >= limit || msg[t] >= 64) break;
        q = t;
        b = msg[q];
      }
      if (*s == 0) {
        match = b == 0;
        break;
      }
      if (b != *s || q + 1 + b > limit || memcmp(msg + q + 1, s + 1, b) != 0) break;
      q += 1 + b;
      s += 1 + b;
    }
    if (match) {
      if (dnsutil_tracing()) dnstrace("found(%p): at offset %zd", static_cast<const void*>(msg), ptrdiff_t(p));
      return long(p);
    }
  }
  return -1;
}

// Writes a well-formed wire name (as dnsutil_gendnsname made it) at `pos`,
// replacing its longest suffix already present in the message by a pointer.
u8* putdnsname_raw(u8* msg, u8* pos, u8* end, const u8* name, size_t namelen) {
  const u8* nameend = name + namelen;
  if (dnsutil_tracing()) {
    char text[256];
    trace_name(text, name, nameend, msg, pos);
    dnstrace("%s(%p/%zd): %s", "putdnsname_raw", static_cast<void*>(msg), trace_offset(msg, pos), text);
  }
  if (name[0] == 0) {
    if (pos >= end) return nullptr;
    *pos = 0;
    return pos + 1;
  }
  // Only what was written before this name is searched.
  const size_t limit = size_t(pos - msg);
  const u8* suffix = name;
  int copied = 0;
  for (;;) {
    if (*suffix == 0) {
      *pos = 0;  // the last label copy left room for it
      if (dnsutil_tracing())
        dnstrace("%s(%p): NOT compressed (%d)", "putdnsname_raw", static_cast<void*>(msg), copied);
      return pos + 1;
    }
    long at = finddnsname(msg, limit, suffix, nameend);
    if (at >= 0) {
      if (end - pos < 2) return nullptr;
      put_be16(pos, u16(0xC000 | at));
      if (dnsutil_tracing())
        dnstrace("%s(%p): compressed (%d uncompressed)", "putdnsname_raw", static_cast<void*>(msg), copied);
      return pos + 2;
    }
    size_t len = suffix[0];
    if (end - pos <= ptrdiff_t(len + 1)) return nullptr;
    memcpy(pos, suffix, len + 1);
    pos += len + 1;
    suffix += len + 1;
    copied++;
    if (*suffix != 0 && end - pos < 2) return nullptr;
  }
}

// Appends k characters of text under the room rule: the text must stay
// three bytes shorter than the buffer. At most four characters come at a
// time, one byte of the name: a plain loop, not a memcpy call per byte.
bool text_append(char* buf, size_t bufsize, size_t* len, const char* s, size_t k) {
  if (*len + k + 3 > bufsize) return false;
  for (size_t i = 0; i < k; i++) buf[*len + i] = s[i];
  *len += k;
  buf[*len] = 0;
  return true;
}

}  // namespace

const u8* dnsutil_skipdnsname(const u8* msg, const u8* pos, const u8* end) {
  if (!pos || !end) return nullptr;
  if (pos >= end) return pos;
  const u8* p = pos;
  for (;;) {
    u8 len = *p;
    if (len == 0) return p + 1;
    if (len < 64) {
      // The label must end before the end: something has to follow it.
      if (end - p <= ptrdiff_t(len) + 1) return nullptr;
      p += 1 + len;
      continue;
    }
    if (len < 192) return nullptr;
    if (end - p < 2) return nullptr;
    size_t off = get_be16(p) & kMaxPointerOffset;
    if (msg && (msg > end || off >= size_t(end - msg))) return nullptr;
    return p + 2;
  }
}

const u8* dnsutil_getfqdn(char* buf, size_t bufsize, const u8* msg, const u8* pos, const u8* end) {
  if (!buf || bufsize == 0) return nullptr;
  buf[0] = 0;
  if (!pos || !end) return nullptr;
  if (pos >= end) return pos;
  const size_t msglen = msg && msg <= end ? size_t(end - msg) : 0;
  size_t len = 0;
  size_t visited = 0;  // bytes walked so far: this bounds pointer loops
  const u8* result = nullptr;
  const u8* p = pos;
  for (;;) {
    u8 b = *p;
    if (b == 0) return result ? result : p + 1;
    if (b >= 192) {
      if (!msg || end - p < 2) return nullptr;
      size_t off = get_be16(p) & kMaxPointerOffset;
      if (off >= msglen || visited + 2 > msglen) return nullptr;
      visited += 2;
      if (!result) result = p + 2;
      p = msg + off;
      continue;
    }
    if (b >= 64) return nullptr;
    if (end - p <= ptrdiff_t(b) + 1) return nullptr;
    if (len && !text_append(buf, bufsize, &len, ".", 1)) return nullptr;
    for (const u8* c = p + 1; c < p + 1 + b; c++) {
      bool ok;
      if (*c == '.') {
        ok = text_append(buf, bufsize, &len, "\\.", 2);
      } else if (*c < 0x20 || *c >= 0x7F) {
        // "\ddd", three decimal digits: this runs per byte of hostile
        // names, so no printf here.
        const char esc[4] = {'\\', char('0' + *c / 100), char('0' + *c / 10 % 10),
                             char('0' + *c % 10)};
        ok = text_append(buf, bufsize, &len, esc, 4);
      } else {
        ok = text_append(buf, bufsize, &len, reinterpret_cast<const char*>(c), 1);
      }
      if (!ok) return nullptr;
    }
    visited += size_t(b) + 1;
    p += 1 + b;
  }
}

int dnsutil_gendnsname(const char* text, u8* out, u8* end) {
  if (!text || !out || !end || out >= end) return 0;
  u8* p = out;
  const char* s = text;
  while (*s) {
    const char* dot = strchr(s, '.');
    size_t n = dot ? size_t(dot - s) : strlen(s);
    if (n == 0 || n >= 64) return 0;
    // Length byte, label, and still a byte left for what follows.
    if (end - p <= ptrdiff_t(n) + 1) return 0;
    *p = u8(n);
    memcpy(p + 1, s, n);
    p += n + 1;
    if (!dot) break;
    s = dot + 1;
  }
  *p = 0;
  return int(p - out) + 1;
}

u8* dnsutil_putfqdn(const char* text, u8* msg, u8* pos, u8* end) {
  if (!text || !pos || !end) return nullptr;
  if (dnsutil_tracing())
    dnstrace("%s(%p/%zd): %s", "dnsutil_putfqdn", static_cast<void*>(msg), trace_offset(msg, pos), text);
  if (!msg) {
    int n = dnsutil_gendnsname(text, pos, end);
    return n ? pos + n : nullptr;
  }
  if (pos < msg || pos > end) return nullptr;
  auto* wire = static_cast<u8*>(kmalloc(kWireNameBuf, GFP_ATOMIC));
  if (!wire) return nullptr;
  u8* r = nullptr;
  int n = dnsutil_gendnsname(text, wire, wire + kWireNameBuf);
  if (n) r = putdnsname_raw(msg, pos, end, wire, size_t(n));
  kfree(wire);
  return r;
}

const u8* dnsutil_getuint16(u16* value, const u8* pos) {
  *value = get_be16(pos);
  return pos + 2;
}

const u8* dnsutil_getuint32(u32* value, const u8* pos) {
  *value = get_be32(pos);
  return pos + 4;
}

u8* dnsutil_putuint16(u16 value, u8* pos, u8* end) {
  if (!pos || !end || pos > end || end - pos < 2) return nullptr;
  put_be16(pos, value);
  return pos + 2;
}

u8* dnsutil_putuint32(u32 value, u8* pos, u8* end) {
  if (!pos || !end || pos > end || end - pos < 4) return nullptr;
  put_be32(pos, value);
  return pos + 4;
}

int dns_is_subdomain(const char* name, const char* domain, size_t domainlen) {
  size_t n = strlen(name);
  if (n < domainlen) return 0;
  const char* tail = name + (n - domainlen);
  if (n > domainlen && tail[-1] != '.') return 0;
  for (size_t i = 0; i < domainlen; i++) {
    unsigned char a = u8(tail[i]), b = u8(domain[i]);
    if (a >= 'A' && a <= 'Z') a = u8(a + 32);
    if (b >= 'A' && b <= 'Z') b = u8(b + 32);
    if (a != b) return 0;
  }
  return 1;
}
