// Cipher environs: one read-only descriptor per cipher and mode, and the
// cipher layer over them that buffers partial blocks and adds and checks
// the block padding. Results are 1 for success and 0 for failure; lengths
// are signed counts, and a negative one reads and writes nothing. Callers
// own every context; nothing here keeps state or takes a lock.
#pragma once

#include "platform/types.h"
#include "vpn/des.h"
#include "vpn/rijndael.h"

struct cipher_ctx;

struct cipher_environ {
  int block_size;
  int key_len;
  int iv_len;
  u32 flags;
  int (*init_key)(cipher_ctx* ctx, const u8* key, const u8* iv, int enc);
  int (*do_cipher)(cipher_ctx* ctx, u8* out, const u8* in, int len);
  int (*cleanup)(cipher_ctx* ctx);
};

struct cipher_ctx {
  const cipher_environ* env;
  int encrypt;  // 1 encrypt, 0 decrypt
  int buf_len;  // bytes buffered, 0 up to one block
  u8 oiv[16];   // starting IV
  u8 iv[16];    // working IV: the chain's next value
  u8 buf[16];   // partial or held-back block
  int key_len;
  int iv_len;
  int pad_align;  // the block size, at least 4
  union {
    struct {
      rijndael_key key;
      rijndael_cipher cipher;
    } aes;
    des_key_schedule des;
    des_key_schedule des3[3];
  } c;
};

const cipher_environ* AES128_Environ();
const cipher_environ* AES192_Environ();
const cipher_environ* AES256_Environ();
const cipher_environ* AES128_ECB_Environ();
// CCM and GCM only describe their key material's sizes (key plus salt);
// keying one of them fails.
const cipher_environ* AES128_CCM_Environ();
const cipher_environ* AES192_CCM_Environ();
const cipher_environ* AES256_CCM_Environ();
const cipher_environ* AES128_GCM_Environ();
const cipher_environ* AES192_GCM_Environ();
const cipher_environ* AES256_GCM_Environ();
const cipher_environ* DES_Environ();
const cipher_environ* DES3_Environ();
const cipher_environ* NULL_Environ();

// Direction 0 decrypts, -1 keeps the context's direction, anything else
// encrypts. Without an environ the context's is used; with only a new IV
// and -1 the next message starts under the same key.
int CIPHER_Init(cipher_ctx* ctx, const cipher_environ* env, const u8* key, const u8* iv, int enc);
// out has room for in_len plus one block. Decrypting, the last whole block
// is held back for CIPHER_Final.
int CIPHER_Update(cipher_ctx* ctx, u8* out, int* out_len, const u8* in, int in_len);
// Encrypting, the padded last block (1 to block-size pad bytes); decrypting,
// the held-back block with its padding checked and stripped.
int CIPHER_Final(cipher_ctx* ctx, u8* out, int* out_len);
int CIPHER_Cleanup(cipher_ctx* ctx);
int CIPHER_keylen(const cipher_environ* env);
// The block buffering shared by both directions.
int EncryptUpdate(cipher_ctx* ctx, u8* out, int* out_len, const u8* in, int in_len);
