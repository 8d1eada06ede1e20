/*
 * Computes SHA-512 and SHA-384 with one 80-round compression over 128-byte blocks. The two differ
 * only in the initial state and in how many digest bytes are handed out, so init_with, final_n and
 * end_n take those as parameters and the public functions are thin wrappers. Both share one record
 * type that does not note which variant it holds; the caller must therefore pair each Init with
 * the Final or End of the same variant. Update buffers partial blocks and keeps a 128-bit count of
 * bits, which also gives the buffer position.
 */
#include "vpn/sha512.h"

#include <cstring>

#include "vpn/byteorder.h"
#include "vpn/hash.h"

using namespace vpncrypt;

namespace {

// Round i adds kK[i], so the order of the entries matters as much as their values.
constexpr u64 kK[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

// The same roles as in SHA-256, but with rotation distances for 64-bit words; the two sets are not
// interchangeable.
inline u64 big0(u64 x) { return rotr64(x, 28) ^ rotr64(x, 34) ^ rotr64(x, 39); }
inline u64 big1(u64 x) { return rotr64(x, 14) ^ rotr64(x, 18) ^ rotr64(x, 41); }
inline u64 small0(u64 x) { return rotr64(x, 1) ^ rotr64(x, 8) ^ (x >> 7); }
inline u64 small1(u64 x) { return rotr64(x, 19) ^ rotr64(x, 61) ^ (x >> 6); }

// As SHA-256: eight rounds per pass, registers renamed, a 16-word ring.
#define SHA512_R(a, b, c, d, e, f, g, h, x, k)                           \
  do {                                                                   \
    const u64 t1 = h + big1(e) + ((g) ^ ((e) & ((f) ^ (g)))) + (k) + (x); \
    d += t1;                                                             \
    h = t1 + big0(a) + (((a) & (b)) | ((c) & ((a) | (b))));              \
  } while (0)
// Updates the slot of word i-16 in place: for i = 16, w[0] gains small1(w[14]), w[9] and
// small0(w[1]). SHA512_R may expand its x only once, since a second expansion would add the terms
// again.
#define SHA512_W(i) (w[(i) & 15] += small1(w[((i) - 2) & 15]) + w[((i) - 7) & 15] + small0(w[((i) - 15) & 15]))
#define SHA512_EIGHT(X, i)                                    \
  SHA512_R(a, b, c, d, e, f, g, h, X(i), kK[i]);              \
  SHA512_R(h, a, b, c, d, e, f, g, X((i) + 1), kK[(i) + 1]);  \
  SHA512_R(g, h, a, b, c, d, e, f, X((i) + 2), kK[(i) + 2]);  \
  SHA512_R(f, g, h, a, b, c, d, e, X((i) + 3), kK[(i) + 3]);  \
  SHA512_R(e, f, g, h, a, b, c, d, X((i) + 4), kK[(i) + 4]);  \
  SHA512_R(d, e, f, g, h, a, b, c, X((i) + 5), kK[(i) + 5]);  \
  SHA512_R(c, d, e, f, g, h, a, b, X((i) + 6), kK[(i) + 6]);  \
  SHA512_R(b, c, d, e, f, g, h, a, X((i) + 7), kK[(i) + 7])
#define SHA512_IN(i) w[i]

// p needs 128 readable bytes but no alignment of its own is assumed here beyond what load_be64
// asks for.
void sha512_block(u64 st[8], const u8* p) {
  u64 w[16];
  for (int i = 0; i < 16; ++i) w[i] = load_be64(p + 8 * i);
  u64 a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
  SHA512_EIGHT(SHA512_IN, 0);
  SHA512_EIGHT(SHA512_IN, 8);
  // Four passes of 16 cover rounds 16 to 79, each overwriting the whole ring once.
  for (int i = 16; i < 80; i += 16) {
    SHA512_EIGHT(SHA512_W, i);
    SHA512_EIGHT(SHA512_W, i + 8);
  }
  // Adding the old state to the result chains the blocks: the next block starts from this sum.
  st[0] += a;
  st[1] += b;
  st[2] += c;
  st[3] += d;
  st[4] += e;
  st[5] += f;
  st[6] += g;
  st[7] += h;
}

#undef SHA512_R
#undef SHA512_W
#undef SHA512_EIGHT
#undef SHA512_IN

// The buffer is left as it is, since a zero count marks it as empty. Taking the array by reference
// keeps sizeof iv at the full 64 bytes; a pointer parameter would give only the pointer's size.
void init_with(sha512_ctx* ctx, const u64 (&iv)[8]) {
  if (!ctx) return;
  memcpy(ctx->state, iv, sizeof iv);
  ctx->bitcount[0] = ctx->bitcount[1] = 0;
}

// Pads, writes the first n bytes of the state and clears the record; a null
// digest only clears.
void final_n(u8* digest, sha512_ctx* ctx, int n) {
  if (!ctx) return;
  if (digest) {
    u8 bits[16];
    // The high half goes first, making one 128-bit big-endian number. Both halves are stored
    // before padding because Update would add the pad bits to them.
    store_be64(bits, ctx->bitcount[1]);
    store_be64(bits + 8, ctx->bitcount[0]);
    static constexpr u8 kPad[128] = {0x80};
    const int have = int(ctx->bitcount[0] >> 3) & 127;
    // Fills up to 112 bytes modulo 128, leaving 16 for the count. With 3 held, 109 pad bytes
    // finish one block; with 120 held, 120 pad bytes end 16 short of a second.
    tezhmac_SHA512_Update(ctx, kPad, have < 112 ? 112 - have : 240 - have);
    tezhmac_SHA512_Update(ctx, bits, 16);
    // The whole state is serialised here first, so that a 48-byte digest buffer receives only its
    // 48 bytes and the last two words are dropped.
    u8 full[64];
    for (int i = 0; i < 8; ++i) store_be64(full + 8 * i, ctx->state[i]);
    memcpy(digest, full, size_t(n));
  }
  memset(ctx, 0, sizeof *ctx);
}

// n is the digest size in bytes, 48 or 64, so text must hold 2 * n characters plus the NUL: 97 or
// 129.
char* end_n(sha512_ctx* ctx, char* text, int n) {
  if (!ctx) return nullptr;
  if (!text) {
    memset(ctx, 0, sizeof *ctx);
    return nullptr;
  }
  u8 d[64];
  final_n(d, ctx, n);
  HASH_Hash2Hex(d, text, n);
  return text + 2 * n;
}

constexpr u64 kInit512[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
                             0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
// Because of these separate starting values, a SHA-384 digest is not the front part of the SHA-512
// digest of the same data.
constexpr u64 kInit384[8] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17, 0x152fecd8f70e5939,
                             0x67332667ffc00b31, 0x8eb44a8768581511, 0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};

}  // namespace

void tezhmac_SHA512_Init(sha512_ctx* ctx) { init_with(ctx, kInit512); }

void tezhmac_SHA512_Update(sha512_ctx* ctx, const void* data, int len_in) {
  if (!ctx || len_in <= 0) return;
  const u8* p = static_cast<const u8*>(data);
  size_t len = size_t(len_in);
  const size_t have = size_t(ctx->bitcount[0] >> 3) & 127;
  const u64 add = u64(len) << 3;
  ctx->bitcount[0] += add;
  // Unsigned addition wrapped if the sum is below what was added; the carry then moves into the
  // high half. An int length cannot overflow add itself.
  if (ctx->bitcount[0] < add) ++ctx->bitcount[1];
  if (have) {
    const size_t take = len < 128 - have ? len : 128 - have;
    memcpy(ctx->buffer + have, p, take);
    p += take;
    len -= take;
    if (have + take < 128) return;
    sha512_block(ctx->state, ctx->buffer);
  }
  // Full blocks are compressed straight from the caller's memory; only a tail under 128 bytes is
  // copied, to the start of the buffer.
  for (; len >= 128; p += 128, len -= 128) sha512_block(ctx->state, p);
  if (len) memcpy(ctx->buffer, p, len);
}

void tezhmac_SHA512_Final(u8 digest[64], sha512_ctx* ctx) { final_n(digest, ctx, 64); }
char* tezhmac_SHA512_End(sha512_ctx* ctx, char* text) { return end_n(ctx, text, 64); }
char* tezhmac_SHA512_Data(const void* data, int len, char* text) {
  sha512_ctx ctx;
  tezhmac_SHA512_Init(&ctx);
  tezhmac_SHA512_Update(&ctx, data, len);
  return tezhmac_SHA512_End(&ctx, text);
}

void tezhmac_SHA384_Init(sha512_ctx* ctx) { init_with(ctx, kInit384); }
// Counting and buffering do not depend on the variant, so the SHA-512 code serves unchanged.
void tezhmac_SHA384_Update(sha512_ctx* ctx, const void* data, int len) { tezhmac_SHA512_Update(ctx, data, len); }
void tezhmac_SHA384_Final(u8 digest[48], sha512_ctx* ctx) { final_n(digest, ctx, 48); }
char* tezhmac_SHA384_End(sha512_ctx* ctx, char* text) { return end_n(ctx, text, 48); }
// Must start with the SHA-384 Init and finish with its End, as the record itself cannot tell the
// variants apart.
char* tezhmac_SHA384_Data(const void* data, int len, char* text) {
  sha512_ctx ctx;
  tezhmac_SHA384_Init(&ctx);
  tezhmac_SHA384_Update(&ctx, data, len);
  return tezhmac_SHA384_End(&ctx, text);
}
