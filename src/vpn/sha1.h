// SHA-1: the digest of the SHA-1 environ (HMAC for IPsec and LISP).
#pragma once

#include "platform/types.h"

struct sha1_ctx {
  u32 state[5];
  u32 count[2];  // bits added so far, low word first
  u8 buffer[64];
};

// A null record does nothing; a negative length adds nothing.
void SHA1Init(sha1_ctx* ctx);
void SHA1Update(sha1_ctx* ctx, const void* data, int len);
// Writes the 20-byte digest, then wipes the whole record.
void SHA1Final(u8 digest[20], sha1_ctx* ctx);
