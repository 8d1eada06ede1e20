/*
 * Implements DES and triple DES over 64-bit blocks held as big-endian integers, with the bit
 * permutations and S-boxes turned into lookup tables at compile time. A key first becomes sixteen
 * round keys of eight 6-bit pieces in a des_key_schedule, either unchecked or after the parity and
 * weak-key tests. The block function then runs sixteen Feistel rounds against that schedule,
 * taking the round keys backwards to decrypt. ECB calls it once, and the two CBC functions call it
 * once or three times per block and carry the chaining value in the caller's iv, so a message can
 * span several calls.
 */
#include "vpn/des.h"

#include <cstring>

#include "vpn/byteorder.h"

using namespace vpncrypt;

namespace {

// Bit numbers as the standard counts them: 1 is the most significant bit.
constexpr u8 kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4, 62, 54, 46, 38, 30, 22,
                        14, 6,  64, 56, 48, 40, 32, 24, 16, 8, 57, 49, 41, 33, 25, 17, 9,  1,  59, 51, 43, 35,
                        27, 19, 11, 3,  61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
constexpr u8 kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1, 15, 23, 26, 5, 18, 31, 10,
                       2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6, 22, 11, 4,  25};
// Bits 8, 16 and so on up to 64 do not appear: they are the parity bits, so two keys that differ
// just in parity give the same schedule.
constexpr u8 kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                         35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                         46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
constexpr u8 kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                         26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                         51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// The shifts add up to 28, the width of each key half, so after the last round both halves are
// back where they started.
constexpr u8 kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
constexpr u8 kS[8][4][16] = {
    {{14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
     {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
     {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
     {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13}},
    {{15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
     {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
     {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
     {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9}},
    {{10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
     {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
     {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
     {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12}},
    {{7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
     {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
     {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
     {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14}},
    {{2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
     {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
     {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
     {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3}},
    {{12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
     {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
     {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
     {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13}},
    {{4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
     {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
     {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
     {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12}},
    {{13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
     {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
     {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
     {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}},
};

// Each row must hold 0 to 15 once each; seen collects one bit per value and ends as 0xffff. A
// mistyped entry that repeats a value stops the build, while two swapped entries would pass.
constexpr bool sboxes_are_permutations() {
  for (const auto& s : kS)
    for (const auto& row : s) {
      unsigned seen = 0;
      for (u8 v : row) seen |= 1u << v;
      if (seen != 0xffff) return false;
    }
  return true;
}
static_assert(sboxes_are_permutations());

// Output bit i (1 = most significant of n_out) is input bit table[i] of an
// n_in-bit number.
constexpr u64 permute(u64 in, const u8* table, int n_in, int n_out) {
  u64 out = 0;
  // The table counts from the top, so the shift is n_in - table[i]: for kIP the first entry is 58,
  // and input bit 58 is fetched with a shift by 6.
  for (int i = 0; i < n_out; ++i) out = out << 1 | ((in >> (n_in - table[i])) & 1);
  return out;
}

// Permutations move bits independently, so the result for a whole word is the OR of the results
// for its bytes. That allows 256 entries per byte position instead of a loop over 64 bits.
struct Tables {
  u64 ip[8][256];  // the initial permutation, byte by byte
  u64 fp[8][256];  // its inverse
  u32 sp[8][64];   // S-box j on its raw 6-bit input, then P
};

constexpr Tables make_tables() {
  Tables t{};
  u8 fp[64] = {};
  // Inverts kIP: its first entry says output bit 1 comes from input bit 58, so fp[57] becomes 1
  // and bit 58 is fetched back from bit 1.
  for (int i = 0; i < 64; ++i) fp[kIP[i] - 1] = u8(i + 1);
  for (int b = 0; b < 8; ++b)
    for (int v = 0; v < 256; ++v) {
      const u64 x = u64(v) << (56 - 8 * b);
      t.ip[b][v] = permute(x, kIP, 64, 64);
      t.fp[b][v] = permute(x, fp, 64, 64);
    }
  for (int j = 0; j < 8; ++j)
    for (int x = 0; x < 64; ++x) {
      // The outer two bits of the input choose the row and the inner four the column. For x = 27
      // (011011) that is row 1, column 13, which is 5 in the first S-box.
      const int row = ((x >> 4) & 2) | (x & 1), col = (x >> 1) & 15;
      // S-box 0 fills the top four bits of the 32-bit word before P, S-box 7 the lowest four.
      const u64 s = u64(kS[j][row][col]) << (28 - 4 * j);
      t.sp[j][x] = u32(permute(s, kP, 32, 32));
    }
  return t;
}

constexpr Tables T = make_tables();

inline u64 perm_bytes(const u64 (&tab)[8][256], u64 x) {
  u64 r = 0;
  for (int b = 0; b < 8; ++b) r |= tab[b][(x >> (56 - 8 * b)) & 0xff];
  return r;
}

// P sends the eight S-box outputs to separate bit positions, so the XOR of the table entries
// simply joins them. The rotations go down by 4 per S-box, from 27 to 3; the last would be -1,
// which is 31 modulo 32.
inline u32 feistel(u32 r, const u8* k) {
  // Expansion: S-box j reads bits 4j .. 4j+5 of R (counting from 0 = the
  // last bit, wrapping), which a rotation brings to the bottom.
  return T.sp[0][(rotr32(r, 27) & 0x3f) ^ k[0]] ^ T.sp[1][(rotr32(r, 23) & 0x3f) ^ k[1]] ^
         T.sp[2][(rotr32(r, 19) & 0x3f) ^ k[2]] ^ T.sp[3][(rotr32(r, 15) & 0x3f) ^ k[3]] ^
         T.sp[4][(rotr32(r, 11) & 0x3f) ^ k[4]] ^ T.sp[5][(rotr32(r, 7) & 0x3f) ^ k[5]] ^
         T.sp[6][(rotr32(r, 3) & 0x3f) ^ k[6]] ^ T.sp[7][(rotr32(r, 31) & 0x3f) ^ k[7]];
}

inline u64 des_block(u64 x, const des_key_schedule* ks, bool enc) {
  x = perm_bytes(T.ip, x);
  u32 l = u32(x >> 32), r = u32(x);
  for (int i = 0; i < 16; ++i) {
    const u32 t = r;
    // Decryption is the same loop with the round keys from 15 down to 0.
    r = l ^ feistel(r, ks->sub[enc ? i : 15 - i]);
    l = t;
  }
  // The halves go out swapped, undoing the swap of the last round. Without this, running the
  // rounds again in reverse would not restore the block.
  return perm_bytes(T.fp, u64(r) << 32 | l);
}

constexpr u8 kWeak[16][8] = {
    {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01}, {0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE},
    {0xE0, 0xE0, 0xE0, 0xE0, 0xF1, 0xF1, 0xF1, 0xF1}, {0x1F, 0x1F, 0x1F, 0x1F, 0x0E, 0x0E, 0x0E, 0x0E},
    {0x01, 0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E}, {0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E, 0x01},
    {0x01, 0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1}, {0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1, 0x01},
    {0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE}, {0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01},
    {0x1F, 0xE0, 0x1F, 0xE0, 0x0E, 0xF1, 0x0E, 0xF1}, {0xE0, 0x1F, 0xE0, 0x1F, 0xF1, 0x0E, 0xF1, 0x0E},
    {0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E, 0xFE}, {0xFE, 0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E},
    {0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1, 0xFE}, {0xFE, 0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1},
};

bool odd_parity(u8 b) { return __builtin_parity(b) == 1; }

}  // namespace

void des_set_key_unchecked(const u8 key[8], des_key_schedule* ks) {
  const u64 cd = permute(load_be64(key), kPC1, 64, 56);
  // The halves C and D are rotated separately as 28-bit numbers, so each is masked to 28 bits
  // after the shift.
  u32 c = u32(cd >> 28) & 0xfffffff, d = u32(cd) & 0xfffffff;
  for (int i = 0; i < 16; ++i) {
    const int s = kShifts[i];
    c = ((c << s) | (c >> (28 - s))) & 0xfffffff;
    d = ((d << s) | (d >> (28 - s))) & 0xfffffff;
    const u64 k = permute(u64(c) << 28 | d, kPC2, 56, 48);
    // Cuts the 48-bit round key into 6-bit pieces, the top one first, so that piece j meets S-box
    // j in feistel.
    for (int j = 0; j < 8; ++j) ks->sub[i][j] = u8((k >> (42 - 6 * j)) & 0x3f);
  }
}

int des_check_key_parity(const u8 key[8]) {
  for (int i = 0; i < 8; ++i)
    if (!odd_parity(key[i])) return 0;
  return 1;
}

// Compares whole bytes, parity bits included, and the table holds odd-parity values. A weak key
// with other parity bits is therefore not recognised here; the checked form tests parity first.
int des_is_weak_key(const u8 key[8]) {
  for (const auto& w : kWeak)
    if (!memcmp(w, key, 8)) return 1;
  return 0;
}

void des_set_odd_parity(u8 key[8]) {
  // Drops the lowest bit and sets it again when the other seven hold an even number of ones: 0x03
  // becomes 0x02, and 0x00 becomes 0x01.
  for (int i = 0; i < 8; ++i) key[i] = u8((key[i] & 0xfe) | (odd_parity(u8(key[i] & 0xfe)) ? 0 : 1));
}
void des_fixup_key_parity(u8 key[8]) { des_set_odd_parity(key); }

int des_set_key_checked(const u8 key[8], des_key_schedule* ks) {
  if (!des_check_key_parity(key)) return -1;
  if (des_is_weak_key(key)) return -2;
  des_set_key_unchecked(key, ks);
  return 0;
}
int des_set_key(const u8 key[8], des_key_schedule* ks) { return des_set_key_checked(key, ks); }
int des_key_sched(const u8 key[8], des_key_schedule* ks) { return des_set_key_checked(key, ks); }

void des_ecb_encrypt(const u8 in[8], u8 out[8], const des_key_schedule* ks, int enc) {
  store_be64(out, des_block(load_be64(in), ks, enc != 0));
}

// Bytes after the last whole block are neither read nor written: a len of 20 handles 16. Each
// input block is loaded before its output is stored, which is what allows in and out to be the
// same buffer.
void des_ncbc_encrypt(const u8* in, u8* out, int len, const des_key_schedule* ks, u8 iv[8], int enc) {
  u64 chain = load_be64(iv);
  for (int i = 0; i + 8 <= len; i += 8) {
    const u64 x = load_be64(in + i);
    if (enc) {
      chain = des_block(x ^ chain, ks, true);
      store_be64(out + i, chain);
    } else {
      store_be64(out + i, des_block(x, ks, false) ^ chain);
      // The ciphertext kept in x is the next chaining value. It cannot be read again from in,
      // which may just have been overwritten.
      chain = x;
    }
  }
  store_be64(iv, chain);
}

void des_ede3_cbc_encrypt(const u8* in, u8* out, int len, const des_key_schedule* ks1, const des_key_schedule* ks2,
                          const des_key_schedule* ks3, u8 iv[8], int enc) {
  u64 chain = load_be64(iv);
  for (int i = 0; i + 8 <= len; i += 8) {
    const u64 x = load_be64(in + i);
    if (enc) {
      // The middle step decrypts, so with ks1 equal to ks2 the first two steps cancel and single
      // DES under ks3 remains. Decryption below undoes the three steps in reverse order.
      chain = des_block(des_block(des_block(x ^ chain, ks1, true), ks2, false), ks3, true);
      store_be64(out + i, chain);
    } else {
      store_be64(out + i, des_block(des_block(des_block(x, ks3, false), ks2, true), ks1, false) ^ chain);
      chain = x;
    }
  }
  store_be64(iv, chain);
}
