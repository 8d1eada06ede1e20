// Test helpers of the PCP44 server: IPv4-mapped addresses of request
// records and counters by name.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>

#include "nat/pcp44.h"
#include "platform/sched.h"
#include "ppp/pppdp_testing.h"

namespace pcp44test {

inline void mapped(u8 out[16], be32 a) {
  memset(out, 0, 16);
  out[10] = out[11] = 0xff;
  put_be32(out + 12, be32_to_cpu(a));
}
inline be32 v4(const u8 a[16]) { return cpu_to_be32(get_be32(a + 12)); }

inline u32 counter_nr(const char* name) {
  for (u32 i = 0; i < PCP44_COUNTERS; i++)
    if (!strcmp(pcpcnt_name(i), name)) return i;
  ADD_FAILURE() << name;
  return 0;
}

// Prints into a std::string as a /proc reader does: its side may sleep, so
// a view that prints under a spin lock fails here.
inline int reader_print(void* ctx, const char* fmt, ...) {
  might_sleep();
  va_list ap;
  va_start(ap, fmt);
  pppdptest::text_vprint(ctx, fmt, ap);
  va_end(ap);
  return 0;
}

}  // namespace pcp44test
