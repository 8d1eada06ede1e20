// MD5 over 64-byte blocks; words are read and written little-endian byte by
// byte, whatever the processor's order.
#include "vpn/md5.h"

#include <cstring>

namespace {

// One constant per step: transform uses entries 0 to 63 in order, each once.
constexpr u32 kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
// One row per round; the four amounts in a row repeat every four steps.
constexpr u8 kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Valid for n from 1 to 31, since a shift by 32 is undefined; the amounts in kShift run from 4 to
// 23.
inline u32 rotl(u32 x, u32 n) { return (x << n) | (x >> (32 - n)); }
// Each byte is widened before its shift, so a top byte of 0x80 or more cannot overflow a signed
// int. Bytes 01 02 00 00 give 0x0201.
inline u32 load_le(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }
inline void store_le(u8* p, u32 v) {
  p[0] = u8(v);
  p[1] = u8(v >> 8);
  p[2] = u8(v >> 16);
  p[3] = u8(v >> 24);
}

// The four rounds written out: each step is a = b + rotl(a + f(b, c, d) + x + t, s)
// with the registers taking turns.
#define F(b, c, d) (((b) & (c)) | (~(b) & (d)))
// Here d selects bit by bit: b where d is 1, c where it is 0. In F the selector is b.
#define G(b, c, d) (((b) & (d)) | ((c) & ~(d)))
#define H(b, c, d) ((b) ^ (c) ^ (d))
#define I(b, c, d) ((c) ^ ((b) | ~(d)))
// Only the first register is assigned. The calls rotate the names instead of moving values, so
// after every four steps each register has been renewed once and the order is a, b, c, d again.
#define STEP(f, a, b, c, d, x, t, s) (a) = (b) + rotl((a) + f(b, c, d) + (x) + (t), (s))

// Mixes one 64-byte block into the state. The caller's block is only read, so MD5Update can pass
// its input directly.
void transform(u32 state[4], const u8 block[64]) {
  u32 x[16];
  for (int i = 0; i < 16; ++i) x[i] = load_le(block + 4 * i);
  u32 a = state[0], b = state[1], c = state[2], d = state[3];
  // Round one takes the message words in order, 0 to 15.
  STEP(F, a, b, c, d, x[0], kT[0], kShift[0][0]);
  STEP(F, d, a, b, c, x[1], kT[1], kShift[0][1]);
  STEP(F, c, d, a, b, x[2], kT[2], kShift[0][2]);
  STEP(F, b, c, d, a, x[3], kT[3], kShift[0][3]);
  STEP(F, a, b, c, d, x[4], kT[4], kShift[0][0]);
  STEP(F, d, a, b, c, x[5], kT[5], kShift[0][1]);
  STEP(F, c, d, a, b, x[6], kT[6], kShift[0][2]);
  STEP(F, b, c, d, a, x[7], kT[7], kShift[0][3]);
  STEP(F, a, b, c, d, x[8], kT[8], kShift[0][0]);
  STEP(F, d, a, b, c, x[9], kT[9], kShift[0][1]);
  STEP(F, c, d, a, b, x[10], kT[10], kShift[0][2]);
  STEP(F, b, c, d, a, x[11], kT[11], kShift[0][3]);
  STEP(F, a, b, c, d, x[12], kT[12], kShift[0][0]);
  STEP(F, d, a, b, c, x[13], kT[13], kShift[0][1]);
  STEP(F, c, d, a, b, x[14], kT[14], kShift[0][2]);
  STEP(F, b, c, d, a, x[15], kT[15], kShift[0][3]);
  // In round two, step i takes word (5i + 1) mod 16: 1, 6, 11, 0 and so on.
  STEP(G, a, b, c, d, x[1], kT[16], kShift[1][0]);
  STEP(G, d, a, b, c, x[6], kT[17], kShift[1][1]);
  STEP(G, c, d, a, b, x[11], kT[18], kShift[1][2]);
  STEP(G, b, c, d, a, x[0], kT[19], kShift[1][3]);
  STEP(G, a, b, c, d, x[5], kT[20], kShift[1][0]);
  STEP(G, d, a, b, c, x[10], kT[21], kShift[1][1]);
  STEP(G, c, d, a, b, x[15], kT[22], kShift[1][2]);
  STEP(G, b, c, d, a, x[4], kT[23], kShift[1][3]);
  STEP(G, a, b, c, d, x[9], kT[24], kShift[1][0]);
  STEP(G, d, a, b, c, x[14], kT[25], kShift[1][1]);
  STEP(G, c, d, a, b, x[3], kT[26], kShift[1][2]);
  STEP(G, b, c, d, a, x[8], kT[27], kShift[1][3]);
  STEP(G, a, b, c, d, x[13], kT[28], kShift[1][0]);
  STEP(G, d, a, b, c, x[2], kT[29], kShift[1][1]);
  STEP(G, c, d, a, b, x[7], kT[30], kShift[1][2]);
  STEP(G, b, c, d, a, x[12], kT[31], kShift[1][3]);
  // In round three, step i takes word (3i + 5) mod 16: 5, 8, 11, 14, 1 and so on.
  STEP(H, a, b, c, d, x[5], kT[32], kShift[2][0]);
  STEP(H, d, a, b, c, x[8], kT[33], kShift[2][1]);
  STEP(H, c, d, a, b, x[11], kT[34], kShift[2][2]);
  STEP(H, b, c, d, a, x[14], kT[35], kShift[2][3]);
  STEP(H, a, b, c, d, x[1], kT[36], kShift[2][0]);
  STEP(H, d, a, b, c, x[4], kT[37], kShift[2][1]);
  STEP(H, c, d, a, b, x[7], kT[38], kShift[2][2]);
  STEP(H, b, c, d, a, x[10], kT[39], kShift[2][3]);
  STEP(H, a, b, c, d, x[13], kT[40], kShift[2][0]);
  STEP(H, d, a, b, c, x[0], kT[41], kShift[2][1]);
  STEP(H, c, d, a, b, x[3], kT[42], kShift[2][2]);
  STEP(H, b, c, d, a, x[6], kT[43], kShift[2][3]);
  STEP(H, a, b, c, d, x[9], kT[44], kShift[2][0]);
  STEP(H, d, a, b, c, x[12], kT[45], kShift[2][1]);
  STEP(H, c, d, a, b, x[15], kT[46], kShift[2][2]);
  STEP(H, b, c, d, a, x[2], kT[47], kShift[2][3]);
  // In round four, step i takes word 7i mod 16: 0, 7, 14, 5 and so on.
  STEP(I, a, b, c, d, x[0], kT[48], kShift[3][0]);
  STEP(I, d, a, b, c, x[7], kT[49], kShift[3][1]);
  STEP(I, c, d, a, b, x[14], kT[50], kShift[3][2]);
  STEP(I, b, c, d, a, x[5], kT[51], kShift[3][3]);
  STEP(I, a, b, c, d, x[12], kT[52], kShift[3][0]);
  STEP(I, d, a, b, c, x[3], kT[53], kShift[3][1]);
  STEP(I, c, d, a, b, x[10], kT[54], kShift[3][2]);
  STEP(I, b, c, d, a, x[1], kT[55], kShift[3][3]);
  STEP(I, a, b, c, d, x[8], kT[56], kShift[3][0]);
  STEP(I, d, a, b, c, x[15], kT[57], kShift[3][1]);
  STEP(I, c, d, a, b, x[6], kT[58], kShift[3][2]);
  STEP(I, b, c, d, a, x[13], kT[59], kShift[3][3]);
  STEP(I, a, b, c, d, x[4], kT[60], kShift[3][0]);
  STEP(I, d, a, b, c, x[11], kT[61], kShift[3][1]);
  STEP(I, c, d, a, b, x[2], kT[62], kShift[3][2]);
  STEP(I, b, c, d, a, x[9], kT[63], kShift[3][3]);
  // The old state is added to the result, so it must stay untouched during the steps. The sums
  // wrap at 32 bits.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

#undef STEP
#undef F
#undef G
#undef H
#undef I

}  // namespace

// The buffer needs no clearing: a bit count of 0 means that none of its bytes are in use.
void MD5Init(MD5_CTX* ctx) {
  if (!ctx) return;
  ctx->bits[0] = ctx->bits[1] = 0;
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
}

void MD5Update(MD5_CTX* ctx, const void* data, int len_in) {
  if (!ctx || len_in <= 0) return;
  const u8* p = static_cast<const u8*>(data);
  size_t len = size_t(len_in);
  // The bit count also gives the fill of the buffer, so it must be read before the new length is
  // added. After 70 bytes it is 560 bits, and 70 mod 64 leaves 6 bytes waiting.
  size_t have = (ctx->bits[0] >> 3) & 63;
  const u32 add = u32(len) << 3;
  ctx->bits[0] += add;
  // The high word takes the bits lost by the shift of len, plus a carry when the low word wrapped.
  // With 0xfffffff8 stored and 8 added, the low word becomes 0, which is less than 8, so 1 is
  // carried.
  ctx->bits[1] += u32(len >> 29) + (ctx->bits[0] < add ? 1 : 0);
  if (have) {
    // Fills the started block first. With 60 bytes waiting and 10 new ones, 4 complete the block
    // and 6 go on to the code below.
    const size_t take = len < 64 - have ? len : 64 - have;
    memcpy(ctx->buffer + have, p, take);
    p += take;
    len -= take;
    have += take;
    if (have < 64) return;
    transform(ctx->state, ctx->buffer);
  }
  // Whole blocks are hashed straight from the input; only a tail shorter than 64 bytes is copied,
  // to the start of the now empty buffer.
  for (; len >= 64; p += 64, len -= 64) transform(ctx->state, p);
  if (len) memcpy(ctx->buffer, p, len);
}

void MD5Final(u8 digest[16], MD5_CTX* ctx) {
  if (!ctx) return;
  u8 bits[8];
  // The length is saved before padding, because MD5Update counts the padding bytes too.
  for (int i = 0; i < 4; ++i) {
    bits[i] = u8(ctx->bits[0] >> (8 * i));
    bits[4 + i] = u8(ctx->bits[1] >> (8 * i));
  }
  static constexpr u8 kPad[64] = {0x80};
  const int have = int((ctx->bits[0] >> 3) & 63);
  // Pads to 56 bytes modulo 64, leaving room for the 8 length bytes. With 3 bytes waiting it adds
  // 53; with 60 it adds 60 and spills into another block. The amount lies between 1 and 64, so the
  // 0x80 byte always goes in and kPad is long enough.
  MD5Update(ctx, kPad, have < 56 ? 56 - have : 120 - have);
  MD5Update(ctx, bits, 8);
  if (digest)
    for (int i = 0; i < 4; ++i) store_le(digest + 4 * i, ctx->state[i]);
}
