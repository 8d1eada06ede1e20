// AES (Rijndael with 128-bit blocks): key instances made for one direction,
// cipher instances holding the mode and the chaining value. Codes:
//   0 key made, 1 cipher instance set, >0 bits (or octets) processed,
//   -1 bad key direction, -2 bad key length, -3 no key instance,
//   -4 bad mode, -5 missing instance or a key of the wrong direction,
//   -8 bad padding or length (pad decryption only).
#pragma once

#include "platform/types.h"

enum : int {
  RIJNDAEL_DIR_ENCRYPT = 0,
  RIJNDAEL_DIR_DECRYPT = 1,
  RIJNDAEL_MODE_ECB = 1,
  RIJNDAEL_MODE_CBC = 2,
  RIJNDAEL_MODE_CFB1 = 3,
  RIJNDAEL_BAD_KEY_DIR = -1,
  RIJNDAEL_BAD_KEY_MAT = -2,
  RIJNDAEL_BAD_KEY_INSTANCE = -3,
  RIJNDAEL_BAD_CIPHER_MODE = -4,
  RIJNDAEL_BAD_CIPHER_STATE = -5,
  RIJNDAEL_BAD_DATA = -8,
};

struct rijndael_key {
  u8 direction;        // RIJNDAEL_DIR_*
  int keylen;          // bits: 128, 192 or 256
  u8 key_material[32];
  int rounds;          // keylen / 32 + 6
  u32 rk[60];          // round keys; turned for the inverse cipher when decrypting
};

struct rijndael_cipher {
  u8 mode;  // RIJNDAEL_MODE_*
  u8 iv[16];
};

// With null key bytes the material already in the instance is expanded again.
int rijndael_makeKey(rijndael_key* key, u8 direction, int keylen_bits, const u8* key_bytes);
// A null IV is sixteen zeros.
int rijndael_cipherInit(rijndael_cipher* cipher, u8 mode, const u8* iv);
// Whole 128-bit blocks of input_bits (a trailing part is ignored); in and out
// may be the same buffer. CBC and CFB-1 leave the next chaining value in the
// cipher instance, so consecutive calls form one chain.
int rijndael_blockEncrypt(rijndael_cipher* cipher, const rijndael_key* key, const u8* in, int input_bits, u8* out);
int rijndael_blockDecrypt(rijndael_cipher* cipher, const rijndael_key* key, const u8* in, int input_bits, u8* out);
// ECB or CBC with the block padding (1 to 16 bytes of the pad count); the
// results count octets.
int rijndael_padEncrypt(rijndael_cipher* cipher, const rijndael_key* key, const u8* in, int input_octets, u8* out);
int rijndael_padDecrypt(rijndael_cipher* cipher, const rijndael_key* key, const u8* in, int input_octets, u8* out);

// The bare block functions over a made schedule.
void rijndaelEncrypt(const u32* rk, int rounds, const u8 in[16], u8 out[16]);
void rijndaelDecrypt(const u32* rk, int rounds, const u8 in[16], u8 out[16]);
// Turns an encryption schedule into one for the inverse cipher.
void rijndaelKeyEncToDec(u32* rk, int rounds);
