/*
 * Builds HMAC on whichever hash the environ describes. Init absorbs the key block XORed with 0x36
 * and with 0x5c into two saved states, inner and outer, and Update feeds a working copy of inner.
 * Final then hashes the inner digest on top of outer. Keeping both states lets another message
 * under the same key start with a plain copy.
 */
#include "vpn/tezhmac.h"

#include <cstring>

namespace {

// The one-shot's result when the caller gives no buffer.
u8 g_oneshot_mac[64];

}  // namespace

// Null key and null env only restart the message; a null key with an env rebuilds both states from
// the stored key block.
void tezhmac_HMAC_Init(hmac_ctx* ctx, const u8* key, int keylen, const hash_environ* env) {
  if (!ctx) return;
  if (key && keylen < 0) return;
  const bool new_env = env != nullptr;
  if (env) ctx->env = env;
  env = ctx->env;
  if (!env) return;
  if (!key && !new_env) {
    ctx->work = ctx->inner;
    return;
  }
  if (key) {
    // A key longer than a block is replaced by its digest; one of exactly block length is used
    // directly.
    if (keylen > env->block_len) {
      u8 d[64];
      HASH_Init(&ctx->work, env);
      HASH_Update(&ctx->work, key, keylen);
      HASH_Final(&ctx->work, d, nullptr);
      keylen = env->digest_len;
      memcpy(ctx->key, d, size_t(keylen));
    } else if (keylen > 0) {
      // memmove: a caller may hand back the stored key block itself.
      memmove(ctx->key, key, size_t(keylen));
    }
    ctx->keylen = keylen;
    // Zeroing the tail also removes what a longer earlier key left there, which would otherwise
    // enter the pads.
    memset(ctx->key + keylen, 0, sizeof ctx->key - size_t(keylen));
  }
  u8 pad[128];
  for (size_t i = 0; i < sizeof pad; ++i) pad[i] = ctx->key[i] ^ 0x36;
  HASH_Init(&ctx->inner, env);
  HASH_Update(&ctx->inner, pad, env->block_len);
  for (size_t i = 0; i < sizeof pad; ++i) pad[i] = ctx->key[i] ^ 0x5c;
  HASH_Init(&ctx->outer, env);
  HASH_Update(&ctx->outer, pad, env->block_len);
  ctx->work = ctx->inner;
}

void tezhmac_HMAC_Update(hmac_ctx* ctx, const void* data, int len) {
  if (!ctx) return;
  HASH_Update(&ctx->work, data, len);
}

void tezhmac_HMAC_Final(hmac_ctx* ctx, u8* mac, int* len) {
  if (!ctx || !ctx->env) return;
  u8 inner[64];
  int n = 0;
  HASH_Final(&ctx->work, inner, &n);
  // work is reused for the outer pass, so a further message needs Init first.
  ctx->work = ctx->outer;
  HASH_Update(&ctx->work, inner, n);
  HASH_Final(&ctx->work, mac, len);
}

void tezhmac_HMAC_Cleanup(hmac_ctx* ctx) {
  if (ctx) memset(ctx, 0, sizeof *ctx);
}

u8* tezhmac_HMAC(const hash_environ* env, const u8* key, int keylen, const void* data, int datalen, u8* mac,
                 int* maclen) {
  // A result in the shared buffer lasts only until the next call without mac.
  if (!mac) mac = g_oneshot_mac;
  hmac_ctx ctx;
  memset(&ctx, 0, sizeof ctx);
  // A null key is keyed as a zero-length one (case 3, not the restart).
  static constexpr u8 kNoKey[1] = {0};
  tezhmac_HMAC_Init(&ctx, key ? key : kNoKey, key ? keylen : 0, env);
  tezhmac_HMAC_Update(&ctx, data, datalen);
  tezhmac_HMAC_Final(&ctx, mac, maclen);
  memset(&ctx, 0, sizeof ctx);
  return mac;
}

int tezhmac_HMAC_keylen(const hash_environ* env) { return env ? env->key_len : 0; }
