// Explicit byte order for the digest and cipher cores: words are read and
// written byte by byte, so every build computes the same bytes whatever the
// processor's order.
#pragma once

#include "platform/types.h"

namespace vpncrypt {

inline u32 load_be32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | u32(p[3]); }
inline void store_be32(u8* p, u32 v) {
  p[0] = u8(v >> 24);
  p[1] = u8(v >> 16);
  p[2] = u8(v >> 8);
  p[3] = u8(v);
}
inline u64 load_be64(const u8* p) { return u64(load_be32(p)) << 32 | load_be32(p + 4); }
inline void store_be64(u8* p, u64 v) {
  store_be32(p, u32(v >> 32));
  store_be32(p + 4, u32(v));
}
inline u32 rotl32(u32 x, unsigned n) { return (x << n) | (x >> ((32 - n) & 31)); }
inline u32 rotr32(u32 x, unsigned n) { return (x >> n) | (x << ((32 - n) & 31)); }
inline u64 rotr64(u64 x, unsigned n) { return (x >> n) | (x << ((64 - n) & 63)); }

}  // namespace vpncrypt
