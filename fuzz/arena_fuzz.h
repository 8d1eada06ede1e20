// The user-memory arena of the device fuzzers: the input's bytes after the
// calls as segment A (at most 2 KiB) at 0x10000, a hole, and segment B (the
// rest) at 0x12000; offsets wrap over both segments, the hole and the bytes
// past B.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/uaccess.h"

namespace fuzzarena {

constexpr u32 kSegA = 0x10000;
constexpr u32 kSegB = 0x12000;
constexpr u32 kMaxA = 2048;

struct Arena {
  platform::UserSpace* us;
  u32 lenb;
  u32 addr(u32 off) const { return kSegA + off % ((kSegB - kSegA) + lenb + 64); }
};

// Maps the `rest` bytes at `data` into the process-wide fuzz space, cleared
// first.
inline Arena map(const uint8_t* data, size_t rest) {
  static platform::UserSpace us;
  us.clear();
  u32 lena = u32(rest < kMaxA ? rest : kMaxA);
  u32 lenb = u32(rest - lena);
  if (lena) us.map_data(data, lena);
  if (lenb && !us.map(kSegB, lenb)) __builtin_trap();
  if (lenb) us.poke(uptr{kSegB}, data + lena, lenb);
  return Arena{&us, lenb};
}

// The input's head: byte 0 the number of calls (1 + b % maxcalls), then 6
// bytes per call, then the arena. False when the input is too short.
struct Calls {
  unsigned n;
  const uint8_t* bytes;
  Arena arena;
};
inline bool split(const uint8_t* data, size_t size, unsigned maxcalls, Calls* out) {
  if (size < 1) return false;
  const unsigned n = 1 + data[0] % maxcalls;
  const size_t at = 1 + 6 * size_t(n);
  if (size < at) return false;
  *out = Calls{n, data + 1, map(data + at, size - at)};
  return true;
}

}  // namespace fuzzarena
