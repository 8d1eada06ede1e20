// Reference counts as the kernel's kref: atomic, and the put that drops the
// last reference runs the release function.
#pragma once

#include "platform/types.h"

struct kref {
  u32 refcount;
};

inline void kref_init(kref* k) { __atomic_store_n(&k->refcount, 1u, __ATOMIC_RELAXED); }
inline u32 kref_read(const kref* k) { return __atomic_load_n(&k->refcount, __ATOMIC_RELAXED); }
inline void kref_get(kref* k) { __atomic_fetch_add(&k->refcount, 1u, __ATOMIC_RELAXED); }
// 1 when this put released the object.
inline int kref_put(kref* k, void (*release)(kref* k)) {
  if (__atomic_sub_fetch(&k->refcount, 1u, __ATOMIC_ACQ_REL) != 0) return 0;
  release(k);
  return 1;
}
