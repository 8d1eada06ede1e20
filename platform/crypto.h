// The hosted kernel's crypto: the algorithms its ESP uses, by the kernel's
// names, over mbedTLS. A transform is made per state and keyed once; its
// calls run in place and allocate nothing. The module's own digests and
// ciphers are a different thing and never meet these.
#pragma once

#include "platform/types.h"

// Block ciphers in CBC (and the null cipher): "cbc(aes)", "cbc(des)",
// "cbc(des3_ede)", "ecb(cipher_null)".
struct crypto_skcipher;
// Keyed digests: "hmac(md5|sha1|sha256|sha384|sha512)".
struct crypto_shash;
// Combined ciphers: "rfc4106(gcm(aes))" and "rfc4309(ccm(aes))", the salt at
// the key's tail (4 and 3 bytes), ICV 8, 12 or 16 bytes.
struct crypto_aead;

// Null for an unknown name or a key length the algorithm refuses (bits).
crypto_skcipher* crypto_alloc_skcipher(const char* name, const u8* key, unsigned key_bits);
void crypto_free_skcipher(crypto_skcipher* tfm);
// 1 for the null cipher.
unsigned crypto_skcipher_blocksize(const crypto_skcipher* tfm);
unsigned crypto_skcipher_ivsize(const crypto_skcipher* tfm);
// CBC in place over len bytes (a multiple of the block); the IV is read,
// not updated. -EINVAL for a partial block.
int crypto_skcipher_encrypt(crypto_skcipher* tfm, const u8* iv, u8* buf, unsigned len);
int crypto_skcipher_decrypt(crypto_skcipher* tfm, const u8* iv, u8* buf, unsigned len);

// Null for an unknown name; any key length is taken (HMAC hashes a long
// key). The digest is cut to trunc_bytes (0: the whole digest; longer than
// the digest: refused).
crypto_shash* crypto_alloc_hmac(const char* name, const u8* key, unsigned key_bits, unsigned trunc_bytes);
void crypto_free_shash(crypto_shash* tfm);
unsigned crypto_shash_digestsize(const crypto_shash* tfm);  // the truncated size
// The truncated MAC of len bytes into out.
int crypto_shash_digest(crypto_shash* tfm, const u8* data, unsigned len, u8* out);

crypto_aead* crypto_alloc_aead(const char* name, const u8* key, unsigned key_bits, unsigned icv_bits);
void crypto_free_aead(crypto_aead* tfm);
unsigned crypto_aead_authsize(const crypto_aead* tfm);
constexpr unsigned kAeadIvSize = 8;  // the per-packet IV of both RFCs
// In place over len bytes; the tag goes to icv. iv is the 8-byte per-packet
// IV, the salt comes from the key.
int crypto_aead_encrypt(crypto_aead* tfm, const u8* iv, const u8* aad, unsigned aad_len, u8* buf, unsigned len,
                        u8* icv);
// -EBADMSG (and the buffer unchanged or scrubbed) when the tag disagrees.
int crypto_aead_decrypt(crypto_aead* tfm, const u8* iv, const u8* aad, unsigned aad_len, u8* buf, unsigned len,
                        const u8* icv);

// Compares n bytes in time that does not depend on where they differ.
bool crypto_memneq(const void* a, const void* b, size_t n);
