// DES and triple DES (EDE): key schedules, the block function and CBC.
#pragma once

#include "platform/types.h"

struct des_key_schedule {
  u8 sub[16][8];  // per round, the eight 6-bit pieces of its 48-bit key
};

// The cipher layer's keying: no parity or weak-key test.
void des_set_key_unchecked(const u8 key[8], des_key_schedule* ks);
// -1 when a byte lacks odd parity, -2 for a weak or semi-weak key (nothing
// made in either case), else the schedule and 0.
int des_set_key_checked(const u8 key[8], des_key_schedule* ks);
// Both check, as the checked form.
int des_set_key(const u8 key[8], des_key_schedule* ks);
int des_key_sched(const u8 key[8], des_key_schedule* ks);
int des_check_key_parity(const u8 key[8]);  // 1 when every byte has odd parity
int des_is_weak_key(const u8 key[8]);       // 1 for the 4 weak and 12 semi-weak keys
void des_set_odd_parity(u8 key[8]);
void des_fixup_key_parity(u8 key[8]);

// One block; enc 1 encrypts, 0 decrypts.
void des_ecb_encrypt(const u8 in[8], u8 out[8], const des_key_schedule* ks, int enc);
// CBC over len bytes (whole blocks); iv is the chaining value in and out.
// in and out may be the same buffer.
void des_ncbc_encrypt(const u8* in, u8* out, int len, const des_key_schedule* ks, u8 iv[8], int enc);
void des_ede3_cbc_encrypt(const u8* in, u8* out, int len, const des_key_schedule* ks1, const des_key_schedule* ks2,
                          const des_key_schedule* ks3, u8 iv[8], int enc);
