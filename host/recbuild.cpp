/*
 * Turns text descriptions of records into the raw big-endian bytes and pointer-linked structures
 * that are laid out in an arena. There are two inputs: a one-line SPEC of TYPE:VALUE fields,
 * assembled by SpecBuilder, and a block-structured config text, parsed into a Node tree that
 * CfgBuilder walks against a schema's member descriptions. Both allocate from the one image held
 * by Arena and share its table of IDs. Pointers written as @ID in a SPEC stay zero until finish()
 * patches them, so finish() has to run after the last add and before pack() copies the arena out.
 */
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "host/recbuild.h"
#include "host/knoltd_proto.h"
#include "config/config.h"
#include "config/config_priv.h"
#include "config/schemas/all.h"

namespace recbuild {

using cnf::is_list_type;
using cnf::is_record_member;
using cnf::value_width;

namespace {

// Size of the image, 1 MiB. It also bounds a single hexN or pad field, so one field cannot ask for
// a huge buffer before the arena gets to refuse it. pack() applies the separate limit of
// arena_limit().
constexpr u32 kArenaCap = 1u << 20;

// Base 0 lets strtoll and strtoull take decimal, 0x hex and leading-zero octal. width is in bytes
// and must be at least 1. The result is the bit pattern cut to that width: -1 at width 2 gives
// 0xffff.
bool parse_num(const std::string& s, bool is_signed, u32 width, u64* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  u64 mask = width >= 8 ? ~0ull : ((1ull << (width * 8)) - 1);
  if (s[0] == '-') {
    if (!is_signed) return false;
    long long v = strtoll(s.c_str(), &end, 0);
    if (*end) return false;
    // The lowest value is -2^(bits-1): at width 1, -128 passes and -129 fails. At width 8 the
    // shift would not fit, so the test is skipped.
    if (width < 8 && v < -(1ll << (width * 8 - 1))) return false;
    *out = u64(v) & mask;
    return true;
  }
  unsigned long long v = strtoull(s.c_str(), &end, 0);
  if (*end) return false;
  // A positive number is held against the full unsigned range even for signed types, so 65535 and
  // -1 at width 2 both yield 0xffff.
  if (width < 8 && v > mask) return false;
  *out = v;
  return true;
}

bool parse_ip4(const std::string& s, u8* out) { return inet_pton(AF_INET, s.c_str(), out) == 1; }
bool parse_ip6(const std::string& s, u8* out) { return inet_pton(AF_INET6, s.c_str(), out) == 1; }
// Two digits make one byte, so an odd length fails and an empty string succeeds with no bytes.
// Bytes are appended to out as they are read; after a failure it may hold the first few.
bool parse_hexbytes(const std::string& s, Bytes* out) {
  if (s.size() % 2) return false;
  for (size_t i = 0; i < s.size(); i += 2) {
    char pair[3] = {s[i], s[i + 1], 0};
    char* end = nullptr;
    long v = strtol(pair, &end, 16);
    // strtol alone would also take a sign or a leading blank, such as "+1", as a number, hence the
    // digit test on both characters.
    if (*end || !isxdigit(u8(s[i])) || !isxdigit(u8(s[i + 1]))) return false;
    out->push_back(u8(v));
  }
  return true;
}

// Sizes other than 1, 2, 4 and 8 write nothing and report nothing, so the caller has to pass a
// valid one.
void put_num(platform::UserImage& img, uptr p, u32 size, u64 v) {
  switch (size) {
    case 1: img.u8_at(p, u8(v)); break;
    case 2: img.u16_at(p, u16(v)); break;
    case 4: img.u32_at(p, u32(v)); break;
    case 8: img.u64_at(p, v); break;
    default: break;
  }
}

// Copies base and replaces only the position and the message, so where and field survive. base is
// taken before the assignment, which makes *e = err_at(*e, ...) work.
Error err_at(const Error& base, int line, int col, const std::string& what) {
  Error e = base;
  e.line = line;
  e.col = col;
  e.what = what;
  return e;
}

}  // namespace

bool parse_mac(const std::string& s, u8* out) {
  unsigned v[6];
  char tail;
  // The trailing %c is there to fail: with text after the sixth group it converts too and the
  // count becomes 7. Groups of one digit are accepted. out is written only after the whole string
  // matched.
  if (sscanf(s.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
             &tail) != 6)
    return false;
  for (int i = 0; i < 6; i++) out[i] = u8(v[i]);
  return true;
}

std::string Error::text() const {
  // An error tied to a named field is shown by that name alone; line and column point into a
  // layout the user did not type.
  if (!field.empty()) return field + ": " + what;
  return where + ":" + std::to_string(line) + ":" + std::to_string(col) + ": " + what;
}

u32 arena_limit() {
  // The ioctl message: op, cmd, arg, the segment count and one segment.
  return u32(knoltproto::kMaxMsg - 16 - knoltproto::kSegHdr);
}

// The name must match exactly, case included; an unknown one gives null. The table is resolved
// before it is handed out because CfgBuilder follows the resolved pointers of record members.
cnf_struct_desc* schema_by_name(const std::string& name) {
  static const struct {
    const char* name;
    cnf_struct_desc* table;
  } schemas[] = {
      {"QN4CFG", QN4CFG_struct},           {"QN4CFGTYPES", QN4CFGTYPES_struct},
      {"QN4STAT", QN4STAT_struct},         {"AUTODETECTCFG", AUTODETECTCFG_struct},
      {"BFDECHOCFG", BFDECHOCFG_struct},   {"DHCPOPTIONS", DHCPOPTIONS_struct},
      {"DHCPV6CFG", DHCPV6CFG_struct},     {"ETHPORTCFG", ETHPORTCFG_struct},
      {"NQOSTYPES", NQOSTYPES_struct},     {"ONLINECHECKCFG", ONLINECHECKCFG_struct},
      {"PPPCFG", PPPCFG_struct},           {"VPNCFG", VPNCFG_struct},
      {"VPNCFGTYPES", VPNCFGTYPES_struct}, {"LANDEVICECFG", LANDEVICECFG_struct},
  };
  for (const auto& s : schemas) {
    if (name != s.name) continue;
    // Resolving again writes the same pointers: harmless when the module
    // did it already.
    config_varinit(s.table, nullptr);
    return s.table;
  }
  return nullptr;
}

// Takes "SCHEMA.record" and appends to names without clearing it. Fails when the dot, the schema
// or the record is absent, or when the found struct is not a record type.
bool record_members(const std::string& schema_record, std::vector<std::string>* names) {
  const size_t dot = schema_record.find('.');
  if (dot == std::string::npos) return false;
  cnf_struct_desc* table = schema_by_name(schema_record.substr(0, dot));
  if (!table) return false;
  const std::string record = schema_record.substr(dot + 1);
  const cnf_struct_desc* d = find_struct(table, record.c_str(), 0);
  if (!d) d = find_struct(table, record.c_str(), 1);
  if (!d || !config_is_recordtype(d->structtype)) return false;
  // The member array ends at an entry without a name. The list link is left out since CfgBuilder
  // refuses it as input.
  for (const cnf_member_desc* m = d->members; m && m->name; m++)
    if (m->membertype != MT_next) names->push_back(m->name);
  return true;
}

// The reverse of a SPEC: walks a blank-separated list of type:name over n big-endian bytes and
// prints name=value pairs. out is set only when the whole layout fits; bytes beyond the last field
// are ignored.
bool describe(const std::string& layout, const u8* p, size_t n, std::string* out) {
  size_t at = 0;
  std::string text;
  char buf[64];
  std::istringstream in(layout);
  std::string tok;
  while (in >> tok) {
    const size_t colon = tok.find(':');
    if (colon == std::string::npos) return false;
    const std::string type = tok.substr(0, colon), name = tok.substr(colon + 1);
    // For pad the part after the colon is a byte count, not a name. The skip is not checked here;
    // the next field's test against n catches one that went too far.
    if (type == "pad") {
      u64 skip;
      if (!parse_num(name, false, 4, &skip)) return false;
      at += size_t(skip);
      continue;
    }
    const size_t w = type == "u8" ? 1 : type == "u16" ? 2 : type == "u64" ? 8 : type == "mac" ? 6
                   : type == "ip6" ? 16 : type == "u32" || type == "s32" || type == "ip4" ? 4 : 0;
    if (!w) return false;
    // These alignments must agree with what SpecBuilder does for the types they share: mac has
    // none, ip6 aligns to 4 despite its 16 bytes, and the rest align to their own size.
    const size_t align = type == "mac" ? 1 : w > 4 && type != "u64" ? 4 : w;
    // Rounds up to the next multiple: after one u8, at is 1 and a u32 starts at (1 + 3) / 4 * 4 =
    // 4.
    at = (at + align - 1) / align * align;
    if (at + w > n) return false;
    const u8* v = p + at;
    if (type == "u8") snprintf(buf, sizeof buf, "%u", v[0]);
    else if (type == "u16") snprintf(buf, sizeof buf, "%u", get_be16(v));
    else if (type == "u32") snprintf(buf, sizeof buf, "%u", get_be32(v));
    else if (type == "s32") snprintf(buf, sizeof buf, "%d", s32(get_be32(v)));
    else if (type == "u64") snprintf(buf, sizeof buf, "%llu", (unsigned long long)get_be64(v));
    else if (type == "mac") snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", v[0], v[1], v[2], v[3], v[4], v[5]);
    else if (!inet_ntop(type == "ip4" ? AF_INET : AF_INET6, v, buf, sizeof buf)) return false;
    text += (text.empty() ? "" : " ") + name + "=" + buf;
    at += w;
  }
  *out = text;
  return true;
}

// ---- SPEC ----

struct Token {
  std::string text;
  // Counted from 1, at the token's first character, for error messages.
  int col;
};

// Splits at commas and blanks outside double quotes; quotes are kept.
bool tokenize(const std::string& s, std::vector<Token>* out, Error* e) {
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ',' || s[i] == ' ' || s[i] == '\t')) i++;
    if (i >= s.size()) break;
    Token t{"", int(i) + 1};
    bool q = false;
    for (; i < s.size(); i++) {
      char c = s[i];
      if (c == '"') q = !q;
      if (!q && (c == ',' || c == ' ' || c == '\t')) break;
      // Inside quotes a backslash takes the next character along, so \" does not end the text.
      // Both are kept; unquote() removes the backslash later.
      if (q && c == '\\' && i + 1 < s.size()) {
        t.text += c;
        c = s[++i];
      }
      t.text += c;
    }
    if (q) {
      *e = err_at(*e, e->line, t.col, "unterminated quote");
      return false;
    }
    out->push_back(t);
  }
  return true;
}

// Text without a quote at both ends comes back unchanged, backslashes included. Otherwise the
// outer quotes go and each backslash yields the character after it: "a\"b" gives a"b, and \n gives
// a plain n.
std::string unquote(const std::string& s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return s;
  std::string r;
  for (size_t i = 1; i + 1 < s.size(); i++) {
    // The bound keeps the closing quote from being taken as the escaped character; a backslash
    // right before it is copied as it is.
    if (s[i] == '\\' && i + 2 < s.size()) i++;
    r += s[i];
  }
  return r;
}

// Collects the bytes of one record in memory before anything is placed in the arena, so a SPEC
// that fails leaves the arena untouched.
struct SpecBuilder {
  Bytes bytes;
  // The strictest alignment met so far. It decides the padding at the end and where add_rec() may
  // place the record.
  u32 maxalign = 1;
  // A pointer slot waiting for its target: off counts from the start of the record, since its
  // address is not known yet.
  struct Ptr {
    u32 off;
    std::string id;
    int col;
  };
  std::vector<Ptr> ptrs;

  void align(u32 a) {
    if (a > maxalign) maxalign = a;
    while (bytes.size() % a) bytes.push_back(0);
  }
  // Aligns first, then writes the most significant byte first: 0x1234 at width 2 becomes 12 34.
  void num(u64 v, u32 w) {
    align(w);
    for (u32 i = 0; i < w; i++) bytes.push_back(u8(v >> (8 * (w - 1 - i))));
  }

  // Appends one TYPE:VALUE token to bytes. On failure bytes may have grown already, so the builder
  // is not to be used further.
  bool field(const Token& t, const std::map<std::string, std::string>* vars, Error* e) {
    size_t colon = t.text.find(':');
    if (colon == std::string::npos) {
      *e = err_at(*e, e->line, t.col, "'" + t.text + "' is not TYPE:VALUE");
      return false;
    }
    std::string type = t.text.substr(0, colon);
    std::string v = t.text.substr(colon + 1);
    // Column of the value: for "u8:7" at column 5 the colon has index 2, which gives 5 + 2 + 1 =
    // 8.
    int vcol = t.col + int(colon) + 1;
    std::string field;
    // "$name" takes its value from vars. Without vars, or without that name in it, the value is
    // "0", which numbers, pad and ptr accept but the address and hex types reject.
    if (!v.empty() && v[0] == '$') {
      field = v.substr(1);
      // With null vars the iterator is only a placeholder; the next line tests vars before it
      // compares.
      auto it = vars ? vars->find(field) : decltype(vars->end()){};
      v = vars && it != vars->end() ? it->second : "0";
    }
    auto bad = [&](const std::string& what) {
      *e = err_at(*e, e->line, vcol, what);
      e->field = field;
      return false;
    };
    u64 n = 0;
    if (type == "u8" || type == "u16" || type == "u32" || type == "s32" || type == "s16") {
      u32 w = type == "u8" ? 1 : type == "u16" || type == "s16" ? 2 : 4;
      if (!parse_num(v, type[0] == 's', w, &n)) {
        if (field.empty()) return bad("bad " + type + " value '" + v + "'");
        // The field's own words: what it takes, not the layout's type.
        const bool is_num = !v.empty() && parse_num(v, true, 8, &n);
        // Reading the value again at 8 bytes, signed, tells a number that does not fit from no
        // number at all: 300 for a u8 is out of range, "abc" is a bad number.
        return bad((is_num ? "number out of range for " + type + " '" : "bad number '") + v + "'");
      }
      num(n, w);
    } else if (type == "ip4") {
      u8 a[4];
      if (!parse_ip4(v, a)) return bad("bad IPv4 address '" + v + "'");
      align(4);
      bytes.insert(bytes.end(), a, a + 4);
    } else if (type == "ip6") {
      u8 a[16];
      if (!parse_ip6(v, a)) return bad("bad IPv6 address '" + v + "'");
      align(4);
      bytes.insert(bytes.end(), a, a + 16);
    } else if (type == "mac") {
      u8 a[6];
      if (!parse_mac(v, a)) return bad("bad MAC address '" + v + "'");
      // No alignment here, so a mac can start at an odd offset.
      bytes.insert(bytes.end(), a, a + 6);
    } else if (type.rfind("text", 0) == 0 && type.size() > 4) {
      // textN is a fixed field of 1 to 4096 bytes, filled up with zeros. A text of exactly N bytes
      // is accepted and then has no terminating zero.
      if (!parse_num(type.substr(4), false, 4, &n) || n == 0 || n > 4096) {
        *e = err_at(*e, e->line, t.col, "bad text size '" + type.substr(4) + "'");
        return false;
      }
      std::string s = unquote(v);
      if (s.size() > n) return bad("text of " + std::to_string(s.size()) + " bytes in a field of " +
                                   std::to_string(n));
      bytes.insert(bytes.end(), s.begin(), s.end());
      bytes.insert(bytes.end(), size_t(n) - s.size(), 0);
    } else if (type.rfind("hex", 0) == 0 && type.size() > 3) {
      // hexN zero-fills to N bytes as textN does, whereas plain hex further down takes just the
      // bytes given.
      if (!parse_num(type.substr(3), false, 4, &n) || n == 0 || n > kArenaCap) {
        *e = err_at(*e, e->line, t.col, "bad hex size '" + type.substr(3) + "'");
        return false;
      }
      Bytes b;
      if (!parse_hexbytes(v, &b)) return bad("bad hex '" + v + "'");
      if (b.size() > n) return bad("hex of " + std::to_string(b.size()) + " bytes in a field of " + std::to_string(n));
      bytes.insert(bytes.end(), b.begin(), b.end());
      bytes.insert(bytes.end(), size_t(n) - b.size(), 0);
    } else if (type == "hex") {
      Bytes b;
      if (!parse_hexbytes(v, &b)) return bad("bad hex '" + v + "'");
      bytes.insert(bytes.end(), b.begin(), b.end());
    } else if (type == "pad") {
      if (!parse_num(v, false, 4, &n) || n > kArenaCap) return bad("bad padding '" + v + "'");
      bytes.insert(bytes.end(), size_t(n), 0);
    } else if (type == "ptr") {
      if (!v.empty() && v[0] == '@') {
        if (v.size() == 1) return bad("no ID after '@'");
        // Alignment must come before the offset is recorded. After a single u8 the slot is at 4;
        // recorded earlier it would be 1 and finish() would patch the wrong bytes.
        align(4);
        ptrs.push_back({u32(bytes.size()), v.substr(1), vcol});
        num(0, 4);
      } else {
        // A numeric pointer is written as it stands and gets no fixup, so it need not lie in the
        // arena.
        if (!parse_num(v, false, 4, &n)) return bad("bad pointer '" + v + "' (@ID, 0 or an address)");
        num(n, 4);
      }
    } else {
      *e = err_at(*e, e->line, t.col, "unknown field type '" + type + "'");
      return false;
    }
    return true;
  }

  bool build(const std::string& spec, const std::map<std::string, std::string>* vars, Error* e) {
    std::vector<Token> toks;
    if (!tokenize(spec, &toks, e)) return false;
    if (toks.empty()) {
      *e = err_at(*e, e->line, 1, "empty SPEC");
      return false;
    }
    for (const auto& t : toks)
      if (!field(t, vars, e)) return false;
    // Pads the end as a C struct would be: a u32 followed by a u8 takes 8 bytes, not 5.
    align(maxalign);
    return true;
  }
};

bool spec_bytes(const std::string& spec, Bytes* out, Error* e) {
  SpecBuilder b;
  e->where = "SPEC";
  if (!b.build(spec, nullptr, e)) return false;
  // Only Arena knows the addresses of records, so without one an @ID cannot be resolved and is
  // refused.
  if (!b.ptrs.empty()) {
    *e = err_at(*e, 1, b.ptrs[0].col, "a pointer to @" + b.ptrs[0].id + " needs an arena");
    return false;
  }
  *out = b.bytes;
  return true;
}

// ---- the arena ----

Arena::Arena()
    : us_(new platform::UserSpace), img_(new platform::UserImage(kArenaCap, us_.get())) {}
Arena::~Arena() = default;

// "@ID=REST" or "REST": the ID ("" when none) and REST's column.
static bool split_id(const std::string& arg, std::string* id, std::string* rest, int* col,
                     Error* e, bool required) {
  *id = "";
  *rest = arg;
  *col = 1;
  if (!arg.empty() && arg[0] == '@') {
    size_t eq = arg.find('=');
    // An '=' at index 1 means "@=", an empty ID. For "@a=u8:1" the '=' is at index 2 and the rest
    // starts at column 4, which is eq + 2.
    if (eq == std::string::npos || eq == 1) {
      *e = err_at(*e, 1, 1, "expected @ID=...");
      return false;
    }
    *id = arg.substr(1, eq - 1);
    *rest = arg.substr(eq + 1);
    *col = int(eq) + 2;
  } else if (required) {
    *e = err_at(*e, 1, 1, "expected @ID=...");
    return false;
  }
  return true;
}

// Builds the record apart, allocates it, copies it in, and only then registers its fixups and ID.
// A failure at any step leaves ids_ and fixups_ as they were.
bool Arena::add_rec(const std::string& arg, uptr* at, Error* e,
                    const std::map<std::string, std::string>* vars) {
  if (e->where.empty()) e->where = "SPEC";
  std::string id, spec;
  int col;
  if (!split_id(arg, &id, &spec, &col, e, false)) return false;
  if (!id.empty() && ids_.count(id)) {
    *e = err_at(*e, 1, 1, "@" + id + " is defined twice");
    return false;
  }
  SpecBuilder b;
  if (!b.build(spec, vars, e)) {
    // build() counts columns from the start of the SPEC; this moves them past the "@ID=" prefix.
    e->col += col - 1;
    return false;
  }
  // Alignment is at least 4, even for a record of single bytes.
  uptr r = img_->alloc(u32(b.bytes.size()), b.maxalign < 4 ? 4 : b.maxalign);
  if (r.is_null()) {
    *e = err_at(*e, 1, 1, "the arena is full");
    return false;
  }
  img_->bytes_at(r, b.bytes.data(), u32(b.bytes.size()));
  // The target is not looked up yet, so a record may point to one added later, or to itself. Each
  // fixup carries a prepared error with its position, as the SPEC text is gone by the time
  // finish() runs.
  for (const auto& p : b.ptrs)
    fixups_.push_back({r + p.off, p.id, err_at(*e, 1, p.col + col - 1, "")});
  if (!id.empty()) ids_[id] = r;
  *at = r;
  return true;
}

bool Arena::lookup(const std::string& id, uptr* at) const {
  auto it = ids_.find(id);
  if (it == ids_.end()) return false;
  *at = it->second;
  return true;
}

// Writes the real addresses into the @ID slots. It stops at the first unknown ID: slots before it
// are already patched, and the list is cleared only on full success.
bool Arena::finish(Error* e) {
  for (const auto& f : fixups_) {
    uptr to;
    if (!lookup(f.id, &to)) {
      *e = f.where;
      e->what = "no record @" + f.id;
      return false;
    }
    img_->ptr_at(f.at, to);
  }
  fixups_.clear();
  return true;
}

u32 Arena::used() const {
  // An allocation of no bytes at alignment 1 asks for the current end without padding. Null is
  // taken to mean the arena is full.
  uptr end = img_->alloc(0, 1);
  return end.is_null() ? kArenaCap : end.addr - img_->base().addr;
}

// Copies the used part into another user space. Slots still awaiting finish() would go out as
// zero, so that has to be called first.
bool Arena::pack(platform::UserSpace* out, std::string* err) const {
  u32 n = used();
  if (n > arena_limit()) {
    *err = "the arena of " + std::to_string(n) + " bytes is beyond the protocol's limit of " +
           std::to_string(arena_limit());
    return false;
  }
  if (n == 0) return true;
  Bytes b(n);
  us_->peek(img_->base(), b.data(), n);
  // Mapped at the arena's own base address, because the pointers inside are absolute and would be
  // wrong anywhere else.
  if (!out->map(img_->base().addr, n) || !out->poke(img_->base(), b.data(), n)) {
    *err = "the arena cannot be mapped";
    return false;
  }
  return true;
}

// ---- FILE ----

namespace {

// One line of the config text: either "key = value" or a block with kids. The positions count from
// 1 and are kept so that errors found while building can still name the source line.
struct Node {
  std::string key;
  std::string value;
  bool block = false;
  int line = 0, col = 0, vcol = 0;
  std::vector<Node> kids;
};

// lead receives the number of blanks cut at the front, which callers need to compute columns.
std::string trim(const std::string& s, size_t* lead) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r')) a++;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) b--;
  *lead = a;
  return s.substr(a, b - a);
}

// Cuts a comment that is not inside a quoted text.
std::string uncomment(const std::string& s) {
  bool q = false;
  for (size_t i = 0; i < s.size(); i++) {
    // An escaped quote inside a text must not flip q, or a '#' after it would be mistaken for a
    // comment.
    if (s[i] == '\\' && q) {
      i++;
      continue;
    }
    if (s[i] == '"') q = !q;
    if (s[i] == '#' && !q) return s.substr(0, i);
  }
  return s;
}

// Reads line by line: '}' must stand alone on its line, a line ending in '{' opens a block, and
// the rest must contain '='. Names are not checked against a schema here; that is left to
// CfgBuilder.
bool parse_tree(const std::string& text, Node* root, Error* e) {
  // The path of open blocks, root at the bottom; new nodes go to the top one.
  std::vector<Node*> stack{root};
  std::istringstream in(text);
  std::string raw;
  int ln = 0;
  while (std::getline(in, raw)) {
    ln++;
    size_t lead;
    std::string s = trim(uncomment(raw), &lead);
    if (s.empty()) continue;
    int col = int(lead) + 1;
    if (s == "}") {
      if (stack.size() == 1) {
        *e = err_at(*e, ln, col, "'}' without a block");
        return false;
      }
      stack.pop_back();
      continue;
    }
    Node n;
    n.line = ln;
    n.col = col;
    if (s.back() == '{') {
      size_t l2;
      n.key = trim(s.substr(0, s.size() - 1), &l2);
      n.block = true;
      if (n.key.empty()) {
        *e = err_at(*e, ln, col, "a block needs a name");
        return false;
      }
      stack.back()->kids.push_back(n);
      // The stack points into kids vectors, which move their elements when they grow. This holds
      // because only the top node gains kids: a parent's vector cannot grow until the child on the
      // stack has been popped.
      stack.push_back(&stack.back()->kids.back());
      continue;
    }
    // The first '=' splits the line, so a value may contain more of them.
    size_t eq = s.find('=');
    if (eq == std::string::npos) {
      *e = err_at(*e, ln, col, "expected 'member = value', 'member {' or '}'");
      return false;
    }
    size_t l2, l3;
    n.key = trim(s.substr(0, eq), &l2);
    n.value = trim(s.substr(eq + 1), &l3);
    // For "  ip = x" col is 3, eq is 3 and l3 is 1, so the value is at column 3 + 3 + 1 + 1 = 8.
    n.vcol = col + int(eq) + 1 + int(l3);
    if (n.key.empty()) {
      *e = err_at(*e, ln, col, "no member name before '='");
      return false;
    }
    stack.back()->kids.push_back(n);
  }
  // The root alone must be left. The message names the innermost open block and points just past
  // the last line.
  if (stack.size() != 1) {
    *e = err_at(*e, ln + 1, 1, "block '" + stack.back()->key + "' not closed");
    return false;
  }
  return true;
}

// Accepts "[0]" or "[12]" but not "[]". The number itself is never used: records are linked in the
// order of the text.
bool is_index(const std::string& k) {
  if (k.size() < 3 || k.front() != '[' || k.back() != ']') return false;
  for (size_t i = 1; i + 1 < k.size(); i++)
    if (!isdigit(u8(k[i]))) return false;
  return true;
}

const cnf_member_desc* member_named(const cnf_struct_desc* d, const std::string& name) {
  for (const cnf_member_desc* m = d->members; m && m->name; m++)
    if (name == m->name) return m;
  return nullptr;
}

// Splits "[a, b]" into its items (quotes respected).
bool list_items(const std::string& v, std::vector<std::string>* items) {
  if (v.size() < 2 || v.front() != '[' || v.back() != ']') return false;
  std::string body = v.substr(1, v.size() - 2);
  std::string cur;
  bool q = false, any = false;
  for (size_t i = 0; i < body.size(); i++) {
    char c = body[i];
    if (q && c == '\\' && i + 1 < body.size()) {
      cur += c;
      cur += body[++i];
      continue;
    }
    if (c == '"') q = !q;
    if (c == ',' && !q) {
      size_t l;
      items->push_back(trim(cur, &l));
      cur.clear();
      continue;
    }
    cur += c;
    any = true;
  }
  size_t l;
  std::string last = trim(cur, &l);
  // "[]" gives no items, while "[a,]" gives "a" and an empty second item, which the list builder
  // then judges. Items keep their quotes.
  if (!last.empty() || !items->empty()) items->push_back(last);
  (void)any;
  return !q;
}

bool is_text(const std::string& v) { return v.size() >= 2 && v.front() == '"' && v.back() == '"'; }

}  // namespace

// Writes a Node tree into the arena as the schema describes it. records() allocates, fill()
// matches names to members and member() writes one value, calling back into the first two for
// nested records. Targets are allocated before their pointers are written, so nothing here needs
// finish().
struct CfgBuilder {
  Arena* a;
  Error* e;

  platform::UserImage& img() { return *a->img_; }

  // Returns false in each case, so a caller can report and leave in one statement.
  bool fail(const Node& n, int col, const std::string& what) {
    *e = err_at(*e, n.line, col, what);
    return false;
  }

  uptr alloc(u32 size, const Node& n) {
    // A size of 0 is raised to 1 so that the record gets a byte of its own.
    uptr r = img().alloc(size ? size : 1, 8);
    if (r.is_null()) fail(n, n.col, "the arena is full");
    return r;
  }

  // A raw address "*0x..." for a pointer member: true when it was one.
  bool raw_ptr(const Node& n, uptr at, bool* ok) {
    // The return value says whether the text was a raw address, and ok whether it was a valid one.
    // ok is set only when the return is true. The address is not checked against the arena.
    if (n.value.empty() || n.value[0] != '*') return false;
    u64 v;
    *ok = parse_num(n.value.substr(1), false, 4, &v);
    if (*ok)
      img().u32_at(at, u32(v));
    else
      fail(n, n.vcol, "bad address '" + n.value + "'");
    return true;
  }

  // Records of one type from nodes: a list of "[N]" blocks, or one record
  // from the members themselves. Returns the first.
  bool records(const cnf_struct_desc* d, const Node& n, uptr* first) {
    std::vector<const Node*> recs;
    // The first kid decides: if it is "[N]", the rest must be indexed blocks as well. Otherwise
    // the node itself is the one record, even when it has no kids. Either way recs is not empty,
    // so first is set on success.
    bool indexed = !n.kids.empty() && is_index(n.kids[0].key);
    if (indexed) {
      if (!d->listlink) return fail(n.kids[0], n.kids[0].col, std::string(d->name) + " is not a list");
      for (const Node& k : n.kids) {
        if (!is_index(k.key) || !k.block)
          return fail(k, k.col, "expected '[N] {' for the next record of the list");
        recs.push_back(&k);
      }
    } else {
      recs.push_back(&n);
    }
    uptr prev = UPTR_NULL;
    for (const Node* r : recs) {
      uptr rec = alloc(d->size, *r);
      if (rec.is_null()) return false;
      if (!fill(d, rec, *r)) return false;
      // The first record is handed to the caller; each later one is hooked into its predecessor's
      // link member. The last link is not written.
      if (prev.is_null())
        *first = rec;
      else
        img().ptr_at(prev + d->listlink->offset, rec);
      prev = rec;
    }
    return true;
  }

  // Members not named in the text are left as the allocation delivered them.
  bool fill(const cnf_struct_desc* d, uptr rec, const Node& n) {
    for (const Node& k : n.kids) {
      const cnf_member_desc* m = member_named(d, k.key);
      if (!m) return fail(k, k.col, "no member '" + k.key + "' in " + d->name);
      if (!member(m, rec + m->offset, k)) return false;
    }
    return true;
  }

  bool member(const cnf_member_desc* m, uptr at, const Node& k) {
    u32 t = m->membertype;
    // records() writes this link itself; a value from the text would break the chain.
    if (t == MT_next) return fail(k, k.col, "the list link is laid out by the builder");
    if (is_record_member(t)) {
      if (!m->resolved) return fail(k, k.col, "record type " + std::string(m->type_name) + " unresolved");
      // A record that is not owned lies inside its parent, so it is filled in place at the
      // member's offset. An owned one is a separate allocation, and the member holds only a
      // pointer to it.
      if (!(m->flags & CNF_F_OWNED)) {
        if (!k.block) return fail(k, k.col, std::string(m->name) + " is an embedded record: use '" + m->name + " {'");
        return fill(m->resolved, at, k);
      }
      bool ok;
      if (!k.block && raw_ptr(k, at, &ok)) return ok;
      if (!k.block) {
        if (k.value == "(null)") return true;
        return fail(k, k.vcol, std::string(m->name) + " is a record: use '" + m->name + " {'");
      }
      uptr first = UPTR_NULL;
      if (!records(m->resolved, k, &first)) return false;
      img().ptr_at(at, first);
      return true;
    }
    if (k.block) return fail(k, k.col, std::string(m->name) + " takes a value, not a block");
    bool ok;
    const std::string& v = k.value;
    auto bad = [&](const std::string& what) { return fail(k, k.vcol, what + " '" + v + "' for " + m->name); };
    switch (t) {
      case MT_string:
      case MT_pwstring: {
        if (raw_ptr(k, at, &ok)) return ok;
        // Only the bare word means no string, and the slot is left alone. "(null)" in quotes is
        // stored as an ordinary text.
        if (v == "(null)") return true;
        if (!is_text(v)) return bad("expected a \"text\", not");
        uptr s = img().text(unquote(v));
        if (s.is_null()) return fail(k, k.vcol, "the arena is full");
        img().ptr_at(at, s);
        return true;
      }
      case MT_ipaddr:
      case MT_macaddr:
      case MT_ip6addr: {
        // The address bytes as they stand, network order.
        u8 b[16];
        // The three parsers share a signature, so one pointer selects among them; b is sized for
        // the longest, the 16 bytes of IPv6.
        bool (*parse)(const std::string&, u8*) =
            t == MT_ipaddr ? parse_ip4 : t == MT_macaddr ? parse_mac : parse_ip6;
        u32 n = t == MT_ipaddr ? 4 : t == MT_macaddr ? 6 : 16;
        if (!parse(v, b)) return bad(t == MT_ipaddr ? "bad IPv4 address" : t == MT_macaddr ? "bad MAC address" : "bad IPv6 address");
        img().bytes_at(at, b, n);
        return true;
      }
      case MT_inaddr:
        return inaddr(v, at) || bad("bad address");
      case MT_ip6prefix:
        return ip6prefix(v, at) || bad("bad IPv6 prefix");
      case MT_memblock: {
        if (raw_ptr(k, at, &ok)) return ok;
        if (v == "(null)") return true;
        Bytes b;
        // The block is a 4-byte length followed by the data. "hex:" with nothing after it makes a
        // block of length 0 with a real pointer, unlike "(null)".
        if (v.rfind("hex:", 0) != 0 || !parse_hexbytes(v.substr(4), &b)) return bad("expected hex:HEX, not");
        uptr blk = img().alloc(4 + u32(b.size()), 4);
        if (blk.is_null()) return fail(k, k.vcol, "the arena is full");
        img().u32_at(blk, u32(b.size()));
        if (!b.empty()) img().bytes_at(blk + 4, b.data(), u32(b.size()));
        img().ptr_at(at, blk);
        return true;
      }
      case MT_enum: {
        // Only the first word counts; anything after a blank is ignored. A number is tried before
        // the names and is stored without a check against the table.
        std::string word = v.substr(0, v.find(' '));
        u64 n;
        if (parse_num(word, true, 4, &n)) {
          img().u32_at(at, u32(n));
          return true;
        }
        for (const cnf_enum_entry* x = m->enumtab; x && x->name; x++) {
          if (word == x->name) {
            img().u32_at(at, u32(x->value));
            return true;
          }
        }
        return bad("not a value of the enumeration");
      }
      default:
        break;
    }
    if (is_list_type(t)) {
      if (raw_ptr(k, at, &ok)) return ok;
      if (v == "(null)") return true;
      std::vector<std::string> items;
      if (!list_items(v, &items)) return bad("expected [item, ...], not");
      return list(t, items, at, k);
    }
    u32 w = value_width(t);
    // These types are refused even if they have a width, as parse_num() yields only integers.
    if (!w || t == MT_float || t == MT_double || t == MT_pointer)
      return fail(k, k.col, std::string(m->name) + " has a type the builder cannot write");
    u64 n;
    // Types for which a leading minus is accepted; for the others parse_num() rejects it.
    bool sgn = t == MT_magic || t == MT_timeoffset || t == MT_short || t == MT_int || t == MT_long ||
               t == MT_longlong || t == MT_state || t == MT_zstate || t == MT_int8_t ||
               t == MT_int16_t || t == MT_int32_t || t == MT_int64_t || t == MT_char;
    if (t == MT_bool && (v == "true" || v == "false")) {
      n = v == "true";
    } else if (!parse_num(v, sgn, w, &n)) {
      return bad("bad number");
    }
    // Writes no more than the member's own size, so that a member narrower than its type does not
    // spill into the next one.
    put_num(img(), at, m->size < w ? m->size : w, n);
    return true;
  }

  // A family word, then always 16 address bytes. IPv4 uses the first 4, and the zeroed buffer
  // supplies the other 12.
  bool inaddr(const std::string& v, uptr at) {
    u8 b[16] = {};
    if (parse_ip4(v, b)) {
      img().u32_at(at, INADDR_FAMILY_IPV4);
    } else if (parse_ip6(v, b)) {
      img().u32_at(at, INADDR_FAMILY_IPV6);
    } else {
      return false;
    }
    img().bytes_at(at + 4, b, 16);
    return true;
  }

  // Needs an explicit "/length" of 0 to 128. The 16 address bytes come first and the length
  // follows as a u32 at offset 16.
  bool ip6prefix(const std::string& v, uptr at) {
    size_t slash = v.find('/');
    u8 b[16];
    u64 len;
    if (slash == std::string::npos || !parse_ip6(v.substr(0, slash), b) ||
        !parse_num(v.substr(slash + 1), false, 4, &len) || len > 128)
      return false;
    img().bytes_at(at, b, 16);
    img().u32_at(at + 16, u32(len));
    return true;
  }

  // t must be one of the six list types: the size falls back to that of a prefix list, and the
  // switch below falls back to strings.
  bool list(u32 t, const std::vector<std::string>& items, uptr at, const Node& k) {
    u32 size = t == MT_ipaddrlist     ? USER_IPADDRLIST_SIZE
               : t == MT_stringlist   ? USER_STRINGLIST_SIZE
               : t == MT_macaddrlist  ? USER_MACADDRLIST_SIZE
               : t == MT_ip6addrlist  ? USER_IP6ADDRLIST_SIZE
               : t == MT_inaddrlist   ? USER_INADDRLIST_SIZE
                                      : USER_IP6PREFIXLIST_SIZE;
    // link is the slot to receive the next node: first the member itself, then each node's first
    // word. That is why payloads start at node + 4, and why an empty list leaves the member
    // unwritten.
    uptr link = at;
    for (const std::string& it : items) {
      uptr node = img().alloc(size, 4);
      if (node.is_null()) return fail(k, k.vcol, "the arena is full");
      bool ok = false;
      u8 b[16];
      switch (t) {
        case MT_ipaddrlist:
          ok = parse_ip4(it, b);
          if (ok) img().bytes_at(node + 4, b, 4);
          break;
        case MT_macaddrlist:
          ok = parse_mac(it, b);
          if (ok) img().bytes_at(node + 4, b, 6);
          break;
        case MT_ip6addrlist:
          ok = parse_ip6(it, b);
          if (ok) img().bytes_at(node + 4, b, 16);
          break;
        case MT_inaddrlist:
          ok = inaddr(it, node + 4);
          break;
        case MT_ip6prefixlist:
          ok = ip6prefix(it, node + 4);
          break;
        // String lists: the node holds a pointer to a text allocated separately, and unquoted
        // items are refused.
        default: {
          ok = is_text(it);
          uptr s = ok ? img().text(unquote(it)) : UPTR_NULL;
          ok = ok && !s.is_null();
          if (ok) img().ptr_at(node + 4, s);
          break;
        }
      }
      if (!ok) return fail(k, k.vcol, "bad list item '" + it + "' for " + k.key);
      img().ptr_at(link, node);
      link = node;
    }
    return true;
  }
};

// Parses and builds in one go. The ID is registered only on success, though memory taken by a
// failed build stays allocated. An empty ID is allowed and leaves the record reachable only
// through at.
bool Arena::add_cfg_text(const std::string& id, const cnf_struct_desc* desc, const std::string& text,
                         const std::string& where, uptr* at, Error* e) {
  e->where = where;
  if (!id.empty() && ids_.count(id)) {
    *e = err_at(*e, 1, 1, "@" + id + " is defined twice");
    return false;
  }
  Node root;
  if (!parse_tree(text, &root, e)) return false;
  // The outer "record {" of the printed form may stand around it all.
  const Node* body = &root;
  if (root.kids.size() == 1 && root.kids[0].block && root.kids[0].key == desc->name)
    body = &root.kids[0];
  CfgBuilder b{this, e};
  uptr first = UPTR_NULL;
  if (!b.records(desc, *body, &first)) return false;
  if (!id.empty()) ids_[id] = first;
  *at = first;
  return true;
}

bool Arena::add_cfg(const std::string& arg, uptr* at, Error* e) {
  e->where = "--cfg";
  std::string id, rest;
  int col;
  if (!split_id(arg, &id, &rest, &col, e, true)) return false;
  // The first dot and the first colon split the argument, so the file name may contain both. A
  // colon before the dot would leave no schema and record to cut out.
  size_t dot = rest.find('.'), colon = rest.find(':');
  if (dot == std::string::npos || colon == std::string::npos || colon < dot) {
    *e = err_at(*e, 1, col, "expected SCHEMA.record:FILE");
    return false;
  }
  std::string schema = rest.substr(0, dot), record = rest.substr(dot + 1, colon - dot - 1);
  std::string file = rest.substr(colon + 1);
  cnf_struct_desc* table = schema_by_name(schema);
  if (!table) {
    *e = err_at(*e, 1, col, "no schema '" + schema + "'");
    return false;
  }
  const cnf_struct_desc* d = find_struct(table, record.c_str(), 0);
  if (!d) d = find_struct(table, record.c_str(), 1);
  if (!d || !config_is_recordtype(d->structtype)) {
    *e = err_at(*e, 1, col + int(dot) + 1, "no record type '" + record + "' in " + schema);
    return false;
  }
  std::ifstream in(file);
  if (!in) {
    *e = err_at(*e, 1, col + int(colon) + 1, "cannot read '" + file + "'");
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  // From here errors carry the file's name and its own lines, as add_cfg_text() replaces the
  // "--cfg" location.
  return add_cfg_text(id, d, ss.str(), file, at, e);
}

}  // namespace recbuild
