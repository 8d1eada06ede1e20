// Configuration records and the schema tables that describe them.
//
// User space hands configuration over as records laid out for the target:
// 32-bit big-endian pointers and numbers at the offsets of the schema. The
// module keeps its own copy as a native struct that is read naturally
// (cfg->mtu). Every member row therefore carries two placements: the
// schema's offset and size (the user image) and the native offset and size
// (the module's struct). Copying reads at the user offset and writes at the
// native offset; everything else (release, defaults, variant choice,
// compare, print) only ever looks at native records.
//
// Native representation of each member type (what a generated struct must
// declare at the member's native offset):
//   NEXT, owned STRUCT/UNION (flag 1), POINTER   a host pointer
//   MAGIC, ENUM, BOOL, INT, LONG, TIME, ...       host-order number of the type's width
//   IPADDR                                         be32 (network order, copied byte for byte)
//   MACADDR, IP6ADDR                               u8[6], u8[16]
//   INADDR, IP6PREFIX                              INADDR, IP6PREFIX (support/stringlist.h)
//   STRING, PWSTRING                               char* (owned text or null)
//   the list types, MEMBLOCK                       pointer to the list head or block
//   embedded STRUCT/UNION                          the native struct of that type
//   SYMBOL                                         as STRUCT (its default: cnf_symbol_value)
// Default objects are native values of the member's native size; a STRING
// default is a `const char*`, a list default the first node of a constant
// list of the list's own node type, a MEMBLOCK default a `const MEMBLOCK*`.
//
// The tables are plain aggregates so that a generator can emit them as
// constant-initialised data (`constinit`); the only field that changes at
// run time is cnf_member_desc::resolved, written once by config_varinit.
#pragma once

#include <cstddef>

#include "platform/types.h"
#include "platform/uaccess.h"
#include "support/stringlist.h"
#include "support/xxxmsg.h"

// Struct type codes.
enum : u32 {
  ST_struct = 0,
  ST_union = 1,
  ST_topsection = 2,
  ST_enum = 3,
  ST_registery = 4,
  ST_oldsection = 5,
  ST_structext = 6,
  ST_unionext = 7,
  ST_enumext = 8,
  ST_external = 9,  // include row
  ST_null = 10,     // end row
  ST_typedef = 11,
  ST_symbol = 12,
};

// Member type codes.
enum : u32 {
  MT_null = 0,
  MT_next = 1,
  MT_magic = 2,
  MT_struct = 3,
  MT_union = 4,
  MT_enum = 5,
  MT_time = 6,
  MT_timeoffset = 7,
  MT_bool = 8,
  MT_char = 9,
  MT_short = 10,
  MT_int = 11,
  MT_long = 12,
  MT_byte = 13,
  MT_ushort = 14,
  MT_uint = 15,
  MT_ulong = 16,
  MT_float = 17,
  MT_double = 18,
  MT_ipaddr = 19,
  MT_ipaddrlist = 20,
  MT_macaddr = 21,
  MT_string = 22,
  MT_pwstring = 23,
  MT_stringlist = 24,
  MT_pointer = 25,
  MT_macaddrlist = 26,
  MT_memblock = 27,
  MT_ip6addr = 28,
  MT_ip6addrlist = 29,
  MT_inaddr = 30,
  MT_inaddrlist = 31,
  MT_state = 32,
  MT_event = 33,
  MT_ip6prefix = 34,
  MT_ip6prefixlist = 35,
  MT_longlong = 36,
  MT_ulonglong = 37,
  MT_zstate = 38,
  MT_zevent = 39,
  MT_int8_t = 40,
  MT_int16_t = 41,
  MT_int32_t = 42,
  MT_int64_t = 43,
  MT_uint8_t = 44,
  MT_uint16_t = 45,
  MT_uint32_t = 46,
  MT_uint64_t = 47,
  MT_typedef = 48,
  MT_symbol = 49,
  MT_count = 50,
};

// Member flags.
enum : u32 {
  CNF_F_OWNED = 1,     // STRUCT/UNION/SYMBOL: a pointer to a separately allocated record (list)
  CNF_F_COMMON = 2,    // present in every record of the type (not a union variant)
  CNF_F_KEY = 4,       // the key member
  CNF_F_NOFREE = 8,    // neither defaulted nor released by the generic walks
};

struct cnf_struct_desc;

struct cnf_enum_entry {
  const char* name;  // null ends the table
  s32 value;
};

struct cnf_member_desc {
  const char* name;  // null ends the table
  u32 membertype;
  const char* type_name;  // record type (STRUCT, UNION, SYMBOL) or enumeration (ENUM)
  u32 offset;             // in the user image (schema)
  u32 size;               // in the user image (schema)
  u32 flags;
  s32 variant;            // selector value of a union variant
  const void* defval;     // native default object, or null
  const cnf_enum_entry* enumtab;
  cnf_struct_desc* resolved;  // written by config_varinit
  u32 noffset;                // in the native struct
  u32 nsize;                  // in the native struct
};

struct cnf_struct_desc {
  const char* name;  // null ends the table; "" on an include row
  u32 structtype;
  cnf_member_desc* members;
  cnf_member_desc* listlink;  // the NEXT member, or null
  cnf_member_desc* magic;     // the MAGIC member (unions), or null
  cnf_member_desc* key;       // not used by the engine
  u32 size;                   // of the user image (schema)
  u32 sectionoffset;          // of a section's pointer in the schema's root record
  cnf_struct_desc* include;   // include rows only
  u32 nsize;                  // of the native struct
};

// Native form of a SYMBOL member's default.
struct cnf_symbol_value {
  s32 value;
  const char* text;
};

// Per-type handlers of the member types without structure of their own.
struct cnf_type_ops {
  u32 type;  // 0 ends the table
  // Releases what the value owns and clears it (texts only).
  void (*freevalue)(const cnf_type_ops* ops, void* kmember);
  // Reads the value at `umember` and stores it in native form at `kmember`:
  // 0, or -1 on a fault.
  int (*copy_from_user)(const cnf_type_ops* ops, uptr umember, void* kmember);
};

extern const cnf_type_ops typemap[];

struct cnf_strmap {
  u32 code;
  const char* name;
  const char* constname;
};
// Names of the struct and member type codes, ended by a null name.
extern const cnf_strmap structtypestrmaplist[];
extern const cnf_strmap membertypestrmaplist[];
const char* config_structtype2str(u32 code);
const char* config_membertype2str(u32 code);

// Native placement of a struct field, for member rows: offset and size.
#define CNF_NATIVE(type, field) \
  static_cast<u32>(offsetof(type, field)), static_cast<u32>(sizeof(type::field))

// --- Model (resolution, lookups) ---

// Resolves the record type names of a schema and of the schemas it
// includes; with a root record, fills its null section pointers with new
// records. A name that does not resolve, or a native layout that cannot
// hold its member, is a broken build and stops the system.
void config_varinit(cnf_struct_desc* schema, void* root);
// kind 0: a STRUCT (or TOPSECTION) for STRUCT and SYMBOL members; 1: a UNION.
cnf_struct_desc* find_struct(cnf_struct_desc* schema, const char* name, int kind);
const cnf_type_ops* find_type(u32 membertype);
// The active variant of a native union record (see the selector), or for a
// type without selector its first non-common member; null when none.
const cnf_member_desc* config_memberbymagic(const cnf_struct_desc* desc, const void* record);
// Null when the native layout of the type fits its members; else a static
// text naming the first member that does not fit.
const char* config_checkstruct(const cnf_struct_desc* desc);
// True for STRUCT, UNION and the section kinds: the record types the walks take.
bool config_is_recordtype(u32 structtype);

// --- Copy from user memory ---

// 0, or -2 when a pointer word or an enumeration value faults, -1 on any
// other failure; the partial result stays attached to *kernel for the
// caller to release.
int config_copystruct_from_user(const cnf_struct_desc* desc, const uptr* user, void** kernel);
int config_copysinglestruct_from_user(const cnf_struct_desc* desc, const uptr* user,
                                      void** kernel);
int copy_cnf_struct_from_user(const cnf_struct_desc* desc, const uptr* user, void** kernel,
                              int single);
int copy_member_from_user(const cnf_member_desc* member, uptr umember, void* kmember);
int stringcopy_from_user(const cnf_type_ops* ops, uptr umember, void* kmember);

// --- Allocation, defaults, release ---

void* config_allocstruct(const cnf_struct_desc* desc);
void* config_allocstruct_no_defaults(const cnf_struct_desc* desc);
void* fillstruct(const cnf_struct_desc* desc, void* record, int overwrite, int single);
void fillmember(const cnf_member_desc* member, void* record, int overwrite);
void config_freestruct(const cnf_struct_desc* desc, void** record);
void free_struct(const cnf_member_desc* members, const cnf_member_desc* listlink, void** record,
                 int owned);
void free_union(const cnf_struct_desc* desc, void** record, int owned);
void free_member(const cnf_member_desc* member, void* record);
void strfreevalue(const cnf_type_ops* ops, void* kmember);

// --- Compare and print (native records) ---

// 0 when both records (with their lists, texts, sub-records and the rest of
// their list) hold the same values, else 1. Members with flag 8 are
// compared too. Variant storage counts only for the active variant.
int config_cmpstruct(const cnf_struct_desc* desc, const void* a, const void* b);
// One line per member, "<indent><name> = <value>\n", sub-records indented
// by two more spaces; PWSTRING texts print as "***".
void config_printstruct(const cnf_struct_desc* desc, const void* record, kmod_printfunc print,
                        void* ctx);

// Typed forms for callers that hold a pointer to their native struct.
template <typename T>
inline int config_copystruct_from_user(const cnf_struct_desc* desc, const uptr* user, T** kernel) {
  return config_copystruct_from_user(desc, user, reinterpret_cast<void**>(kernel));
}
template <typename T>
inline int config_copysinglestruct_from_user(const cnf_struct_desc* desc, const uptr* user,
                                             T** kernel) {
  return config_copysinglestruct_from_user(desc, user, reinterpret_cast<void**>(kernel));
}
template <typename T>
inline void config_freestruct(const cnf_struct_desc* desc, T** record) {
  config_freestruct(desc, reinterpret_cast<void**>(record));
}
