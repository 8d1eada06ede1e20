// HMAC-MD5 (RFC 2104) over the module's MD5: the keyed digest that
// authenticates a DHCPv6 server's RECONFIGURE.
#pragma once

#include <cstddef>

#include "platform/types.h"

// Digest of `len` bytes of `data` under a key of `keylen` bytes (a key
// longer than a block is hashed first, as the RFC says).
void hmac_md5(const u8* key, size_t keylen, const void* data, size_t len, u8 digest[16]);
