// Bit helpers, defined at 0 (where the compiler builtins are not).
#pragma once

#include "platform/types.h"

// Position (1-based) of the most significant set bit; 0 for 0.
constexpr int fls(u32 x) { return x ? 32 - __builtin_clz(x) : 0; }
constexpr int fls64(u64 x) { return x ? 64 - __builtin_clzll(x) : 0; }
// Index (0-based) of the least significant set bit; 64 for 0.
constexpr unsigned __ffs64(u64 x) { return x ? unsigned(__builtin_ctzll(x)) : 64u; }
constexpr unsigned long __ffs(unsigned long x) { return x ? unsigned(__builtin_ctzl(x)) : 8 * sizeof(long); }
// 1-based index of the least significant set bit; 0 for 0.
constexpr int ffs(u32 x) { return x ? __builtin_ctz(x) + 1 : 0; }
constexpr int clz32(u32 x) { return x ? __builtin_clz(x) : 32; }
constexpr int clz64(u64 x) { return x ? __builtin_clzll(x) : 64; }
constexpr int hweight32(u32 x) { return __builtin_popcount(x); }
constexpr int hweight64(u64 x) { return __builtin_popcountll(x); }

// Atomic bit operations on a word of flags (the kernel's set_bit family):
// bit `nr` of the unsigned long at `addr`. The test_and_ forms are full
// barriers, the plain ones relaxed, as in the kernel.
inline void set_bit(unsigned nr, volatile unsigned long* addr) {
  __atomic_fetch_or(addr, 1UL << nr, __ATOMIC_RELAXED);
}
inline void clear_bit(unsigned nr, volatile unsigned long* addr) {
  __atomic_fetch_and(addr, ~(1UL << nr), __ATOMIC_RELAXED);
}
// Release ordering: what was written before is seen by whoever sees the bit
// clear (a lock-like flag).
inline void clear_bit_unlock(unsigned nr, volatile unsigned long* addr) {
  __atomic_fetch_and(addr, ~(1UL << nr), __ATOMIC_RELEASE);
}
inline void change_bit(unsigned nr, volatile unsigned long* addr) {
  __atomic_fetch_xor(addr, 1UL << nr, __ATOMIC_RELAXED);
}
inline bool test_bit(unsigned nr, const volatile unsigned long* addr) {
  return (__atomic_load_n(addr, __ATOMIC_RELAXED) >> nr) & 1UL;
}
inline bool test_and_set_bit(unsigned nr, volatile unsigned long* addr) {
  return (__atomic_fetch_or(addr, 1UL << nr, __ATOMIC_SEQ_CST) >> nr) & 1UL;
}
inline bool test_and_clear_bit(unsigned nr, volatile unsigned long* addr) {
  return (__atomic_fetch_and(addr, ~(1UL << nr), __ATOMIC_SEQ_CST) >> nr) & 1UL;
}
inline bool test_and_change_bit(unsigned nr, volatile unsigned long* addr) {
  return (__atomic_fetch_xor(addr, 1UL << nr, __ATOMIC_SEQ_CST) >> nr) & 1UL;
}
