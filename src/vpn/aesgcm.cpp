/*
 * Checks the buffers of a one-shot AES-128-GCM decryption, then runs it in a context that lives
 * only for that call.
 */
#include "vpn/aesgcm.h"

#include <mbedtls/gcm.h>

int qeskaesgcm_128_aead_auth_decrypt(const u8* key, const u8* iv, const u8* tag, const u8* aad, int aad_len,
                                     const u8* ct, int ct_len, u8* pt) {
  if (!key || !iv || !tag || aad_len < 0 || ct_len < 0 || (aad_len && !aad) || (ct_len && (!ct || !pt)))
    return MBEDTLS_ERR_GCM_BAD_INPUT;
  mbedtls_gcm_context gcm;
  mbedtls_gcm_init(&gcm);
  int r = mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key, 128);
  if (r == 0)
    r = mbedtls_gcm_auth_decrypt(&gcm, size_t(ct_len), iv, 12, aad, size_t(aad_len), tag, 16, ct, pt);
  // Reached after a failed setkey too; r still holds that error.
  mbedtls_gcm_free(&gcm);
  return r;
}
