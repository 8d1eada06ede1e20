// The target ABI: 32-bit big-endian (MIPS32, o32).
//
// Records in user memory carry the target's layout; the module keeps native
// copies of them. On a build for the target itself the two layouts must be
// one and the same, and KNOLT_LAYOUT_CHECK proves that at compile time for
// each member a record table describes. On other builds (64-bit or
// little-endian hosts) the layouts legitimately differ and the check is empty:
// there the copy engine translates member by member.
#pragma once

#include <cstddef>

#include "platform/types.h"

#if KNOLT_BIG_ENDIAN && __SIZEOF_POINTER__ == 4 && __SIZEOF_LONG__ == 4
#define KNOLT_TARGET_ABI 1
#else
#define KNOLT_TARGET_ABI 0
#endif

// KNOLT_LAYOUT_CHECK(type, member, user_offset, user_size): the member's
// native offset and size are the user-memory ones (target builds only).
#if KNOLT_TARGET_ABI
#define KNOLT_LAYOUT_CHECK(type, member, user_offset, user_size)                      \
  static_assert(offsetof(type, member) == (user_offset) &&                            \
                    sizeof(static_cast<type*>(nullptr)->member) == (user_size),       \
                #type "." #member ": native layout differs from the user-memory layout")
#else
#define KNOLT_LAYOUT_CHECK(type, member, user_offset, user_size) \
  static_assert(true, "layouts differ off the target")
#endif

// KNOLT_SIZE_CHECK(type, user_size): the whole record, likewise.
#if KNOLT_TARGET_ABI
#define KNOLT_SIZE_CHECK(type, user_size) \
  static_assert(sizeof(type) == (user_size), #type ": native size differs from the user-memory size")
#else
#define KNOLT_SIZE_CHECK(type, user_size) static_assert(true, "layouts differ off the target")
#endif
