// Schema model: type names, per-type handlers, resolution of record type
// names, lookups and the choice of a union's variant.
#include "config/config.h"

#include <cstdio>
#include <cstring>

#include "config/config_priv.h"
#include "config/config_ops.h"
#include "platform/slab.h"
#include "support/xxxmsg.h"

using namespace cnf;

// Turns static schema tables into a usable model of configuration records. config_varinit runs
// first: for each table it links struct, union and symbol members to their record rows through
// find_struct, has config_checkstruct compare the native layout with the user image, and lastly
// allocates absent section records. After that, find_type gives the copy and release handlers for
// a plain value, and config_memberbymagic picks the live variant of a union. The handlers share
// one convention: read from user memory into a local buffer, convert, then write the native field.
// The schema rows are the shared state, and only their resolved pointers are written here.
const cnf_strmap structtypestrmaplist[] = {
    {ST_struct, "STRUCT", "ST_struct"},
    {ST_union, "UNION", "ST_union"},
    {ST_topsection, "TOPSECTION", "ST_topsection"},
    {ST_enum, "ENUM", "ST_enum"},
    {ST_registery, "REGISTERY", "ST_registery"},
    {ST_oldsection, "OLDSECTION", "ST_oldsection"},
    {ST_structext, "STRUCTEXT", "ST_structext"},
    {ST_unionext, "UNIONEXT", "ST_unionext"},
    {ST_enumext, "ENUMEXT", "ST_enumext"},
    {ST_external, "", "ST_external"},
    {ST_typedef, "TYPEDEF", "ST_typedef"},
    {ST_symbol, "SYMBOL", "ST_symbol"},
    {ST_null, nullptr, "ST_null"},
};

// The walk ends at a null name, not at code 0, because MT_null is itself code 0 and has a row with
// an empty name.
const cnf_strmap membertypestrmaplist[] = {
    {MT_null, "", "MT_null"},
    {MT_next, "NEXT", "MT_next"},
    {MT_magic, "MAGIC", "MT_magic"},
    {MT_struct, "STRUCT", "MT_struct"},
    {MT_union, "UNION", "MT_union"},
    {MT_enum, "ENUM", "MT_enum"},
    {MT_time, "TIME", "MT_time"},
    {MT_timeoffset, "TIMEOFFSET", "MT_timeoffset"},
    {MT_bool, "BOOL", "MT_bool"},
    {MT_char, "CHAR", "MT_char"},
    {MT_short, "SHORT", "MT_short"},
    {MT_int, "INT", "MT_int"},
    {MT_long, "LONG", "MT_long"},
    {MT_byte, "BYTE", "MT_byte"},
    {MT_ushort, "USHORT", "MT_ushort"},
    {MT_uint, "UINT", "MT_uint"},
    {MT_ulong, "ULONG", "MT_ulong"},
    {MT_float, "FLOAT", "MT_float"},
    {MT_double, "DOUBLE", "MT_double"},
    {MT_ipaddr, "IPADDR", "MT_ipaddr"},
    {MT_ipaddrlist, "IPADDRLIST", "MT_ipaddrlist"},
    {MT_macaddr, "MACADDR", "MT_macaddr"},
    {MT_string, "STRING", "MT_string"},
    {MT_pwstring, "PWSTRING", "MT_pwstring"},
    {MT_stringlist, "STRINGLIST", "MT_stringlist"},
    {MT_pointer, "POINTER", "MT_pointer"},
    {MT_macaddrlist, "MACADDRLIST", "MT_macaddrlist"},
    {MT_memblock, "MEMBLOCK", "MT_memblock"},
    {MT_ip6addr, "IP6ADDR", "MT_ip6addr"},
    {MT_ip6addrlist, "IP6ADDRLIST", "MT_ip6addrlist"},
    {MT_inaddr, "INADDR", "MT_inaddr"},
    {MT_inaddrlist, "INADDRLIST", "MT_inaddrlist"},
    {MT_state, "STATE", "MT_state"},
    {MT_event, "EVENT", "MT_event"},
    {MT_ip6prefix, "IP6PREFIX", "MT_ip6prefix"},
    {MT_ip6prefixlist, "IP6PREFIXLIST", "MT_ip6prefixlist"},
    {MT_longlong, "LONGLONG", "MT_longlong"},
    {MT_ulonglong, "ULONGLONG", "MT_ulonglong"},
    {MT_zstate, "ZSTATE", "MT_zstate"},
    {MT_zevent, "ZEVENT", "MT_zevent"},
    {MT_int8_t, "INT8", "MT_int8_t"},
    {MT_int16_t, "INT16", "MT_int16_t"},
    {MT_int32_t, "INT32", "MT_int32_t"},
    {MT_int64_t, "INT64", "MT_int64_t"},
    {MT_uint8_t, "UINT8", "MT_uint8_t"},
    {MT_uint16_t, "UINT16", "MT_uint16_t"},
    {MT_uint32_t, "UINT32", "MT_uint32_t"},
    {MT_uint64_t, "UINT64", "MT_uint64_t"},
    {MT_typedef, "", "MT_typedef"},
    {MT_symbol, "SYMBOL", "MT_symbol"},
    {0, nullptr, nullptr},
};

// Linear search that ends at the null name. ST_null is that end row, so code 10 gives "?" like an
// unknown code, while ST_external gives an empty string.
const char* config_structtype2str(u32 code) {
  for (const cnf_strmap* e = structtypestrmaplist; e->name; e++)
    if (e->code == code) return e->name;
  return "?";
}

// MT_null and MT_typedef give an empty string; a code without a row gives "?". The result points
// into constant data and is never to be freed.
const char* config_membertype2str(u32 code) {
  for (const cnf_strmap* e = membertypestrmaplist; e->name; e++)
    if (e->code == code) return e->name;
  return "?";
}

// --- per-type handlers ---

namespace {

// Reduces any nonzero result of copy_from_user to -1, the fault value the handlers return.
int read_user(void* buf, uptr from, u32 n) { return copy_from_user(buf, from, n) == 0 ? 0 : -1; }

// A number of W bytes: big-endian in the image, host order in the record.
template <unsigned W>
int numcopy(uptr umember, void* kmember) {
  // The value is staged here so that a fault returns before kmember is touched and the old native
  // value survives.
  u8 b[W];
  if (read_user(b, umember, W)) return -1;
  if constexpr (W == 1) {
    memcpy(kmember, b, 1);
  } else if constexpr (W == 2) {
    u16 v = get_be16(b);
    memcpy(kmember, &v, 2);
  } else if constexpr (W == 4) {
    // Bytes 00 00 05 DC become the number 1500 whatever the host's byte order. Storing through
    // memcpy asks no alignment of kmember.
    u32 v = get_be32(b);
    memcpy(kmember, &v, 4);
  } else {
    u64 v = get_be64(b);
    memcpy(kmember, &v, 8);
  }
  return 0;
}

// Bytes that keep their order (addresses).
template <unsigned W>
int bytecopy(uptr umember, void* kmember) {
  u8 b[W];
  if (read_user(b, umember, W)) return -1;
  memcpy(kmember, b, W);
  return 0;
}

}  // namespace

// Pastes the type name onto the handler name, so CNF_NUMCOPY(int8_t, 1) defines
// int8_tcopy_from_user, the name the typemap row uses.
#define CNF_NUMCOPY(name, width)                                              \
  int name##copy_from_user(const cnf_type_ops*, uptr umember, void* kmember) { \
    return numcopy<width>(umember, kmember);                                  \
  }
// The widths are those of the 32-bit user image, not of the host's C types: long and ulong take 4
// bytes even where a host long has 8, and bool takes 4. They must agree with value_width, which
// the layout check relies on.
CNF_NUMCOPY(int, 4)
CNF_NUMCOPY(timeoffset, 4)
CNF_NUMCOPY(bool, 4)
CNF_NUMCOPY(char, 1)
CNF_NUMCOPY(short, 2)
CNF_NUMCOPY(long, 4)
CNF_NUMCOPY(longlong, 8)
CNF_NUMCOPY(byte, 1)
CNF_NUMCOPY(ushort, 2)
CNF_NUMCOPY(uint, 4)
CNF_NUMCOPY(ulong, 4)
CNF_NUMCOPY(ulonglong, 8)
CNF_NUMCOPY(int8_t, 1)
CNF_NUMCOPY(int16_t, 2)
CNF_NUMCOPY(int32_t, 4)
CNF_NUMCOPY(int64_t, 8)
CNF_NUMCOPY(uint8_t, 1)
CNF_NUMCOPY(uint16_t, 2)
CNF_NUMCOPY(uint32_t, 4)
CNF_NUMCOPY(uint64_t, 8)
#undef CNF_NUMCOPY

int ipaddrcopy_from_user(const cnf_type_ops*, uptr umember, void* kmember) {
  // No byte swap: C0 A8 01 01 stays in that order in the record, which is network order for
  // 192.168.1.1.
  return bytecopy<4>(umember, kmember);
}
int macaddrcopy_from_user(const cnf_type_ops*, uptr umember, void* kmember) {
  return bytecopy<6>(umember, kmember);
}
int ip6addrcopy_from_user(const cnf_type_ops*, uptr umember, void* kmember) {
  return bytecopy<16>(umember, kmember);
}

// Only the family, the first 4 bytes, is a number and gets converted. The 16 address bytes after
// it are copied as they are, whatever the family says.
int inaddrcopy_from_user(const cnf_type_ops*, uptr umember, void* kmember) {
  u8 b[20];
  if (read_user(b, umember, sizeof b)) return -1;
  INADDR a;
  a.family = get_be32(b);
  memcpy(a.addr, b + 4, 16);
  memcpy(kmember, &a, sizeof a);
  return 0;
}

// The reverse arrangement of INADDR: the 16 address bytes come first and the length follows at
// byte 16, so 00 00 00 40 there gives a prefix length of 64.
int ip6prefixcopy_from_user(const cnf_type_ops*, uptr umember, void* kmember) {
  u8 b[20];
  if (read_user(b, umember, sizeof b)) return -1;
  IP6PREFIX p;
  memcpy(p.addr, b, 16);
  p.prefixlen = get_be32(b + 16);
  memcpy(kmember, &p, sizeof p);
  return 0;
}

// kmember is the address of the field that holds the text pointer, not the text. Clearing the
// field after the free makes a second call a no-op.
void strfreevalue(const cnf_type_ops*, void* kmember) {
  char* s = static_cast<char*>(load_ptr(kmember));
  if (!s) return;
  kfree(s);
  store_ptr(kmember, nullptr);
}

// MT_magic must stay in row 0, because find_type returns that row without looking at its type.
// Only the two text types own memory, so only they have a release handler. The MT_pointer row has
// no handlers at all, so a caller has to test the function pointer as well as the row.
const cnf_type_ops typemap[] = {
    {MT_magic, nullptr, intcopy_from_user},
    {MT_timeoffset, nullptr, timeoffsetcopy_from_user},
    {MT_bool, nullptr, boolcopy_from_user},
    {MT_char, nullptr, charcopy_from_user},
    {MT_short, nullptr, shortcopy_from_user},
    {MT_int, nullptr, intcopy_from_user},
    {MT_long, nullptr, longcopy_from_user},
    {MT_longlong, nullptr, longlongcopy_from_user},
    {MT_byte, nullptr, bytecopy_from_user},
    {MT_ushort, nullptr, ushortcopy_from_user},
    {MT_uint, nullptr, uintcopy_from_user},
    {MT_ulong, nullptr, ulongcopy_from_user},
    {MT_ulonglong, nullptr, ulonglongcopy_from_user},
    {MT_ipaddr, nullptr, ipaddrcopy_from_user},
    {MT_ip6addr, nullptr, ip6addrcopy_from_user},
    {MT_inaddr, nullptr, inaddrcopy_from_user},
    {MT_macaddr, nullptr, macaddrcopy_from_user},
    {MT_string, strfreevalue, stringcopy_from_user},
    {MT_pwstring, strfreevalue, stringcopy_from_user},
    {MT_ip6prefix, nullptr, ip6prefixcopy_from_user},
    {MT_state, nullptr, intcopy_from_user},
    {MT_zstate, nullptr, intcopy_from_user},
    {MT_pointer, nullptr, nullptr},
    {MT_int8_t, nullptr, int8_tcopy_from_user},
    {MT_int16_t, nullptr, int16_tcopy_from_user},
    {MT_int32_t, nullptr, int32_tcopy_from_user},
    {MT_int64_t, nullptr, int64_tcopy_from_user},
    {MT_uint8_t, nullptr, uint8_tcopy_from_user},
    {MT_uint16_t, nullptr, uint16_tcopy_from_user},
    {MT_uint32_t, nullptr, uint32_tcopy_from_user},
    {MT_uint64_t, nullptr, uint64_tcopy_from_user},
    {0, nullptr, nullptr},
};

// Null means the type has no row, as with the lists, records, MT_enum, MT_time and MT_float.
// MT_null also gives null, since its code 0 is the end mark.
const cnf_type_ops* find_type(u32 membertype) {
  // The selector's row comes first: it is looked up for every union record.
  if (membertype == MT_magic) return &typemap[0];
  // Starts at row 1 because row 0 was dealt with above.
  for (const cnf_type_ops* t = &typemap[1]; t->type != 0; t++)
    if (t->type == membertype) return t;
  return nullptr;
}

// Width of a value in the user image. 0 stands for types without a fixed width of their own, such
// as texts, lists and records, and makes config_checkstruct skip its width comparison.
u32 cnf::value_width(u32 t) {
  switch (t) {
    case MT_char:
    case MT_byte:
    case MT_int8_t:
    case MT_uint8_t:
      return 1;
    case MT_short:
    case MT_ushort:
    case MT_int16_t:
    case MT_uint16_t:
      return 2;
    case MT_magic:
    case MT_enum:
    case MT_time:
    case MT_timeoffset:
    case MT_bool:
    case MT_int:
    case MT_long:
    case MT_uint:
    case MT_ulong:
    case MT_float:
    case MT_ipaddr:
    case MT_state:
    case MT_event:
    case MT_zstate:
    case MT_zevent:
    case MT_int32_t:
    case MT_uint32_t:
      return 4;
    case MT_double:
    case MT_longlong:
    case MT_ulonglong:
    case MT_int64_t:
    case MT_uint64_t:
      return 8;
    case MT_macaddr:
      return 6;
    case MT_ip6addr:
      return 16;
    case MT_inaddr:
    case MT_ip6prefix:
      return 20;
    default:
      return 0;
  }
}

// --- lookups ---

bool config_is_recordtype(u32 structtype) {
  // Enumerations, extensions, typedefs, symbols and include rows all answer false.
  switch (structtype) {
    case ST_struct:
    case ST_union:
    case ST_topsection:
    case ST_registery:
    case ST_oldsection:
      return true;
    default:
      return false;
  }
}

// Depth-first search in table order, going into an include at the place where its row stands. An
// earlier include therefore wins over a later row of the same name.
cnf_struct_desc* find_struct(cnf_struct_desc* schema, const char* name, int kind) {
  if (!schema || !name) return nullptr;
  for (cnf_struct_desc* d = schema; d->name; d++) {
    if (d->structtype == ST_external) {
      // An include that yields nothing (not even through a row of the
      // wrong kind) leaves the rest of this table to search.
      if (cnf_struct_desc* r = find_struct(d->include, name, kind)) return r;
      continue;
    }
    // Include rows never get here, so their empty name is not compared.
    if (strcmp(d->name, name) != 0) continue;
    // A row of this name ends the search of its table, found or not.
    if (d->structtype == static_cast<u32>(kind)) return d;
    // Kind 0 equals ST_struct, which the line above matches; a top section is accepted as well.
    // The other section kinds are not found by kind 0.
    if (kind == 0 && d->structtype == ST_topsection) return d;
    return nullptr;
  }
  return nullptr;
}

// The record is needed only when the type has a selector; without one, a null record still yields
// the first non-common member. With one, a value that matches no variant gives null, so callers
// must handle a union with no active member.
const cnf_member_desc* config_memberbymagic(const cnf_struct_desc* desc, const void* record) {
  if (!desc || !desc->members) return nullptr;
  if (!desc->magic) {
    for (const cnf_member_desc* m = desc->members; !is_end(m); m++)
      if (!(m->flags & CNF_F_COMMON)) return m;
    return nullptr;
  }
  if (!record) return nullptr;
  s32 sel = selector_of(desc, record);
  for (const cnf_member_desc* m = desc->members; !is_end(m); m++)
    if (!(m->flags & CNF_F_COMMON) && m->variant == sel) return m;
  return nullptr;
}

// --- layout check ---

const char* config_checkstruct(const cnf_struct_desc* desc) {
  // Shared by all calls: the next misfit overwrites the text, so use it before checking another
  // type.
  static char why[160];
  if (!desc || !desc->members) return nullptr;
  for (const cnf_member_desc* m = desc->members; !is_end(m); m++) {
    u32 uw = 0, nw = 0;
    u32 t = m->membertype;
    if (t == MT_next || t == MT_pointer || t == MT_string || t == MT_pwstring || is_list_type(t) ||
        (is_record_member(t) && (m->flags & CNF_F_OWNED))) {
      // Everything reached through a pointer takes a 4-byte word in the user image but a host
      // pointer in the native struct, 8 bytes on a 64-bit host.
      uw = 4;
      nw = sizeof(void*);
    } else if (is_record_member(t)) {
      if (!m->resolved) continue;  // checked once resolved
      uw = m->resolved->size;
      nw = m->resolved->nsize;
      // A symbol's default is a number plus a text pointer, so the field must have room for that
      // pair even if the resolved struct is smaller.
      if (t == MT_symbol && nw < sizeof(cnf_symbol_value)) nw = sizeof(cnf_symbol_value);
    } else {
      uw = nw = value_width(t);
      if (t == MT_inaddr) nw = sizeof(INADDR);
      if (t == MT_ip6prefix) nw = sizeof(IP6PREFIX);
    }
    // The user size must match exactly, while the native size may be larger than needed. The sums
    // are 64-bit so that offset 0xFFFFFFFC plus size 8 gives 0x100000004 and fails, instead of
    // wrapping to 4 and passing.
    bool bad = (uw && m->size != uw) || (nw && m->nsize < nw) ||
               static_cast<u64>(m->offset) + m->size > desc->size ||
               static_cast<u64>(m->noffset) + m->nsize > desc->nsize;
    // A NEXT or MAGIC row must be the very row the type's listlink or magic points to, which also
    // rules out two of either in one type.
    if ((t == MT_next && desc->listlink != m) || (t == MT_magic && desc->magic != m)) bad = true;
    if (bad) {
      snprintf(why, sizeof why, "%s.%s", desc->name ? desc->name : "?", m->name);
      return why;
    }
  }
  // Covers the opposite direction: a listlink or magic that points to a row of another member
  // type. No single member is to blame, so only the type is named.
  if ((desc->listlink && desc->listlink->membertype != MT_next) ||
      (desc->magic && desc->magic->membertype != MT_magic)) {
    snprintf(why, sizeof why, "%s", desc->name ? desc->name : "?");
    return why;
  }
  return nullptr;
}

// --- resolution ---

void config_varinit(cnf_struct_desc* schema, void* root) {
  // Also ends the recursion for an include row that has no table.
  if (!schema) return;
  for (cnf_struct_desc* d = schema; d->name; d++) {
    if (d->structtype == ST_external) {
      // The null root means sections of an included schema get no records here. The included table
      // is also resolved on its own and cannot see names of the table that includes it.
      config_varinit(d->include, nullptr);
      continue;
    }
    if (!d->members) continue;
    for (cnf_member_desc* m = d->members; !is_end(m); m++) {
      if (m->membertype == MT_struct || m->membertype == MT_symbol) {
        // Searches from the top of the table, so a member may refer to a row that comes later or
        // sits in an include.
        m->resolved = find_struct(schema, m->type_name, 0);
        if (!m->resolved) bugmsg("struct %s not found, see genconf", m->type_name);
      } else if (m->membertype == MT_union) {
        m->resolved = find_struct(schema, m->type_name, 1);
        if (!m->resolved) bugmsg("union %s not found, see genconf", m->type_name);
      }
    }
  }
  // Only now are embedded sizes known. A native struct that cannot hold a
  // member would be written out of bounds by every copy: stop here instead.
  for (cnf_struct_desc* d = schema; d->name; d++) {
    // The recursive call above has already checked the included table.
    if (d->structtype == ST_external) continue;
    if (const char* why = config_checkstruct(d))
      bugmsg("member %s does not fit its type, see genconf", why);
  }
  if (root) {
    for (cnf_struct_desc* d = schema; d->name; d++) {
      if (d->structtype != ST_topsection && d->structtype != ST_registery &&
          d->structtype != ST_oldsection)
        continue;
      // sectionoffset counts bytes from the start of root to the field holding this section's
      // pointer.
      u8* slot = static_cast<u8*>(root) + d->sectionoffset;
      // A section that already has a record keeps it, so a second call with the same root
      // allocates nothing for it.
      if (!load_ptr(slot)) store_ptr(slot, config_allocstruct(d));
    }
  }
}
