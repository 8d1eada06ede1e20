/*
 * Encrypts or decrypts data that arrives in pieces, with one set of calls for all ciphers. Each
 * cipher is a constant table of sizes and functions; CIPHER_Init stores it in the context and sets
 * key, IV and direction, CIPHER_Update processes whole blocks and buffers the rest, and
 * CIPHER_Final adds or strips the padding. The context carries the table, key, chaining value,
 * direction and buffered bytes from call to call, so CIPHER_Init must succeed before data is
 * passed in.
 */
#include "vpn/cipher.h"

#include <cstring>

namespace {

// Sets the starting IV when one is given and restarts the chain from it.
void take_iv(cipher_ctx* ctx, const u8* iv) {
  // Without a new IV, the chain restarts from the last starting IV, which oiv keeps while iv moves
  // on. memmove also allows iv to point at oiv itself.
  if (iv) memmove(ctx->oiv, iv, size_t(ctx->env->iv_len));
  memcpy(ctx->iv, ctx->oiv, sizeof ctx->iv);
}

// The key schedule is rebuilt only when a key is given, so a change of direction needs the key
// passed again.
int aes_init_with_mode(cipher_ctx* ctx, const u8* key, const u8* iv, int enc, u8 mode) {
  if (key) {
    // -1 keeps the context's direction, and the key follows it: a key made
    // for the other direction would refuse every block.
    const int dir = enc == -1 ? ctx->encrypt : enc;
    if (rijndael_makeKey(&ctx->c.aes.key, dir ? RIJNDAEL_DIR_ENCRYPT : RIJNDAEL_DIR_DECRYPT, ctx->env->key_len * 8,
                         key) != 0)
      return 0;
  }
  take_iv(ctx, iv);
  return rijndael_cipherInit(&ctx->c.aes.cipher, mode, ctx->iv) == 1;
}

int aes_init_key(cipher_ctx* ctx, const u8* key, const u8* iv, int enc) {
  return aes_init_with_mode(ctx, key, iv, enc, RIJNDAEL_MODE_CBC);
}
int aes_init_key_ecb(cipher_ctx* ctx, const u8* key, const u8* iv, int enc) {
  return aes_init_with_mode(ctx, key, iv, enc, RIJNDAEL_MODE_ECB);
}

int aes_cipher(cipher_ctx* ctx, u8* out, const u8* in, int len) {
  if (len <= 0) return 1;
  // The rijndael calls take their length in bits, hence len * 8.
  const int r = ctx->encrypt ? rijndael_blockEncrypt(&ctx->c.aes.cipher, &ctx->c.aes.key, in, len * 8, out)
                             : rijndael_blockDecrypt(&ctx->c.aes.cipher, &ctx->c.aes.key, in, len * 8, out);
  if (r < 0) return 0;
  // The chain advances inside the rijndael state; this copy keeps ctx->iv in step with it.
  memcpy(ctx->iv, ctx->c.aes.cipher.iv, sizeof ctx->iv);
  return 1;
}

// Both functions refuse, so CIPHER_Init returns 0 for the CCM and GCM tables, although
// CIPHER_keylen still reports their key lengths.
int aes_init_key_gcm_ccm(cipher_ctx*, const u8*, const u8*, int) { return 0; }
int aes_cipher_gcm_ccm(cipher_ctx*, u8*, const u8*, int) { return 0; }

// The direction is ignored here because one DES schedule serves both; des_cbc_cipher passes
// ctx->encrypt with each call.
int des_init_key(cipher_ctx* ctx, const u8* key, const u8* iv, int) {
  if (key) des_set_key_unchecked(key, &ctx->c.des);
  take_iv(ctx, iv);
  return 1;
}

int des_cbc_cipher(cipher_ctx* ctx, u8* out, const u8* in, int len) {
  if (len > 0) des_ncbc_encrypt(in, out, len, &ctx->c.des, ctx->iv, ctx->encrypt);
  return 1;
}

int des_ede3_init_key(cipher_ctx* ctx, const u8* key, const u8* iv, int) {
  // The 24-byte key is three 8-byte DES keys in a row.
  if (key)
    for (int i = 0; i < 3; ++i) des_set_key_unchecked(key + 8 * i, &ctx->c.des3[i]);
  take_iv(ctx, iv);
  return 1;
}

int des_ede_cbc_cipher(cipher_ctx* ctx, u8* out, const u8* in, int len) {
  if (len > 0)
    des_ede3_cbc_encrypt(in, out, len, &ctx->c.des3[0], &ctx->c.des3[1], &ctx->c.des3[2], ctx->iv, ctx->encrypt);
  return 1;
}

int null_init_key(cipher_ctx* ctx, const u8*, const u8*, int) {
  memset(&ctx->c, 0, sizeof ctx->c);
  return 1;
}

int null_cipher(cipher_ctx*, u8* out, const u8* in, int len) {
  if (len > 0 && in != out) memmove(out, in, size_t(len));
  return 1;
}

// Each table starts with block size, key length and IV length, in bytes.
constexpr cipher_environ aes128_env = {16, 16, 16, 0, aes_init_key, aes_cipher, nullptr};
constexpr cipher_environ aes192_env = {16, 24, 16, 0, aes_init_key, aes_cipher, nullptr};
constexpr cipher_environ aes256_env = {16, 32, 16, 0, aes_init_key, aes_cipher, nullptr};
constexpr cipher_environ aes128_ecb_env = {16, 16, 16, 0, aes_init_key_ecb, aes_cipher, nullptr};
constexpr cipher_environ aes128ccm_env = {16, 19, 8, 0, aes_init_key_gcm_ccm, aes_cipher_gcm_ccm, nullptr};
constexpr cipher_environ aes192ccm_env = {16, 27, 8, 0, aes_init_key_gcm_ccm, aes_cipher_gcm_ccm, nullptr};
constexpr cipher_environ aes256ccm_env = {16, 35, 8, 0, aes_init_key_gcm_ccm, aes_cipher_gcm_ccm, nullptr};
constexpr cipher_environ aes128gcm_env = {16, 20, 8, 0, aes_init_key_gcm_ccm, aes_cipher_gcm_ccm, nullptr};
constexpr cipher_environ aes192gcm_env = {16, 28, 8, 0, aes_init_key_gcm_ccm, aes_cipher_gcm_ccm, nullptr};
constexpr cipher_environ aes256gcm_env = {16, 36, 8, 0, aes_init_key_gcm_ccm, aes_cipher_gcm_ccm, nullptr};
constexpr cipher_environ des_env = {8, 8, 8, 0, des_init_key, des_cbc_cipher, nullptr};
constexpr cipher_environ des3_env = {8, 24, 8, 0, des_ede3_init_key, des_ede_cbc_cipher, nullptr};
constexpr cipher_environ null_env = {1, 0, 0, 0, null_init_key, null_cipher, nullptr};

}  // namespace

const cipher_environ* AES128_Environ() { return &aes128_env; }
const cipher_environ* AES192_Environ() { return &aes192_env; }
const cipher_environ* AES256_Environ() { return &aes256_env; }
const cipher_environ* AES128_ECB_Environ() { return &aes128_ecb_env; }
const cipher_environ* AES128_CCM_Environ() { return &aes128ccm_env; }
const cipher_environ* AES192_CCM_Environ() { return &aes192ccm_env; }
const cipher_environ* AES256_CCM_Environ() { return &aes256ccm_env; }
const cipher_environ* AES128_GCM_Environ() { return &aes128gcm_env; }
const cipher_environ* AES192_GCM_Environ() { return &aes192gcm_env; }
const cipher_environ* AES256_GCM_Environ() { return &aes256gcm_env; }
const cipher_environ* DES_Environ() { return &des_env; }
const cipher_environ* DES3_Environ() { return &des3_env; }
const cipher_environ* NULL_Environ() { return &null_env; }

int CIPHER_Init(cipher_ctx* ctx, const cipher_environ* env, const u8* key, const u8* iv, int enc) {
  if (!ctx) return 0;
  if (enc != 0 && enc != -1) enc = 1;
  if (env) {
    ctx->env = env;
    ctx->key_len = env->key_len;
    ctx->iv_len = env->iv_len;
    // At least 4, so the null cipher with its block of 1 gets 4 while AES gets 16.
    ctx->pad_align = env->block_size < 4 ? 4 : env->block_size;
  } else if (!ctx->env) {
    return 0;
  }
  // Runs before ctx->encrypt changes, since init_key reads the old direction when enc is -1. On
  // failure the direction and the buffered bytes stay as they were, but a new table is already in
  // place.
  if (!ctx->env->init_key(ctx, key, iv, enc)) return 0;
  if (enc != -1) ctx->encrypt = enc;
  ctx->buf_len = 0;
  return 1;
}

// Serves both directions, as do_cipher follows ctx->encrypt. With 16-byte blocks, 5 bytes buffered
// and 30 coming in, 11 fill the buffer and give one block, 16 go straight through and 3 are
// buffered, so *out_len is 32.
int EncryptUpdate(cipher_ctx* ctx, u8* out, int* out_len, const u8* in, int in_len) {
  *out_len = 0;
  if (in_len < 0) return 0;
  const int b = ctx->env->block_size;
  int n = ctx->buf_len;
  if (in_len == 0) {
    // A full buffer is a block that CIPHER_Update held back while decrypting; more ciphertext has
    // now followed, so it can go out.
    if (n == b) {
      if (!ctx->env->do_cipher(ctx, out, ctx->buf, b)) return 0;
      ctx->buf_len = 0;
      *out_len = b;
    }
    return 1;
  }
  if (n > 0) {
    if (n + in_len < b) {
      memcpy(ctx->buf + n, in, size_t(in_len));
      ctx->buf_len = n + in_len;
      return 1;
    }
    const int take = b - n;
    memcpy(ctx->buf + n, in, size_t(take));
    if (!ctx->env->do_cipher(ctx, out, ctx->buf, b)) return 0;
    in += take;
    in_len -= take;
    out += b;
    *out_len = b;
    ctx->buf_len = n = 0;
  }
  const int whole = in_len - in_len % b;
  if (whole > 0) {
    if (!ctx->env->do_cipher(ctx, out, in, whole)) return 0;
    *out_len += whole;
  }
  n = in_len - whole;
  if (n > 0) memcpy(ctx->buf, in + whole, size_t(n));
  ctx->buf_len = n;
  return 1;
}

int CIPHER_Update(cipher_ctx* ctx, u8* out, int* out_len, const u8* in, int in_len) {
  if (!ctx || !ctx->env || !out_len) return 0;
  *out_len = 0;
  if (in_len < 0) return 0;
  if (ctx->encrypt) return EncryptUpdate(ctx, out, out_len, in, in_len);
  if (in_len == 0) return 1;
  const int b = ctx->env->block_size;
  // One-byte blocks carry no padding, so nothing needs to be held back.
  if (b == 1) return EncryptUpdate(ctx, out, out_len, in, in_len);
  const int n = ctx->buf_len;
  if ((n + in_len) % b == 0) {
    // The message may end here: the last whole block waits for the final.
    if (in_len < b) {
      memcpy(ctx->buf + n, in, size_t(in_len));
      ctx->buf_len = n + in_len;
      return 1;
    }
    // With 16-byte blocks, 5 buffered and 27 coming in, the first 11 complete and release one
    // block, and the last 16 wait in the buffer.
    if (!EncryptUpdate(ctx, out, out_len, in, in_len - b)) return 0;
    memcpy(ctx->buf, in + in_len - b, size_t(b));
    ctx->buf_len = b;
    return 1;
  }
  // The total is not a multiple of the block size, so the message cannot end here and every whole
  // block may go out.
  return EncryptUpdate(ctx, out, out_len, in, in_len);
}

int CIPHER_Final(cipher_ctx* ctx, u8* out, int* out_len) {
  if (!ctx || !ctx->env || !out_len) return 0;
  *out_len = 0;
  const int b = ctx->env->block_size;
  if (ctx->encrypt) {
    if (b == 1) return 1;
    const int n = ctx->buf_len;
    // Each pad byte holds the pad count: 13 buffered bytes of a 16-byte block get three 3s, and an
    // empty buffer becomes a whole block of 16s.
    memset(ctx->buf + n, b - n, size_t(b - n));
    if (!ctx->env->do_cipher(ctx, out, ctx->buf, b)) return 0;
    ctx->buf_len = 0;
    *out_len = b;
    return 1;
  }
  if (b < 2) return 1;
  // Padded ciphertext ends on a block boundary with its last block held back, so a partial block
  // or no data at all fails.
  if (ctx->buf_len != b) return 0;
  // Decrypted in place, so that nothing of the last block reaches out before its padding has been
  // checked.
  if (!ctx->env->do_cipher(ctx, ctx->buf, ctx->buf, b)) return 0;
  ctx->buf_len = 0;
  const int p = ctx->buf[b - 1];
  // The pad count is 1 to b: a 0 would pass a damaged block as plaintext.
  if (p == 0 || p > b) return 0;
  for (int i = b - p; i < b; ++i)
    if (ctx->buf[i] != p) return 0;
  // A pad count equal to the block size copies nothing and still succeeds with *out_len 0.
  memcpy(out, ctx->buf, size_t(b - p));
  *out_len = b - p;
  return 1;
}

int CIPHER_Cleanup(cipher_ctx* ctx) {
  if (!ctx) return 0;
  // The hook runs while the context is still intact; if it fails, nothing is wiped.
  if (ctx->env && ctx->env->cleanup && !ctx->env->cleanup(ctx)) return 0;
  memset(ctx, 0, sizeof *ctx);
  return 1;
}

int CIPHER_keylen(const cipher_environ* env) { return env ? env->key_len : 0; }
