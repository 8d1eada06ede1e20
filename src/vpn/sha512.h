// SHA-512 and SHA-384 (one compression, two sets of initial values): the
// digests of the SHA-384 and SHA-512 environs.
#pragma once

#include "platform/types.h"

struct sha512_ctx {
  u64 state[8];
  u64 bitcount[2];  // 128-bit count of bits: low half, then high half
  u8 buffer[128];
};

// As SHA-256: a null record or a length of 0 or less does nothing, a null
// digest only clears, Final always clears; End returns the NUL's address.
void tezhmac_SHA512_Init(sha512_ctx* ctx);
void tezhmac_SHA512_Update(sha512_ctx* ctx, const void* data, int len);
void tezhmac_SHA512_Final(u8 digest[64], sha512_ctx* ctx);
char* tezhmac_SHA512_End(sha512_ctx* ctx, char* text);
char* tezhmac_SHA512_Data(const void* data, int len, char* text);

void tezhmac_SHA384_Init(sha512_ctx* ctx);
void tezhmac_SHA384_Update(sha512_ctx* ctx, const void* data, int len);
void tezhmac_SHA384_Final(u8 digest[48], sha512_ctx* ctx);
char* tezhmac_SHA384_End(sha512_ctx* ctx, char* text);
char* tezhmac_SHA384_Data(const void* data, int len, char* text);
