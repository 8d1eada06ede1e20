// Packet, address-text and checksum helpers shared by every packet-handling
// component.
#pragma once

#include <cstddef>

#include "platform/skbuff.h"
#include "platform/types.h"

struct dpmod;
struct dp_ports;

// Address texts. The three share one ring of five 64-character buffers: a
// text stays valid until five further calls of any of them.
#define DP_ADDRSTR_RING 5
#define DP_ADDRSTR_LEN 64
const char* ipaddr2str(be32 addr);
const char* ethaddr2str(const u8* mac);
const char* ip6addr2str(const u8* addr);
// The same text in the caller's buffer of DP_ADDRSTR_LEN bytes (views that
// run beside packet paths on other processors).
const char* ip6addr2str_buf(const u8* addr, char* buf);

// 0 and the address, or -1.
int str2in6_addr(const char* text, u8* out);
// 0 and the address; -1 a part without digits; -2 a part above 255 or not
// followed by a dot.
int str2ipaddr(const char* text, be32* out);

// IPv6 extension headers.
int ip6_is_ext_hdr(u8 nexthdr);
// The offset of the first header not skipped (its type in *nexthdr), or -1.
int ip6_skip_exthdr_raw(const u8* data, unsigned int len, int offset, u8* nexthdr);
int ip6_skip_exthdr(const sk_buff* skb, int offset, u8* nexthdr);
// Both walk from the fixed header against its payload length, and never
// read beyond the `avail` bytes present from the header on.
// The offset from the header of the first header not skipped, or -1.
int ip6_skip_exthdr_from_ipv6hdr(const u8* ip6h, size_t avail, u8* nexthdr);
// 1 valid; -1 the chain runs past the payload; -2 a Hop-by-Hop header not
// first; 0 no header.
int ip6_exthdr_order_is_valid_in_ipv6hdr(const u8* ip6h, size_t avail);

// The 16-bit Internet checksum after the old byte range of the summed data
// was replaced by the new one. `odd`: the range starts at an odd offset.
u16 update_checksum(u16 checksum, int odd, const u8* old, int olen, const u8* nbytes, int nlen);
// The ones' complement sum of a byte range (for full recomputation), folded,
// not complemented.
inline u16 dp_csum_fold(u32 sum) {
  // The high half of sum + (sum rotated by 16) is the sum of both halves
  // with the carry of the low halves' addition added in: any 32-bit sum
  // folds in three steps.
  return u16((sum + ((sum >> 16) | (sum << 16))) >> 16);
}

// The ones' complement sum of a byte range, plus `sum` (itself such a sum),
// folded to at most 17 bits so that callers may add small values to it.
//
// The sum does not depend on byte order (RFC 1071, 2(B)): the bytes are
// summed as host-order words, in wide loads through memcpy (any
// alignment), and the folded result is swapped once on a little-endian
// machine. Short ranges (headers, the pseudo-header, small packets) are
// summed here, inline, where a call would cost more than the work; longer
// ones in vector lanes, out of line.
u32 dp_csum_partial_long(const u8* data, size_t len, u32 sum);

// On x86-64 the loops that sum whole packets are built twice, for AVX2
// and for the baseline, and the loader picks the one the processor runs.
// Not under ThreadSanitizer: the loader runs the picker before the
// sanitizer's runtime is up, and the instrumented picker crashes the
// program at start.
#if defined(__x86_64__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define DP_CSUM_AVX2 1
#define DP_CSUM_DEFAULT __attribute__((target("default")))
#else
#define DP_CSUM_DEFAULT
#endif

namespace dp_csum_detail {
inline u64 halves(u64 w) { return (w & 0xFFFFFFFFu) + (w >> 32); }
inline u64 load64(const u8* p) {
  u64 w;
  __builtin_memcpy(&w, p, sizeof w);
  return w;
}
// 32 zero bytes, then 32 of 0xFF: from `r` on, a mask of the last r of
// 32 bytes.
alignas(64) inline constexpr u8 tail_mask[64] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
#ifdef __SSE2__
// Where SSE2 is the baseline (every x86-64), one multiply-add sums each
// pair of 16-bit words into a 32-bit lane. It reads the words as signed,
// so each word is first shifted down by 0x8000 (its top bit flipped) and
// every lane adds the 0x10000 per vector back from the start.
typedef short i16x8 __attribute__((vector_size(16)));
typedef int i32x4 __attribute__((vector_size(16)));
typedef long long i64x2 __attribute__((vector_size(16)));
inline i32x4 pairs(const u8* p) {
  i16x8 w;
  __builtin_memcpy(&w, p, sizeof w);
  const i16x8 one = {1, 1, 1, 1, 1, 1, 1, 1};
  return __builtin_ia32_pmaddwd128(w ^ short(-0x8000), one);
}
inline i32x4 pairs_masked(const u8* p, const u8* m) {
  i16x8 w, k;
  __builtin_memcpy(&w, p, sizeof w);
  __builtin_memcpy(&k, m, sizeof k);
  const i16x8 one = {1, 1, 1, 1, 1, 1, 1, 1};
  return __builtin_ia32_pmaddwd128((w & k) ^ short(-0x8000), one);
}
// The sum of 32 to 127 bytes with one branch on the length's low bits:
// the vector blocks, then the bytes behind them (fewer than 32) read in
// the 32 bytes before the last even offset, which lie inside the range,
// and masked down to those not summed yet, then a last odd byte alone.
// Masked-out words still count their 0x8000 in the lanes' bias.
inline u64 sum_32_127(const u8* data, size_t len) {
  const int n = int(len & 96) << 12;
  i32x4 a = {n, n, n, n}, b;
  if (len & 64) {
    a += pairs(data) + pairs(data + 16);
    b = pairs(data + 32) + pairs(data + 48);
    if (len & 32) b += pairs(data + 64) + pairs(data + 80);
  } else {
    b = pairs(data) + pairs(data + 16);
  }
  u64 odd = 0;
  if (len & 31) {
    const size_t even = len & ~size_t(1);
    const u8* m = tail_mask + (even & 31);
    a += pairs_masked(data + even - 32, m) + pairs_masked(data + even - 16, m + 16) + 0x20000;
    // A last odd byte is the high byte of a word padded with zero.
    odd = data[len - 1] & -u32(len & 1);
    if constexpr (KNOLT_BIG_ENDIAN) odd <<= 8;
  }
  const i64x2 v = reinterpret_cast<i64x2>(a + b);
  return u64(v[0]) + u64(v[1]) + odd;
}
#else
// Four 32-bit lanes: one vector register where there is a vector unit,
// plain registers elsewhere. Each adds the two 16-bit halves of its words
// apart, so 96 bytes cannot carry out of 32 bits, and two sets keep two
// additions in flight.
typedef u32 lanes4 __attribute__((vector_size(16)));
inline lanes4 load128(const u8* p) {
  lanes4 w;
  __builtin_memcpy(&w, p, sizeof w);
  return w;
}
inline lanes4 halves16(lanes4 x) { return (x & 0xFFFF) + (x >> 16); }
inline u64 sum_vec(const u8* data, size_t len) {
  lanes4 a = {}, b = {};
  if (len & 64) {
    a += halves16(load128(data)) + halves16(load128(data + 32));
    b += halves16(load128(data + 16)) + halves16(load128(data + 48));
    data += 64;
  }
  if (len & 32) {
    a += halves16(load128(data));
    b += halves16(load128(data + 16));
  }
  typedef u64 lanes2 __attribute__((vector_size(16)));
  const lanes2 v = reinterpret_cast<lanes2>(a + b);
  return v[0] + v[1];
}
#endif
// A host-order sum folded to big-endian 17 bits with `sum` (a big-endian
// sum) added.
inline u32 fold_swap_add(u64 t, u32 sum) {
  // The high half of t + (t rotated by 32) is the sum of both halves with
  // the carry of the low halves' addition added in, as in dp_csum_fold:
  // the shortest chain from the lanes to 32 bits.
  u32 x = u32((t + ((t >> 32) | (t << 32))) >> 32);
  // To big-endian without folding first: rotating a 32-bit sum by 8 bits
  // multiplies it by 2^8 modulo 2^32 - 1, a multiple of 0xFFFF, which is
  // the byte swap of its folded 16-bit value.
  if constexpr (!KNOLT_BIG_ENDIAN) x = (x << 8) | (x >> 24);
  // `sum` is already a big-endian sum; the carry out of 32 bits goes
  // round (2^32 is 1 modulo 0xFFFF).
  u32 y = x + sum;
  y += y < sum;
  return (y & 0xFFFF) + (y >> 16);
}
// Sums the fewer than 128 bytes from `data` on and adds `acc` (a
// host-order sum from the long path, below 2^62): a host-order sum below
// 2^63, not folded. Always inline, like dp_csum_partial below: a call
// costs what a header sum does.
__attribute__((always_inline)) inline u64 sum_short(const u8* data, size_t len, u64 acc) {
  // From 32 bytes on, vector lanes. Straight code, no loop: every step's
  // test is on `len` alone. Below 32 bytes the lanes' set-up and
  // reduction would cost more than they save.
  u64 t = acc;
#ifdef __SSE2__
  if (len >= 32) return t + sum_32_127(data, len);
#else
  if (len >= 32) {
    t += sum_vec(data, len);
    data += len & 96;
  }
#endif
  // The rest as 32-bit halves of 64-bit words, in two chains.
  u64 c = 0;
  if (len & 16) {
    t += halves(load64(data));
    c += halves(load64(data + 8));
    data += 16;
  }
  if (len & 8) {
    t += halves(load64(data));
    data += 8;
  }
  if (len & 4) {
    u32 w;
    __builtin_memcpy(&w, data, sizeof w);
    c += w;
    data += 4;
  }
  if (len & 2) {
    u16 w;
    __builtin_memcpy(&w, data, sizeof w);
    t += w;
    data += 2;
  }
  // A last odd byte is the high byte of a word padded with zero: in host
  // order the word of the bytes {last, 0}.
  if (len & 1) c += KNOLT_BIG_ENDIAN ? u32(data[0]) << 8 : data[0];
  return t + c;
}
// The fewer than 128 bytes from `data` on plus `acc`, folded with `sum`
// added.
__attribute__((always_inline)) inline u32 finish(const u8* data, size_t len, u64 acc, u32 sum) {
  return fold_swap_add(sum_short(data, len, acc), sum);
}
}  // namespace dp_csum_detail
// Always inline: the compiler would otherwise call it from a large caller
// (the validity checks), which costs as much as summing a header.
__attribute__((always_inline)) inline u32 dp_csum_partial(const u8* data, size_t len, u32 sum) {
  if (len >= 128) return dp_csum_partial_long(data, len, sum);
  return dp_csum_detail::finish(data, len, 0, sum);
}

// The IPv6 pseudo-header of an upper-layer message (RFC 8200 8.1) as a
// partial sum: the source and destination of the fixed header at `ip6h`,
// the message's length and its protocol. A message sums with it to 0xFFFF
// when its checksum holds; a sender stores the complement of the fold.
inline u32 dp_csum_ipv6_pseudo(const u8* ip6h, u32 len, u8 proto) {
  return dp_csum_partial(ip6h + 8, 32, 0) + (len >> 16) + (len & 0xFFFF) + proto;
}
// Whether the `len` bytes at `l4` carry a correct checksum under the
// pseudo-header of the IPv6 header at `ip6h`.
inline bool dp_csum_ipv6_ok(const u8* ip6h, const u8* l4, u32 len, u8 proto) {
  return dp_csum_fold(dp_csum_partial(l4, len, dp_csum_ipv6_pseudo(ip6h, len, proto))) == 0xFFFF;
}

// The same sum in host word order, neither folded nor swapped (below
// 2^63): for a caller that only tests a total against 0xFFFF, which both
// byte orders give alike, and so adds its own host-order words and folds
// once at the end.
u64 dp_csum_host_long(const u8* data, size_t len);
__attribute__((always_inline)) inline u64 dp_csum_host(const u8* data, size_t len) {
  if (len >= 128) return dp_csum_host_long(data, len);
  return dp_csum_detail::sum_short(data, len, 0);
}
#ifdef DP_CSUM_AVX2
// The same host-order sum of `len` >= 32 bytes (below 2^62), with the
// bytes of the first 32 that `again` selects (32 bytes of 0 or 0xFF)
// summed a second time, in AVX2 lanes from the first byte to the last:
// for a caller built for AVX2 (target("avx2")) that sums a whole packet
// inline, where a call and a scalar tail cost as much as the bytes. Only
// there: it is the instruction itself, since the compiler offers its
// builtin only inside functions built for AVX2, which inline helpers
// shared with the baseline build are not.
//
// One multiply-add sums each pair of words into a 32-bit lane, read as
// signed as in the short path: each word is shifted down by 0x8000 first
// and the lanes start with the 0x10000 per vector that gives back. A lane
// holds at most 2 words of each of 2049 vectors (64 KiB), below 2^32.
// The bytes behind the whole vectors (fewer than 32) are read in the 32
// bytes before the last even offset, which lie inside the range, masked
// down to those not summed yet; a last odd byte goes alone.
namespace dp_csum_detail {
typedef short i16x16 __attribute__((vector_size(32)));
typedef u32 u32x8 __attribute__((vector_size(32)));
// Adds the biased pair sums of the 16 words at `w` to `acc`. Vectors go
// by reference: passed by value they would change the calling convention
// of a function not built for AVX.
__attribute__((always_inline)) inline void add_pairs_avx2(u32x8& acc, const i16x16& w) {
  const i16x16 one = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  const i16x16 biased = w ^ short(-0x8000);
  u32x8 r;
  asm("vpmaddwd %2, %1, %0" : "=x"(r) : "x"(biased), "x"(one));
  acc += r;
}
}  // namespace dp_csum_detail
__attribute__((always_inline)) inline u64 dp_csum_host_avx2(const u8* data, size_t len, const u8* again) {
  using dp_csum_detail::add_pairs_avx2;
  typedef u64 u64x4 __attribute__((vector_size(32)));
  typedef u64 u64x2 __attribute__((vector_size(16)));
  const size_t even = len & ~size_t(1);
  // The vectors summed: those of the range, the tail one, the again one.
  const u32 vectors = u32((even + 31) / 32) + 1;
  dp_csum_detail::i16x16 x, y;
  dp_csum_detail::u32x8 a = {}, b = {};
  a += vectors << 16;
  __builtin_memcpy(&x, data, sizeof x);
  __builtin_memcpy(&y, again, sizeof y);
  add_pairs_avx2(a, x);
  y &= x;
  add_pairs_avx2(b, y);
  size_t i = 32;
  for (; i + 64 <= even; i += 64) {
    __builtin_memcpy(&x, data + i, sizeof x);
    __builtin_memcpy(&y, data + i + 32, sizeof y);
    add_pairs_avx2(a, x);
    add_pairs_avx2(b, y);
  }
  if (i + 32 <= even) {
    __builtin_memcpy(&x, data + i, sizeof x);
    add_pairs_avx2(a, x);
    i += 32;
  }
  if (i < even) {
    __builtin_memcpy(&x, data + even - 32, sizeof x);
    __builtin_memcpy(&y, dp_csum_detail::tail_mask + (even - i), sizeof y);
    y &= x;
    add_pairs_avx2(b, y);
  }
  // Read as four 64-bit lanes, each pair of 32-bit lanes is the low one
  // plus 2^32 times the high one: the same modulo 0xFFFF.
  const u64x4 q = reinterpret_cast<u64x4>(a + b);
  const u64x2 h = __builtin_shufflevector(q, q, 0, 1) + __builtin_shufflevector(q, q, 2, 3);
  return h[0] + h[1] + ((len & 1) ? data[len - 1] : 0);
}
#endif
// A host-order sum folded to 16 bits.
inline u16 dp_csum_fold64(u64 t) {
  return dp_csum_fold(u32((t + ((t >> 32) | (t << 32))) >> 32));
}

// On the IPv4 header of a UDP packet with `avail` bytes present from it.
int packet_is_valid_dns_query_request(const u8* iph, size_t avail);
int packet_is_valid_dns_query_reply(const u8* iph, size_t avail);
u8 icmp_rep2req(u8 type);
int is_port_protocol(u8 protocol);
const char* bfd_ctrl_state2str(u32 state);

// Masks in network order.
be32 dphelper_prefixlen2mask(u32 prefixlen);
u8 dphelper_mask2prefixlen(be32 mask);

// Sets the network header behind the link header of the packet type.
u8* dphelper_get_iphdr(u32 pkttype, sk_buff* skb);
// Flow hashes over big-endian numbers, as on the target.
u32 dphelper_output_hash_v4(const u8* iph, u8 protocol, const u8* l4hdr);
u32 dphelper_output_hash_v6(const u8* ip6h, u8 protocol, const u8* l4hdr);
