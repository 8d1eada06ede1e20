// SHA-256: the digest of the SHA-256 environ (HMAC for IPsec, HKDF for the
// URL filter's QUIC keys).
#pragma once

#include "platform/types.h"

struct sha256_ctx {
  u32 state[8];
  u64 bitcount;
  u8 buffer[64];
};

// Init with a null record and update with a length of 0 or less do nothing.
void tezhmac_SHA256_Init(sha256_ctx* ctx);
void tezhmac_SHA256_Update(sha256_ctx* ctx, const void* data, int len);
// Writes the 32-byte digest when one is given; clears the record always.
void tezhmac_SHA256_Final(u8 digest[32], sha256_ctx* ctx);
// Final into 64 lower-case hex characters and a NUL; returns the NUL's
// address. Without a text buffer it only clears the record (null result).
char* tezhmac_SHA256_End(sha256_ctx* ctx, char* text);
// Init, update and End over one buffer.
char* tezhmac_SHA256_Data(const void* data, int len, char* text);
