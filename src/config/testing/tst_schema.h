// A small hand-written schema pair for the engine's tests: TST includes
// TSTTYPES. It holds every member type the real schemas use, a union with
// several variants (one of them an owned list, one embedded), an embedded
// union without list link, owned lists, flag-8 members, a type shadowed by
// the including schema, and defaults.
#pragma once

#include <cstddef>

#include "config/config.h"

namespace tst {

// --- native structs ---

struct tst_inner {
  // The engine's user form counts each pointer as 4 bytes, so this struct takes 12 bytes there:
  // name at 0, value at 4, addr at 8. The native struct grows with the host's pointer size, which
  // is why each descriptor carries both layouts.
  char* name;
  u32 value;
  be32 addr;
};
struct tst_item {
  tst_item* next;
  // The key of the record: the tst_item row points at this member as well as at the list link.
  s32 id;
  char* label;
  u8 flags;
  u16 port;
  u64 big;
};
// Has the user size 4, against 8 for the other tst_shadow, so a lookup that picks the wrong row
// shows up as a wrong size and a missing or extra b.
struct tst_shadow_types {  // TSTTYPES' tst_shadow
  u32 a;
};
struct tst_shadow {  // TST's own tst_shadow
  u32 a;
  u32 b;
};
// In user form next and kind take 8 bytes and the largest variant, v6, takes 16, which gives the
// 24 of U_ADDR. Each variant starts at user offset 8.
struct tst_addr {
  tst_addr* next;
  // Selects the live union member by the var numbers in TST_tst_addr_member: 1 is v4, 2 v6, 3
  // name, 4 net, 5 items and 6 mode. Reading a member that kind does not select reads another
  // variant's bytes.
  s32 kind;
  union {
    be32 v4;
    u8 v6[16];
    char* name;
    tst_inner net;
    tst_item* items;
    s32 mode;
  } u;
};
// Embedded by value in tst_config, hence no next pointer; kind sits at offset 0 instead of 4.
struct tst_choice {
  s32 kind;
  union {
    u32 num;
    char* text;
  } u;
};
struct tst_rule {
  tst_rule* next;
  s32 mode;
  IPADDRLIST* ips;
  char* name;
};
// The user form ends with rules at 192 to 195, and the 8-byte alignment of total rounds the size
// up to 200, the value of U_CONFIG. A member added or moved here needs its row in
// TST_tst_config_member, its user offset and perhaps U_CONFIG changed too.
struct tst_config {
  s32 mode;
  s32 timeout;
  s32 enabled;
  s16 mtu;
  u16 port;
  s32 count;
  u8 level;
  u8 tiny;
  u32 flags;
  u32 ul;
  s32 lg;
  be32 ip;
  u8 mac[6];
  u8 pad_[2];  // the user image's padding: on the target both layouts coincide
  u8 ip6[16];
  INADDR in;
  IP6PREFIX pfx;
  char* name;
  char* password;
  IPADDRLIST* ips;
  STRINGLIST* strs;
  MACADDRLIST* macs;
  MEMBLOCK* blob;
  IP6ADDRLIST* ip6s;
  INADDRLIST* ins;
  IP6PREFIXLIST* pfxs;
  tst_inner inner;
  tst_item* items;
  tst_addr* addrs;
  // The schema calls this member "private", a C++ keyword, so the native field needs the
  // underscore. It points to a single tst_inner, which has no link to chain more.
  tst_inner* private_;
  char* secret;
  tst_shadow shadow;
  u64 total;
  tst_choice choice;
  tst_rule* rules;
};
struct tst_timed {
  u32 when;
  s32 x;
};

// User sizes (the schema's).
constexpr u32 U_INNER = 12, U_ITEM = 24, U_ADDR = 24, U_CHOICE = 8, U_RULE = 16, U_CONFIG = 200;

// Builds one member row: the schema name, type and type name, the offset and size in user form,
// flags, the selector value of a union variant, and the default. The native struct and field go to
// CNF_NATIVE, so nf may be a nested path such as u.v4. Enum members cannot use this macro, since
// it leaves the enum table null; they are written out in full.
#define TST_M(name, type, tname, uoff, usize, flags, var, def, ns, nf) \
  {name, type, tname, uoff, usize, flags, var, def, nullptr, nullptr, CNF_NATIVE(ns, nf)}
// The null name ends a member array. Each array needs this row last, because no member count is
// stored with it.
#define TST_MEND {nullptr, 0, nullptr, 0, 0, 0, 0, nullptr, nullptr, nullptr, 0, 0}
#define TST_END_ROW {nullptr, ST_null, nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, 0}
// Links a second schema table into the first, as the last row but one of TST_struct does for
// TSTTYPES_struct.
#define TST_INCLUDE_ROW(table) {"", ST_external, nullptr, nullptr, nullptr, nullptr, 0, 0, table, 0}
// A record type without list link, selector or key.
#define TST_PLAIN_ROW(name, type, members, usize, nsize) \
  {name, type, members, nullptr, nullptr, nullptr, usize, 0, nullptr, nsize}

// --- defaults (native form) ---

inline const u32 def_inner_value = 7;
// A default is handed over as the address of a value in the member's native type, so its type has
// to match the field: s16 here because mtu is s16.
inline const s16 def_mtu = 1492;
// Equals "auto" in TST_mode_enumdef, whose values skip 2; a default of 2 would have no name.
inline const s32 def_mode = 3;
inline const be32 def_ip = cpu_to_be32(0xC0A80001);
// Goes into the row without an ampersand, as the array already decays to the address of its six
// bytes.
inline const u8 def_mac[6] = {2, 0, 0, 0, 0, 1};
// The row stores &def_name, the address of this pointer and not the text itself, because the
// native value of a string member is a char pointer.
inline const char* const def_name = "wan";
inline const char* const def_secret = "hidden";
inline const char* const def_text = "choice";
// Selects text in tst_choice, the variant that has a default of its own; a defaulted choice
// therefore holds kind 2 and "choice".
inline const s32 def_kind = 2;
// The tail is defined before the head that takes its address. The list reads def_ip1, then
// def_ip2, and def_ips gives the head pointer an address that a row can store.
inline IPADDRLIST def_ip2{nullptr, cpu_to_be32(0x0A000001)};
inline IPADDRLIST def_ip1{&def_ip2, cpu_to_be32(0xC0A80001)};
inline const IPADDRLIST* const def_ips = &def_ip1;
// Writable arrays instead of literals, since a string literal does not convert to a plain char
// pointer in C++.
inline char def_s_b[] = "b";
inline char def_s_a[] = "a";
inline STRINGLIST def_str2{nullptr, def_s_b};
inline STRINGLIST def_str1{&def_str2, def_s_a};
inline const STRINGLIST* const def_strs = &def_str1;
// Gives a length-prefixed block static storage with room for its three bytes. The cast in def_blob
// depends on len and data standing where MEMBLOCK has them, and len must equal the number of bytes
// in data.
struct blob3 {
  u32 len;
  u8 data[3];
};
inline const blob3 def_blob_storage{3, {1, 2, 3}};
inline const MEMBLOCK* const def_blob = reinterpret_cast<const MEMBLOCK*>(&def_blob_storage);
inline const u32 def_item_id = 99;

// --- TSTTYPES ---

inline cnf_member_desc TSTTYPES_tst_inner_member[] = {
    TST_M("name", MT_string, nullptr, 0, 4, 2, 0, nullptr, tst_inner, name),
    TST_M("value", MT_uint, nullptr, 4, 4, 2, 0, &def_inner_value, tst_inner, value),
    TST_M("addr", MT_ipaddr, nullptr, 8, 4, 2, 0, nullptr, tst_inner, addr),
    TST_MEND,
};
// The link has to stay at index 0 and the key at index 1, because the tst_item row takes the
// addresses of these two elements. The id row's flags are 6 where its neighbours have 2; the extra
// 4 goes with the key, as it does for name in tst_config.
inline cnf_member_desc TSTTYPES_tst_item_member[] = {
    TST_M("next", MT_next, nullptr, 0, 4, 2, 0, nullptr, tst_item, next),
    TST_M("id", MT_int, nullptr, 4, 4, 6, 0, &def_item_id, tst_item, id),
    TST_M("label", MT_string, nullptr, 8, 4, 2, 0, nullptr, tst_item, label),
    TST_M("flags", MT_byte, nullptr, 12, 1, 2, 0, nullptr, tst_item, flags),
    TST_M("port", MT_ushort, nullptr, 14, 2, 2, 0, nullptr, tst_item, port),
    TST_M("big", MT_ulonglong, nullptr, 16, 8, 2, 0, nullptr, tst_item, big),
    TST_MEND,
};
inline cnf_member_desc TSTTYPES_tst_shadow_member[] = {
    TST_M("a", MT_uint, nullptr, 0, 4, 2, 0, nullptr, tst_shadow_types, a),
    TST_MEND,
};
// Refers to tst_shadow: resolves against TSTTYPES' own row.
struct tst_holder {
  tst_shadow_types s;
};
// The size 4 is that of tst_shadow_types. Bound to TST's tst_shadow, this member would need 8.
inline cnf_member_desc TSTTYPES_tst_holder_member[] = {
    TST_M("s", MT_struct, "tst_shadow", 0, 4, 2, 0, nullptr, tst_holder, s),
    TST_MEND,
};

// Row order matters: TST_tst_inner_struct and TST_tst_item_struct at the end of the header take
// rows 0 and 1 by number.
inline cnf_struct_desc TSTTYPES_struct[] = {
    {"tst_inner", ST_struct, TSTTYPES_tst_inner_member, nullptr, nullptr, nullptr, U_INNER, 0,
     nullptr, sizeof(tst_inner)},
    {"tst_item", ST_struct, TSTTYPES_tst_item_member, &TSTTYPES_tst_item_member[0], nullptr,
     &TSTTYPES_tst_item_member[1], U_ITEM, 0, nullptr, sizeof(tst_item)},
    {"tst_shadow", ST_struct, TSTTYPES_tst_shadow_member, nullptr, nullptr, nullptr, 4, 0, nullptr,
     sizeof(tst_shadow_types)},
    {"tst_holder", ST_struct, TSTTYPES_tst_holder_member, nullptr, nullptr, nullptr, 4, 0, nullptr,
     sizeof(tst_holder)},
    TST_END_ROW,
};

// --- TST ---

inline const cnf_enum_entry TST_mode_enumdef[] = {{"off", 0}, {"on", 1}, {"auto", 3}, {nullptr, 0}};

// The variants share user offset 8 and lack the flag 2 that next and kind carry. Flag 1 on items
// marks a member stored as a pointer to records, so its size is 4, while net is embedded with the
// full U_INNER. Both name types that TST lacks, so they are found through the included table.
inline cnf_member_desc TST_tst_addr_member[] = {
    TST_M("next", MT_next, nullptr, 0, 4, 2, 0, nullptr, tst_addr, next),
    TST_M("kind", MT_magic, nullptr, 4, 4, 2, 0, nullptr, tst_addr, kind),
    TST_M("v4", MT_ipaddr, nullptr, 8, 4, 0, 1, nullptr, tst_addr, u.v4),
    TST_M("v6", MT_ip6addr, nullptr, 8, 16, 0, 2, nullptr, tst_addr, u.v6),
    TST_M("name", MT_string, nullptr, 8, 4, 0, 3, nullptr, tst_addr, u.name),
    TST_M("net", MT_struct, "tst_inner", 8, U_INNER, 0, 4, nullptr, tst_addr, u.net),
    TST_M("items", MT_struct, "tst_item", 8, 4, 1, 5, nullptr, tst_addr, u.items),
    {"mode", MT_enum, "tst_mode", 8, 4, 0, 6, nullptr, TST_mode_enumdef, nullptr,
     CNF_NATIVE(tst_addr, u.mode)},
    TST_MEND,
};
inline cnf_member_desc TST_tst_choice_member[] = {
    TST_M("kind", MT_magic, nullptr, 0, 4, 2, 0, &def_kind, tst_choice, kind),
    TST_M("num", MT_uint, nullptr, 4, 4, 0, 1, nullptr, tst_choice, u.num),
    TST_M("text", MT_string, nullptr, 4, 4, 0, 2, &def_text, tst_choice, u.text),
    TST_MEND,
};
inline cnf_member_desc TST_tst_shadow_member[] = {
    TST_M("a", MT_uint, nullptr, 0, 4, 2, 0, nullptr, tst_shadow, a),
    TST_M("b", MT_uint, nullptr, 4, 4, 2, 0, nullptr, tst_shadow, b),
    TST_MEND,
};
inline cnf_member_desc TST_tst_rule_member[] = {
    TST_M("next", MT_next, nullptr, 0, 4, 2, 0, nullptr, tst_rule, next),
    {"mode", MT_enum, "tst_mode", 4, 4, 2, 0, nullptr, TST_mode_enumdef, nullptr,
     CNF_NATIVE(tst_rule, mode)},
    TST_M("ips", MT_ipaddrlist, nullptr, 8, 4, 2, 0, nullptr, tst_rule, ips),
    TST_M("name", MT_string, nullptr, 12, 4, 2, 0, nullptr, tst_rule, name),
    TST_MEND,
};
// Element 16, counted from 0, must stay name, since the tst_config row uses it as the key; a row
// inserted above shifts that index. Flags add up: items has 3, that is 2 plus 1 for a pointer to
// records, and private has 11, which adds the 8. secret has 8 plus 2 and also a default, so tests
// can tell whether a flag-8 member was filled in.
inline cnf_member_desc TST_tst_config_member[] = {
    {"mode", MT_enum, "tst_mode", 0, 4, 2, 0, &def_mode, TST_mode_enumdef, nullptr,
     CNF_NATIVE(tst_config, mode)},
    TST_M("timeout", MT_timeoffset, nullptr, 4, 4, 2, 0, nullptr, tst_config, timeout),
    TST_M("enabled", MT_bool, nullptr, 8, 4, 2, 0, nullptr, tst_config, enabled),
    TST_M("mtu", MT_short, nullptr, 12, 2, 2, 0, &def_mtu, tst_config, mtu),
    TST_M("port", MT_ushort, nullptr, 14, 2, 2, 0, nullptr, tst_config, port),
    TST_M("count", MT_int, nullptr, 16, 4, 2, 0, nullptr, tst_config, count),
    TST_M("level", MT_byte, nullptr, 20, 1, 2, 0, nullptr, tst_config, level),
    TST_M("tiny", MT_uint8_t, nullptr, 21, 1, 2, 0, nullptr, tst_config, tiny),
    TST_M("flags", MT_uint, nullptr, 24, 4, 2, 0, nullptr, tst_config, flags),
    TST_M("ul", MT_ulong, nullptr, 28, 4, 2, 0, nullptr, tst_config, ul),
    TST_M("lg", MT_long, nullptr, 32, 4, 2, 0, nullptr, tst_config, lg),
    TST_M("ip", MT_ipaddr, nullptr, 36, 4, 2, 0, &def_ip, tst_config, ip),
    TST_M("mac", MT_macaddr, nullptr, 40, 6, 2, 0, def_mac, tst_config, mac),
    TST_M("ip6", MT_ip6addr, nullptr, 48, 16, 2, 0, nullptr, tst_config, ip6),
    TST_M("in", MT_inaddr, nullptr, 64, 20, 2, 0, nullptr, tst_config, in),
    TST_M("pfx", MT_ip6prefix, nullptr, 84, 20, 2, 0, nullptr, tst_config, pfx),
    TST_M("name", MT_string, nullptr, 104, 4, 6, 0, &def_name, tst_config, name),
    TST_M("password", MT_pwstring, nullptr, 108, 4, 2, 0, nullptr, tst_config, password),
    TST_M("ips", MT_ipaddrlist, nullptr, 112, 4, 2, 0, &def_ips, tst_config, ips),
    TST_M("strs", MT_stringlist, nullptr, 116, 4, 2, 0, &def_strs, tst_config, strs),
    TST_M("macs", MT_macaddrlist, nullptr, 120, 4, 2, 0, nullptr, tst_config, macs),
    TST_M("blob", MT_memblock, nullptr, 124, 4, 2, 0, &def_blob, tst_config, blob),
    TST_M("ip6s", MT_ip6addrlist, nullptr, 128, 4, 2, 0, nullptr, tst_config, ip6s),
    TST_M("ins", MT_inaddrlist, nullptr, 132, 4, 2, 0, nullptr, tst_config, ins),
    TST_M("pfxs", MT_ip6prefixlist, nullptr, 136, 4, 2, 0, nullptr, tst_config, pfxs),
    TST_M("inner", MT_struct, "tst_inner", 140, U_INNER, 2, 0, nullptr, tst_config, inner),
    TST_M("items", MT_struct, "tst_item", 152, 4, 3, 0, nullptr, tst_config, items),
    TST_M("addrs", MT_union, "tst_addr", 156, 4, 3, 0, nullptr, tst_config, addrs),
    TST_M("private", MT_struct, "tst_inner", 160, 4, 11, 0, nullptr, tst_config, private_),
    TST_M("secret", MT_string, nullptr, 164, 4, 10, 0, &def_secret, tst_config, secret),
    TST_M("shadow", MT_struct, "tst_shadow", 168, 8, 2, 0, nullptr, tst_config, shadow),
    TST_M("total", MT_uint64_t, nullptr, 176, 8, 2, 0, nullptr, tst_config, total),
    TST_M("choice", MT_union, "tst_choice", 184, U_CHOICE, 2, 0, nullptr, tst_config, choice),
    TST_M("rules", MT_struct, "tst_rule", 192, 4, 3, 0, nullptr, tst_config, rules),
    TST_MEND,
};
// No member of tst_config refers to this record, so a test of MT_time has to start from the
// tst_timed row itself.
inline cnf_member_desc TST_tst_timed_member[] = {
    TST_M("when", MT_time, nullptr, 0, 4, 2, 0, nullptr, tst_timed, when),
    TST_M("x", MT_int, nullptr, 4, 4, 2, 0, nullptr, tst_timed, x),
    TST_MEND,
};

// Indexes into TST_struct, in the order of its rows; a row added or moved there needs the same
// change here, or the pointers below name the wrong record.
enum { TST_ADDR, TST_CHOICE, TST_SHADOW, TST_RULE, TST_CONFIG, TST_TIMED, TST_ENUM, TST_INCLUDE };

// After the members, a row points at the list link, the selector and the key, null where the
// record has none: tst_addr has link and selector, tst_choice just the selector, tst_rule just the
// link. Its own tst_shadow row stands ahead of the include row, so "shadow" in tst_config finds
// the 8-byte version.
inline cnf_struct_desc TST_struct[] = {
    {"tst_addr", ST_union, TST_tst_addr_member, &TST_tst_addr_member[0], &TST_tst_addr_member[1],
     nullptr, U_ADDR, 0, nullptr, sizeof(tst_addr)},
    {"tst_choice", ST_union, TST_tst_choice_member, nullptr, &TST_tst_choice_member[0], nullptr,
     U_CHOICE, 0, nullptr, sizeof(tst_choice)},
    {"tst_shadow", ST_struct, TST_tst_shadow_member, nullptr, nullptr, nullptr, 8, 0, nullptr,
     sizeof(tst_shadow)},
    {"tst_rule", ST_struct, TST_tst_rule_member, &TST_tst_rule_member[0], nullptr, nullptr, U_RULE,
     0, nullptr, sizeof(tst_rule)},
    {"tst_config", ST_topsection, TST_tst_config_member, nullptr, nullptr,
     &TST_tst_config_member[16], U_CONFIG, 0, nullptr, sizeof(tst_config)},
    {"tst_timed", ST_struct, TST_tst_timed_member, nullptr, nullptr, nullptr, 8, 0, nullptr,
     sizeof(tst_timed)},
    {"tst_mode", ST_enum, nullptr, nullptr, nullptr, nullptr, 4, 0, nullptr, 4},
    {"", ST_external, nullptr, nullptr, nullptr, nullptr, 0, 0, TSTTYPES_struct, 0},
    TST_END_ROW,
};

inline cnf_struct_desc* const TST_tst_config_struct = &TST_struct[TST_CONFIG];
inline cnf_struct_desc* const TST_tst_addr_struct = &TST_struct[TST_ADDR];
inline cnf_struct_desc* const TST_tst_rule_struct = &TST_struct[TST_RULE];
inline cnf_struct_desc* const TST_tst_timed_struct = &TST_struct[TST_TIMED];
inline cnf_struct_desc* const TST_tst_item_struct = &TSTTYPES_struct[1];
inline cnf_struct_desc* const TST_tst_inner_struct = &TSTTYPES_struct[0];

// Takes TST_struct alone, since the include row leads on to TSTTYPES_struct. The tables are shared
// by every user of this header and are not const.
inline void resolve() { config_varinit(TST_struct, nullptr); }

}  // namespace tst
