// Digest environs: one read-only descriptor per algorithm, and the running
// digest over one (hash_ctx). Callers own every record; nothing here keeps
// state or takes a lock.
#pragma once

#include "platform/types.h"
#include "vpn/md5.h"
#include "vpn/sha1.h"
#include "vpn/sha256.h"
#include "vpn/sha512.h"

struct hash_environ {
  int digest_len;
  int block_len;
  int ctx_size;  // bytes of the algorithm's running record
  int key_len;   // the HMAC key length IPsec authentication with it needs
  void (*init)(void* state);
  void (*update)(void* state, const void* data, int len);
  void (*final)(u8* digest, void* state);
};

const hash_environ* MD5_Environ();
const hash_environ* SHA1_Environ();
const hash_environ* SHA256_Environ();
const hash_environ* SHA384_Environ();
const hash_environ* SHA512_Environ();

// The state area holds any algorithm's record; it is aligned for the 64-bit
// words of SHA-512.
union hash_state {
  md5_ctx md5;
  sha1_ctx sha1;
  sha256_ctx sha256;
  sha512_ctx sha512;
  u64 align;
};

struct hash_ctx {
  const hash_environ* env;
  hash_state state;
};
static_assert(alignof(hash_state) == 8);
static_assert(sizeof(hash_state) == sizeof(sha512_ctx));

// A null context or environ does nothing; so does a negative length.
void HASH_Init(hash_ctx* ctx, const hash_environ* env);
void HASH_Update(hash_ctx* ctx, const void* data, int len);
// Writes the digest (and its length when asked), then clears the state
// area; the environ stays.
void HASH_Final(hash_ctx* ctx, u8* digest, int* len);
// 2 * count lower-case hex characters, high nibble first, and a NUL.
void HASH_Hash2Hex(const u8* bytes, char* text, int count);
