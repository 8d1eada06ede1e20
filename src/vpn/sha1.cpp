/*
 * Computes SHA-1 over input that arrives in pieces of any size. Update counts the bits and
 * compresses whole 64-byte blocks, keeping a shorter remainder in the record's buffer. Final sends
 * the padding and the bit count through that same Update, so the last block needs no code of its
 * own. The bit count also gives the buffer position, and nothing else records how much is held.
 * Init must come before the first Update, and again after Final, which leaves the record zeroed.
 */
#include "vpn/sha1.h"

#include <cstring>

#include "vpn/byteorder.h"

using namespace vpncrypt;

namespace {

// The rounds written out, the registers renamed instead of moved; the
// message schedule lives in a 16-word ring (word t overwrites t-16).
#define SHA1_W(t) (w[(t) & 15] = rotl32(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t) & 15], 1))
// One round changes only e and b. x must be expanded exactly once, because SHA1_W writes to the
// ring each time it is evaluated.
#define SHA1_R(f, k, x, a, b, c, d, e)     \
  do {                                     \
    e += f(b, c, d) + (k) + (x) + rotl32(a, 5); \
    b = rotl32(b, 30);                     \
  } while (0)
#define SHA1_F0(b, c, d) ((((c) ^ (d)) & (b)) ^ (d))
#define SHA1_F1(b, c, d) ((b) ^ (c) ^ (d))
#define SHA1_F2(b, c, d) (((b) & (c)) | (((b) | (c)) & (d)))
// After five rounds every register is back under its own name, so passes can follow each other
// unchanged.
#define SHA1_FIVE(f, k, X, t)                  \
  SHA1_R(f, k, X(t), a, b, c, d, e);           \
  SHA1_R(f, k, X((t) + 1), e, a, b, c, d);     \
  SHA1_R(f, k, X((t) + 2), d, e, a, b, c);     \
  SHA1_R(f, k, X((t) + 3), c, d, e, a, b);     \
  SHA1_R(f, k, X((t) + 4), b, c, d, e, a)
#define SHA1_IN(t) w[t]

void sha1_block(u32 st[5], const u8* p) {
  u32 w[16];
  for (int i = 0; i < 16; ++i) w[i] = load_be32(p + 4 * i);
  u32 a = st[0], b = st[1], c = st[2], d = st[3], e = st[4];
  SHA1_FIVE(SHA1_F0, 0x5a827999, SHA1_IN, 0);
  SHA1_FIVE(SHA1_F0, 0x5a827999, SHA1_IN, 5);
  SHA1_FIVE(SHA1_F0, 0x5a827999, SHA1_IN, 10);
  // These five rounds are spelled out because the word source changes midway: w[15] is loaded
  // input, while word 16 is the first derived one, from w[13], w[8], w[2] and w[0].
  SHA1_R(SHA1_F0, 0x5a827999, w[15], a, b, c, d, e);
  SHA1_R(SHA1_F0, 0x5a827999, SHA1_W(16), e, a, b, c, d);
  SHA1_R(SHA1_F0, 0x5a827999, SHA1_W(17), d, e, a, b, c);
  SHA1_R(SHA1_F0, 0x5a827999, SHA1_W(18), c, d, e, a, b);
  SHA1_R(SHA1_F0, 0x5a827999, SHA1_W(19), b, c, d, e, a);
  SHA1_FIVE(SHA1_F1, 0x6ed9eba1, SHA1_W, 20);
  SHA1_FIVE(SHA1_F1, 0x6ed9eba1, SHA1_W, 25);
  SHA1_FIVE(SHA1_F1, 0x6ed9eba1, SHA1_W, 30);
  SHA1_FIVE(SHA1_F1, 0x6ed9eba1, SHA1_W, 35);
  SHA1_FIVE(SHA1_F2, 0x8f1bbcdc, SHA1_W, 40);
  SHA1_FIVE(SHA1_F2, 0x8f1bbcdc, SHA1_W, 45);
  SHA1_FIVE(SHA1_F2, 0x8f1bbcdc, SHA1_W, 50);
  SHA1_FIVE(SHA1_F2, 0x8f1bbcdc, SHA1_W, 55);
  SHA1_FIVE(SHA1_F1, 0xca62c1d6, SHA1_W, 60);
  SHA1_FIVE(SHA1_F1, 0xca62c1d6, SHA1_W, 65);
  SHA1_FIVE(SHA1_F1, 0xca62c1d6, SHA1_W, 70);
  SHA1_FIVE(SHA1_F1, 0xca62c1d6, SHA1_W, 75);
  st[0] += a;
  st[1] += b;
  st[2] += c;
  st[3] += d;
  st[4] += e;
}

#undef SHA1_W
#undef SHA1_R
#undef SHA1_F0
#undef SHA1_F1
#undef SHA1_F2
#undef SHA1_FIVE
#undef SHA1_IN

}  // namespace

void SHA1Init(sha1_ctx* ctx) {
  if (!ctx) return;
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  ctx->state[4] = 0xc3d2e1f0;
  ctx->count[0] = ctx->count[1] = 0;
}

void SHA1Update(sha1_ctx* ctx, const void* data, int len_in) {
  if (!ctx || len_in <= 0) return;
  const u8* p = static_cast<const u8*>(data);
  size_t len = size_t(len_in);
  size_t have = (ctx->count[0] >> 3) & 63;
  const u32 add = u32(len) << 3;
  ctx->count[0] += add;
  // The shift by 3 drops the top bits of len, which len >> 29 recovers. A sum below add means the
  // low word wrapped, as when 0xfffffff8 plus 8 gives 0.
  ctx->count[1] += u32(len >> 29) + (ctx->count[0] < add ? 1 : 0);
  if (have) {
    const size_t take = len < 64 - have ? len : 64 - have;
    memcpy(ctx->buffer + have, p, take);
    p += take;
    len -= take;
    if (have + take < 64) return;
    sha1_block(ctx->state, ctx->buffer);
  }
  for (; len >= 64; p += 64, len -= 64) sha1_block(ctx->state, p);
  if (len) memcpy(ctx->buffer, p, len);
}

void SHA1Final(u8 digest[20], sha1_ctx* ctx) {
  if (!ctx) return;
  u8 bits[8];
  // The count is saved first because the padding below goes through Update and is counted too.
  store_be32(bits, ctx->count[1]);
  store_be32(bits + 4, ctx->count[0]);
  static constexpr u8 kPad[64] = {0x80};
  const int have = int((ctx->count[0] >> 3) & 63);
  // With 3 bytes held, 53 pad bytes and the 8 count bytes complete one block; with 60 held, 60 pad
  // bytes run on into a second.
  SHA1Update(ctx, kPad, have < 56 ? 56 - have : 120 - have);
  SHA1Update(ctx, bits, 8);
  if (digest)
    for (int i = 0; i < 5; ++i) store_be32(digest + 4 * i, ctx->state[i]);
  memset(ctx, 0, sizeof *ctx);
}
