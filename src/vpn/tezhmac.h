// HMAC (RFC 2104) over any digest environ. The inner and outer states are
// kept keyed, so that the next message under the same key only restarts the
// working state.
#pragma once

#include "platform/types.h"
#include "vpn/hash.h"

struct hmac_ctx {
  const hash_environ* env;
  hash_ctx work;
  hash_ctx inner;  // keyed with the inner pad
  hash_ctx outer;  // keyed with the outer pad
  int keylen;
  u8 key[128];  // the largest block; zero behind the key
};

// key and environ both null: restart the working state for the next message.
// A key: (hashed when longer than the block) stored, and the pads built.
// Only an environ: the pads built again from the stored key block.
// A negative key length does nothing.
void tezhmac_HMAC_Init(hmac_ctx* ctx, const u8* key, int keylen, const hash_environ* env);
void tezhmac_HMAC_Update(hmac_ctx* ctx, const void* data, int len);
// Writes the untruncated MAC (and its length when asked); the working state
// is zero afterwards, inner and outer stay keyed.
void tezhmac_HMAC_Final(hmac_ctx* ctx, u8* mac, int* len);
void tezhmac_HMAC_Cleanup(hmac_ctx* ctx);
// One-shot MAC; with a null output it goes into one static 64-byte buffer,
// valid until the next such call, which is returned.
u8* tezhmac_HMAC(const hash_environ* env, const u8* key, int keylen, const void* data, int datalen, u8* mac,
                 int* maclen);
int tezhmac_HMAC_keylen(const hash_environ* env);
