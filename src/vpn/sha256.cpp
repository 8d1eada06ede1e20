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

void sha256_block(u32 st[8], const u8* p) {
  u32 w[64];
  for (int i = 0; i < 16; ++i) w[i] = load_be32(p + 4 * i);
  for (int i = 16; i < 64; ++i) {
    const u32 s0 = rotr32(w[i - 15], 7) ^ rotr32(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const u32 s1 = rotr32(w[i - 2], 17) ^ rotr32(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  u32 a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
  // Eight rounds written out per pass, the registers renamed instead of moved.
#define SHA2_R(a, b, c, d, e, f, g, h, i)                                          \
  do {                                                                         \
    const u32 t1 = h + (rotr32(e, 6) ^ rotr32(e, 11) ^ rotr32(e, 25)) + ((g) ^ ((e) & ((f) ^ (g)))) + kK[i] + w[i]; \
    d += t1;                                                                   \
    h = t1 + (rotr32(a, 2) ^ rotr32(a, 13) ^ rotr32(a, 22)) + (((a) & (b)) | ((c) & ((a) | (b))));                      \
  } while (0)
  for (int i = 0; i < 64; i += 8) {
    SHA2_R(a, b, c, d, e, f, g, h, i);
    SHA2_R(h, a, b, c, d, e, f, g, i + 1);
    SHA2_R(g, h, a, b, c, d, e, f, i + 2);
    SHA2_R(f, g, h, a, b, c, d, e, i + 3);
    SHA2_R(e, f, g, h, a, b, c, d, i + 4);
    SHA2_R(d, e, f, g, h, a, b, c, i + 5);
    SHA2_R(c, d, e, f, g, h, a, b, i + 6);
    SHA2_R(b, c, d, e, f, g, h, a, i + 7);
  }
#undef SHA2_R
  st[0] += a;
  st[1] += b;
  st[2] += c;
  st[3] += d;
  st[4] += e;
  st[5] += f;
  st[6] += g;
  st[7] += h;
}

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
  const size_t have = size_t(ctx->bitcount >> 3) & 63;
  ctx->bitcount += u64(len) << 3;
  if (have) {
    const size_t take = len < 64 - have ? len : 64 - have;
    memcpy(ctx->buffer + have, p, take);
    p += take;
    len -= take;
    if (have + take < 64) return;
    sha256_block(ctx->state, ctx->buffer);
  }
  for (; len >= 64; p += 64, len -= 64) sha256_block(ctx->state, p);
  if (len) memcpy(ctx->buffer, p, len);
}

void tezhmac_SHA256_Final(u8 digest[32], sha256_ctx* ctx) {
  if (!ctx) return;
  if (digest) {
    u8 bits[8];
    store_be64(bits, ctx->bitcount);
    static constexpr u8 kPad[64] = {0x80};
    const int have = int(ctx->bitcount >> 3) & 63;
    tezhmac_SHA256_Update(ctx, kPad, have < 56 ? 56 - have : 120 - have);
    tezhmac_SHA256_Update(ctx, bits, 8);
    for (int i = 0; i < 8; ++i) store_be32(digest + 4 * i, ctx->state[i]);
  }
  memset(ctx, 0, sizeof *ctx);
}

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

char* tezhmac_SHA256_Data(const void* data, int len, char* text) {
  sha256_ctx ctx;
  tezhmac_SHA256_Init(&ctx);
  tezhmac_SHA256_Update(&ctx, data, len);
  return tezhmac_SHA256_End(&ctx, text);
}
