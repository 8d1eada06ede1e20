// Helpers shared by the configuration engine's files.
#pragma once

#include <cstring>

#include "config/config.h"

namespace cnf {

// Records hold host pointers of several types; they are moved as bytes so
// no pointer of one type is read through another.
inline void* load_ptr(const void* at) {
  void* p;
  memcpy(&p, at, sizeof p);
  return p;
}
inline void store_ptr(void* at, const void* p) { memcpy(at, &p, sizeof p); }

inline u8* field(void* record, const cnf_member_desc* m) {
  return static_cast<u8*>(record) + m->noffset;
}
inline const u8* field(const void* record, const cnf_member_desc* m) {
  return static_cast<const u8*>(record) + m->noffset;
}

inline bool is_end(const cnf_member_desc* m) { return m->name == nullptr; }

// The record following `record` in its list (the type has a list link).
inline void* next_of(const cnf_struct_desc* d, const void* record) {
  return load_ptr(field(record, d->listlink));
}

inline bool is_list_type(u32 t) {
  switch (t) {
    case MT_ipaddrlist:
    case MT_stringlist:
    case MT_macaddrlist:
    case MT_memblock:
    case MT_ip6addrlist:
    case MT_inaddrlist:
    case MT_ip6prefixlist:
      return true;
    default:
      return false;
  }
}

inline bool is_record_member(u32 t) { return t == MT_struct || t == MT_union || t == MT_symbol; }

// Width of a scalar or address value (the same in the user image and in
// the native struct); 0 for the types without a fixed value width.
u32 value_width(u32 membertype);

// Selector of a native union record.
inline s32 selector_of(const cnf_struct_desc* d, const void* record) {
  s32 v;
  memcpy(&v, field(record, d->magic), sizeof v);
  return v;
}

}  // namespace cnf
