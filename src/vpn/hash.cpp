/*
 * Puts five digests behind one calling convention. A constant table per algorithm holds its
 * lengths and three functions that take the record as void*, and the HASH_ calls reach the
 * algorithm only through the table whose address HASH_Init stores in the context. So HASH_Init
 * comes first, then any number of updates, then HASH_Final. The hex routine stands apart and works
 * on plain bytes.
 */
#include "vpn/hash.h"

#include <cstring>

namespace {

// The environs reach the direct functions through these, so that every call
// goes through a function of exactly the pointer's type.
void md5_init(void* s) { MD5Init(static_cast<md5_ctx*>(s)); }
void md5_update(void* s, const void* d, int n) { MD5Update(static_cast<md5_ctx*>(s), d, n); }
void md5_final(u8* out, void* s) { MD5Final(out, static_cast<md5_ctx*>(s)); }
void sha1_init(void* s) { SHA1Init(static_cast<sha1_ctx*>(s)); }
void sha1_update(void* s, const void* d, int n) { SHA1Update(static_cast<sha1_ctx*>(s), d, n); }
void sha1_final(u8* out, void* s) { SHA1Final(out, static_cast<sha1_ctx*>(s)); }
void sha256_init(void* s) { tezhmac_SHA256_Init(static_cast<sha256_ctx*>(s)); }
void sha256_update(void* s, const void* d, int n) { tezhmac_SHA256_Update(static_cast<sha256_ctx*>(s), d, n); }
void sha256_final(u8* out, void* s) { tezhmac_SHA256_Final(out, static_cast<sha256_ctx*>(s)); }
void sha384_init(void* s) { tezhmac_SHA384_Init(static_cast<sha512_ctx*>(s)); }
void sha384_final(u8* out, void* s) { tezhmac_SHA384_Final(out, static_cast<sha512_ctx*>(s)); }
void sha512_init(void* s) { tezhmac_SHA512_Init(static_cast<sha512_ctx*>(s)); }
void sha512_update(void* s, const void* d, int n) { tezhmac_SHA512_Update(static_cast<sha512_ctx*>(s), d, n); }
void sha512_final(u8* out, void* s) { tezhmac_SHA512_Final(out, static_cast<sha512_ctx*>(s)); }

constexpr hash_environ env_md5 = {16, 64, sizeof(md5_ctx), 16, md5_init, md5_update, md5_final};
constexpr hash_environ env_sha1 = {20, 64, sizeof(sha1_ctx), 20, sha1_init, sha1_update, sha1_final};
constexpr hash_environ env_sha256 = {32, 64, sizeof(sha256_ctx), 32, sha256_init, sha256_update, sha256_final};
// SHA-384 runs on SHA-512's record and block step, so it borrows sha512_update; only its start
// values and its shorter output need functions of their own.
constexpr hash_environ env_sha384 = {48, 128, sizeof(sha512_ctx), 48, sha384_init, sha512_update, sha384_final};
constexpr hash_environ env_sha512 = {64, 128, sizeof(sha512_ctx), 64, sha512_init, sha512_update, sha512_final};

}  // namespace

const hash_environ* MD5_Environ() { return &env_md5; }
const hash_environ* SHA1_Environ() { return &env_sha1; }
const hash_environ* SHA256_Environ() { return &env_sha256; }
const hash_environ* SHA384_Environ() { return &env_sha384; }
const hash_environ* SHA512_Environ() { return &env_sha512; }

void HASH_Init(hash_ctx* ctx, const hash_environ* env) {
  if (!ctx || !env) return;
  ctx->env = env;
  env->init(&ctx->state);
}

void HASH_Update(hash_ctx* ctx, const void* data, int len) {
  // A length of zero or less stops here, so the algorithm's own update is not called and data is
  // not looked at.
  if (!ctx || !ctx->env || len <= 0) return;
  ctx->env->update(&ctx->state, data, len);
}

void HASH_Final(hash_ctx* ctx, u8* digest, int* len) {
  if (!ctx || !ctx->env) return;
  ctx->env->final(digest, &ctx->state);
  if (len) *len = ctx->env->digest_len;
  // Since env stays set, a later HASH_Update would pass its checks and run on zeroed state;
  // HASH_Init has to come before the next message.
  memset(&ctx->state, 0, sizeof ctx->state);
}

void HASH_Hash2Hex(const u8* bytes, char* text, int count) {
  if (!text) return;
  static constexpr char kHex[] = "0123456789abcdef";
  int i = 0;
  for (; i < count; ++i) {
    text[2 * i] = kHex[bytes[i] >> 4];
    text[2 * i + 1] = kHex[bytes[i] & 15];
  }
  // For a count of zero or less i is still 0 and the text becomes empty. The buffer needs 2 *
  // count + 1 characters.
  text[2 * i] = 0;
}
