/*
 * Computes SHA-256 incrementally, with a hex form on top. Init loads the starting state, Update
 * compresses each full 64-byte block and buffers the rest, and Final pads, writes the state out
 * big-endian and zeroes the record. End wraps Final and turns the digest into text, and Data runs
 * the whole sequence on a local record. The position in the buffer is derived from the bit count,
 * so the two cannot be changed separately.
 */
#include "vpn/sha256.h"

#include <cstring>

#include "vpn/byteorder.h"
#include "vpn/hash.h"

using namespace vpncrypt;

namespace {

constexpr u32 kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// big0 and big1 mix the working registers in each round; small0 and small1 serve only the message
// schedule, where the last term is a plain shift, not a rotation.
inline u32 big0(u32 x) { return rotr32(x, 2) ^ rotr32(x, 13) ^ rotr32(x, 22); }
inline u32 big1(u32 x) { return rotr32(x, 6) ^ rotr32(x, 11) ^ rotr32(x, 25); }
inline u32 small0(u32 x) { return rotr32(x, 7) ^ rotr32(x, 18) ^ (x >> 3); }
inline u32 small1(u32 x) { return rotr32(x, 17) ^ rotr32(x, 19) ^ (x >> 10); }

// Eight rounds written out per pass, the registers renamed instead of moved;
// the message schedule runs in a 16-word ring beside them.
#define SHA256_R(a, b, c, d, e, f, g, h, x, k)                           \
  do {                                                                   \
    const u32 t1 = h + big1(e) + ((g) ^ ((e) & ((f) ^ (g)))) + (k) + (x); \
    d += t1;                                                             \
    h = t1 + big0(a) + (((a) & (b)) | ((c) & ((a) | (b))));              \
  } while (0)
// The slot still holds word i-16, so += supplies that term of the recurrence. For i = 16, w[0]
// gains small1(w[14]), w[9] and small0(w[1]). Words must be produced once each and in ascending
// order, or later ones read wrong slots.
#define SHA256_W(i) (w[(i) & 15] += small1(w[((i) - 2) & 15]) + w[((i) - 7) & 15] + small0(w[((i) - 15) & 15]))
// Each line shifts the register names by one place; after eight the names line up again, which
// lets the passes repeat in a loop.
#define SHA256_EIGHT(X, i)                                    \
  SHA256_R(a, b, c, d, e, f, g, h, X(i), kK[i]);              \
  SHA256_R(h, a, b, c, d, e, f, g, X((i) + 1), kK[(i) + 1]);  \
  SHA256_R(g, h, a, b, c, d, e, f, X((i) + 2), kK[(i) + 2]);  \
  SHA256_R(f, g, h, a, b, c, d, e, X((i) + 3), kK[(i) + 3]);  \
  SHA256_R(e, f, g, h, a, b, c, d, X((i) + 4), kK[(i) + 4]);  \
  SHA256_R(d, e, f, g, h, a, b, c, X((i) + 5), kK[(i) + 5]);  \
  SHA256_R(c, d, e, f, g, h, a, b, X((i) + 6), kK[(i) + 6]);  \
  SHA256_R(b, c, d, e, f, g, h, a, X((i) + 7), kK[(i) + 7])
#define SHA256_IN(i) w[i]

void sha256_block(u32 st[8], const u8* p) {
  u32 w[16];
  for (int i = 0; i < 16; ++i) w[i] = load_be32(p + 4 * i);
  u32 a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
  SHA256_EIGHT(SHA256_IN, 0);
  SHA256_EIGHT(SHA256_IN, 8);
  // The first 16 rounds used the loaded words directly; these three passes derive words 16 to 63
  // while consuming them.
  for (int i = 16; i < 64; i += 16) {
    SHA256_EIGHT(SHA256_W, i);
    SHA256_EIGHT(SHA256_W, i + 8);
  }
  st[0] += a;
  st[1] += b;
  st[2] += c;
  st[3] += d;
  st[4] += e;
  st[5] += f;
  st[6] += g;
  st[7] += h;
}

#undef SHA256_R
#undef SHA256_W
#undef SHA256_EIGHT
#undef SHA256_IN

}  // namespace

void tezhmac_SHA256_Init(sha256_ctx* ctx) {
  if (!ctx) return;
  static constexpr u32 kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  memcpy(ctx->state, kInit, sizeof kInit);
  ctx->bitcount = 0;
}

void tezhmac_SHA256_Update(sha256_ctx* ctx, const void* data, int len_in) {
  if (!ctx || len_in <= 0) return;
  const u8* p = static_cast<const u8*>(data);
  size_t len = size_t(len_in);
  // Bytes already waiting in the buffer, 0 to 63; this must be read before the count grows.
  const size_t have = size_t(ctx->bitcount >> 3) & 63;
  ctx->bitcount += u64(len) << 3;
  if (have) {
    const size_t take = len < 64 - have ? len : 64 - have;
    memcpy(ctx->buffer + have, p, take);
    p += take;
    len -= take;
    // Still short of a block, so the bytes stay buffered. Past this point the buffer is empty:
    // with 60 held and 10 added, 4 complete the block and 6 are left for the code below.
    if (have + take < 64) return;
    sha256_block(ctx->state, ctx->buffer);
  }
  for (; len >= 64; p += 64, len -= 64) sha256_block(ctx->state, p);
  if (len) memcpy(ctx->buffer, p, len);
}

void tezhmac_SHA256_Final(u8 digest[32], sha256_ctx* ctx) {
  if (!ctx) return;
  // Without a digest the padding and last compression are skipped, and only the wipe below runs.
  if (digest) {
    u8 bits[8];
    store_be64(bits, ctx->bitcount);
    static constexpr u8 kPad[64] = {0x80};
    const int have = int(ctx->bitcount >> 3) & 63;
    // The first pad byte is 0x80, the others zero. The longest run is 64 bytes, the whole of kPad,
    // when exactly 56 are held: 56 + 64 + 8 = 128, two blocks.
    tezhmac_SHA256_Update(ctx, kPad, have < 56 ? 56 - have : 120 - have);
    tezhmac_SHA256_Update(ctx, bits, 8);
    for (int i = 0; i < 8; ++i) store_be32(digest + 4 * i, ctx->state[i]);
  }
  memset(ctx, 0, sizeof *ctx);
}

// text needs room for 65 characters, the terminating NUL included.
char* tezhmac_SHA256_End(sha256_ctx* ctx, char* text) {
  if (!ctx) return nullptr;
  if (!text) {
    memset(ctx, 0, sizeof *ctx);
    return nullptr;
  }
  u8 d[32];
  tezhmac_SHA256_Final(d, ctx);
  HASH_Hash2Hex(d, text, 32);
  return text + 64;
}

// A null text still hashes the data but yields only a null result.
char* tezhmac_SHA256_Data(const void* data, int len, char* text) {
  sha256_ctx ctx;
  tezhmac_SHA256_Init(&ctx);
  tezhmac_SHA256_Update(&ctx, data, len);
  return tezhmac_SHA256_End(&ctx, text);
}
