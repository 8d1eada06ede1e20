// AES-128-GCM authenticated decryption (the QUIC Initial packets' payload)
// over mbedTLS's GCM.
#pragma once

#include "platform/types.h"

// 16-byte key, 12-byte IV, 16-byte tag. 0 when the tag verifies; else
// mbedTLS's code: -18 for a tag mismatch (the plaintext is zeroed then), -20
// for bad input (a negative length, or a missing buffer for a positive
// one), which reads and writes nothing.
int qeskaesgcm_128_aead_auth_decrypt(const u8* key, const u8* iv, const u8* tag, const u8* aad, int aad_len,
                                     const u8* ct, int ct_len, u8* pt);
