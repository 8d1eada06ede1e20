// MD5 (RFC 1321): the digest behind CHAP responses and the keyed digests of
// the tunnel code. Byte order is explicit, so every build gives the same
// digest.
#pragma once

#include <cstddef>

#include "platform/types.h"

struct MD5_CTX {
  u32 state[4];
  u64 count;     // bytes added so far
  u8 buffer[64]; // the block being filled
};

void MD5Init(MD5_CTX* ctx);
void MD5Update(MD5_CTX* ctx, const void* data, size_t len);
// Writes the 16-byte digest and wipes the context.
void MD5Final(u8 digest[16], MD5_CTX* ctx);
