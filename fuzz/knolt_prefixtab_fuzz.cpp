// Hostile prefix-table records as the daemon hands them over, the lookups
// the packet paths make against what was installed, and the /proc texts of
// all four slots.
//
// Input: byte 0 flags (bit 0 the maker's slots, bit 1 the same record a
// second time, bit 2 the record into the other owner's slots too); byte 1
// the number of lookups L (at most 16); L lookups of 17 bytes each (byte 0
// even: IPv4 of the first four address bytes, odd: IPv6; then 16 address
// bytes); the rest is the record, mapped into user memory exactly, so that
// a read past its end faults. A record installed once and again must keep
// its set count. Each input ends with the step's exit: nothing may be left.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/knolt_prefixtab.h"
#include "platform/slab.h"
#include "platform/uaccess.h"

namespace {

int print(void* ctx, const char* fmt, ...) {
  auto* out = static_cast<std::string*>(ctx);
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n > 0 && out->size() < (1u << 20)) out->append(buf, size_t(n) < sizeof buf ? size_t(n) : sizeof buf - 1);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const u8 flags = data[0];
  const unsigned lookups = data[1] % 17;
  size_t at = 2;
  if (size < at + 17 * lookups) return 0;
  const u8* look = data + at;
  at += 17 * lookups;

  platform::UserSpace us;
  platform::UserSpaceScope scope(&us);
  const size_t reclen = size - at;
  const uptr rec = reclen ? us.map_data(data + at, u32(reclen)) : uptr{0};
  const u64 serial = platform::alloc_serial();
  knolt_prefixtab_init();

  const u32 maker = flags & 1;
  const u32 slot = (maker ? KNOLT_PREFIXTAB_TEZ_V4 : KNOLT_PREFIXTAB_USER_V4) +
                   (reclen >= 8 && get_be32(data + at + 4) == 10 ? 1 : 0);
  const int r = knolt_prefixtab_set_from_user(maker, rec);
  if (r != 0 && r != -EFAULT && r != -EINVAL && r != -ENOMEM) __builtin_trap();
  if (flags & 2) {
    u32 before = 0, after = 0;
    const bool had = knolt_prefixtab_setcount(slot, &before);
    const int again = knolt_prefixtab_set_from_user(maker, rec);
    if (again != r) __builtin_trap();
    if (r == 0 && (!had || !knolt_prefixtab_setcount(slot, &after) || after != before)) __builtin_trap();
  }
  if (flags & 4) knolt_prefixtab_set_from_user(!maker, rec);
  for (unsigned i = 0; i < lookups; i++) {
    const u8* l = look + 17 * i;
    if (l[0] & 1) {
      knolt_prefixtab_is_in_v6(l + 1);
    } else {
      be32 a;
      memcpy(&a, l + 1, 4);
      knolt_prefixtab_is_in_v4(a);
    }
  }
  std::string text;
  for (u32 s = 0; s < KNOLT_PREFIXTAB_NSLOTS; s++) {
    u32 id = s;
    prefixtab_show(&id, print, &text);
  }
  knolt_prefixtab_exit();
  if (platform::alloc_live_count_since(serial) != 0) __builtin_trap();
  return 0;
}
