// The softwire options of a DHCPv6 REPLY: parsed into records at the
// REPLY, kept until the client enters bound, then one softwire is chosen
// and handed to the IPv6 control. The choice calls the control, whose
// answer decides whether the next candidate is tried, so it runs as one
// queued call outside the client's section, owning the parsed records; for
// the AFTR name it enters the section again.
#include "ipv6/ip6_dhcpc_s46.h"

#include <cstring>

#include "datapipe/dphelper.h"
#include "ipv6/dhcpv6_opt.h"
#include "ipv6/ip4to6.h"
#include "ipv6/ip6_dhcpc.h"
#include "ipv6/s46_rules.h"

namespace {

// Codes of the sub-options inside a container. walk deals with kPortparams itself and passes the
// rest to the container's parser, which accepts just the codes its kind allows.
constexpr u16 kRule = 89, kBr = 90, kDmr = 91, kBind = 92, kPortparams = 93;
// Container codes, compared with the option header by the parsers and again with the entries of
// the priority list in run_choice.
constexpr u16 kContMapE = 94, kContMapT = 95, kContLw = 96;
// Codes that occur as entries of the priority list: 64 leads to the AFTR name, 88 is logged as not
// supported and passed over.
constexpr u16 kPrioAftr = 64, kPrioDhcp4o6 = 88;

// The bytes a prefix of `len` bits takes on the wire (1 for length 0).
size_t prefix_bytes(u32 len) { return len ? (len - 1) / 8 + 1 : 1; }

// An option header that fits in `room`: its data length, else -1.
long option_in(const u8* opt, size_t room) {
  // The length field sits in bytes 2 and 3, so it may be read only once the 4-byte header fits.
  if (room < 4) return -1;
  const size_t n = get_be16(opt + 2);
  // The header counts towards the room: 16 data bytes need 20, so an option claiming 17 in 20
  // bytes gives -1. An empty option gives 0, which callers must tell apart from -1.
  return 4 + n <= room ? long(n) : -1;
}

// Expects a variable called name in the calling scope, and fmt must be a string literal because it
// is joined to the prefix.
#define S46ERR(fn, fmt, ...) dpenv_errmsg("%s: %s: " fmt, name, fn, ##__VA_ARGS__)

// The successor is read before the node is freed, since the link lives inside the node.
void free_brs(s46_br* b) {
  while (b) {
    s46_br* n = b->next;
    dpenv_free(b);
    b = n;
  }
}

void free_rules(s46_rule* r) {
  while (r) {
    s46_rule* n = r->next;
    s46_free_rule(r);
    r = n;
  }
}

// Walks the addresses of the links, so an empty list needs no case of its own. Appending at the
// tail keeps message order; the item's next must already be null, or the list would run on into
// stray memory.
template <typename T>
void append(T** head, T* item) {
  while (*head) head = &(*head)->next;
  *head = item;
}

// The optional S46_PORTPARAMS behind a prefix: 0 none, 1 parsed, -1 failed.
int trailing_portparams(const char* name, const u8* p, size_t left, s46_portparams** out) {
  *out = nullptr;
  // Nothing behind the prefix is legal and must differ from a failed parse. Both leave *out null,
  // hence the three results.
  if (!left) return 0;
  *out = s46_parse_portparams(name, p, left);
  return *out ? 1 : -1;
}

// The data is a 4-byte IPv4 address, a prefix length, the prefix bytes and then optional port
// parameters. At least the code must be readable on entry; walk ensures that by running option_in
// first.
s46_v4v6bind* parse_bind(const char* name, const u8* opt, size_t room) {
  static const char* const fn = "s46_parse_lw4o6";
  if (get_be16(opt) != kBind) {
    S46ERR(fn, "option is not S46_V4V6BIND (%u)", get_be16(opt));
    return nullptr;
  }
  const long len = option_in(opt, room);
  // An option that does not fit counts as 0 bytes, so the test for the 5 fixed bytes refuses it
  // too.
  const size_t n = len < 0 ? 0 : size_t(len);
  if (n < 5) {
    S46ERR(fn, "option too short (%zd)", ssize_t(n));
    return nullptr;
  }
  const u8* d = opt + 4;
  // A /48 takes 6 prefix bytes, so need is 11. Reading d[4] is covered by the check for 5 bytes
  // above.
  const size_t need = 5 + prefix_bytes(d[4]);
  if (n < need) {
    S46ERR(fn, "option too short (%zd), need %zd", ssize_t(n), ssize_t(need));
    return nullptr;
  }
  // Has to precede the copy below: 128 bits fill the 16 bytes of the record's prefix exactly, and
  // a larger length would write past them.
  if (d[4] > 128) {
    S46ERR(fn, "bindprefix6_len > 128 (%u)", d[4]);
    return nullptr;
  }
  s46_portparams* pp;
  // Parsed before the record is allocated, so a failure here leaves nothing to free. From now on
  // pp must either go into the record or be freed.
  if (trailing_portparams(name, d + need, n - need, &pp) < 0) return nullptr;
  auto* b = static_cast<s46_v4v6bind*>(dpenv_malloc(sizeof(s46_v4v6bind)));
  if (!b) {
    S46ERR(fn, "alloc failed");
    dpenv_free(pp);
    return nullptr;
  }
  // Clears the prefix bytes the option did not carry; dhcpc_handle_lw4o6 copies all 16.
  memset(b, 0, sizeof *b);
  memcpy(b->ipv4, d, 4);
  b->prefix_len = d[4];
  memcpy(b->prefix, d + 5, need - 5);
  b->portparams = pp;
  return b;
}

// Logs under the MAP-T parser's name, since a default mapping rule is accepted in that container
// alone.
s46_dmr* parse_dmr(const char* name, const u8* opt, size_t room) {
  static const char* const fn = "s46_parse_map_t";
  if (get_be16(opt) != kDmr) {
    S46ERR(fn, "option is not S46_DMR (%u)", get_be16(opt));
    return nullptr;
  }
  const long len = option_in(opt, room);
  const size_t n = len < 0 ? 0 : size_t(len);
  if (n == 0) {
    S46ERR(fn, "option too short (%zd)", ssize_t(n));
    return nullptr;
  }
  const u8 plen = opt[4];
  const bool legal = plen == 64 || plen == 32 || plen == 40 || plen == 48 || plen == 56 || plen == 96;
  // The data length must match exactly: a /64 takes 1 + 8 = 9 bytes, so 10 bytes are refused with
  // the same message as an illegal length such as 60.
  if (!legal || n != 1 + prefix_bytes(plen)) {
    S46ERR(fn, "prefix len illegal (%u)", plen);
    return nullptr;
  }
  auto* m = static_cast<s46_dmr*>(dpenv_malloc(sizeof(s46_dmr)));
  if (!m) {
    S46ERR(fn, "alloc failed");
    return nullptr;
  }
  memset(m, 0, sizeof *m);
  m->prefix_len = plen;
  // The longest legal prefix, /96, brings 12 bytes, so the copy fits and the rest of the 16 stays
  // zero.
  memcpy(m->prefix, opt + 5, n - 1);
  return m;
}

// The container walk shared by the three kinds: each sub-option goes to
// `take` (false: the container fails).
template <typename Take>
bool walk(const char* name, const char* fn, const u8* opt, size_t room, Take take) {
  const long len = option_in(opt, room);
  // Covers both a container that does not fit (-1) and an empty one (0); the message shows 0 for
  // either.
  if (len <= 0) {
    S46ERR(fn, "option too short (%u)", unsigned(len < 0 ? 0 : len));
    return false;
  }
  const u8* p = opt + 4;
  size_t left = size_t(len);
  while (left) {
    // Measured against what is left of this container, not of the message, so a sub-option cannot
    // borrow bytes from the option behind it.
    const long sub = option_in(p, left);
    if (sub < 0) {
      S46ERR(fn, "option beyond its container (%zu)", left);
      return false;
    }
    const u16 code = get_be16(p);
    // Port parameters count only inside a rule or a binding. Directly in a container they are
    // logged and skipped, and the container stays valid.
    if (code == kPortparams) {
      S46ERR(fn, "S46_PORTPARAMS at top level ignored");
    } else if (!take(code, p, size_t(sub) + 4)) {
      return false;
    }
    // option_in has shown that header and data fit in left, so the subtraction below cannot wrap.
    // The 4 header bytes move the walk on even for an empty sub-option, so it ends.
    p += size_t(sub) + 4;
    left -= size_t(sub) + 4;
  }
  return true;
}

}  // namespace

s46_portparams* s46_parse_portparams(const char* name, const u8* opt, size_t room) {
  static const char* const fn = "s46_parse_portparams";
  // Room is checked in two stages: 4 bytes before the header is read, and 8 once the length is
  // known to be 4.
  if (room < 4) {
    S46ERR(fn, "option beyond its container (%zu)", room);
    return nullptr;
  }
  if (get_be16(opt) != kPortparams) {
    S46ERR(fn, "option is not S46_PORTPARAMS (%u)", get_be16(opt));
    return nullptr;
  }
  const u16 n = get_be16(opt + 2);
  if (n != 4) {
    S46ERR(fn, "option length is not 4 (%u)", n);
    return nullptr;
  }
  if (room < 8) {
    S46ERR(fn, "option beyond its container (%zu)", room);
    return nullptr;
  }
  const u8 offset = opt[4], len = opt[5];
  if (offset > 15) {
    S46ERR(fn, "offset > 15 (%u)", offset);
    return nullptr;
  }
  // A longer PSID would be shifted by a negative count.
  if (len > 16) {
    S46ERR(fn, "psid_len > 16 (%u)", len);
    return nullptr;
  }
  // Offset and PSID share the 16 bits of a port number: offset 8 with length 8 passes, with length
  // 9 it is refused. A length of 16 therefore requires offset 0.
  if (offset + len > 16) {
    S46ERR(fn, "offset + psid_len > 16 (%u)", unsigned(offset + len));
    return nullptr;
  }
  auto* pp = static_cast<s46_portparams*>(dpenv_malloc(sizeof(s46_portparams)));
  if (!pp) {
    S46ERR(fn, "alloc failed");
    return nullptr;
  }
  // The allocation is not cleared first, so a field added to the struct must be set here as well.
  pp->offset = offset;
  pp->psid_len = len;
  // The PSID arrives left-aligned in its 16-bit field: 0x3400 with length 8 is shifted right by 8
  // and becomes 0x34. With length 0 the field is ignored.
  pp->psid = len ? u16(u32(get_be16(opt + 6)) >> (16 - len)) : 0;
  return pp;
}

// The data is flags, EA length, IPv4 prefix length, 4 bytes of IPv4 prefix, IPv6 prefix length,
// the IPv6 prefix bytes and optional port parameters. The two code bytes must be readable on
// entry.
s46_rule* s46_parse_rule(const char* name, const u8* opt, size_t room) {
  static const char* const fn = "s46_parse_rule";
  if (get_be16(opt) != kRule) {
    S46ERR(fn, "option is not S46_RULE (%u)", get_be16(opt));
    return nullptr;
  }
  const long len = option_in(opt, room);
  const size_t n = len < 0 ? 0 : size_t(len);
  if (n < 8) {
    S46ERR(fn, "length < 8 (%zd)", ssize_t(n));
    return nullptr;
  }
  const u8* d = opt + 4;
  // A /56 takes 7 bytes, so need is 15 and an option of 14 is refused. Whatever lies beyond need
  // is taken as port parameters.
  const size_t need = 8 + prefix_bytes(d[7]);
  if (n < need) {
    S46ERR(fn, "length < %zd (%zd)", ssize_t(need), ssize_t(n));
    return nullptr;
  }
  if (d[1] > 48) {
    S46ERR(fn, "ea_len > 48 (%u)", d[1]);
    return nullptr;
  }
  if (d[2] > 32) {
    S46ERR(fn, "prefix4_len > 32 (%u)", d[2]);
    return nullptr;
  }
  // Keeps the copy into the 16-byte prefix6 in bounds, so it must stay ahead of it.
  if (d[7] > 128) {
    S46ERR(fn, "prefix6_len > 128 (%u)", d[7]);
    return nullptr;
  }
  s46_portparams* pp;
  if (trailing_portparams(name, d + need, n - need, &pp) < 0) return nullptr;
  auto* r = static_cast<s46_rule*>(dpenv_malloc(sizeof(s46_rule)));
  if (!r) {
    S46ERR(fn, "alloc failed");
    dpenv_free(pp);
    return nullptr;
  }
  // Zeroes the tail of prefix6, and next, which append relies on.
  memset(r, 0, sizeof *r);
  // Only the lowest flag bit is used; the others are dropped.
  r->fmr = d[0] & 1;
  r->ea_len = d[1];
  r->prefix4_len = d[2];
  memcpy(r->prefix4, d + 3, 4);
  r->prefix6_len = d[7];
  memcpy(r->prefix6, d + 8, need - 8);
  r->portparams = pp;
  return r;
}

s46_br* s46_parse_borderrelay(const char* name, const u8* opt, size_t room) {
  static const char* const fn = "s46_parse_borderrelay";
  if (get_be16(opt) != kBr) {
    S46ERR(fn, "option is not S46_BR (%u)", get_be16(opt));
    return nullptr;
  }
  const long len = option_in(opt, room);
  // The -1 of an option that does not fit fails this comparison as well.
  if (len != 16) {
    S46ERR(fn, "option length is not %zd (%u)", ssize_t(16), get_be16(opt + 2));
    return nullptr;
  }
  auto* b = static_cast<s46_br*>(dpenv_malloc(sizeof(s46_br)));
  if (!b) {
    S46ERR(fn, "alloc failed");
    return nullptr;
  }
  // append needs a null link in the new item.
  b->next = nullptr;
  memcpy(b->addr, opt + 4, 16);
  return b;
}

// Frees one rule and its port parameters but not the rules behind it; free_rules does the walking.
void s46_free_rule(s46_rule* rule) {
  if (!rule) return;
  dpenv_free(rule->portparams);
  dpenv_free(rule);
}

s46_map_e* s46_parse_map_e(const char* name, const u8* opt, size_t room) {
  static const char* const fn = "s46_parse_map_e";
  // The room test comes first, so the code is not read from a shorter buffer.
  if (room < 4 || get_be16(opt) != kContMapE) {
    S46ERR(fn, "option is not S46_CONT_MAPE");
    return nullptr;
  }
  auto* e = static_cast<s46_map_e*>(dpenv_malloc(sizeof(s46_map_e)));
  if (!e) return nullptr;
  memset(e, 0, sizeof *e);
  // Each record is linked into e as soon as it is parsed, so a failure halfway through leaves
  // everything reachable for the one cleanup below.
  const bool ok = walk(name, fn, opt, room, [&](u16 code, const u8* p, size_t n) {
    if (code == kRule) {
      s46_rule* r = s46_parse_rule(name, p, n);
      if (r) append(&e->rules, r);
      return r != nullptr;
    }
    if (code == kBr) {
      s46_br* b = s46_parse_borderrelay(name, p, n);
      if (b) append(&e->brs, b);
      return b != nullptr;
    }
    S46ERR(fn, "unsupported option %u", code);
    return false;
  });
  // Reported only after a complete walk, because a failed one has already logged its reason. With
  // both parts missing, the rule is the one named.
  if (ok && !e->rules) S46ERR(fn, "missing S46_RULE");
  else if (ok && !e->brs) S46ERR(fn, "missing S46_BR");
  // The free function also nulls e, so the return below yields null for a failed container.
  if (!ok || !e->rules || !e->brs) s46_free_map_e(&e);
  return e;
}

s46_map_t* s46_parse_map_t(const char* name, const u8* opt, size_t room) {
  static const char* const fn = "s46_parse_map_t";
  if (room < 4 || get_be16(opt) != kContMapT) {
    S46ERR(fn, "option is not S46_CONT_MAPT");
    return nullptr;
  }
  auto* t = static_cast<s46_map_t*>(dpenv_malloc(sizeof(s46_map_t)));
  if (!t) return nullptr;
  memset(t, 0, sizeof *t);
  const bool ok = walk(name, fn, opt, room, [&](u16 code, const u8* p, size_t n) {
    if (code == kRule) {
      s46_rule* r = s46_parse_rule(name, p, n);
      if (r) append(&t->rules, r);
      return r != nullptr;
    }
    if (code == kDmr) {
      // A second one would overwrite the pointer and leak the first record, so it fails the
      // container instead.
      if (t->dmr) {
        S46ERR(fn, "S46_DMR only allowed once");
        return false;
      }
      t->dmr = parse_dmr(name, p, n);
      return t->dmr != nullptr;
    }
    S46ERR(fn, "unsupported option %u", code);
    return false;
  });
  if (ok && !t->rules) S46ERR(fn, "missing S46_RULE");
  else if (ok && !t->dmr) S46ERR(fn, "missing S46_DMR");
  // A MAP-T container is usable only with at least one rule and its default mapping rule;
  // otherwise t comes back null.
  if (!ok || !t->rules || !t->dmr) s46_free_map_t(&t);
  return t;
}

s46_lw4o6* s46_parse_lw4o6(const char* name, const u8* opt, size_t room) {
  static const char* const fn = "s46_parse_lw4o6";
  if (room < 4 || get_be16(opt) != kContLw) {
    S46ERR(fn, "option is not S46_CONT_LW (%u)", room < 2 ? 0u : unsigned(get_be16(opt)));
    return nullptr;
  }
  auto* lw = static_cast<s46_lw4o6*>(dpenv_malloc(sizeof(s46_lw4o6)));
  if (!lw) return nullptr;
  memset(lw, 0, sizeof *lw);
  const bool ok = walk(name, fn, opt, room, [&](u16 code, const u8* p, size_t n) {
    if (code == kBind) {
      // As with the default mapping rule of MAP-T, a repeat is refused before it can replace the
      // record already held.
      if (lw->bind) {
        S46ERR(fn, "S46_V4V6BIND only allowed once");
        return false;
      }
      lw->bind = parse_bind(name, p, n);
      return lw->bind != nullptr;
    }
    if (code == kBr) {
      s46_br* b = s46_parse_borderrelay(name, p, n);
      if (b) append(&lw->brs, b);
      return b != nullptr;
    }
    S46ERR(fn, "unsupported option %u", code);
    return false;
  });
  if (ok && !lw->bind) S46ERR(fn, "implementation needs S46_V4V6BIND");
  else if (ok && !lw->brs) S46ERR(fn, "missing S46_BR");
  if (!ok || !lw->bind || !lw->brs) s46_free_lw4o6(&lw);
  return lw;
}

// Takes the address of the pointer so that it can null it, which makes a second call harmless.
void s46_free_map_e(s46_map_e** place) {
  if (!*place) return;
  free_rules((*place)->rules);
  free_brs((*place)->brs);
  dpenv_free(*place);
  *place = nullptr;
}

void s46_free_map_t(s46_map_t** place) {
  if (!*place) return;
  free_rules((*place)->rules);
  dpenv_free((*place)->dmr);
  dpenv_free(*place);
  *place = nullptr;
}

void s46_free_lw4o6(s46_lw4o6** place) {
  if (!*place) return;
  // The port parameters are reachable only through the binding, so they go first.
  if ((*place)->bind) dpenv_free((*place)->bind->portparams);
  dpenv_free((*place)->bind);
  free_brs((*place)->brs);
  dpenv_free(*place);
  *place = nullptr;
}

#undef S46ERR

// ---------------------------------------------------------------------------
// Handlers.

s46_mapping_rule* s46_rule_to_s46_mapping_rule(dpmod* mod, const s46_rule* rule) {
  // Of the port parameters only the offset enters the conversion; without them it is 6.
  const u8 offset = rule->portparams ? rule->portparams->offset : 6;
  s46_mapping_rule* m = s46_mapping_rule_alloc();
  if (!m) {
    dpmod_errmsg(mod, "%s: alloc failed", __func__);
    return nullptr;
  }
  m->fmr = u8(rule->fmr);
  be32 v4;
  // A byte copy keeps the address in network order, as be32 expects.
  memcpy(&v4, rule->prefix4, 4);
  // The arithmetic can refuse lengths the parser let through, for example an IPv6 prefix length of
  // 12.
  if (s46_mapping_rule_calc(m, rule->prefix6, u8(rule->prefix6_len), v4, rule->prefix4_len, rule->ea_len, offset) !=
      0) {
    dpmod_errmsg(mod, "%s: calc failed", __func__);
    s46_mapping_rule_free(m);
    return nullptr;
  }
  return m;
}

namespace {

// The set's rules converted in order; false when one cannot be.
template <typename Set>
bool convert_rules(dpmod* mod, Set* set, const s46_rule* rules) {
  for (const s46_rule* r = rules; r; r = r->next) {
    s46_mapping_rule* m = s46_rule_to_s46_mapping_rule(mod, r);
    // Rules converted so far stay in the set; the caller frees them together with it.
    if (!m) return false;
    s46_rule_list_append(&set->rules, m);
  }
  return true;
}

// The border relays as an array in message order.
bool copy_brs(const s46_br* brs, u32* n, u8 (**out)[16]) {
  // Two passes over the list: one to size the array, one to fill it. On success the array belongs
  // to the caller's set.
  u32 count = 0;
  for (const s46_br* b = brs; b; b = b->next) count++;
  *out = static_cast<u8(*)[16]>(dpenv_malloc0(size_t(count) * 16));
  if (!*out) return false;
  u32 i = 0;
  for (const s46_br* b = brs; b; b = b->next) memcpy((*out)[i++], b->addr, 16);
  *n = count;
  return true;
}

}  // namespace

int dhcpc_handle_map_t(dpmod* mod, const s46_map_t* t, u32 prefix_learned) {
  static const char* const fn = "dhcpc_handle_map_t";
  // No container of this kind: the control gets null so that it drops a softwire installed
  // earlier, and 0 lets the choice go on.
  if (!t) {
    dpmod_ip6_got_map_t_config(mod, nullptr);
    return 0;
  }
  // Nothing is sent to the control on this or the other early failures; -1 just moves the choice
  // to the next candidate.
  if (!prefix_learned) {
    dpmod_errmsg(mod, "%s: no delegate prefix", fn);
    return -1;
  }
  if (!t->dmr) {
    dpmod_errmsg(mod, "%s: no default mapping rule", fn);
    return -1;
  }
  s46_map_t_rules* set = s46_map_t_rules_alloc();
  if (!set) {
    dpmod_errmsg(mod, "%s: alloc failed", fn);
    return -1;
  }
  if (!convert_rules(mod, set, t->rules)) {
    s46_map_t_rules_free(set);
    return -1;
  }
  memcpy(set->dmr_prefix, t->dmr->prefix, 16);
  set->dmr_prefix_len = t->dmr->prefix_len;
  // Ownership depends on the answer: after 0 the control keeps the set and it must not be touched
  // here, otherwise it is freed below.
  if (dpmod_ip6_got_map_t_config(mod, set) == 0) return 1;
  dpmod_errmsg(mod, "%s: MAP-T config ignored", fn);
  s46_map_t_rules_free(set);
  return -1;
}

int dhcpc_handle_map_e(dpmod* mod, const s46_map_e* e, u32 prefix_learned) {
  static const char* const fn = "dhcpc_handle_map_e";
  if (!e) {
    dpmod_ip6_got_map_e_config(mod, nullptr);
    return 0;
  }
  if (!prefix_learned) {
    dpmod_errmsg(mod, "%s: no delegate prefix", fn);
    return -1;
  }
  if (!e->brs) {
    dpmod_errmsg(mod, "%s: no border relay", fn);
    return -1;
  }
  s46_map_e_rules* set = s46_map_e_rules_alloc();
  if (!set) {
    dpmod_errmsg(mod, "%s: alloc failed", fn);
    return -1;
  }
  // Relays are copied only once all rules are converted; either failure frees the set with what it
  // holds.
  if (!convert_rules(mod, set, e->rules) || !copy_brs(e->brs, &set->nbrs, &set->brs)) {
    s46_map_e_rules_free(set);
    return -1;
  }
  if (dpmod_ip6_got_map_e_config(mod, set) == 0) return 1;
  dpmod_errmsg(mod, "%s: MAP-E config ignored", fn);
  s46_map_e_rules_free(set);
  return -1;
}

int dhcpc_handle_lw4o6(dpmod* mod, const s46_lw4o6* lw) {
  static const char* const fn = "dhcpc_handle_lw4o6";
  if (!lw) {
    dpmod_ip6_got_lw4o6_config(mod, nullptr);
    return 0;
  }
  // Unlike the MAP handlers there is no test for a delegated prefix.
  if (!lw->bind) {
    dpmod_errmsg(mod, "%s: no v4v6bind", fn);
    return -1;
  }
  s46_lw4o6_config* cfg = s46_lw4o6_config_alloc();
  if (!cfg) {
    dpmod_errmsg(mod, "%s: alloc failed", fn);
    return -1;
  }
  memcpy(&cfg->ipv4_addr, lw->bind->ipv4, 4);
  cfg->ipv6_prefix_len = lw->bind->prefix_len;
  memcpy(cfg->ipv6_prefix, lw->bind->prefix, 16);
  // Without port parameters the PSID fields keep the values the allocation gave them.
  if (const s46_portparams* pp = lw->bind->portparams) {
    cfg->psid_offset = pp->offset;
    cfg->psid_len = pp->psid_len;
    cfg->psid = pp->psid;
  }
  if (!copy_brs(lw->brs, &cfg->nbrs, &cfg->brs)) {
    s46_lw4o6_config_free(cfg);
    return -1;
  }
  if (dpmod_ip6_got_lw4o6_config(mod, cfg) == 0) return 1;
  dpmod_errmsg(mod, "%s: LW4O6 config ignored", fn);
  s46_lw4o6_config_free(cfg);
  return -1;
}

// ---------------------------------------------------------------------------
// What a REPLY keeps, and the choice.

namespace {

const u8* first_top_level(const dhcpv6_option_table* t, u16 code) {
  const dhcpv6_option_desc* last = nullptr;
  // The walk does not stop at a hit: of the entries without a parent, the one furthest from the
  // list head is returned.
  for (const dhcpv6_option_desc* d = t->head[code]; d; d = d->next)
    if (d->option && !d->parent) last = d;
  return last ? last->option : nullptr;
}

u8* copy_option(dpmod* mod, const u8* opt) {
  if (!opt) return nullptr;
  // The length excludes the 4-byte header, which is copied too so that the option accessors work
  // on the copy.
  const size_t n = 4 + size_t(dhcpv6_option_len(opt));
  auto* p = static_cast<u8*>(dpmod_malloc(mod, n));
  if (p) memcpy(p, opt, n);
  return p;
}

// What the queued choice owns: the kept records and copies of the options
// the AFTR name's handling reads.
struct Choice {
  ip6_dhcpc_context* c;
  // Null when no priority option was kept; run_choice then uses its built-in order.
  u8* priority;
  s46_map_e* e;
  s46_map_t* t;
  s46_lw4o6* lw;
  // Taken when the choice is queued, so the run does not read the client's field outside the
  // section.
  u32 prefix_learned;
  u8* aftr_opts[3];
};
// Index i here belongs to aftr_opts[i]; both the copying and the swapping rely on that pairing.
constexpr u32 kAftrSlots[3] = {D6C_SAVED_AFTR, D6C_SAVED_DNS, D6C_SAVED_DSLITE_MTU};

void free_choice(Choice* ch) {
  // Fetched first because ch itself is freed with it at the end.
  dpmod* mod = ch->c->instance;
  dpmod_free(mod, ch->priority);
  for (u8* p : ch->aftr_opts) dpmod_free(mod, p);
  // The records come from dpenv_malloc and have their own free functions, while the option copies
  // and ch belong to the module's allocator.
  s46_free_map_e(&ch->e);
  s46_free_map_t(&ch->t);
  s46_free_lw4o6(&ch->lw);
  dpmod_free(mod, ch);
}

// The AFTR name's handling inside the section, over the options the REPLY
// had.
int choice_aftr(Choice* ch) {
  ip6_dhcpc_context* c = ch->c;
  ip6_dhcpc_enter(c);
  u8* was[3];
  for (int i = 0; i < 3; i++) {
    // dhcpc_handle_aftr reads the client's saved slots, so the copies are lent to it there while
    // the section is held.
    was[i] = c->saved[kAftrSlots[i]];
    c->saved[kAftrSlots[i]] = ch->aftr_opts[i];
  }
  const int r = dhcpc_handle_aftr(c);
  // The old pointers go back before the section is left; otherwise the client would keep pointers
  // to copies that free_choice releases.
  for (int i = 0; i < 3; i++) c->saved[kAftrSlots[i]] = was[i];
  ip6_dhcpc_leave(c);
  return r;
}

struct ChoiceArgs {
  Choice* ch;
};

void run_choice(datapipe*, const ChoiceArgs& a) {
  Choice* ch = a.ch;
  dpmod* mod = ch->c->instance;
  bool taken = false;
  if (!ch->priority) {
    // Without a priority option the order is MAP-T, MAP-E, lw4o6, AFTR name. The comparison with 1
    // matters, since -1 would count as true, and the first success keeps the later handlers from
    // being called.
    taken = dhcpc_handle_map_t(mod, ch->t, ch->prefix_learned) == 1 ||
            dhcpc_handle_map_e(mod, ch->e, ch->prefix_learned) == 1 || dhcpc_handle_lw4o6(mod, ch->lw) == 1 ||
            choice_aftr(ch) == 1;
  } else {
    const u8* d = dhcpv6_option_data(ch->priority);
    // The option is a list of 2-byte codes; an odd last byte is dropped, so 5 bytes give 2
    // entries.
    const u32 n = dhcpv6_option_len(ch->priority) / 2;
    // Entries are tried in list order until one is taken. A listed kind the REPLY did not bring
    // has a null record, returns 0 and the loop goes on.
    for (u32 i = 0; i < n && !taken; i++) {
      const u16 code = get_be16(d + 2 * i);
      switch (code) {
        case kPrioAftr:
          taken = choice_aftr(ch) == 1;
          break;
        case kContMapE:
          taken = dhcpc_handle_map_e(mod, ch->e, ch->prefix_learned) == 1;
          break;
        case kContMapT:
          taken = dhcpc_handle_map_t(mod, ch->t, ch->prefix_learned) == 1;
          break;
        case kContLw:
          taken = dhcpc_handle_lw4o6(mod, ch->lw) == 1;
          break;
        case kPrioDhcp4o6:
          dpmod_errmsg(mod, "%s: S64_PRIORITY: DHCPv4 over DHCPv6 not supported", "dhcpc_handle_softwire");
          break;
        default:
          dpmod_errmsg(mod, "%s: S64_PRIORITY: option %hu not known", "dhcpc_handle_softwire", code);
          break;
      }
    }
  }
  // Also reached with an empty priority list, where no candidate is tried at all.
  if (!taken) dpmod_ip6_got_no_softwire(mod);
  free_choice(ch);
}

}  // namespace

void dhcpc_keep_s46(ip6_dhcpc_context* c, const dhcpv6_option_table* t, const u8* msg, size_t len) {
  // Frees the records of an earlier REPLY and nulls the fields, so a kind absent from this one
  // reads as none.
  dhcpc_release_s46(c);
  const char* name = c->instance->dp->name ? c->instance->dp->name : "";
  // The options must point into msg: the room given to each parser is the distance from the option
  // to this end.
  const u8* end = msg + len;
  // Kept as raw bytes, unlike the containers, because run_choice reads its codes directly.
  c->s46_priority = copy_option(c->instance, first_top_level(t, D6O_S46_PRIORITY));
  if (const u8* o = first_top_level(t, D6O_S46_CONT_MAPE)) c->map_e = s46_parse_map_e(name, o, size_t(end - o));
  if (const u8* o = first_top_level(t, D6O_S46_CONT_MAPT)) c->map_t = s46_parse_map_t(name, o, size_t(end - o));
  if (const u8* o = first_top_level(t, D6O_S46_CONT_LW)) c->lw4o6 = s46_parse_lw4o6(name, o, size_t(end - o));
}

void dhcpc_release_s46(ip6_dhcpc_context* c) {
  dpmod_free(c->instance, c->s46_priority);
  c->s46_priority = nullptr;
  // The fields are untyped, so typed locals supply the addresses the free functions want; the
  // fields themselves are nulled at the end.
  auto* e = static_cast<s46_map_e*>(c->map_e);
  auto* t = static_cast<s46_map_t*>(c->map_t);
  auto* lw = static_cast<s46_lw4o6*>(c->lw4o6);
  s46_free_map_e(&e);
  s46_free_map_t(&t);
  s46_free_lw4o6(&lw);
  c->map_e = c->map_t = c->lw4o6 = nullptr;
}

void dhcpc_choose_softwire(ip6_dhcpc_context* c) {
  dpmod* mod = c->instance;
  auto* ch = static_cast<Choice*>(dpmod_malloc0(mod, sizeof(Choice)));
  // The records are still with the client at this point, so dhcpc_release_s46 can free them later.
  if (!ch) {
    dpmod_errmsg(mod, "alloc problem, report lost");
    return;
  }
  ch->c = c;
  ch->priority = static_cast<u8*>(c->s46_priority);
  ch->e = static_cast<s46_map_e*>(c->map_e);
  ch->t = static_cast<s46_map_t*>(c->map_t);
  ch->lw = static_cast<s46_lw4o6*>(c->lw4o6);
  // The records now belong to ch. Without this a later release or REPLY would free them while the
  // queued call still uses them.
  c->s46_priority = c->map_e = c->map_t = c->lw4o6 = nullptr;
  ch->prefix_learned = c->prefix_learned;
  // Copied rather than moved, because the client keeps its own saved options.
  for (int i = 0; i < 3; i++) ch->aftr_opts[i] = copy_option(mod, c->saved[kAftrSlots[i]]);
  // Read before queueing, since a change in this counter is how a call that could not be queued
  // shows.
  const u32 lost = c->section.lost;
  dp_section_defer(&c->section, run_choice, ChoiceArgs{ch});
  // If the call was lost, run_choice will not free ch, so it is done here. Otherwise ch belongs to
  // the queued call and must not be used any more.
  if (c->section.lost != lost) free_choice(ch);
}
