// MD5 (RFC 1321): the digest behind CHAP responses and the keyed digests of
// the tunnel code. Byte order is explicit, so every build gives the same
// digest.
#pragma once

#include <cstddef>

#include "platform/types.h"

struct MD5_CTX {
  u32 bits[2];   // bits added so far, low word first
  u32 state[4];
  u8 buffer[64]; // the block being filled
};
using md5_ctx = MD5_CTX;

// A null record does nothing; a negative length adds nothing.
void MD5Init(MD5_CTX* ctx);
void MD5Update(MD5_CTX* ctx, const void* data, int len);
// Writes the 16-byte digest. The record is left as the last block left it:
// callers start the next digest with MD5Init.
void MD5Final(u8 digest[16], MD5_CTX* ctx);
