/*
 * Runs MD5 twice: over the key block xored with 0x36 followed by the data, then over the key block
 * xored with 0x5c followed by that first digest.
 */
#include "vpn/hmac_md5.h"

#include <cstring>

#include "vpn/md5.h"

void hmac_md5(const u8* key, size_t keylen, const void* data, size_t len, u8 digest[16]) {
  constexpr size_t kBlock = 64;
  u8 k[kBlock] = {};
  MD5_CTX ctx;
  // A 64-byte key is still copied as it is; shorter contents keep zeros behind them.
  if (keylen > kBlock) {
    MD5Init(&ctx);
    MD5Update(&ctx, key, keylen);
    MD5Final(k, &ctx);
  } else if (keylen) {
    memcpy(k, key, keylen);
  }
  u8 pad[kBlock];
  for (size_t i = 0; i < kBlock; i++) pad[i] = u8(k[i] ^ 0x36);
  u8 inner[16];
  MD5Init(&ctx);
  MD5Update(&ctx, pad, kBlock);
  MD5Update(&ctx, data, len);
  MD5Final(inner, &ctx);
  for (size_t i = 0; i < kBlock; i++) pad[i] = u8(k[i] ^ 0x5c);
  MD5Init(&ctx);
  MD5Update(&ctx, pad, kBlock);
  MD5Update(&ctx, inner, sizeof inner);
  MD5Final(digest, &ctx);
  memset(k, 0, sizeof k);
  memset(pad, 0, sizeof pad);
  memset(inner, 0, sizeof inner);
}
