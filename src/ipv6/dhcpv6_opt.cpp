// The DHCPv6 option codec. The walk reads through an Area, a view that
// answers only inside the bytes it was given, so neither a hostile length
// field nor a nested option can lead a read out of the message.
#include "ipv6/dhcpv6_opt.h"

#include <array>
#include <cstring>

#include "datapipe/datapipe.h"

namespace {

// Length rules. kAny accepts every length; kUnknown too, with a message.
enum Rule : u8 { kUnknown, kAny, kAtLeast, kExactly, kPcp, kPriority };
struct LengthRule {
  Rule rule;
  u8 min;
};

constexpr std::array<LengthRule, DHCPV6_OPTIONS> make_rules() {
  std::array<LengthRule, DHCPV6_OPTIONS> t{};
  for (int c : {1, 2, 6, 9, 11, 12, 14, 15, 16, 18, 20, 21, 22, 23, 24, 31, 56, 64, 94, 95, 96}) t[c] = {kAny, 0};
  for (int c : {3, 25}) t[c] = {kAtLeast, 12};
  for (int c : {4, 17, 32, 82, 83}) t[c] = {kAtLeast, 4};
  t[5] = {kAtLeast, 24};
  for (int c : {7, 19, 67}) t[c] = {kAtLeast, 1};
  for (int c : {8, 13}) t[c] = {kAtLeast, 2};
  t[26] = {kAtLeast, 25};
  t[86] = {kPcp, 16};
  t[111] = {kPriority, 2};
  t[235] = {kExactly, 2};
  return t;
}
constexpr std::array<LengthRule, DHCPV6_OPTIONS> kRules = make_rules();

// A bounded view of option bytes.
struct Area {
  const u8* p;
  size_t n;
  bool has(size_t off, size_t len) const { return off <= n && len <= n - off; }
  u16 u16at(size_t off) const { return has(off, 2) ? get_be16(p + off) : 0; }
  u32 u32at(size_t off) const { return has(off, 4) ? get_be32(p + off) : 0; }
};

// An option's whole extent (header and data), as parsed into the table.
Area option_area(const u8* opt) { return {opt, size_t(4) + dhcpv6_option_len(opt)}; }

// Where the sub-options of an IA option start, and the least data length
// that leaves room for them.
struct Nesting {
  u16 code;
  u8 start;
  u16 bad_status;  // a Status Code of this value marks the option in a REPLY
};
constexpr Nesting kNestings[] = {
    {D6O_IAADDR, 28, D6STATUS_NOADDRSAVAIL},
    {D6O_IA_NA, 16, D6STATUS_NOADDRSAVAIL},
    {D6O_IA_PD, 16, D6STATUS_NOPREFIXAVAIL},
    {D6O_IAPREFIX, 29, D6STATUS_NOPREFIXAVAIL},
};

const Nesting* nesting_of(u16 code) {
  for (const Nesting& n : kNestings)
    if (n.code == code) return &n;
  return nullptr;
}

}  // namespace

int dhcpv6_option_length_ok(dpmod* mod, u32 code, unsigned long len) {
  const LengthRule r = code < DHCPV6_OPTIONS ? kRules[code] : LengthRule{kUnknown, 0};
  switch (r.rule) {
    case kAny: return 1;
    case kAtLeast: return len >= r.min;
    case kExactly: return len == r.min;
    case kPcp: return len && len % 16 == 0;
    case kPriority: return len >= 2 && len % 2 == 0;
    case kUnknown: break;
  }
  dpmod_errmsg(mod, "unknown option %d (len %lu).", int(code), len);
  return 1;
}

int dhcpv6_parse_options(dpmod* mod, const u8* start, size_t len, dhcpv6_option_desc* parent,
                         dhcpv6_option_table* table) {
  const Area a{start, start ? len : 0};
  size_t pos = 0;
  while (a.has(pos, 4)) {
    const u16 code = a.u16at(pos);
    const u16 olen = a.u16at(pos + 2);
    if (!a.has(pos + 4, olen)) {
      dpmod_errmsg(mod, "rcv: option coding problem (type %d, len %lu)", int(code), (unsigned long)olen);
      return -1;
    }
    const u8* opt = a.p + pos;
    pos += 4 + size_t(olen);
    if (!dhcpv6_option_length_ok(mod, code, olen)) {
      dpenv_errmsg("rcv: option too short (type %d, len %lu)", int(code), (unsigned long)olen);
      continue;
    }
    if (code >= DHCPV6_OPTIONS) continue;
    auto* d = static_cast<dhcpv6_option_desc*>(dpmod_malloc0(mod, sizeof(dhcpv6_option_desc)));
    if (!d) continue;  // the option is left out; the rest still counts
    d->option = opt;
    d->parent = parent;
    d->next = table->head[code];
    table->head[code] = d;
  }
  if (pos != a.n) {
    dpmod_errmsg(mod, "rcv: option coding problem (at end)");
    return -1;
  }
  return 0;
}

int dhcpv6_parse_option_desc_options(dpmod* mod, dhcpv6_option_desc* first, dhcpv6_option_table* table,
                                     u8 msgtype) {
  if (!first || !first->option) return -1;
  const u16 code = dhcpv6_option_code(first->option);
  for (dhcpv6_option_desc* d = first; d; d = d->next) {
    if (!d->option) continue;
    const Area o = option_area(d->option);
    const Nesting* n = nesting_of(o.u16at(0));
    if (!n || n->code != code) return -2;
    // Only options that passed their length rule are in the table; one
    // shorter than its fixed part has nothing nested.
    if (!o.has(n->start, 0)) continue;
    if (n->code == D6O_IA_NA || n->code == D6O_IA_PD) {
      const u32 t1 = o.u32at(8), t2 = o.u32at(12);
      if (t2 && t2 < t1) continue;  // an inconsistent IA: its contents are not used
    }
    // A nested coding error leaves what was parsed; the message goes on.
    (void)dhcpv6_parse_options(mod, o.p + n->start, o.n - n->start, d, table);
    if (msgtype == DHCPV6_REPLY && status_code_exists_for_parent_option(n->bad_status, d, table) == 1)
      d->ignored = 1;
  }
  return 0;
}

int status_code_exists_for_parent_option(u16 code, const dhcpv6_option_desc* parent,
                                         const dhcpv6_option_table* table) {
  if (!parent) return -1;
  for (const dhcpv6_option_desc* d = table->head[D6O_STATUS_CODE]; d; d = d->next)
    if (d->parent == parent && d->option && option_area(d->option).u16at(4) == code) return 1;
  return 0;
}

void free_option_descs(dpmod* mod, dhcpv6_option_table* table) {
  for (dhcpv6_option_desc*& head : table->head) {
    while (dhcpv6_option_desc* d = head) {
      head = d->next;
      dpmod_free(mod, d);
    }
  }
}

const u8* find_option(dpmod* mod, u16 code, const u8* start, const u8* end) {
  if (!start || !end || end < start) return nullptr;
  const Area a{start, size_t(end - start)};
  for (size_t pos = 0; a.has(pos, 4);) {
    const u16 c = a.u16at(pos);
    const u16 olen = a.u16at(pos + 2);
    if (!a.has(pos + 4, olen)) {
      dpmod_errmsg(mod, "rcv: option coding problem (type %d, len %lu)", int(c), (unsigned long)olen);
      return nullptr;
    }
    if (c == code) return a.p + pos;
    pos += 4 + size_t(olen);
  }
  return nullptr;
}

int option_eq(const u8* a, const u8* b) {
  if (!a || !b) return 0;
  const u16 len = dhcpv6_option_len(a);
  return len == dhcpv6_option_len(b) && memcmp(a, b, 4 + size_t(len)) == 0;
}

u8* save_option(dpmod* mod, const u8* option) {
  if (!option) return nullptr;
  const u16 size = u16(4 + dhcpv6_option_len(option));
  const size_t bytes = 4 + size_t(dhcpv6_option_len(option));
  auto* copy = static_cast<u8*>(dpmod_malloc(mod, bytes));
  if (!copy) {
    dpmod_errmsg(mod, "save_option: alloc failed for option %d (size = %hu)", int(dhcpv6_option_code(option)), size);
    return nullptr;
  }
  memcpy(copy, option, bytes);
  return copy;
}
