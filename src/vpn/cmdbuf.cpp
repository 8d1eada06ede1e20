#include "vpn/cmdbuf.h"

#include <cstring>

namespace {

bool fits(const cmdbuf_writer* w, u32 n) { return w->used <= w->room && w->room - w->used >= n; }

u32 left(const cmdbuf_reader* r) { return r->pos < r->used ? r->used - r->pos : 0; }

// A string or block header: its length, or -1.
long take_counted(cmdbuf_reader* r, u8 type) {
  if (left(r) < 3 || r->data[r->pos] != type) return -1;
  const u32 n = get_be16(r->data + r->pos + 1);
  if (left(r) - 3 < n) return -1;
  r->pos += 3;
  return long(n);
}

}  // namespace

void cmdbuf_put_u32(cmdbuf_writer* w, u32 value) {
  if (!fits(w, 5)) return;
  w->data[w->used] = CMDBUF_T_U32;
  put_be32(w->data + w->used + 1, value);
  w->used += 5;
}

void cmdbuf_put_string(cmdbuf_writer* w, const char* text) {
  if (!text) text = "";
  const size_t n = strlen(text) + 1;
  if (n > 0xFFFF || !fits(w, u32(3 + n))) return;
  w->data[w->used] = CMDBUF_T_STRING;
  put_be16(w->data + w->used + 1, u16(n));
  memcpy(w->data + w->used + 3, text, n);
  w->used += u32(3 + n);
}

bool cmdbuf_reader_init(cmdbuf_reader* r, const void* buf, u32 len) {
  if (!buf || len < 8) return false;
  const u8* b = static_cast<const u8*>(buf);
  const u32 used = get_be32(b);
  r->data = b + 8;
  // Never past what was handed in, whatever the length word says.
  r->used = used < len - 8 ? used : len - 8;
  r->pos = get_be32(b + 4);
  return true;
}

int cmdbuf_get_u32(cmdbuf_reader* r, u8 type, u32* value) {
  if (left(r) < 5 || r->data[r->pos] != type) return -1;
  *value = get_be32(r->data + r->pos + 1);
  r->pos += 5;
  return 0;
}

int cmdbuf_get_string64(cmdbuf_reader* r, char out[64]) {
  const long n = take_counted(r, CMDBUF_T_STRING);
  if (n < 0) return -1;
  const size_t k = n < 63 ? size_t(n) : 63;
  memcpy(out, r->data + r->pos, k);
  out[k] = 0;
  r->pos += u32(n);
  return 0;
}

int cmdbuf_get_inaddr(cmdbuf_reader* r, cmdbuf_inaddr* out) {
  *out = {};
  if (left(r) >= 5 && r->data[r->pos] == CMDBUF_T_IPV4) {
    out->family = 2;
    memcpy(out->addr, r->data + r->pos + 1, 4);
    r->pos += 5;
    return 0;
  }
  if (left(r) >= 17 && r->data[r->pos] == CMDBUF_T_IPV6) {
    out->family = 10;
    memcpy(out->addr, r->data + r->pos + 1, 16);
    r->pos += 17;
    return 0;
  }
  return -1;
}

int cmdbuf_get_block(cmdbuf_reader* r, const u8** at, u32* len) {
  const long n = take_counted(r, CMDBUF_T_BLOCK);
  if (n < 0) return -1;
  *at = n ? r->data + r->pos : nullptr;
  *len = u32(n);
  r->pos += u32(n);
  return 0;
}
