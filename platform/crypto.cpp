/*
 * Wraps mbedTLS in three kinds of transform: CBC block ciphers, truncated HMACs and AES-GCM/CCM
 * with a salted nonce. Each alloc call checks the name and key length and expands the key into the
 * transform; null means refused or out of memory. The later calls work from that stored key and
 * turn mbedTLS failures into negative errno values. A digest rewinds and runs the context inside
 * its transform, so two digests must not use one transform at the same time.
 */
#include "platform/crypto.h"

#include <mbedtls/aes.h>
#include <mbedtls/ccm.h>
#include <mbedtls/des.h>
#include <mbedtls/gcm.h>
#include <mbedtls/md.h>

#include <cstring>

#include "platform/errno.h"
#include "platform/slab.h"

namespace {

// Selects the live member of the union in crypto_skcipher, so alloc, run and free must all switch
// on it; kNull has no member.
enum class SkKind { kAes, kDes, kDes3, kNull };

}  // namespace

struct crypto_skcipher {
  SkKind kind;
  // Encryption and decryption need different AES schedules; keeping both
  // lets one state's transform serve either direction without re-keying.
  union {
    struct {
      mbedtls_aes_context enc, dec;
    } aes;
    struct {
      mbedtls_des_context enc, dec;
    } des;
    struct {
      mbedtls_des3_context enc, dec;
    } des3;
  } u;
};

struct crypto_shash {
  mbedtls_md_context_t md;
  unsigned trunc;
};

struct crypto_aead {
  bool gcm;
  unsigned icv;
  u8 salt[4];
  union {
    mbedtls_gcm_context gcm;
    mbedtls_ccm_context ccm;
  } u;
};

crypto_skcipher* crypto_alloc_skcipher(const char* name, const u8* key, unsigned key_bits) {
  if (!name || (key_bits && !key)) return nullptr;
  SkKind kind;
  // The bit count has to be settled here because the DES key setters below take no length: they
  // read 8 bytes for cbc(des) and 24 for cbc(des3_ede), whatever the caller supplied.
  if (!strcmp(name, "cbc(aes)") && (key_bits == 128 || key_bits == 192 || key_bits == 256))
    kind = SkKind::kAes;
  else if (!strcmp(name, "cbc(des)") && key_bits == 64)
    kind = SkKind::kDes;
  else if (!strcmp(name, "cbc(des3_ede)") && key_bits == 192)
    kind = SkKind::kDes3;
  else if (!strcmp(name, "ecb(cipher_null)") && key_bits == 0)
    kind = SkKind::kNull;
  else
    return nullptr;
  auto* t = static_cast<crypto_skcipher*>(kzalloc(sizeof(crypto_skcipher), GFP_KERNEL));
  if (!t) return nullptr;
  t->kind = kind;
  switch (kind) {
    case SkKind::kAes:
      mbedtls_aes_init(&t->u.aes.enc);
      mbedtls_aes_init(&t->u.aes.dec);
      mbedtls_aes_setkey_enc(&t->u.aes.enc, key, key_bits);
      mbedtls_aes_setkey_dec(&t->u.aes.dec, key, key_bits);
      break;
    case SkKind::kDes:
      mbedtls_des_init(&t->u.des.enc);
      mbedtls_des_init(&t->u.des.dec);
      mbedtls_des_setkey_enc(&t->u.des.enc, key);
      mbedtls_des_setkey_dec(&t->u.des.dec, key);
      break;
    case SkKind::kDes3:
      mbedtls_des3_init(&t->u.des3.enc);
      mbedtls_des3_init(&t->u.des3.dec);
      mbedtls_des3_set3key_enc(&t->u.des3.enc, key);
      mbedtls_des3_set3key_dec(&t->u.des3.dec, key);
      break;
    case SkKind::kNull:
      break;
  }
  return t;
}

// Accepts null, so the result of a refused allocation can be passed in. The mbedTLS free calls
// wipe the key schedules and must run before kfree releases the memory.
void crypto_free_skcipher(crypto_skcipher* t) {
  if (!t) return;
  switch (t->kind) {
    case SkKind::kAes:
      mbedtls_aes_free(&t->u.aes.enc);
      mbedtls_aes_free(&t->u.aes.dec);
      break;
    case SkKind::kDes:
      mbedtls_des_free(&t->u.des.enc);
      mbedtls_des_free(&t->u.des.dec);
      break;
    case SkKind::kDes3:
      mbedtls_des3_free(&t->u.des3.enc);
      mbedtls_des3_free(&t->u.des3.dec);
      break;
    case SkKind::kNull:
      break;
  }
  kfree(t);
}

// Returning 1 for the null cipher lets skcipher_run accept any length, since len % 1 is 0.
unsigned crypto_skcipher_blocksize(const crypto_skcipher* t) {
  switch (t->kind) {
    case SkKind::kAes:
      return 16;
    case SkKind::kDes:
    case SkKind::kDes3:
      return 8;
    case SkKind::kNull:
      break;
  }
  return 1;
}

unsigned crypto_skcipher_ivsize(const crypto_skcipher* t) { return t->kind == SkKind::kNull ? 0 : crypto_skcipher_blocksize(t); }

// Shared body of encrypt and decrypt. The length check comes first, so 15 bytes under AES give
// -EINVAL with buf untouched. The null cipher and an empty buffer succeed without reading iv_in.
static int skcipher_run(crypto_skcipher* t, bool enc, const u8* iv_in, u8* buf, unsigned len) {
  const unsigned bs = crypto_skcipher_blocksize(t);
  if (len % bs) return -EINVAL;
  if (t->kind == SkKind::kNull || len == 0) return 0;
  // mbedTLS overwrites the IV it is given as it chains, so it gets a copy and the caller's stays
  // as it was. AES fills all 16 bytes, DES the first 8.
  u8 iv[16];
  memcpy(iv, iv_in, bs);
  int r = 0;
  const int mode = enc ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT;
  switch (t->kind) {
    case SkKind::kAes:
      r = mbedtls_aes_crypt_cbc(enc ? &t->u.aes.enc : &t->u.aes.dec, mode, len, iv, buf, buf);
      break;
    case SkKind::kDes:
      r = mbedtls_des_crypt_cbc(enc ? &t->u.des.enc : &t->u.des.dec, enc ? MBEDTLS_DES_ENCRYPT : MBEDTLS_DES_DECRYPT,
                                len, iv, buf, buf);
      break;
    case SkKind::kDes3:
      r = mbedtls_des3_crypt_cbc(enc ? &t->u.des3.enc : &t->u.des3.dec,
                                 enc ? MBEDTLS_DES_ENCRYPT : MBEDTLS_DES_DECRYPT, len, iv, buf, buf);
      break;
    case SkKind::kNull:
      break;
  }
  return r ? -EINVAL : 0;
}

int crypto_skcipher_encrypt(crypto_skcipher* t, const u8* iv, u8* buf, unsigned len) {
  return skcipher_run(t, true, iv, buf, len);
}
int crypto_skcipher_decrypt(crypto_skcipher* t, const u8* iv, u8* buf, unsigned len) {
  return skcipher_run(t, false, iv, buf, len);
}

crypto_shash* crypto_alloc_hmac(const char* name, const u8* key, unsigned key_bits, unsigned trunc_bytes) {
  static constexpr struct {
    const char* name;
    mbedtls_md_type_t type;
  } kHmacs[] = {{"hmac(md5)", MBEDTLS_MD_MD5},
                {"hmac(sha1)", MBEDTLS_MD_SHA1},
                {"hmac(sha256)", MBEDTLS_MD_SHA256},
                {"hmac(sha384)", MBEDTLS_MD_SHA384},
                {"hmac(sha512)", MBEDTLS_MD_SHA512}};
  if (!name || (key_bits % 8) || (key_bits && !key)) return nullptr;
  const mbedtls_md_info_t* info = nullptr;
  // info stays null for a name outside the table and also for a digest the mbedTLS build leaves
  // out; both are refused below.
  for (const auto& h : kHmacs)
    if (!strcmp(name, h.name)) info = mbedtls_md_info_from_type(h.type);
  if (!info) return nullptr;
  const unsigned full = mbedtls_md_get_size(info);
  if (trunc_bytes > full) return nullptr;
  auto* t = static_cast<crypto_shash*>(kzalloc(sizeof(crypto_shash), GFP_KERNEL));
  if (!t) return nullptr;
  mbedtls_md_init(&t->md);
  // The 1 asks for HMAC buffers. Starting HMAC here stores the padded key in the context, which
  // lets crypto_shash_digest begin each message with a reset instead of the key.
  if (mbedtls_md_setup(&t->md, info, 1) || mbedtls_md_hmac_starts(&t->md, key, key_bits / 8)) {
    mbedtls_md_free(&t->md);
    kfree(t);
    return nullptr;
  }
  t->trunc = trunc_bytes ? trunc_bytes : full;
  return t;
}

void crypto_free_shash(crypto_shash* t) {
  if (!t) return;
  mbedtls_md_free(&t->md);
  kfree(t);
}

unsigned crypto_shash_digestsize(const crypto_shash* t) { return t->trunc; }

int crypto_shash_digest(crypto_shash* t, const u8* data, unsigned len, u8* out) {
  // mbedTLS writes the whole digest, so it lands here first; out needs room for trunc bytes alone,
  // such as 12 of SHA-1's 20.
  u8 full[MBEDTLS_MD_MAX_SIZE];
  if (mbedtls_md_hmac_reset(&t->md) || mbedtls_md_hmac_update(&t->md, data, len) ||
      mbedtls_md_hmac_finish(&t->md, full))
    return -EINVAL;
  memcpy(out, full, t->trunc);
  return 0;
}

// Splits the key into an AES key and a trailing salt. For GCM, 160 bits are 20 bytes, and taking
// off 4 leaves 16, so AES-128. For CCM the same 160 bits leave 17 bytes, or 136 bits, and are
// refused.
crypto_aead* crypto_alloc_aead(const char* name, const u8* key, unsigned key_bits, unsigned icv_bits) {
  if (!name || !key || (key_bits % 8)) return nullptr;
  bool gcm;
  unsigned salt;
  if (!strcmp(name, "rfc4106(gcm(aes))")) {
    gcm = true;
    salt = 4;
  } else if (!strcmp(name, "rfc4309(ccm(aes))")) {
    gcm = false;
    salt = 3;
  } else {
    return nullptr;
  }
  const unsigned kbytes = key_bits / 8;
  // Must come before the subtraction, which is unsigned and would wrap for a key shorter than its
  // salt.
  if (kbytes <= salt) return nullptr;
  const unsigned aes_bits = (kbytes - salt) * 8;
  if (aes_bits != 128 && aes_bits != 192 && aes_bits != 256) return nullptr;
  if (icv_bits != 64 && icv_bits != 96 && icv_bits != 128) return nullptr;
  auto* t = static_cast<crypto_aead*>(kzalloc(sizeof(crypto_aead), GFP_KERNEL));
  if (!t) return nullptr;
  // Has to be set before the key is, because the failure path below calls crypto_free_aead, which
  // reads it to choose the context to free.
  t->gcm = gcm;
  t->icv = icv_bits / 8;
  memcpy(t->salt, key + kbytes - salt, salt);
  int r;
  if (gcm) {
    mbedtls_gcm_init(&t->u.gcm);
    r = mbedtls_gcm_setkey(&t->u.gcm, MBEDTLS_CIPHER_ID_AES, key, aes_bits);
  } else {
    mbedtls_ccm_init(&t->u.ccm);
    r = mbedtls_ccm_setkey(&t->u.ccm, MBEDTLS_CIPHER_ID_AES, key, aes_bits);
  }
  if (r) {
    crypto_free_aead(t);
    return nullptr;
  }
  return t;
}

void crypto_free_aead(crypto_aead* t) {
  if (!t) return;
  if (t->gcm)
    mbedtls_gcm_free(&t->u.gcm);
  else
    mbedtls_ccm_free(&t->u.ccm);
  kfree(t);
}

unsigned crypto_aead_authsize(const crypto_aead* t) { return t->icv; }

// GCM's nonce is the 4 salt bytes and the 8 IV bytes; CCM's the 3 salt
// bytes and the 8 IV bytes (an 11-byte nonce, so a 4-byte length field).
static unsigned aead_nonce(const crypto_aead* t, const u8* iv, u8 nonce[12]) {
  const unsigned salt = t->gcm ? 4 : 3;
  memcpy(nonce, t->salt, salt);
  memcpy(nonce + salt, iv, kAeadIvSize);
  // Gives 12 for GCM and 11 for CCM. Callers must pass this length on, as CCM leaves the last byte
  // of nonce unset.
  return salt + kAeadIvSize;
}

int crypto_aead_encrypt(crypto_aead* t, const u8* iv, const u8* aad, unsigned aad_len, u8* buf, unsigned len,
                        u8* icv) {
  u8 nonce[12];
  const unsigned nlen = aead_nonce(t, iv, nonce);
  int r = t->gcm ? mbedtls_gcm_crypt_and_tag(&t->u.gcm, MBEDTLS_GCM_ENCRYPT, len, nonce, nlen, aad, aad_len, buf, buf,
                                             t->icv, icv)
                 : mbedtls_ccm_encrypt_and_tag(&t->u.ccm, len, nonce, nlen, aad, aad_len, buf, buf, icv, t->icv);
  return r ? -EINVAL : 0;
}

int crypto_aead_decrypt(crypto_aead* t, const u8* iv, const u8* aad, unsigned aad_len, u8* buf, unsigned len,
                        const u8* icv) {
  u8 nonce[12];
  const unsigned nlen = aead_nonce(t, iv, nonce);
  int r = t->gcm ? mbedtls_gcm_auth_decrypt(&t->u.gcm, len, nonce, nlen, aad, aad_len, icv, t->icv, buf, buf)
                 : mbedtls_ccm_auth_decrypt(&t->u.ccm, len, nonce, nlen, aad, aad_len, buf, buf, icv, t->icv);
  // Any mbedTLS failure, not just a tag mismatch, comes back as -EBADMSG.
  return r ? -EBADMSG : 0;
}

// Returns true when the ranges differ, and false for n of 0. Differences are OR-ed together with
// no early exit, and the volatile reads keep the compiler from cutting the loop short.
bool crypto_memneq(const void* a, const void* b, size_t n) {
  const auto* x = static_cast<const volatile u8*>(a);
  const auto* y = static_cast<const volatile u8*>(b);
  u8 d = 0;
  for (size_t i = 0; i < n; ++i) d = u8(d | (x[i] ^ y[i]));
  return d != 0;
}
