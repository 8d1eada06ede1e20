// The DHCPv4 option codec: constant tables, parsing into the code table,
// building the option area of an outgoing message.
#include "ipv4/dhcpoptions.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "config/config.h"
#include "datapipe/datapipe.h"
#include "support/cratelimit.h"
#include "support/shmatch.h"
#include "support/stringlist.h"

namespace {

// Every malformed message a server or a LAN host sends would print its
// line: at most ten in five seconds per side, then the count of the rest.
cmsglimit dhcpc_msgs = CMSGLIMIT_INIT(dhcpc_msgs, 10, 5, 10);
cmsglimit dhcpd_msgs = CMSGLIMIT_INIT(dhcpd_msgs, 10, 5, 10);

__attribute__((format(printf, 1, 2))) void dhcpc_errmsg(const char* fmt, ...) {
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  dpenv_errmsg_limited(&dhcpc_msgs, "%s", line);
}

__attribute__((format(printf, 1, 2))) void dhcpd_errmsg(const char* fmt, ...) {
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  dpenv_errmsg_limited(&dhcpd_msgs, "%s", line);
}

}  // namespace

const dhcp_env dhcpc_dhcp_env = {"dhcpc", dpenv_malloc, dpenv_free, dhcpc_errmsg};
const dhcp_env dhcpd_dhcp_env = {"dhcpd", dpenv_malloc, dpenv_free, dhcpd_errmsg};

// ---------------------------------------------------------------------------
// Header fields

namespace {

// Hexadecimal fields: two upper-case digits per byte, the pattern matched
// over exactly that many characters.
int hdr_cmp_hex(const u8* field, u32 size, const char* pattern) {
  static const char digits[] = "0123456789ABCDEF";
  char text[2 * 4 + 1];
  if (size > 4) return -1;
  for (u32 i = 0; i < size; i++) {
    text[2 * i] = digits[field[i] >> 4];
    text[2 * i + 1] = digits[field[i] & 15];
  }
  text[2 * size] = 0;
  return shcasenmatch(text, 2 * size, pattern) ? 0 : -1;
}

int hdr_cmp_ipaddr(const u8* field, u32 size, const char* pattern) {
  char text[16];
  if (size < 4) return -1;
  snprintf(text, sizeof text, "%u.%u.%u.%u", field[0], field[1], field[2], field[3]);
  return shcasematch(text, pattern) ? 0 : -1;
}

int hdr_cmp_mac(const u8* field, u32 size, const char* pattern) {
  char text[18];
  if (size < 6 || !*pattern) return -1;
  snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", field[0], field[1], field[2], field[3], field[4],
           field[5]);
  return shcasematch(text, pattern) ? 0 : -1;
}

// sname and file: the field as text up to its first NUL, never past it.
int hdr_cmp_text(const u8* field, u32 size, const char* pattern) {
  char text[DHCP_FILE_LEN + 1];
  if (size > DHCP_FILE_LEN) size = DHCP_FILE_LEN;
  size_t n = strnlen(reinterpret_cast<const char*>(field), size);
  memcpy(text, field, n);
  text[n] = 0;
  return shcasematch(text, pattern) ? 0 : -1;
}

}  // namespace

const dhcp_hdr_field dhcp_hdr_desc[DHCP_HDR_NFIELDS] = {
    {"op", 1, 0, hdr_cmp_hex},         {"htype", 1, 1, hdr_cmp_hex},      {"hlen", 1, 2, hdr_cmp_hex},
    {"hops", 1, 3, hdr_cmp_hex},       {"xid", 4, 4, hdr_cmp_hex},        {"secs", 2, 8, hdr_cmp_hex},
    {"flags", 2, 10, hdr_cmp_hex},     {"ciaddr", 4, 12, hdr_cmp_ipaddr}, {"yiaddr", 4, 16, hdr_cmp_ipaddr},
    {"siaddr", 4, 20, hdr_cmp_ipaddr}, {"giaddr", 4, 24, hdr_cmp_ipaddr}, {"chaddr", 16, 28, hdr_cmp_mac},
    {"sname", 64, 44, hdr_cmp_text},   {"file", 128, 108, hdr_cmp_text},
};
static_assert(sizeof dhcp_hdr_desc / sizeof dhcp_hdr_desc[0] == 14);

// ---------------------------------------------------------------------------
// Option formats and the default priority list

namespace {

constexpr const char* format_of(int code) {
  if (code == 0) return "";
  if (code == 255) return "e";
  if (code >= 86) return "X";
  switch (code) {
    case 1: case 16: case 28: case 32: case 50: case 54: return "I";
    case 2: return "l";
    case 12: case 14: case 15: case 17: case 18: case 40: case 47: case 56: case 60: case 77: return "t";
    case 13: case 22: case 26: case 57: return "S";
    case 19: case 20: case 27: case 29: case 30: case 31: case 34: case 36: case 39: return "f";
    case 21: case 33: return "IIA";
    case 23: case 37: case 46: case 52: case 53: return "B";
    case 24: case 35: case 38: case 51: case 58: case 59: return "L";
    case 25: return "SA";
    case 43: return "X";
    case 55: return "BA";
    case 85: return "IA";
    default: break;
  }
  if ((code >= 3 && code <= 11) || code == 41 || code == 42 || code == 44 || code == 45 || code == 48 ||
      code == 49)
    return "IA";
  return "X";  // 61 to 76, 78 to 84
}

constexpr std::array<dhcp_option_format, 256> make_formats() {
  std::array<dhcp_option_format, 256> t{};
  for (int c = 0; c < 256; c++) t[c] = {format_of(c), u8(c)};
  return t;
}

constexpr bool is_listed_late(int c) {
  return c == 90 || c == 121 || c == 124 || c == 125 || c == 158 || c == 212 || c == 249;
}

struct PriorityBuild {
  std::array<u8, DHCP_DEFAULT_PRIORITY_LEN> list{};
  u32 n = 0;
  bool overflow = false;
  constexpr void add(int c) {
    if (n < list.size())
      list[n++] = u8(c);
    else
      overflow = true;
  }
};

constexpr PriorityBuild make_priority() {
  PriorityBuild b;
  for (int c : {50, 52, 57, 58, 59, 60, 61}) b.add(c);
  for (int c = 1; c <= 6; c++) b.add(c);
  b.add(12);
  for (int c = 7; c <= 49; c++) b.add(c);
  for (int c : {55, 90, 121, 249, 124, 125, 212, 158}) b.add(c);
  for (int c = 62; c <= 254; c++)
    if (c != 77 && !is_listed_late(c)) b.add(c);
  return b;
}

constexpr int count_in_priority(int code) {
  int n = 0;
  for (u8 c : make_priority().list) n += c == code;
  return n;
}

static_assert(!make_priority().overflow && make_priority().n == DHCP_DEFAULT_PRIORITY_LEN);
static_assert(count_in_priority(12) == 2 && count_in_priority(82) == 1 && count_in_priority(158) == 1);
static_assert(count_in_priority(0) == 0 && count_in_priority(51) == 0 && count_in_priority(53) == 0 &&
              count_in_priority(54) == 0 && count_in_priority(56) == 0 && count_in_priority(77) == 0 &&
              count_in_priority(255) == 0);
static_assert(make_formats()[61].code == 61 && make_formats()[255].format[0] == 'e');

}  // namespace

const std::array<dhcp_option_format, 256> dhcp_options = make_formats();
const std::array<u8, DHCP_DEFAULT_PRIORITY_LEN> dhcp_option_default_priority_list = make_priority().list;

// ---------------------------------------------------------------------------
// Parsing

namespace {

// One option area of a message.
struct Area {
  const u8* buf;
  u32 len;
};

// Where a walk stopped: the end of the area, an end option, or a truncated
// option (its code and the length it claimed).
struct Stop {
  u32 area = 0;
  u32 pos = 0;
  bool truncated = false;
  u8 code = 0;
  u32 len = 0;
};

// Steps over one area, calling fn(code, data, len) per option, and returns
// where it stopped. The end is tested before each byte is read: a code in
// the last byte of an area has no length byte to read.
template <typename Fn>
Stop walk_area(const Area& a, u32 limit, Fn&& fn) {
  Stop st;
  u32 p = 0;
  while (p < limit) {
    u8 code = a.buf[p];
    if (code == DHCP_OPTION_END) break;
    if (code == DHCP_OPTION_PAD) {
      p++;
      continue;
    }
    if (a.len - p < 2) {
      st = {0, p, true, code, 0};
      return st;
    }
    u32 olen = a.buf[p + 1];
    if (a.len - p - 2 < olen) {
      st = {0, p, true, code, olen};
      return st;
    }
    fn(code, a.buf + p + 2, olen);
    p += 2 + olen;
  }
  st.pos = p;
  return st;
}

// Parses the areas in order into the table. A first walk sums the bytes
// of each code up to the first fault, so that every code gets one block
// of its final size; the second walk copies. The entries filled before a
// fault (or a failed allocation) stay, each with its NUL after `len`.
//
// With `msg` given, areas[0] is the options area of that message and the
// first walk adds file and then sname behind it as option 52 there asks:
// the flag is the first byte of what the options area holds of 52, and a
// 52 met inside file or sname asks for no further pass.
int parse_areas(const dhcp_env* env, Area* areas, u32 n, dhcp_parsed_options* table, const u8* msg) {
  u32 total[256] = {};
  Stop stop;
  u32 upto = 0;
  int overload = -1;
  for (u32 i = 0; i < n; i++) {
    upto = i + 1;
    stop = walk_area(areas[i], areas[i].len, [&](u8 code, const u8* data, u32 len) {
      total[code] += len;
      if (code == DHCP_OPTION_OVERLOAD && i == 0 && overload < 0 && len) overload = data[0];
    });
    if (stop.truncated) {
      stop.area = i;
      break;
    }
    if (msg && i == 0 && overload > 0) {
      if (overload & 1) areas[n++] = {msg + DHCP_FILE_OFFSET, DHCP_FILE_LEN};
      if (overload & 2) areas[n++] = {msg + DHCP_SNAME_OFFSET, DHCP_SNAME_LEN};
    }
  }
  u32 grown[256 / 32] = {};
  int rc = 0;
  for (u32 i = 0; i < upto && rc == 0; i++) {
    u32 limit = stop.truncated && i == stop.area ? stop.pos : areas[i].len;
    walk_area(areas[i], limit, [&](u8 code, const u8* data, u32 len) {
      if (rc) return;
      dhcp_parsed_option& e = table->opt[code];
      if (!(grown[code / 32] & (1u << (code % 32)))) {
        if (!e.val || total[code]) {
          u8* v = static_cast<u8*>(env->malloc(size_t(e.len) + total[code] + 1));
          if (!v) {
            if (e.val)
              env->errmsg("%s: alloc memory for option %d failed", env->name, code);
            else
              env->errmsg("%s alloc memory for option %d failed", env->name, code);
            rc = -1;
            return;
          }
          if (e.val) {
            memcpy(v, e.val, e.len);
            env->free(e.val);
          }
          e.val = v;
        }
        grown[code / 32] |= 1u << (code % 32);
      }
      if (len) memcpy(e.val + e.len, data, len);
      e.len += len;
      e.val[e.len] = 0;
    });
  }
  if (rc) return rc;
  if (stop.truncated) {
    env->errmsg("%s: packet to small for option %d (length=%d)", env->name, stop.code, int(stop.len));
    return -1;
  }
  return 0;
}

// The value of a fresh entry: a copy of `len` bytes and a NUL.
int set_value(const dhcp_env* env, dhcp_parsed_option* e, u8 code, const u8* data, u32 len) {
  u8* v = static_cast<u8*>(env->malloc(size_t(len) + 1));
  if (!v) {
    env->errmsg("%s alloc memory for option %d failed", env->name, code);
    return -1;
  }
  if (len) memcpy(v, data, len);
  v[len] = 0;
  e->val = v;
  e->len = len;
  return 0;
}

}  // namespace

int dhcp_parse_option_buffer(const dhcp_env* env, const u8* buf, u32 len, dhcp_parsed_options* table) {
  Area a = {buf, len};
  return parse_areas(env, &a, 1, table, nullptr);
}

int dhcp_parse_options(const dhcp_env* env, const u8* msg, u32 len, dhcp_parsed_options* table) {
  memset(table, 0, sizeof *table);
  if (len < DHCP_OPTIONS_OFFSET || memcmp(msg + DHCP_COOKIE_OFFSET, DHCP_COOKIE, 4) != 0) return -1;
  Area areas[3] = {{msg + DHCP_OPTIONS_OFFSET, len - DHCP_OPTIONS_OFFSET}};
  return parse_areas(env, areas, 1, table, msg);
}

void dhcp_free_options(const dhcp_env* env, dhcp_parsed_options* table) {
  for (dhcp_parsed_option& e : table->opt) {
    if (e.val) env->free(e.val);
    e.val = nullptr;
    e.len = 0;
  }
}

int dhcp_set_option(const dhcp_env* env, dhcp_parsed_options* table, int code, u32 len, const void* data) {
  if (code < 1 || code > 255) return -1;
  dhcp_free_option(env, table, code);
  return set_value(env, &table->opt[code], u8(code), static_cast<const u8*>(data), len);
}

int dhcp_free_option(const dhcp_env* env, dhcp_parsed_options* table, int code) {
  if (code < 1 || code > 255) return -1;
  dhcp_parsed_option& e = table->opt[code];
  if (e.val) env->free(e.val);
  e.val = nullptr;
  e.len = 0;
  return 0;
}

// ---------------------------------------------------------------------------
// Building

namespace {

// Writes a value into `cap` bytes at `p` and counts all of it: one walk
// gives the length, and the bytes too whenever they fit.
struct Out {
  u8* p;
  size_t cap;
  size_t n = 0;
  void byte(u8 b) {
    if (n < cap) p[n] = b;
    n++;
  }
  void bytes(const void* d, size_t len) {
    if (len && n + len <= cap) memcpy(p + n, d, len);
    n += len;
  }
  void u16be(u16 v) {
    byte(u8(v >> 8));
    byte(u8(v));
  }
  void u32be(u32 v) {
    u16be(u16(v >> 16));
    u16be(u16(v));
  }
  void addr(be32 a) { bytes(&a, 4); }
};

size_t count_addrs(const IPADDRLIST* l) {
  size_t n = 0;
  for (; l; l = l->next) n++;
  return n;
}

// Element lists: the output position is kept in locals, since every byte
// stored through the output could otherwise alias the writer's own fields
// and have them reloaded for each element.
template <typename Node, size_t kSize, typename Put>
void put_each(Out& o, const Node* l, Put put) {
  u8* p = o.p;
  const size_t cap = o.cap;
  size_t n = o.n;
  for (; l; l = l->next) {
    if (n + kSize <= cap) put(p + n, l);
    n += kSize;
  }
  o.n = n;
}

void put_addrs(Out& o, const IPADDRLIST* l) {
  put_each<IPADDRLIST, 4>(o, l, [](u8* d, const IPADDRLIST* a) { memcpy(d, &a->ipaddr, 4); });
}

// A length byte holds at most 255; an element whose data would need more
// is left out rather than sent with its length cut.
constexpr size_t kMaxLenByte = 255;

void put_generic(Out& o, const generic_option* g) {
  for (; g; g = g->next) {
    if (!g->data || !g->data->len || g->data->len > kMaxLenByte) continue;
    o.byte(g->suboption);
    o.byte(u8(g->data->len));
    o.bytes(g->data->data, g->data->len);
  }
}

u32 memblock_len(const MEMBLOCK* m) { return m ? m->len : 0; }

void put_classless(Out& o, const classless_iproute* r) {
  for (; r; r = r->next) {
    u32 pl = r->prefixlen;
    u32 octets = pl == 0 ? 0 : pl <= 8 ? 1 : pl <= 16 ? 2 : pl <= 24 ? 3 : 4;
    u32 a = be32_to_cpu(r->ipaddr);
    if (pl <= 32) a &= pl == 0 ? 0 : ~0u << (32 - pl);
    o.byte(u8(pl));
    for (u32 i = 0; i < octets; i++) o.byte(u8(a >> (24 - 8 * i)));
    o.addr(r->gateway);
  }
}

// A length byte and the block's bytes (none for no block).
void put_counted(Out& o, const MEMBLOCK* m) {
  u32 l = memblock_len(m);
  o.byte(u8(l));
  if (l) o.bytes(m->data, l);
}

// Enterprise blocks {number, length byte, elements} of options 124 and
// 125; `head` is what each element adds besides its data.
template <typename Block, typename Elems, typename PutElem>
void put_enterprises(Out& o, const Block* v, Elems elems, size_t head, PutElem put) {
  for (; v; v = v->next) {
    size_t sum = 0;
    for (auto* e = elems(v); e; e = e->next) sum += head + size_t(memblock_len(e->data));
    if (sum > kMaxLenByte) continue;
    o.u32be(v->enterprise);
    o.byte(u8(sum));
    for (auto* e = elems(v); e; e = e->next) put(e);
  }
}

void put_vendor_class(Out& o, const vendor_specific_class* v) {
  put_enterprises(o, v, [](const vendor_specific_class* b) { return b->classdata; }, 1,
                  [&](const vendor_specific_class_data* d) { put_counted(o, d->data); });
}

void put_vendor_specific(Out& o, const vendor_specific* v) {
  put_enterprises(o, v, [](const vendor_specific* b) { return b->suboptions; }, 2, [&](const generic_option* g) {
    o.byte(g->suboption);
    put_counted(o, g->data);
  });
}

void put_pcp_servers(Out& o, const option_pcp_server* s) {
  for (; s; s = s->next) {
    size_t n = 4 * count_addrs(s->ipaddrs);
    if (n > kMaxLenByte) continue;
    o.byte(u8(n));  // an element without addresses: its length byte 0 alone
    put_addrs(o, s->ipaddrs);
  }
}

void put_struct(Out& o, const dhcpoptions* r) {
  switch (r->optionnr) {
    case 21:
    case 33:
      put_each<ipnet, 8>(o, r->policy_filter, [](u8* d, const ipnet* e) {
        memcpy(d, &e->ipaddr, 4);
        memcpy(d + 4, &e->mask, 4);
      });
      break;
    case 25:
      put_each<w_tab, 2>(o, r->path_mtu_table, [](u8* d, const w_tab* e) { put_be16(d, e->val); });
      break;
    case 55:
    case 61:
      put_each<b_tab, 1>(o, r->paramter_req_list, [](u8* d, const b_tab* e) { *d = e->val; });
      break;
    case 43:
    case 82:
      put_generic(o, r->vendor_specific_informations);
      break;
    case 121:
    case 249:
      put_classless(o, r->classless_static_routes);
      break;
    case 124:
      put_vendor_class(o, r->vendor_class);
      break;
    case 125:
      put_vendor_specific(o, r->vendor_options);
      break;
    case 158:
      put_pcp_servers(o, r->pcp_servers);
      break;
    case 212:
      o.byte(r->option_6rd.ipv4masklen);
      o.byte(r->option_6rd.prefixlen);
      o.bytes(r->option_6rd.prefix, 16);
      put_addrs(o, r->option_6rd.borderrouter);
      break;
    default:
      break;
  }
}

// The wire bytes of a value by the member type of its variant. Variants
// of one member type share their place and representation in the union.
void put_value(Out& out, const dhcpoptions* r, u32 mtype) {
  Out o = out;  // a local the stores cannot alias, kept in registers
  switch (mtype) {
    case MT_ipaddr:
      o.addr(r->subnetmask);
      break;
    case MT_timeoffset:
      o.u32be(u32(r->timeoffset));
      break;
    case MT_ipaddrlist:
      put_addrs(o, r->routers);
      break;
    case MT_string:
      if (r->host_name) o.bytes(r->host_name, strlen(r->host_name));
      break;
    case MT_ushort:
      o.u16be(r->boot_file_size);
      break;
    case MT_byte:
      o.byte(r->default_ttl);
      break;
    case MT_bool:
      o.byte(r->ip_forwarding ? 1 : 0);
      break;
    case MT_struct:
      put_struct(o, r);
      break;
    default:
      break;
  }
  out = o;
}

// Where the value is laid out before it is cut into pieces; it always fits,
// as only a value within the budget is written.
constexpr u32 kScratch = 512;
static_assert(kScratch >= DHCP_OPTION_BUDGET && kScratch + DHCP_OPTION_BUDGET <= DHCP_CONS_WORKBUF_SIZE);

// The member type of each code's variant, asked of the schema once: the
// union's variant lookup walks its whole member table. Concurrent first
// builds store the same values.
u32 member_type(const dhcpoptions* r) {
  static_assert(MT_count <= 256);
  static u8 types[256];
  static int ready;
  if (r->optionnr < 0 || r->optionnr > 255) return DHCPOPTIONS_dhcpoptions_memberbymagic(r);
  if (!__atomic_load_n(&ready, __ATOMIC_ACQUIRE)) {
    dhcpoptions probe = {};
    for (int c = 0; c < 256; c++) {
      probe.optionnr = c;
      __atomic_store_n(&types[c], u8(DHCPOPTIONS_dhcpoptions_memberbymagic(&probe)), __ATOMIC_RELAXED);
    }
    __atomic_store_n(&ready, 1, __ATOMIC_RELEASE);
  }
  return __atomic_load_n(&types[r->optionnr], __ATOMIC_RELAXED);
}

// Text options, which carry a NUL when the caller asks for one.
constexpr std::array<bool, 256> make_text() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; c++) t[c] = format_of(c)[0] == 't';
  return t;
}
constexpr std::array<bool, 256> kText = make_text();

// Appends the option of `code` at `pos` of the option area when it fits
// and returns the position after it. A value of one piece is written in
// place behind its header; a longer one is laid out in the scratch area
// and cut into pieces from there.
u32 store_option(u8* work, u32 pos, const dhcpoptions* r, u8 code, int terminate) {
  const u32 mtype = member_type(r);
  const bool nul = terminate && kText[code];
  const u32 room = DHCP_OPTION_BUDGET - pos;  // the header included
  u8* here = work + pos;
  Out out{here + 2, room < 2 ? 0 : room - 2 < 255 ? room - 2 : 255};
  put_value(out, r, mtype);
  size_t len = out.n + (nul ? 1 : 0);
  if (len == 0) return pos;
  size_t pieces = (len + 254) / 255;
  if (len + 2 * pieces > room) return pos;  // the last piece would end beyond the budget
  if (pieces == 1) {
    here[0] = code;
    here[1] = u8(len);
    if (nul) here[1 + len] = 0;
    return pos + u32(2 + len);
  }
  u8* value = work + kScratch;
  Out whole{value, DHCP_OPTION_BUDGET};
  put_value(whole, r, mtype);
  if (nul) value[len - 1] = 0;
  u32 p = pos;
  for (size_t done = 0; done < len;) {
    size_t n = len - done < 255 ? len - done : 255;
    work[p++] = code;
    work[p++] = u8(n);
    memcpy(work + p, value + done, n);
    p += u32(n);
    done += n;
  }
  return p;
}

// Each code's place in the builder's order: 53, 54, 51, 56, the default
// list, then 82; kNoRank for a code never sent (0, 77, 255).
constexpr u8 kNoRank = 0xFF;
constexpr std::array<u8, 256> make_ranks() {
  std::array<u8, 256> rank{};
  for (u8& r : rank) r = kNoRank;
  int n = 0;
  auto put = [&](int c) {
    if (rank[c] == kNoRank) rank[c] = u8(n++);
  };
  for (int c : {53, 54, 51, 56}) put(c);
  for (u8 c : make_priority().list) put(c);
  put(82);
  return rank;
}
constexpr std::array<u8, 256> kRank = make_ranks();
static_assert(kRank[53] == 0 && kRank[50] == 4 && kRank[82] != kNoRank && kRank[77] == kNoRank &&
              kRank[0] == kNoRank && kRank[255] == kNoRank);

}  // namespace

u32 dhcp_cons_options(const dhcp_env* env, u8* msg, const dhcpoptions* list, int terminate) {
  u8* work = static_cast<u8*>(env->malloc(DHCP_CONS_WORKBUF_SIZE));
  u8* prio = static_cast<u8*>(env->malloc(DHCP_CONS_PRIOLIST_SIZE));
  if (!work || !prio) {
    if (work) env->free(work);
    if (prio) env->free(prio);
    return 0;
  }
  // The priority list holds the codes that have a record, in the order of
  // the priority walk (53, 54, 51, 56, the default list, 82): walking all
  // 255 places for the handful of codes a list holds cost more than the
  // encoding. Each code is stored from its first record only.
  static_assert(256 <= DHCP_CONS_PRIOLIST_SIZE);
  // Sorted in locals (stores through the block's bytes could alias
  // anything and would have every step reload), then kept in the block.
  u32 seen[256 / 32] = {};
  u8 rank[256];
  const dhcpoptions* first[256];  // the record of each code, in order
  u32 nprio = 0;
  for (const dhcpoptions* r = list; r; r = r->next) {
    if (r->optionnr < 0 || r->optionnr > 255 || kRank[r->optionnr] == kNoRank) continue;
    const u32 code = u32(r->optionnr);
    if (seen[code / 32] & (1u << (code % 32))) continue;
    seen[code / 32] |= 1u << (code % 32);
    const u8 k = kRank[code];
    u32 i = nprio++;
    for (; i > 0 && rank[i - 1] > k; i--) {
      rank[i] = rank[i - 1];
      first[i] = first[i - 1];
    }
    rank[i] = k;
    first[i] = r;
  }
  for (u32 i = 0; i < nprio; i++) prio[i] = u8(first[i]->optionnr);
  u32 pos = 0;
  for (u32 i = 0; i < nprio; i++) pos = store_option(work, pos, first[i], prio[i], terminate);
  memcpy(msg + DHCP_COOKIE_OFFSET, DHCP_COOKIE, 4);
  memcpy(msg + DHCP_OPTIONS_OFFSET, work, pos);
  msg[DHCP_OPTIONS_OFFSET + pos] = DHCP_OPTION_END;
  env->free(prio);
  env->free(work);
  return DHCP_OPTIONS_OFFSET + pos + 1;
}
