/*
 * Appends and reads typed elements in a byte buffer, each a type byte, a 16-bit length for strings
 * and blocks, and the value with its high byte first. Appends reserve their space through claim,
 * which moves the used length only when the whole element fits. Reads go through take_fixed or
 * take_counted, which check type and length before they move the position. A finished buffer
 * stores both counters as leading words, and cmdbuf_reader_init picks them up again.
 */
#include "vpn/cmdbuf.h"

#include <cstring>

namespace {

// Comparing against the difference avoids a sum that could wrap; the first test keeps the
// subtraction from going below zero.
bool fits(const cmdbuf_writer* w, size_t n) { return w->used <= w->room && w->room - w->used >= n; }

// The position comes from the message itself and may lie past the end. It then counts as nothing
// left, so every read fails before touching data.
u32 left(const cmdbuf_reader* r) { return r->pos < r->used ? r->used - r->pos : 0; }

// The type byte and room for `n` value bytes: where the value goes, or null
// (the element is left out).
u8* claim(cmdbuf_writer* w, u8 type, size_t n) {
  if (!fits(w, 1 + n)) return nullptr;
  u8* at = w->data + w->used;
  at[0] = type;
  w->used += u32(1 + n);
  return at + 1;
}

bool put_bytes(cmdbuf_writer* w, u8 type, const void* bytes, size_t n) {
  u8* at = claim(w, type, n);
  if (at) memcpy(at, bytes, n);
  return at;
}

// A number of `n` bytes, most significant first.
bool put_number(cmdbuf_writer* w, u8 type, u64 value, size_t n) {
  u8* at = claim(w, type, n);
  if (!at) return false;
  // Fills from the last byte backwards: 0x1234 in two bytes stores 0x34 at index 1, then 0x12 at
  // index 0.
  for (size_t i = n; i-- > 0; value >>= 8) at[i] = u8(value);
  return true;
}

bool put_counted(cmdbuf_writer* w, u8 type, const void* bytes, size_t n, bool nul) {
  const size_t len = n + (nul ? 1 : 0);
  // The length field has 16 bits and counts the NUL, so 65534 characters are the longest string
  // that can be written.
  if (len > 0xFFFF) return false;
  u8* at = claim(w, type, 2 + len);
  if (!at) return false;
  put_be16(at, u16(len));
  if (n) memcpy(at + 2, bytes, n);
  if (nul) at[2 + n] = 0;
  return true;
}

// A string or block header: its length, or -1.
long take_counted(cmdbuf_reader* r, u8 type) {
  // On success the position stops at the first value byte, and the caller must add the length
  // after using the value. On failure it does not move.
  if (left(r) < 3 || r->data[r->pos] != type) return -1;
  const u32 n = get_be16(r->data + r->pos + 1);
  if (left(r) - 3 < n) return -1;
  r->pos += 3;
  return long(n);
}

// A fixed-size value of the type: where it lies, or null.
const u8* take_fixed(cmdbuf_reader* r, u8 type, u32 n) {
  if (left(r) < 1 + n || r->data[r->pos] != type) return nullptr;
  const u8* at = r->data + r->pos + 1;
  r->pos += 1 + n;
  return at;
}

}  // namespace

void cmdbuf_finish(cmdbuf* b, const cmdbuf_writer* w) {
  put_be32(b->used, w->used);
  put_be32(b->pos, 0);
}

bool cmdbuf_put_u32(cmdbuf_writer* w, u32 value) { return put_number(w, CMDBUF_T_U32, value, 4); }

bool cmdbuf_put_string(cmdbuf_writer* w, const char* text) {
  if (!text) text = "";
  return put_counted(w, CMDBUF_T_STRING, text, strlen(text), true);
}

bool cmdbuf_put_block(cmdbuf_writer* w, const void* bytes, u32 len) {
  return put_counted(w, CMDBUF_T_BLOCK, bytes, bytes ? len : 0, false);
}

bool cmdbuf_put_ipv4(cmdbuf_writer* w, const u8 addr[4]) { return put_bytes(w, CMDBUF_T_IPV4, addr, 4); }
bool cmdbuf_put_mac(cmdbuf_writer* w, const u8 mac[6]) { return put_bytes(w, CMDBUF_T_MAC, mac, 6); }
bool cmdbuf_put_port(cmdbuf_writer* w, u16 port) { return put_number(w, CMDBUF_T_PORT, port, 2); }
bool cmdbuf_put_ipv6(cmdbuf_writer* w, const u8 addr[16]) { return put_bytes(w, CMDBUF_T_IPV6, addr, 16); }
bool cmdbuf_put_u32b(cmdbuf_writer* w, u32 value) { return put_number(w, CMDBUF_T_U32B, value, 4); }
bool cmdbuf_put_u8(cmdbuf_writer* w, u8 value) { return put_number(w, CMDBUF_T_U8, value, 1); }
bool cmdbuf_put_u16(cmdbuf_writer* w, u16 value) { return put_number(w, CMDBUF_T_U16, value, 2); }
bool cmdbuf_put_u64(cmdbuf_writer* w, u64 value) { return put_number(w, CMDBUF_T_U64, value, 8); }

bool cmdbuf_put_inaddr(cmdbuf_writer* w, const cmdbuf_inaddr* a) {
  if (!a) return false;
  if (a->family == 2) return cmdbuf_put_ipv4(w, a->addr);
  if (a->family == 10) return cmdbuf_put_ipv6(w, a->addr);
  return false;
}

bool cmdbuf_reader_init(cmdbuf_reader* r, const void* buf, u32 len) {
  if (!buf || len < 8) return false;
  const u8* b = static_cast<const u8*>(buf);
  const u32 used = get_be32(b);
  // A length word beyond the bytes handed in is a lie about the record.
  if (used > len - 8) return false;
  r->data = b + 8;
  r->used = used;
  // The position is taken over unchecked; left() deals with one beyond the used length.
  r->pos = get_be32(b + 4);
  return true;
}

int cmdbuf_get_u32(cmdbuf_reader* r, u8 type, u32* value) {
  const u8* at = take_fixed(r, type, 4);
  if (!at) return -1;
  *value = get_be32(at);
  return 0;
}

int cmdbuf_get_port(cmdbuf_reader* r, u16* value) {
  const u8* at = take_fixed(r, CMDBUF_T_PORT, 2);
  if (!at) return -1;
  *value = get_be16(at);
  return 0;
}

int cmdbuf_get_string64(cmdbuf_reader* r, char out[64]) {
  const long n = take_counted(r, CMDBUF_T_STRING);
  if (n < 0) return -1;
  // A longer string is cut to 63 bytes, but the position still passes its full length, so the next
  // element is found.
  const size_t k = n < 63 ? size_t(n) : 63;
  memcpy(out, r->data + r->pos, k);
  out[k] = 0;
  r->pos += u32(n);
  return 0;
}

int cmdbuf_get_string(cmdbuf_reader* r, const char** text) {
  // take_counted has already passed the header when the NUL check runs, so the old position is
  // kept to undo that on failure.
  const u32 at = r->pos;
  const long n = take_counted(r, CMDBUF_T_STRING);
  if (n < 0) return -1;
  const u8* s = r->data + r->pos;
  if (n == 0 || !memchr(s, 0, size_t(n))) {
    r->pos = at;
    return -1;
  }
  *text = reinterpret_cast<const char*>(s);
  r->pos += u32(n);
  return 0;
}

int cmdbuf_get_inaddr(cmdbuf_reader* r, cmdbuf_inaddr* out) {
  *out = {};
  // A failed take_fixed leaves the position alone, so the IPv6 attempt sees the same element.
  if (const u8* a = take_fixed(r, CMDBUF_T_IPV4, 4)) {
    out->family = 2;
    memcpy(out->addr, a, 4);
    return 0;
  }
  if (const u8* a = take_fixed(r, CMDBUF_T_IPV6, 16)) {
    out->family = 10;
    memcpy(out->addr, a, 16);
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
