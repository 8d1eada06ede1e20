// The TLS server-name reader. Every length is held against what its
// structure has left before it is used: the record bounds the handshake,
// the handshake the extensions, the extensions the server_name list and the
// list the name. Only the first record is read.
#include "urlfilter/https_sni.h"

#include <cstring>

#include "platform/errno.h"
#include "urlfilter/http_filter_int.h"

namespace {

// Names of at most SNI_NAME_MAX bytes and their NUL.
kmem_cache* g_names;

enum : u32 {
  S_RECORD_TYPE,
  S_RECORD_VERSION,
  S_RECORD_LENGTH,
  S_HS_TYPE,
  S_HS_LENGTH,
  S_HELLO_VERSION,
  S_SESSION_ID_LEN,
  S_CIPHERS_LEN,
  S_COMPRESSION_LEN,
  S_EXTENSIONS_LEN,
  S_EXT_TYPE,
  S_EXT_LEN,
  S_LIST_LEN,
  S_NAME_TYPE,
  S_ENTRY_SKIP,
  S_NAME_LEN,
  S_NAME,
};

// The name's bytes into its object. Out of line: with the name's length
// known to be at most SNI_NAME_MAX the compiler would copy inline with a
// string instruction whose start-up costs more than the whole walk; the
// library's copy moves a short name in a few loads and stores.
__attribute__((noinline)) void copy_name(char* to, const u8* from, u32 n) {
  memcpy(to, from, n);
  to[n] = 0;
}

inline int fail(https_sni_parser_state* st, s16 r) {
  st->result = r;
  return r;
}

// Collects one byte of an n-byte field; true with the field complete.
inline bool collect(https_sni_parser_state* st, u8 b, unsigned n) {
  st->field[4 - n + st->byte_index] = b;
  if (++st->byte_index < n) return false;
  st->byte_index = 0;
  return true;
}
inline u16 field16(const https_sni_parser_state* st) { return u16(st->field[2] << 8 | st->field[3]); }
inline u32 field32(const https_sni_parser_state* st) {
  return u32(st->field[0]) << 24 | u32(st->field[1]) << 16 | u32(st->field[2]) << 8 | st->field[3];
}
inline bool version_ok(const https_sni_parser_state* st) { return st->field[2] >= 3 && field16(st) != 0x0300; }

// One byte in the current state: 0 go on, else the result.
int step(https_sni_parser_state* st, u8 b) {
  switch (st->state) {
    case S_RECORD_TYPE:
      if (b != 22) return fail(st, SNI_ERR_RECORD_TYPE);
      st->state = S_RECORD_VERSION;
      return 0;
    case S_RECORD_VERSION:
      if (!collect(st, b, 2)) return 0;
      if (!version_ok(st)) return fail(st, SNI_ERR_RECORD_VERSION);
      st->state = S_RECORD_LENGTH;
      return 0;
    case S_RECORD_LENGTH:
      if (!collect(st, b, 2)) return 0;
      st->remaining = field16(st);
      if (st->remaining == 0) return fail(st, SNI_NONE);
      if (st->remaining == SNI_NO_LIMIT) return fail(st, SNI_ERR_RECORD_LENGTH);
      st->state = S_HS_TYPE;
      return 0;
    case S_HS_TYPE:
      if (b != 1) return fail(st, SNI_ERR_HANDSHAKE_TYPE);
      st->field[0] = 0;
      st->state = S_HS_LENGTH;
      return 0;
    case S_HS_LENGTH: {
      if (!collect(st, b, 3)) return 0;
      const u32 n = field32(st);
      if (n > st->remaining) return fail(st, SNI_ERR_HANDSHAKE_BEYOND);
      st->remaining = u16(n);
      if (n == SNI_NO_LIMIT) return fail(st, SNI_ERR_HANDSHAKE_LENGTH);
      st->state = S_HELLO_VERSION;
      return 0;
    }
    case S_HELLO_VERSION:
      if (!collect(st, b, 2)) return 0;
      if (!version_ok(st)) return fail(st, SNI_ERR_HELLO_VERSION);
      st->skip = 32;
      st->state = S_SESSION_ID_LEN;
      return 0;
    case S_SESSION_ID_LEN:
      st->skip = b;
      st->state = S_CIPHERS_LEN;
      return 0;
    case S_CIPHERS_LEN:
      if (!collect(st, b, 2)) return 0;
      st->skip = field16(st);
      st->state = S_COMPRESSION_LEN;
      return 0;
    case S_COMPRESSION_LEN:
      st->skip = b;
      st->state = S_EXTENSIONS_LEN;
      return 0;
    case S_EXTENSIONS_LEN: {
      if (!collect(st, b, 2)) return 0;
      const u16 n = field16(st);
      if (n > st->remaining) return fail(st, SNI_ERR_EXTENSIONS_BEYOND);
      st->remaining = n;
      if (n == SNI_NO_LIMIT) return fail(st, SNI_ERR_EXTENSIONS_LENGTH);
      st->state = S_EXT_TYPE;
      return 0;
    }
    case S_EXT_TYPE:
      if (!collect(st, b, 2)) return 0;
      st->ext_type = field16(st);
      st->state = S_EXT_LEN;
      return 0;
    case S_EXT_LEN:
      if (!collect(st, b, 2)) return 0;
      if (st->ext_type != 0) {
        st->skip = field16(st);
        st->state = S_EXT_TYPE;
      } else {
        st->state = S_LIST_LEN;
      }
      return 0;
    case S_LIST_LEN:
      if (!collect(st, b, 2)) return 0;
      st->list_remaining = field16(st);
      if (st->list_remaining > st->remaining) return fail(st, SNI_ERR_LIST_LENGTH);
      st->state = S_NAME_TYPE;
      return 0;
    case S_NAME_TYPE:
      // The list never wraps: a byte it does not hold cuts the entry short.
      if (st->list_remaining == 0) return fail(st, SNI_ERR_ENTRY_CUT);
      st->list_remaining--;
      st->state = b == 0 ? S_NAME_LEN : S_ENTRY_SKIP;
      if (st->list_remaining == 0) return fail(st, SNI_ERR_LIST_END);
      return 0;
    case S_ENTRY_SKIP:
      // An entry of another type runs to the list's end; what follows the
      // list is the next extension.
      if (--st->list_remaining == 0) st->state = S_EXT_TYPE;
      return 0;
    case S_NAME_LEN: {
      if (st->list_remaining == 0) return fail(st, SNI_ERR_ENTRY_CUT);
      st->list_remaining--;
      if (!collect(st, b, 2)) return 0;
      const u16 n = field16(st);
      if (n == 0) {
        st->state = st->list_remaining ? S_NAME_TYPE : S_EXT_TYPE;
        return 0;
      }
      if (n > st->list_remaining || n > SNI_NAME_MAX) return fail(st, SNI_ERR_NAME_LENGTH);
      st->server_name = static_cast<char*>(env_cache_alloc(g_names));
      if (!st->server_name) return fail(st, SNI_ERR_NAME_ALLOC);
      st->name_remaining = n;
      st->state = S_NAME;
      return 0;
    }
    case S_NAME:
      st->server_name[field16(st) - st->name_remaining] = char(b);
      st->list_remaining--;
      if (--st->name_remaining == 0) {
        st->server_name[field16(st)] = 0;
        return fail(st, SNI_FOUND);
      }
      if (st->list_remaining == 0) return fail(st, SNI_ERR_ENTRY_CUT);
      return 0;
    default:
      return fail(st, SNI_ERR_RECORD_TYPE);
  }
}

// A whole record in one call, the commonest case: one walk over it that
// makes the same checks as the byte machine, in the same order, and keeps
// only the way through that ends in a name. Whatever else it meets (a
// failed check, bytes not yet come, an entry of another type, an empty
// name) it leaves to the byte machine, which starts over on the same bytes:
// the walk changes nothing until it has the name.
bool whole_record(https_sni_parser_state* st, const u8* d, u32 len) {
  u32 at = 0;
  u32 rem = 0;
  bool limited = false;
  // One byte of the structure: there, and inside what is left of it.
  auto byte = [&](u32* v) __attribute__((always_inline)) {
    if (at >= len || (limited && rem == 0)) return false;
    if (limited) rem--;
    *v = d[at++];
    return true;
  };
  auto two = [&](u32* v) __attribute__((always_inline)) {
    u32 hi, lo;
    if (!byte(&hi) || !byte(&lo)) return false;
    *v = hi << 8 | lo;
    return true;
  };
  // A field passed over must end inside its structure and this call.
  auto skip = [&](u32 n) __attribute__((always_inline)) {
    if (n >= rem || n > len - at) return n == 0;
    at += n;
    rem -= n;
    return true;
  };
  u32 v, hi, lo;
  if (!byte(&v) || v != 22 || !two(&v) || (v >> 8) < 3 || v == 0x0300 || !two(&v) || v == 0 || v == SNI_NO_LIMIT)
    return false;
  rem = v;
  limited = true;
  if (!byte(&v) || v != 1 || !byte(&hi) || !two(&lo)) return false;
  v = hi << 16 | lo;
  if (v > rem || v == SNI_NO_LIMIT) return false;
  rem = v;
  if (!two(&v) || (v >> 8) < 3 || v == 0x0300 || !skip(32)) return false;
  if (!byte(&v) || !skip(v) || !two(&v) || !skip(v) || !byte(&v) || !skip(v)) return false;
  if (!two(&v) || v > rem || v == SNI_NO_LIMIT) return false;
  rem = v;
  for (;;) {
    u32 type, n;
    if (!two(&type) || !two(&n)) return false;
    if (type != 0) {
      if (!skip(n)) return false;
      continue;
    }
    // The list: its bytes are counted against it as well.
    u32 list;
    if (!two(&list) || list > rem || list < 4) return false;
    if (!byte(&type) || type != 0 || !two(&n)) return false;
    list -= 3;
    if (n == 0 || n > list || n > SNI_NAME_MAX || n > rem || n > len - at) return false;
    char* name = static_cast<char*>(env_cache_alloc(g_names));
    if (!name) {
      st->result = SNI_ERR_NAME_ALLOC;
      return true;
    }
    copy_name(name, d + at, n);
    st->server_name = name;
    st->remaining = u16(rem - n);
    st->list_remaining = u16(list - n);
    st->state = S_NAME;
    st->result = SNI_FOUND;
    return true;
  }
}

}  // namespace

int https_sni_names_create() {
  if (!g_names) g_names = kmem_cache_create("https_sni_name", SNI_NAME_MAX + 1, 0, 0, nullptr);
  return g_names ? 0 : -ENOMEM;
}

void https_sni_names_destroy() {
  kmem_cache_destroy(g_names);
  g_names = nullptr;
}

https_sni_parser_state* https_sni_parser_state_create() {
  auto* st = static_cast<https_sni_parser_state*>(env_malloc0(sizeof(https_sni_parser_state)));
  if (st) st->remaining = SNI_NO_LIMIT;
  return st;
}

void https_sni_parser_state_set_handshake(https_sni_parser_state* st) { st->state = S_HS_TYPE; }

int https_sni_parse(https_sni_parser_state* st, const u8* data, u32 len) {
  if (st->result) return st->result;
  if (len == 0) {
    if (st->remaining == 0) st->result = SNI_NONE;
    return st->result;
  }
  if (st->state == S_RECORD_TYPE && whole_record(st, data, len)) return st->result;
  for (u32 i = 0; i < len;) {
    if (st->skip) {
      const u32 n = st->skip < len - i ? st->skip : len - i;
      i += n;
      st->skip = u16(st->skip - n);
      if (st->remaining != SNI_NO_LIMIT) {
        // The structure ended inside the field passed over.
        if (n >= st->remaining) return fail(st, SNI_NONE);
        st->remaining = u16(st->remaining - n);
      }
      continue;
    }
    if (st->remaining != SNI_NO_LIMIT) {
      if (st->remaining == 0) return fail(st, SNI_NONE);
      st->remaining--;
    }
    if (const int r = step(st, data[i++])) return r;
  }
  if (st->remaining == 0) st->result = SNI_NONE;
  return st->result;
}

const char* https_sni_parser_get_sni(const https_sni_parser_state* st) {
  return st->result == SNI_FOUND ? st->server_name : nullptr;
}

void https_sni_parser_state_destroy(https_sni_parser_state* st) {
  if (!st) return;
  env_cache_free(g_names, st->server_name);
  env_free(st);
}

void https_sni_parser_state_reset(https_sni_parser_state* st) {
  env_cache_free(g_names, st->server_name);
  memset(st, 0, sizeof *st);
  st->remaining = SNI_NO_LIMIT;
}

void https_sni_parser_free(https_sni_parser_state* st) { https_sni_parser_state_destroy(st); }
