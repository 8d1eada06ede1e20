/*
 * Encrypts and decrypts 16-byte blocks with AES under 128, 192 or 256-bit keys, in ECB, CBC or
 * one-bit CFB mode, with optional padding. A caller expands a key for one direction with
 * rijndael_makeKey, sets mode and IV with rijndael_cipherInit, and hands both records to the block
 * or pad functions. These run the table-driven block routines, whose tables are built during
 * compilation. CBC and CFB-1 write the chaining value back to the cipher record, so successive
 * calls continue one stream and each stream needs its own record; the key is only read.
 */
#include "vpn/rijndael.h"

#include <array>
#include <cstring>

#include "vpn/byteorder.h"

using namespace vpncrypt;

namespace {

// The tables are computed at compile time from the field arithmetic, so no
// hand-typed constant can be wrong.
constexpr u8 xtime(u8 x) { return u8((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }
// Multiplies in the field by doubling a for each bit of b and XORing in the doublings whose bit is
// set. For b = 3 that is a ^ xtime(a).
constexpr u8 gmul(u8 a, u8 b) {
  u8 r = 0;
  while (b) {
    if (b & 1) r ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return r;
}
constexpr u8 rotl8(u8 x, int n) { return u8((x << n) | (x >> (8 - n))); }

// The S-box, its inverse, and for each direction four tables that join the byte substitution with
// the column mix, so a round needs only lookups and XORs.
struct Tables {
  u8 s[256];
  u8 si[256];
  u32 te[4][256];
  u32 td[4][256];
};

constexpr Tables make_tables() {
  Tables t{};
  // Inverses through powers of the generator 3: inv(3^k) = 3^(255-k).
  u8 exp[256] = {}, log[256] = {};
  u8 x = 1;
  // Multiplying by 3 is x ^ xtime(x). Its powers run through all 255 non-zero values, so each of
  // them gets a logarithm.
  for (int k = 0; k < 255; ++k) {
    exp[k] = x;
    log[x] = u8(k);
    x = u8(x ^ xtime(x));
  }
  for (int i = 0; i < 256; ++i) {
    // Zero has no inverse and maps to itself. The remainder is needed for i = 1, whose logarithm 0
    // would otherwise select exp[255], which is never filled.
    const u8 b = i ? exp[(255 - log[i]) % 255] : 0;
    // The affine step of the S-box: input 0 gives 0x63; input 1 gives 0x1f ^ 0x63 = 0x7c.
    const u8 s = u8(b ^ rotl8(b, 1) ^ rotl8(b, 2) ^ rotl8(b, 3) ^ rotl8(b, 4) ^ 0x63);
    t.s[i] = s;
    t.si[s] = u8(i);
  }
  // A second loop, because si is filled in the order of the S-box outputs and is complete only
  // once the first has ended.
  for (int i = 0; i < 256; ++i) {
    const u8 s = t.s[i], si = t.si[i];
    // One column of the mix matrix times the substituted byte. For i = 0, s is 0x63, its double
    // 0xc6 and its triple 0xa5, so the word is 0xc66363a5.
    const u32 e = u32(gmul(s, 2)) << 24 | u32(s) << 16 | u32(s) << 8 | gmul(s, 3);
    const u32 d = u32(gmul(si, 14)) << 24 | u32(gmul(si, 9)) << 16 | u32(gmul(si, 13)) << 8 | gmul(si, 11);
    for (int k = 0; k < 4; ++k) {
      // Tables 1 to 3 are table 0 rotated right by one to three bytes. k = 0 is kept apart because
      // a shift by 32 is undefined.
      t.te[k][i] = k ? (e >> (8 * k)) | (e << (32 - 8 * k)) : e;
      t.td[k][i] = k ? (d >> (8 * k)) | (d << (32 - 8 * k)) : d;
    }
  }
  return t;
}

constexpr Tables T = make_tables();
constexpr const u8* S = T.s;
constexpr const u8* Si = T.si;
constexpr const u32* Te0 = T.te[0];
constexpr const u32* Te1 = T.te[1];
constexpr const u32* Te2 = T.te[2];
constexpr const u32* Te3 = T.te[3];
constexpr const u32* Td0 = T.td[0];
constexpr const u32* Td1 = T.td[1];
constexpr const u32* Td2 = T.td[2];
constexpr const u32* Td3 = T.td[3];

// Fills rk with four words per round plus four for the initial XOR: 128 bits give 10 rounds and 44
// words, 256 bits give 14 rounds and 60 words. The caller must have checked the key size.
int expand(u32* rk, const u8* key, int bits) {
  const int nk = bits / 32, rounds = nk + 6, total = 4 * (rounds + 1);
  for (int i = 0; i < nk; ++i) rk[i] = load_be32(key + 4 * i);
  u32 rcon = 0x01000000;
  for (int i = nk; i < total; ++i) {
    u32 t = rk[i - 1];
    if (i % nk == 0) {
      // Every nk-th word is rotated left by one byte, substituted, and XORed with the round
      // constant, which sits in the top byte and doubles in the field each time.
      t = (u32(S[(t >> 16) & 0xff]) << 24 | u32(S[(t >> 8) & 0xff]) << 16 | u32(S[t & 0xff]) << 8 | S[t >> 24]) ^ rcon;
      rcon = u32(xtime(u8(rcon >> 24))) << 24;
    } else if (nk > 6 && i % nk == 4) {
      // Only 256-bit keys get here: halfway between two rotated words there is a substitution
      // without rotation or constant.
      t = u32(S[t >> 24]) << 24 | u32(S[(t >> 16) & 0xff]) << 16 | u32(S[(t >> 8) & 0xff]) << 8 | S[t & 0xff];
    }
    rk[i] = rk[i - nk] ^ t;
  }
  return rounds;
}

// Only round counts that expand() can produce pass, so a zeroed key record that never went through
// rijndael_makeKey is refused.
bool made(const rijndael_key* key) { return key->rounds == 10 || key->rounds == 12 || key->rounds == 14; }

inline void xor16(u8* d, const u8* a, const u8* b) {
  for (int i = 0; i < 16; ++i) d[i] = a[i] ^ b[i];
}

// One CFB-1 pass over nbits bits; the shift register takes the ciphertext.
void cfb1(const rijndael_key* key, u8 iv[16], const u8* in, u8* out, int nbits, bool decrypt) {
  for (int k = 0; k < nbits; ++k) {
    u8 ks[16];
    // A whole block encryption yields one key bit, so a 16-byte block costs 128 of them.
    rijndaelEncrypt(key->rk, key->rounds, iv, ks);
    // Bits are taken from the top of each byte: bit 9 is in byte 1 at shift 6.
    const int shift = 7 - (k & 7);
    // Read before the output bit is stored, so in and out may be the same buffer.
    const u8 inbit = u8((in[k >> 3] >> shift) & 1);
    const u8 outbit = u8(inbit ^ (ks[0] >> 7));
    out[k >> 3] = u8((out[k >> 3] & ~(1 << shift)) | (outbit << shift));
    const u8 cbit = decrypt ? inbit : outbit;
    // Shifts the 16 bytes left by one bit. Going upwards, each byte takes the top bit of its
    // neighbour before that neighbour changes.
    for (int i = 0; i < 15; ++i) iv[i] = u8(iv[i] << 1 | iv[i + 1] >> 7);
    iv[15] = u8(iv[15] << 1 | cbit);
  }
}

}  // namespace

// Expects the schedule as expand() leaves it. The whole input is loaded before anything is stored,
// so in and out may be the same block.
void rijndaelEncrypt(const u32* rk, int rounds, const u8 in[16], u8 out[16]) {
  u32 s0 = load_be32(in) ^ rk[0], s1 = load_be32(in + 4) ^ rk[1];
  u32 s2 = load_be32(in + 8) ^ rk[2], s3 = load_be32(in + 12) ^ rk[3];
  for (int r = 1; r < rounds; ++r) {
    rk += 4;
    // Each new word takes its bytes from four different old words, which performs the row shift.
    // All four old words are still needed until t3 is ready, hence the temporaries.
    const u32 t0 = Te0[s0 >> 24] ^ Te1[(s1 >> 16) & 0xff] ^ Te2[(s2 >> 8) & 0xff] ^ Te3[s3 & 0xff] ^ rk[0];
    const u32 t1 = Te0[s1 >> 24] ^ Te1[(s2 >> 16) & 0xff] ^ Te2[(s3 >> 8) & 0xff] ^ Te3[s0 & 0xff] ^ rk[1];
    const u32 t2 = Te0[s2 >> 24] ^ Te1[(s3 >> 16) & 0xff] ^ Te2[(s0 >> 8) & 0xff] ^ Te3[s1 & 0xff] ^ rk[2];
    const u32 t3 = Te0[s3 >> 24] ^ Te1[(s0 >> 16) & 0xff] ^ Te2[(s1 >> 8) & 0xff] ^ Te3[s2 & 0xff] ^ rk[3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  rk += 4;
  // The last round has no column mix, so it uses the plain S-box instead of the combined tables.
  auto last = [](u32 a, u32 b, u32 c, u32 d, u32 k) {
    return (u32(S[a >> 24]) << 24 | u32(S[(b >> 16) & 0xff]) << 16 | u32(S[(c >> 8) & 0xff]) << 8 | S[d & 0xff]) ^ k;
  };
  store_be32(out, last(s0, s1, s2, s3, rk[0]));
  store_be32(out + 4, last(s1, s2, s3, s0, rk[1]));
  store_be32(out + 8, last(s2, s3, s0, s1, rk[2]));
  store_be32(out + 12, last(s3, s0, s1, s2, rk[3]));
}

// Expects a schedule already converted by rijndaelKeyEncToDec. The rounds look like those of
// encryption, but the words are picked in the opposite order (s0, s3, s2, s1), which undoes the
// row shift.
void rijndaelDecrypt(const u32* rk, int rounds, const u8 in[16], u8 out[16]) {
  u32 s0 = load_be32(in) ^ rk[0], s1 = load_be32(in + 4) ^ rk[1];
  u32 s2 = load_be32(in + 8) ^ rk[2], s3 = load_be32(in + 12) ^ rk[3];
  for (int r = 1; r < rounds; ++r) {
    rk += 4;
    const u32 t0 = Td0[s0 >> 24] ^ Td1[(s3 >> 16) & 0xff] ^ Td2[(s2 >> 8) & 0xff] ^ Td3[s1 & 0xff] ^ rk[0];
    const u32 t1 = Td0[s1 >> 24] ^ Td1[(s0 >> 16) & 0xff] ^ Td2[(s3 >> 8) & 0xff] ^ Td3[s2 & 0xff] ^ rk[1];
    const u32 t2 = Td0[s2 >> 24] ^ Td1[(s1 >> 16) & 0xff] ^ Td2[(s0 >> 8) & 0xff] ^ Td3[s3 & 0xff] ^ rk[2];
    const u32 t3 = Td0[s3 >> 24] ^ Td1[(s2 >> 16) & 0xff] ^ Td2[(s1 >> 8) & 0xff] ^ Td3[s0 & 0xff] ^ rk[3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  rk += 4;
  auto last = [](u32 a, u32 b, u32 c, u32 d, u32 k) {
    return (u32(Si[a >> 24]) << 24 | u32(Si[(b >> 16) & 0xff]) << 16 | u32(Si[(c >> 8) & 0xff]) << 8 | Si[d & 0xff]) ^
           k;
  };
  store_be32(out, last(s0, s3, s2, s1, rk[0]));
  store_be32(out + 4, last(s1, s0, s3, s2, rk[1]));
  store_be32(out + 8, last(s2, s1, s0, s3, rk[2]));
  store_be32(out + 12, last(s3, s2, s1, s0, rk[3]));
}

namespace {

// Two blocks at once: their rounds are independent, so the table loads of
// one overlap the other's (CBC decryption and ECB need no chaining).
void decrypt2(const u32* rk, int rounds, const u8* in0, const u8* in1, u8* out0, u8* out1) {
  u32 s0 = load_be32(in0) ^ rk[0], s1 = load_be32(in0 + 4) ^ rk[1];
  u32 s2 = load_be32(in0 + 8) ^ rk[2], s3 = load_be32(in0 + 12) ^ rk[3];
  u32 v0 = load_be32(in1) ^ rk[0], v1 = load_be32(in1 + 4) ^ rk[1];
  u32 v2 = load_be32(in1 + 8) ^ rk[2], v3 = load_be32(in1 + 12) ^ rk[3];
  for (int r = 1; r < rounds; ++r) {
    rk += 4;
    const u32 t0 = Td0[s0 >> 24] ^ Td1[(s3 >> 16) & 0xff] ^ Td2[(s2 >> 8) & 0xff] ^ Td3[s1 & 0xff] ^ rk[0];
    const u32 t1 = Td0[s1 >> 24] ^ Td1[(s0 >> 16) & 0xff] ^ Td2[(s3 >> 8) & 0xff] ^ Td3[s2 & 0xff] ^ rk[1];
    const u32 t2 = Td0[s2 >> 24] ^ Td1[(s1 >> 16) & 0xff] ^ Td2[(s0 >> 8) & 0xff] ^ Td3[s3 & 0xff] ^ rk[2];
    const u32 t3 = Td0[s3 >> 24] ^ Td1[(s2 >> 16) & 0xff] ^ Td2[(s1 >> 8) & 0xff] ^ Td3[s0 & 0xff] ^ rk[3];
    const u32 w0 = Td0[v0 >> 24] ^ Td1[(v3 >> 16) & 0xff] ^ Td2[(v2 >> 8) & 0xff] ^ Td3[v1 & 0xff] ^ rk[0];
    const u32 w1 = Td0[v1 >> 24] ^ Td1[(v0 >> 16) & 0xff] ^ Td2[(v3 >> 8) & 0xff] ^ Td3[v2 & 0xff] ^ rk[1];
    const u32 w2 = Td0[v2 >> 24] ^ Td1[(v1 >> 16) & 0xff] ^ Td2[(v0 >> 8) & 0xff] ^ Td3[v3 & 0xff] ^ rk[2];
    const u32 w3 = Td0[v3 >> 24] ^ Td1[(v2 >> 16) & 0xff] ^ Td2[(v1 >> 8) & 0xff] ^ Td3[v0 & 0xff] ^ rk[3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
    v0 = w0;
    v1 = w1;
    v2 = w2;
    v3 = w3;
  }
  rk += 4;
  auto last = [](u32 a, u32 b, u32 c, u32 d, u32 k) {
    return (u32(Si[a >> 24]) << 24 | u32(Si[(b >> 16) & 0xff]) << 16 | u32(Si[(c >> 8) & 0xff]) << 8 | Si[d & 0xff]) ^
           k;
  };
  // Nothing is stored until both blocks have been read and processed, so the outputs may overlay
  // the inputs.
  store_be32(out0, last(s0, s3, s2, s1, rk[0]));
  store_be32(out0 + 4, last(s1, s0, s3, s2, rk[1]));
  store_be32(out0 + 8, last(s2, s1, s0, s3, rk[2]));
  store_be32(out0 + 12, last(s3, s2, s1, s0, rk[3]));
  store_be32(out1, last(v0, v3, v2, v1, rk[0]));
  store_be32(out1 + 4, last(v1, v0, v3, v2, rk[1]));
  store_be32(out1 + 8, last(v2, v1, v0, v3, rk[2]));
  store_be32(out1 + 12, last(v3, v2, v1, v0, rk[3]));
}

}  // namespace

void rijndaelKeyEncToDec(u32* rk, int rounds) {
  // The inverse cipher runs the round keys backwards, each middle one
  // passed through InvMixColumns.
  for (int i = 0, j = 4 * rounds; i < j; i += 4, j -= 4)
    for (int k = 0; k < 4; ++k) {
      // Swaps groups of four words from both ends. With 10 rounds, words 0 to 3 trade with 40 to
      // 43, and the middle group at 20 stays.
      const u32 t = rk[i + k];
      rk[i + k] = rk[j + k];
      rk[j + k] = t;
    }
  for (int i = 4; i < 4 * rounds; ++i) {
    const u32 w = rk[i];
    // The Td tables include the inverse S-box. Looking up S first cancels it and leaves only the
    // inverse column mix.
    rk[i] = Td0[S[w >> 24]] ^ Td1[S[(w >> 16) & 0xff]] ^ Td2[S[(w >> 8) & 0xff]] ^ Td3[S[w & 0xff]];
  }
}

// Returns 0 on success, and the checks come before any write, so a refused call leaves the record
// unchanged. With null key_bytes, the key material already in the record is expanded again, for
// example to switch direction.
int rijndael_makeKey(rijndael_key* key, u8 direction, int keylen_bits, const u8* key_bytes) {
  if (!key) return RIJNDAEL_BAD_KEY_INSTANCE;
  if (direction != RIJNDAEL_DIR_ENCRYPT && direction != RIJNDAEL_DIR_DECRYPT) return RIJNDAEL_BAD_KEY_DIR;
  if (keylen_bits != 128 && keylen_bits != 192 && keylen_bits != 256) return RIJNDAEL_BAD_KEY_MAT;
  key->direction = direction;
  key->keylen = keylen_bits;
  if (key_bytes) memmove(key->key_material, key_bytes, size_t(keylen_bits / 8));
  key->rounds = expand(key->rk, key->key_material, keylen_bits);
  if (direction == RIJNDAEL_DIR_DECRYPT) rijndaelKeyEncToDec(key->rk, key->rounds);
  return 0;
}

// Success is 1 here, not 0 as in rijndael_makeKey. A null IV means sixteen zero bytes.
int rijndael_cipherInit(rijndael_cipher* cipher, u8 mode, const u8* iv) {
  if (!cipher) return RIJNDAEL_BAD_CIPHER_STATE;
  if (mode != RIJNDAEL_MODE_ECB && mode != RIJNDAEL_MODE_CBC && mode != RIJNDAEL_MODE_CFB1)
    return RIJNDAEL_BAD_CIPHER_MODE;
  cipher->mode = mode;
  if (iv)
    memmove(cipher->iv, iv, 16);
  else
    memset(cipher->iv, 0, 16);
  return 1;
}

int rijndael_blockEncrypt(rijndael_cipher* cipher, const rijndael_key* key, const u8* in, int input_bits, u8* out) {
  if (!cipher || !key || key->direction != RIJNDAEL_DIR_ENCRYPT || !made(key)) return RIJNDAEL_BAD_CIPHER_STATE;
  if (!in || input_bits <= 0) return 0;
  // Only whole blocks are processed, and the return value says how many bits that was: 300 bits in
  // give 2 blocks and 256.
  const int blocks = input_bits / 128;
  switch (cipher->mode) {
    case RIJNDAEL_MODE_ECB:
      for (int i = 0; i < blocks; ++i) rijndaelEncrypt(key->rk, key->rounds, in + 16 * i, out + 16 * i);
      break;
    case RIJNDAEL_MODE_CBC:
      for (int i = 0; i < blocks; ++i) {
        u8 x[16];
        xor16(x, in + 16 * i, cipher->iv);
        rijndaelEncrypt(key->rk, key->rounds, x, out + 16 * i);
        // The last ciphertext block becomes the next IV, within this call and for the following
        // one.
        memcpy(cipher->iv, out + 16 * i, 16);
      }
      break;
    case RIJNDAEL_MODE_CFB1:
      cfb1(key, cipher->iv, in, out, 128 * blocks, false);
      break;
    default:
      return RIJNDAEL_BAD_CIPHER_STATE;
  }
  return 128 * blocks;
}

int rijndael_blockDecrypt(rijndael_cipher* cipher, const rijndael_key* key, const u8* in, int input_bits, u8* out) {
  if (!cipher || !key || !made(key)) return RIJNDAEL_BAD_CIPHER_STATE;
  // CFB-1 runs the forward cipher both ways.
  const u8 need = cipher->mode == RIJNDAEL_MODE_CFB1 ? RIJNDAEL_DIR_ENCRYPT : RIJNDAEL_DIR_DECRYPT;
  if (key->direction != need) return RIJNDAEL_BAD_CIPHER_STATE;
  if (!in || input_bits <= 0) return 0;
  const int blocks = input_bits / 128;
  switch (cipher->mode) {
    case RIJNDAEL_MODE_ECB: {
      int i = 0;
      // Blocks go in pairs, and an odd last one goes alone: five blocks run as 0 and 1, 2 and 3,
      // then 4.
      for (; i + 1 < blocks; i += 2)
        decrypt2(key->rk, key->rounds, in + 16 * i, in + 16 * i + 16, out + 16 * i, out + 16 * i + 16);
      if (i < blocks) rijndaelDecrypt(key->rk, key->rounds, in + 16 * i, out + 16 * i);
      break;
    }
    case RIJNDAEL_MODE_CBC:
      for (int i = 0; i < blocks; ++i) {
        u8 c[16], p[16];
        if (i + 1 < blocks) {
          u8 c1[32], p1[32];
          memcpy(c1, in + 16 * i, 32);  // in and out may be one buffer
          decrypt2(key->rk, key->rounds, c1, c1 + 16, p1, p1 + 16);
          xor16(out + 16 * i, p1, cipher->iv);
          // The second block of the pair is chained to the first one's ciphertext, taken from the
          // copy because the output may already have replaced it in the buffer.
          xor16(out + 16 * i + 16, p1 + 16, c1);
          memcpy(cipher->iv, c1 + 16, 16);
          // Together with the loop's own step this moves on by two blocks.
          ++i;
          continue;
        }
        memcpy(c, in + 16 * i, 16);  // in and out may be one buffer
        rijndaelDecrypt(key->rk, key->rounds, c, p);
        xor16(out + 16 * i, p, cipher->iv);
        memcpy(cipher->iv, c, 16);
      }
      break;
    case RIJNDAEL_MODE_CFB1:
      cfb1(key, cipher->iv, in, out, 128 * blocks, true);
      break;
    default:
      return RIJNDAEL_BAD_CIPHER_STATE;
  }
  return 128 * blocks;
}

// Always adds 1 to 16 bytes, each holding the number added: 20 octets become 32 with twelve bytes
// of 12, and 32 become 48 with sixteen of 16. The output needs that room, and the result counts
// octets, not bits.
int rijndael_padEncrypt(rijndael_cipher* cipher, const rijndael_key* key, const u8* in, int input_octets, u8* out) {
  if (!cipher || !key || key->direction != RIJNDAEL_DIR_ENCRYPT || !made(key)) return RIJNDAEL_BAD_CIPHER_STATE;
  if (!in || input_octets <= 0) return 0;
  if (cipher->mode != RIJNDAEL_MODE_ECB && cipher->mode != RIJNDAEL_MODE_CBC) return RIJNDAEL_BAD_CIPHER_STATE;
  const int blocks = input_octets / 16, rest = input_octets - 16 * blocks;
  if (blocks) rijndael_blockEncrypt(cipher, key, in, 128 * blocks, out);
  u8 last[16];
  memcpy(last, in + 16 * blocks, size_t(rest));
  memset(last + rest, 16 - rest, size_t(16 - rest));
  // Chaining to the blocks before works through the IV that the first call left in the cipher
  // record.
  rijndael_blockEncrypt(cipher, key, last, 128, out + 16 * blocks);
  return 16 * (blocks + 1);
}

int rijndael_padDecrypt(rijndael_cipher* cipher, const rijndael_key* key, const u8* in, int input_octets, u8* out) {
  if (!cipher || !key || key->direction != RIJNDAEL_DIR_DECRYPT || !made(key)) return RIJNDAEL_BAD_CIPHER_STATE;
  if (!in || input_octets <= 0) return 0;
  if (cipher->mode != RIJNDAEL_MODE_ECB && cipher->mode != RIJNDAEL_MODE_CBC) return RIJNDAEL_BAD_CIPHER_STATE;
  if (input_octets % 16) return RIJNDAEL_BAD_DATA;
  const int blocks = input_octets / 16;
  // All blocks but the last go straight to the output, so out may already be written to when the
  // padding check below fails.
  if (blocks > 1) rijndael_blockDecrypt(cipher, key, in, 128 * (blocks - 1), out);
  u8 last[16];
  // The last block is decrypted aside, so padding bytes never reach the output and out needs room
  // for the plain text only.
  rijndael_blockDecrypt(cipher, key, in + 16 * (blocks - 1), 128, last);
  const int pad = last[15];
  // Valid padding is 1 to 16 bytes, all holding that count; the loop checks each of them.
  if (pad == 0 || pad > 16) return RIJNDAEL_BAD_DATA;
  for (int i = 16 - pad; i < 16; ++i)
    if (last[i] != pad) return RIJNDAEL_BAD_DATA;
  memcpy(out + 16 * (blocks - 1), last, size_t(16 - pad));
  // 32 octets with padding 12 give 20. A single block that is all padding gives 0, the same result
  // as empty input.
  return 16 * blocks - pad;
}
