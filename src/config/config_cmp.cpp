// Comparison and text dump of native configuration records.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "config/config.h"
#include "config/config_priv.h"

using namespace cnf;

namespace {

// Compares two native records, and prints one as indented text, by walking the member tables that
// describe them. Both jobs have the same three layers: one function follows the chain of records,
// one picks the members that apply to a record, and one handles a single member by type and calls
// back into the first for nested records. Comparison yields 0 for equal and 1 for different, with
// no ordering between unequal records. Neither job changes the records, and output goes line by
// line through the caller's print function.
int cmp_records(const cnf_struct_desc* d, const void* a, const void* b, bool list);

// Walks both lists in step, so order counts: the same nodes in another order compare as different.
template <typename Node, typename Eq>
int cmp_nodes(const void* a, const void* b, Eq eq) {
  const Node* x = static_cast<const Node*>(a);
  const Node* y = static_cast<const Node*>(b);
  for (; x && y; x = x->next, y = y->next)
    if (!eq(x, y)) return 1;
  // At least one list has ended here. If the other still has a node, the lengths differ; two null
  // lists are equal.
  return (x || y) ? 1 : 0;
}

int cmp_text(const char* a, const char* b) {
  // A null text equals only another null, so null and an empty string count as different.
  if (!a || !b) return a == b ? 0 : 1;
  return strcmp(a, b) != 0;
}

int cmp_list(u32 t, const void* a, const void* b) {
  switch (t) {
    case MT_ipaddrlist:
      return cmp_nodes<IPADDRLIST>(a, b, [](auto* x, auto* y) { return x->ipaddr == y->ipaddr; });
    case MT_macaddrlist:
      return cmp_nodes<MACADDRLIST>(a, b, [](auto* x, auto* y) { return !memcmp(x->mac, y->mac, 6); });
    case MT_ip6addrlist:
      return cmp_nodes<IP6ADDRLIST>(
          a, b, [](auto* x, auto* y) { return !memcmp(x->ip6addr, y->ip6addr, 16); });
    case MT_inaddrlist:
      return cmp_nodes<INADDRLIST>(a, b, [](auto* x, auto* y) {
        return x->inaddr.family == y->inaddr.family && !memcmp(x->inaddr.addr, y->inaddr.addr, 16);
      });
    case MT_ip6prefixlist:
      return cmp_nodes<IP6PREFIXLIST>(a, b, [](auto* x, auto* y) {
        return x->prefix.prefixlen == y->prefix.prefixlen &&
               !memcmp(x->prefix.addr, y->prefix.addr, 16);
      });
    case MT_stringlist:
      return cmp_nodes<STRINGLIST>(a, b,
                                   [](auto* x, auto* y) { return !cmp_text(x->string, y->string); });
    case MT_memblock: {
      const MEMBLOCK* x = static_cast<const MEMBLOCK*>(a);
      const MEMBLOCK* y = static_cast<const MEMBLOCK*>(b);
      if (!x || !y) return x == y ? 0 : 1;
      // The length test comes first so that memcmp runs only when both blocks hold x->len bytes.
      return x->len != y->len || memcmp(x->data, y->data, x->len) != 0;
    }
    default:
      // Plain pointers end up here and are compared by address, since nothing describes what they
      // point to.
      return a != b;
  }
}

int cmp_member(const cnf_member_desc* m, const void* a, const void* b) {
  u32 t = m->membertype;
  const u8* fa = field(a, m);
  const u8* fb = field(b, m);
  // The link holds an address, which differs between equal copies. cmp_records follows the chain
  // itself.
  if (t == MT_next) return 0;
  if (is_record_member(t) && m->resolved) {
    if (m->flags & CNF_F_OWNED) {
      const void* ra = load_ptr(fa);
      const void* rb = load_ptr(fb);
      if (!ra || !rb) return ra == rb ? 0 : 1;
      // An owned sub-record is compared with the whole chain behind it, while an embedded one
      // below is compared as a single record.
      return cmp_records(m->resolved, ra, rb, true);
    }
    return cmp_records(m->resolved, fa, fb, false);
  }
  if (t == MT_string || t == MT_pwstring)
    return cmp_text(static_cast<const char*>(load_ptr(fa)), static_cast<const char*>(load_ptr(fb)));
  if (is_list_type(t) || t == MT_pointer) return cmp_list(t, load_ptr(fa), load_ptr(fb));
  // Picks how many bytes to compare: the scalar width if there is one, the full struct for the two
  // address structs, and otherwise the member's native size from the table.
  u32 w = value_width(t);
  if (t == MT_inaddr) w = sizeof(INADDR);
  if (t == MT_ip6prefix) w = sizeof(IP6PREFIX);
  if (!w) w = m->nsize;
  return memcmp(fa, fb, w) != 0;
}

int cmp_one(const cnf_struct_desc* d, const void* a, const void* b) {
  if (!d->members) return 0;
  bool is_union = d->structtype == ST_union;
  for (const cnf_member_desc* m = d->members; !is_end(m); m++) {
    // Variants of a union share storage, so the loop takes just the members common to all
    // variants; the active variant is handled after it.
    if (is_union && !(m->flags & CNF_F_COMMON)) continue;
    if (cmp_member(m, a, b)) return 1;
  }
  if (is_union) {
    // The selector in each record decides its variant. Records with different variants differ
    // without their variant bytes being looked at, and if neither has a variant the common members
    // alone decide.
    const cnf_member_desc* va = config_memberbymagic(d, a);
    if (va != config_memberbymagic(d, b)) return 1;
    if (va && cmp_member(va, a, b)) return 1;
  }
  return 0;
}

int cmp_records(const cnf_struct_desc* d, const void* a, const void* b, bool list) {
  while (a && b) {
    if (cmp_one(d, a, b)) return 1;
    // Reached when the current pair is equal. Without list, or for a type that has no link member,
    // that settles the result.
    if (!list || !d->listlink) return 0;
    a = next_of(d, a);
    b = next_of(d, b);
  }
  // Chains of two and three equal records get here with a null and b on its third record, which
  // gives 1.
  return (a || b) ? 1 : 0;
}

// --- print ---

struct printer {
  kmod_printfunc print;
  // Handed back unchanged as the first argument of the print calls.
  void* ctx;
};

void print_records(const printer& p, const cnf_struct_desc* d, const void* r, int indent,
                   bool list);

void fmt_ip(char* buf, size_t n, const u8* a) {
  snprintf(buf, n, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
}
// Writes all eight groups without shortening runs of zeros, so the loopback address prints as
// 0:0:0:0:0:0:0:1. The longest result is 39 characters plus the terminator.
void fmt_ip6(char* buf, size_t n, const u8* a) {
  snprintf(buf, n, "%x:%x:%x:%x:%x:%x:%x:%x", get_be16(a), get_be16(a + 2), get_be16(a + 4),
           get_be16(a + 6), get_be16(a + 8), get_be16(a + 10), get_be16(a + 12), get_be16(a + 14));
}
void fmt_mac(char* buf, size_t n, const u8* a) {
  snprintf(buf, n, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
}
void fmt_inaddr(char* buf, size_t n, const INADDR* a) {
  // Any family other than IPv4 is printed as IPv6, using all 16 address bytes.
  if (a->family == INADDR_FAMILY_IPV4)
    fmt_ip(buf, n, a->addr);
  else
    fmt_ip6(buf, n, a->addr);
}

// Decides which of fmt_number's two readings is printed. A type missing from this list prints as
// unsigned, so a new signed type has to be added here.
bool is_signed_type(u32 t) {
  switch (t) {
    case MT_magic: case MT_timeoffset: case MT_short: case MT_int: case MT_long:
    case MT_longlong: case MT_state: case MT_zstate: case MT_int8_t: case MT_int16_t:
    case MT_int32_t: case MT_int64_t: case MT_char:
      return true;
    default:
      return false;
  }
}

// A scalar in decimal, from its native bytes.
void fmt_number(char* buf, size_t n, u32 t, const u8* f) {
  u32 w = value_width(t);
  u64 u = 0;
  s64 s = 0;
  // Each width fills both an unsigned and a sign-extended reading: the single byte 0xff gives u =
  // 255 and s = -1. memcpy avoids any demand on the member's alignment. Other widths leave both at
  // 0.
  switch (w) {
    case 1: { u8 v; memcpy(&v, f, 1); u = v; s = static_cast<s8>(v); break; }
    case 2: { u16 v; memcpy(&v, f, 2); u = v; s = static_cast<s16>(v); break; }
    case 4: { u32 v; memcpy(&v, f, 4); u = v; s = static_cast<s32>(v); break; }
    case 8: { u64 v; memcpy(&v, f, 8); u = v; s = static_cast<s64>(v); break; }
    default: break;
  }
  if (is_signed_type(t))
    snprintf(buf, n, "%" PRId64, s);
  else
    snprintf(buf, n, "%" PRIu64, u);
}

// Appends to a bounded line; a long list is cut rather than overflowing.
struct linebuf {
  // Not initialised, so s is a valid string only after the first add, even if that adds an empty
  // text.
  char s[512];
  size_t len = 0;
  void add(const char* t) {
    // One byte stays reserved for the terminator. With len at 500 there is room for 11, so a
    // 20-character text is cut to 11, len becomes 511 and s[511] takes the terminator; later adds
    // then append nothing.
    size_t room = len < sizeof s - 1 ? sizeof s - 1 - len : 0;
    size_t n = strnlen(t, room);
    memcpy(s + len, t, n);
    len += n;
    s[len] = '\0';
  }
};

void fmt_list(linebuf* lb, u32 t, const void* l) {
  // Holds one formatted piece at a time; the longest, a full IPv6 address, needs 40 bytes.
  char v[64];
  lb->add("[");
  bool first = true;
  // Called before each node's text, so the comma goes between entries and an empty list prints as
  // [].
  auto sep = [&] {
    if (!first) lb->add(", ");
    first = false;
  };
  switch (t) {
    case MT_ipaddrlist:
      for (auto* n = static_cast<const IPADDRLIST*>(l); n; n = n->next) {
        sep();
        be32 a = n->ipaddr;
        fmt_ip(v, sizeof v, reinterpret_cast<const u8*>(&a));
        lb->add(v);
      }
      break;
    case MT_macaddrlist:
      for (auto* n = static_cast<const MACADDRLIST*>(l); n; n = n->next) {
        sep();
        fmt_mac(v, sizeof v, n->mac);
        lb->add(v);
      }
      break;
    case MT_ip6addrlist:
      for (auto* n = static_cast<const IP6ADDRLIST*>(l); n; n = n->next) {
        sep();
        fmt_ip6(v, sizeof v, n->ip6addr);
        lb->add(v);
      }
      break;
    case MT_inaddrlist:
      for (auto* n = static_cast<const INADDRLIST*>(l); n; n = n->next) {
        sep();
        fmt_inaddr(v, sizeof v, &n->inaddr);
        lb->add(v);
      }
      break;
    case MT_ip6prefixlist:
      for (auto* n = static_cast<const IP6PREFIXLIST*>(l); n; n = n->next) {
        sep();
        fmt_ip6(v, sizeof v, n->prefix.addr);
        lb->add(v);
        snprintf(v, sizeof v, "/%u", n->prefix.prefixlen);
        lb->add(v);
      }
      break;
    case MT_stringlist:
      for (auto* n = static_cast<const STRINGLIST*>(l); n; n = n->next) {
        sep();
        lb->add("\"");
        lb->add(n->string ? n->string : "");
        lb->add("\"");
      }
      break;
    default:
      break;
  }
  // On a full line this bracket is dropped too, so a missing one marks a list that was cut.
  lb->add("]");
}

void print_member(const printer& p, const cnf_member_desc* m, const void* r, int indent) {
  u32 t = m->membertype;
  const u8* f = field(r, m);
  if (t == MT_next) return;
  if (is_record_member(t) && m->resolved) {
    if (m->flags & CNF_F_OWNED) {
      const void* sub = load_ptr(f);
      if (!sub) {
        // The width argument with an empty string produces the indentation: indent spaces and no
        // other text.
        p.print(p.ctx, "%*s%s = (null)\n", indent, "", m->name);
        return;
      }
      p.print(p.ctx, "%*s%s {\n", indent, "", m->name);
      // Passing true prints the whole chain behind an owned pointer; the embedded case passes
      // false and prints one record.
      print_records(p, m->resolved, sub, indent + 2, true);
    } else {
      p.print(p.ctx, "%*s%s {\n", indent, "", m->name);
      print_records(p, m->resolved, f, indent + 2, false);
    }
    p.print(p.ctx, "%*s}\n", indent, "");
    return;
  }
  linebuf lb;
  char v[64];
  switch (t) {
    case MT_string:
    case MT_pwstring: {
      const char* s = static_cast<const char*>(load_ptr(f));
      if (!s) {
        lb.add("(null)");
      } else if (t == MT_pwstring) {
        // A password shows as a fixed mask, so neither its text nor its length reaches the output.
        // A null one still prints as (null).
        lb.add("***");
      } else {
        lb.add("\"");
        lb.add(s);
        lb.add("\"");
      }
      break;
    }
    case MT_ipaddr:
      fmt_ip(v, sizeof v, f);
      lb.add(v);
      break;
    case MT_macaddr:
      fmt_mac(v, sizeof v, f);
      lb.add(v);
      break;
    case MT_ip6addr:
      fmt_ip6(v, sizeof v, f);
      lb.add(v);
      break;
    case MT_inaddr: {
      INADDR a;
      memcpy(&a, f, sizeof a);
      fmt_inaddr(v, sizeof v, &a);
      lb.add(v);
      break;
    }
    case MT_ip6prefix: {
      IP6PREFIX a;
      memcpy(&a, f, sizeof a);
      fmt_ip6(v, sizeof v, a.addr);
      lb.add(v);
      snprintf(v, sizeof v, "/%u", a.prefixlen);
      lb.add(v);
      break;
    }
    case MT_memblock: {
      const MEMBLOCK* b = static_cast<const MEMBLOCK*>(load_ptr(f));
      if (b)
        snprintf(v, sizeof v, "<%u bytes>", b->len);
      else
        snprintf(v, sizeof v, "(null)");
      lb.add(v);
      break;
    }
    case MT_enum: {
      // The number is printed in every case and the name added when the table has it, so an
      // unknown value stays visible. The table ends at an entry with a null name.
      s32 e;
      memcpy(&e, f, sizeof e);
      snprintf(v, sizeof v, "%d", e);
      lb.add(v);
      if (m->enumtab)
        for (const cnf_enum_entry* x = m->enumtab; x->name; x++)
          if (x->value == e) {
            lb.add(" (");
            lb.add(x->name);
            lb.add(")");
            break;
          }
      break;
    }
    // Named here so that they don't reach the default branch, where a type with a scalar width
    // would be printed as an integer.
    case MT_float:
    case MT_double:
    case MT_pointer:
    case MT_null:
    case MT_typedef:
      lb.add("?");
      break;
    default:
      if (is_list_type(t)) {
        fmt_list(&lb, t, load_ptr(f));
      } else if (value_width(t)) {
        fmt_number(v, sizeof v, t, f);
        lb.add(v);
      } else {
        lb.add("?");
      }
      break;
  }
  // The text is passed as an argument and not as the format, so a percent sign in a configured
  // string prints as it is.
  p.print(p.ctx, "%*s%s = %s\n", indent, "", m->name, lb.s);
}

void print_one(const printer& p, const cnf_struct_desc* d, const void* r, int indent) {
  if (!d->members) return;
  bool is_union = d->structtype == ST_union;
  for (const cnf_member_desc* m = d->members; !is_end(m); m++) {
    if (is_union && !(m->flags & CNF_F_COMMON)) continue;
    print_member(p, m, r, indent);
  }
  // As in cmp_one, the active variant follows the common members; a selector that matches no
  // variant prints just those.
  if (is_union)
    if (const cnf_member_desc* v = config_memberbymagic(d, r)) print_member(p, v, r, indent);
}

void print_records(const printer& p, const cnf_struct_desc* d, const void* r, int indent,
                   bool list) {
  // Numbered blocks appear only for chainable types. At indent 2, the first record opens with [0]
  // at column 2 and its members sit at 4; a record outside a chain prints its members directly at
  // 2.
  bool chain = list && d->listlink;
  for (int i = 0; r; i++) {
    if (chain) p.print(p.ctx, "%*s[%d] {\n", indent, "", i);
    print_one(p, d, r, chain ? indent + 2 : indent);
    if (chain) p.print(p.ctx, "%*s}\n", indent, "");
    if (!chain) break;
    r = next_of(d, r);
  }
}

}  // namespace

// Compares whole chains, starting at a and b.
int config_cmpstruct(const cnf_struct_desc* desc, const void* a, const void* b) {
  // With a null argument the pointers themselves are compared, so two null records are equal and a
  // null differs from any record.
  if (!desc || !a || !b) return a == b ? 0 : 1;
  // A descriptor that isn't a record type gives "different", even when a and b are the same
  // pointer.
  if (!config_is_recordtype(desc->structtype)) return 1;
  return cmp_records(desc, a, b, true);
}

void config_printstruct(const cnf_struct_desc* desc, const void* record, kmod_printfunc print,
                        void* ctx) {
  // Nothing is printed for unusable arguments, whereas a null record below still gets its one
  // line.
  if (!desc || !print || !config_is_recordtype(desc->structtype)) return;
  printer p{print, ctx};
  if (!record) {
    print(ctx, "%s = (null)\n", desc->name);
    return;
  }
  print(ctx, "%s {\n", desc->name);
  print_records(p, desc, record, 2, true);
  print(ctx, "}\n");
}
