// Kernel base types of the hosted platform.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;

// Big-endian (network order) numbers are distinct types: they cannot be
// mixed with host numbers by accident. The stored bits are the wire bits.
// (Not the kernel's __be names: the host C library already uses those.)
enum class be16 : uint16_t {};
enum class be32 : uint32_t {};
enum class be64 : uint64_t {};

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define KNOLT_BIG_ENDIAN 1
#else
#define KNOLT_BIG_ENDIAN 0
#endif

constexpr u16 swab16(u16 x) { return static_cast<u16>((x >> 8) | (x << 8)); }
constexpr u32 swab32(u32 x) { return __builtin_bswap32(x); }
constexpr u64 swab64(u64 x) { return __builtin_bswap64(x); }

constexpr be16 cpu_to_be16(u16 x) { return static_cast<be16>(KNOLT_BIG_ENDIAN ? x : swab16(x)); }
constexpr be32 cpu_to_be32(u32 x) { return static_cast<be32>(KNOLT_BIG_ENDIAN ? x : swab32(x)); }
constexpr be64 cpu_to_be64(u64 x) { return static_cast<be64>(KNOLT_BIG_ENDIAN ? x : swab64(x)); }
constexpr u16 be16_to_cpu(be16 x) { return KNOLT_BIG_ENDIAN ? static_cast<u16>(x) : swab16(static_cast<u16>(x)); }
constexpr u32 be32_to_cpu(be32 x) { return KNOLT_BIG_ENDIAN ? static_cast<u32>(x) : swab32(static_cast<u32>(x)); }
constexpr u64 be64_to_cpu(be64 x) { return KNOLT_BIG_ENDIAN ? static_cast<u64>(x) : swab64(static_cast<u64>(x)); }


// Unaligned big-endian loads and stores on byte buffers: the only way wire
// bytes become numbers.
inline u16 get_be16(const void* p) {
  const u8* b = static_cast<const u8*>(p);
  return static_cast<u16>((b[0] << 8) | b[1]);
}
inline u32 get_be32(const void* p) {
  const u8* b = static_cast<const u8*>(p);
  return (u32(b[0]) << 24) | (u32(b[1]) << 16) | (u32(b[2]) << 8) | u32(b[3]);
}
inline u64 get_be64(const void* p) {
  const u8* b = static_cast<const u8*>(p);
  return (u64(get_be32(b)) << 32) | get_be32(b + 4);
}
inline void put_be16(void* p, u16 v) {
  u8* b = static_cast<u8*>(p);
  b[0] = u8(v >> 8);
  b[1] = u8(v);
}
inline void put_be32(void* p, u32 v) {
  u8* b = static_cast<u8*>(p);
  b[0] = u8(v >> 24);
  b[1] = u8(v >> 16);
  b[2] = u8(v >> 8);
  b[3] = u8(v);
}
inline void put_be64(void* p, u64 v) {
  put_be32(p, u32(v >> 32));
  put_be32(static_cast<u8*>(p) + 4, u32(v));
}

// Target ABI numbers for user-visible sizes: the target is 32-bit.
typedef u32 target_size_t;
typedef s32 target_long;
typedef u32 target_ulong;

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)
