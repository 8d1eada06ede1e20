// Vendor sub-option lookups and the classifier's DHCP conditions.
#include "ipv4/dhcpmatch.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "rules/ipproto.h"
#include "support/shmatch.h"

// ---------------------------------------------------------------------------
// Vendor sub-options

namespace {

dhcp_parsed_options* alloc_table(const dhcp_env* env) {
  auto* t = static_cast<dhcp_parsed_options*>(env->malloc(sizeof(dhcp_parsed_options)));
  if (t) memset(t, 0, sizeof *t);
  return t;
}

void free_table(const dhcp_env* env, dhcp_parsed_options* t) {
  dhcp_free_options(env, t);
  env->free(t);
}

// Parses `len` bytes as an option area and takes the value of `sub` out
// of it (a parsed value is already a fresh block with a NUL after it).
// A truncated area still yields what stood before the fault.
// 1 found, 0 absent, -1 no memory for the table.
int take_suboption(const dhcp_env* env, const u8* area, u32 len, u8 sub, u8** out, u32* outlen) {
  dhcp_parsed_options* t = alloc_table(env);
  if (!t) return -1;
  dhcp_parse_option_buffer(env, area, len, t);
  dhcp_parsed_option& e = t->opt[sub];
  int found = e.val ? 1 : 0;
  if (found) {
    *out = e.val;
    *outlen = e.len;
    e.val = nullptr;
    e.len = 0;
  }
  free_table(env, t);
  return found;
}

// Walks the enterprise blocks {enterprise, data length, data} of an
// option-125 value; a block that claims more than the value holds ends
// the walk. 1 found (fresh block in *out), 0 absent, -1 no memory.
int take_125(const dhcp_env* env, const u8* v, u32 len, u32 enterprise, u8 sub, u8** out, u32* outlen) {
  int rc = 0;
  while (len >= 5) {
    u32 dlen = v[4];
    if (len < 5 + dlen) return rc;
    if (get_be32(v) == enterprise) {
      int r = take_suboption(env, v + 5, dlen, sub, out, outlen);
      if (r > 0) return 1;
      if (r < 0) rc = -1;  // this block skipped; a later one may still hold it
    }
    v += 5 + dlen;
    len -= 5 + dlen;
  }
  return rc;
}

// Hands a found value to the caller; an empty one is freed and reported
// as absent, so that a result of 0 never leaves the caller a block.
u32 give(const dhcp_env* env, u8** value, u8* found, u32 len) {
  if (!len) {
    env->free(found);
    return 0;
  }
  *value = found;
  return len;
}

}  // namespace

u32 dhcp_find_43_option(const dhcp_env* env, u8** value, u32 len, u8 sub) {
  if (!len || !*value) return 0;
  u8* found = nullptr;
  u32 flen = 0;
  if (take_suboption(env, *value, len, sub, &found, &flen) <= 0) return 0;
  return give(env, value, found, flen);
}

u32 dhcp_find_125_option(const dhcp_env* env, u8** value, u32 len, u32 enterprise, u8 sub) {
  if (!len || !*value) return 0;
  u8* found = nullptr;
  u32 flen = 0;
  if (take_125(env, *value, len, enterprise, sub, &found, &flen) <= 0) return 0;
  return give(env, value, found, flen);
}

char* dhcp_extract_125_string(const dhcp_env* env, const dhcp_parsed_option* opt125, u32 enterprise, u8 sub) {
  if (!opt125 || !opt125->val) return nullptr;
  u8* found = nullptr;
  u32 flen = 0;
  int r = take_125(env, opt125->val, opt125->len, enterprise, sub, &found, &flen);
  if (r < 0) env->errmsg("%s: malloc for option 125 enterprise %u suboption %d failed", env->name, enterprise, sub);
  return r > 0 ? reinterpret_cast<char*>(found) : nullptr;
}

u32 dhcp_find_124_option(u8** value, u32 len, u32 enterprise) {
  const u8* v = *value;
  if (!v || len < 5) return 0;
  u32 dlen = v[4];
  if (len < 5 + dlen || get_be32(v) != enterprise) return 0;
  // The class data {length, bytes} must lie inside the block.
  if (dlen < 1 || 1 + u32(v[5]) > dlen || !v[5]) return 0;
  *value += 6;
  return v[5];
}

// ---------------------------------------------------------------------------
// Match texts

const char* dhcp_hfield2str(int index) {
  return index >= 0 && index < DHCP_HDR_NFIELDS ? dhcp_hdr_desc[index].name : "unknown";
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

const char* skip_blanks(const char* p) {
  while (is_blank(*p)) p++;
  return p;
}

// The next word as the pattern: its length, *end after it.
int take_pattern(const char* p, const char** end, dhcppacketmatch* m) {
  const char* s = p;
  while (*p && !is_blank(*p)) p++;
  m->pattern = s;
  *end = p;
  return int(p - s);
}

}  // namespace

int parse_dhcpheadermatch(const char* text, const char** end, dhcppacketmatch* m) {
  memset(m, 0, sizeof *m);
  const char* p = skip_blanks(text);
  if (!*p) return -1;
  const char* name = p;
  while (*p && !is_blank(*p)) p++;
  size_t nlen = size_t(p - name);
  if (!*p) return -1;
  int index = -1;
  for (int i = 0; i < DHCP_HDR_NFIELDS && index < 0; i++)
    if (strlen(dhcp_hdr_desc[i].name) == nlen && strncasecmp(dhcp_hdr_desc[i].name, name, nlen) == 0) index = i;
  if (index < 0) return -2;
  m->option = 0;
  m->field = u8(index);
  return take_pattern(skip_blanks(p), end, m);
}

int parse_dhcpoptionmatch(const char* text, const char** end, dhcppacketmatch* m) {
  memset(m, 0, sizeof *m);
  const char* p = skip_blanks(text);
  const char* q = p;
  u8 code = 0;
  if (parse_u8(p, &q, &code) < 0 || code == 0) return -2;
  p = q;
  if (*p == '/') {
    if (code != 124 && code != 125) return -3;
    u32 enterprise = 0;
    if (parse_uint32(p + 1, &q, &enterprise) < 0) return -4;
    p = q;
    if (*p != '/') return -5;
    u8 sub = 0;
    if (parse_u8(p + 1, &q, &sub) < 0) return -6;
    p = q;
    m->enterprise = enterprise;
    if (code == 125) m->field = sub;
  }
  m->option = code;
  return take_pattern(skip_blanks(p), end, m);
}

// ---------------------------------------------------------------------------
// Matching

namespace {

constexpr u32 kMaxText = 1023;

int match_value(const dhcp_env* env, u8 code, const u8* v, u32 len, const char* pattern) {
  char text[18];
  if (code == 61) {
    if (len < 7 || v[0] != 1) return 0;
    snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", v[1], v[2], v[3], v[4], v[5], v[6]);
    return shcasematch(text, pattern);
  }
  if (strcmp(dhcp_options[code].format, "I") == 0 && len >= 4) {
    snprintf(text, sizeof text, "%u.%u.%u.%u", v[0], v[1], v[2], v[3]);
    return shmatch(text, pattern);
  }
  u32 n = len < kMaxText ? len : kMaxText;
  char* buf = static_cast<char*>(env->malloc(n + 1));
  if (!buf) return 0;
  memcpy(buf, v, n);
  buf[n] = 0;
  int r = shmatch(buf, pattern);
  env->free(buf);
  return r;
}

}  // namespace

int dhcp_packet_matches(const dhcp_env* env, const u8* msg, u32 len, const dhcp_parsed_options* opts,
                        const dhcppacketmatch* m) {
  const char* pattern = m->pattern ? m->pattern : "";
  if (m->option == 0) {
    if (m->field >= DHCP_HDR_NFIELDS || len < DHCP_HEADER_LEN) return 0;
    const dhcp_hdr_field& f = dhcp_hdr_desc[m->field];
    return f.cmp(msg + f.offset, f.size, pattern) == 0 ? 1 : 0;
  }
  const dhcp_parsed_option& e = opts->opt[m->option];
  if (!e.val) return 0;
  u8* v = e.val;
  u32 vlen = e.len;
  u8* copy = nullptr;
  if (m->option == 125) {
    vlen = dhcp_find_125_option(env, &v, vlen, m->enterprise, m->field);
    if (!vlen) return 0;
    copy = v;
  } else if (m->option == 124) {
    vlen = dhcp_find_124_option(&v, vlen, m->enterprise);
    if (!vlen) return 0;
  }
  int r = match_value(env, m->option, v, vlen, pattern);
  if (copy) env->free(copy);
  return r;
}
