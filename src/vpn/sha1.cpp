#include "vpn/sha1.h"

#include <cstring>

#include "vpn/byteorder.h"

using namespace vpncrypt;

namespace {

void sha1_block(u32 st[5], const u8* p) {
  u32 w[16];
  for (int i = 0; i < 16; ++i) w[i] = load_be32(p + 4 * i);
  u32 a = st[0], b = st[1], c = st[2], d = st[3], e = st[4];
  // The message schedule lives in a 16-word ring: word t overwrites t-16.
  for (int t = 0; t < 80; ++t) {
    u32 x;
    if (t < 16) {
      x = w[t];
    } else {
      x = rotl32(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
      w[t & 15] = x;
    }
    u32 f, k;
    if (t < 20) {
      f = (b & c) | (~b & d);
      k = 0x5a827999;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ed9eba1;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8f1bbcdc;
    } else {
      f = b ^ c ^ d;
      k = 0xca62c1d6;
    }
    const u32 tmp = rotl32(a, 5) + f + e + k + x;
    e = d;
    d = c;
    c = rotl32(b, 30);
    b = a;
    a = tmp;
  }
  st[0] += a;
  st[1] += b;
  st[2] += c;
  st[3] += d;
  st[4] += e;
}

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
  store_be32(bits, ctx->count[1]);
  store_be32(bits + 4, ctx->count[0]);
  static constexpr u8 kPad[64] = {0x80};
  const int have = int((ctx->count[0] >> 3) & 63);
  SHA1Update(ctx, kPad, have < 56 ? 56 - have : 120 - have);
  SHA1Update(ctx, bits, 8);
  if (digest)
    for (int i = 0; i < 5; ++i) store_be32(digest + 4 * i, ctx->state[i]);
  memset(ctx, 0, sizeof *ctx);
}
