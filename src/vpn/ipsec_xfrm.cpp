/*
 * Turns a raw key record into usable crypto state. Parsing gives a bounds-checked view that
 * borrows the record's memory, so the buffer has to stay valid at least until the set-up returns.
 * The ESP set-up picks algorithms by the view's ids and copies the keys into allocations owned by
 * the state; the AH set-up keys one direction of a software state. The algorithm id and ICV length
 * that the ESP set-up leaves behind are what the encapsulation length is later computed from.
 */
#include "vpn/ipsec_xfrm.h"

#include <cstring>

#include "datapipe/datapipe.h"
#include "platform/slab.h"
#include "platform/time.h"
#include "vpn/hash.h"

// Ids 14 to 16, and likewise 18 to 20, share one kernel name and differ only in ICV length: 64, 96
// or 128 bits.
const xfrm_espenc xfrm_espenc_list[10] = {
    {2, "cbc(des)", 2, 0},
    {3, "cbc(des3_ede)", 3, 0},
    {11, "ecb(cipher_null)", 11, 0},
    {12, "cbc(aes)", 12, 0},
    {14, "rfc4309(ccm(aes))", 14, 64},
    {15, "rfc4309(ccm(aes))", 15, 96},
    {16, "rfc4309(ccm(aes))", 16, 128},
    {18, "rfc4106(gcm(aes))", 18, 64},
    {19, "rfc4106(gcm(aes))", 19, 96},
    {20, "rfc4106(gcm(aes))", 20, 128},
};

namespace {

// The replay bitmap is counted in 32-bit words with one bit per sequence number, so 16 words cover
// exactly the 512 of the window; change both together.
constexpr unsigned kReplayWords = 16;
constexpr unsigned kReplayWindow = 512;

const xfrm_espenc* espenc_find(u8 id) {
  for (const auto& row : xfrm_espenc_list)
    if (row.ike_id == id) return &row;
  return nullptr;
}

// Takes record ids and also props.ealgo, which works because each row of the table has equal
// record and kernel ids.
bool combined(u8 id) { return (id >= 14 && id <= 16) || (id >= 18 && id <= 20); }

// The cipher environ of an encryption id; AES by the key size left for it.
const cipher_environ* esp_cipher(u8 id, int keylen, int hmac_keylen) {
  switch (id) {
    case 2:
      return DES_Environ();
    case 3:
      return DES3_Environ();
    case 11:
      return NULL_Environ();
    case 12:
      // Only an exact remainder selects a cipher: 36 bytes of key material with a 20-byte HMAC key
      // leave 16, hence AES-128.
      switch (keylen - hmac_keylen) {
        case 16:
          return AES128_Environ();
        case 24:
          return AES192_Environ();
        case 32:
          return AES256_Environ();
      }
      return nullptr;
    case 14:
    case 15:
    case 16:
      // The material is the AES key plus a salt, 3 bytes for CCM and 4 for GCM: 16 + 3 = 19 here,
      // 16 + 4 = 20 below.
      return keylen == 19 ? AES128_CCM_Environ() : keylen == 27 ? AES192_CCM_Environ()
                          : keylen == 35 ? AES256_CCM_Environ() : nullptr;
    case 18:
    case 19:
    case 20:
      return keylen == 20 ? AES128_GCM_Environ() : keylen == 28 ? AES192_GCM_Environ()
                          : keylen == 36 ? AES256_GCM_Environ() : nullptr;
  }
  return nullptr;
}

void copy_name(char* to, const char* name) {
  strncpy(to, name, XFRM_ALG_NAME_MAX - 1);
  // strncpy leaves no terminator when the name fills the space.
  to[XFRM_ALG_NAME_MAX - 1] = 0;
}

// Frees what setup_esp_xfrm put into the state.
void unwind(xfrm_state* x) {
  // kfree accepts null, so this works after any partial set-up; clearing the pointers prevents a
  // second free when the state itself is disposed of.
  kfree(x->aalg);
  kfree(x->ealg);
  kfree(x->aead);
  kfree(x->replay_esn);
  kfree(x->preplay_esn);
  kfree(x->geniv);
  x->aalg = nullptr;
  x->ealg = nullptr;
  x->aead = nullptr;
  x->replay_esn = nullptr;
  x->preplay_esn = nullptr;
  x->geniv = nullptr;
  x->props.aalgo = x->props.ealgo = 0;
}

xfrm_replay_state_esn* replay_record() {
  xfrm_replay_state_esn* r = xfrm_replay_alloc(kReplayWords);
  if (r) {
    r->bmp_len = kReplayWords;
    r->replay_window = kReplayWindow;
  }
  return r;
}

}  // namespace

int ipsec_keyrec_parse(const u8* rec, unsigned len, ipsec_keyrec* out) {
  if (!rec || !out || len < IPSEC_KEYREC_MIN) return -1;
  // Built locally, so a refused record leaves *out untouched.
  ipsec_keyrec k{};
  k.rec = rec;
  k.len = len;
  k.key_offset = get_be16(rec);
  k.slot = rec[5];
  k.key_len = get_be16(rec + 6);
  // Copied raw to stay in network byte order, unlike the fields read through get_be16 and
  // get_be32.
  memcpy(&k.spi, rec + 8, 4);
  k.flags = rec[12];
  k.enc_id = rec[14];
  k.auth_id = rec[17];
  k.lifetime = get_be32(rec + 18);
  k.limit = get_be32(rec + 22);
  // The sum is wider than 16 bits and cannot wrap: with len 60 and offset 28, a 32-byte key just
  // fits and 33 is refused.
  if (unsigned(k.key_offset) + k.key_len > len) return -1;
  k.key = rec + k.key_offset;
  *out = k;
  return 0;
}

const xfrm_espauth* xfrm_esp_auth(u8 id) {
  static const xfrm_espauth md5{MD5_Environ(), "hmac(md5)", 2, 96};
  static const xfrm_espauth sha1{SHA1_Environ(), "hmac(sha1)", 3, 96};
  static const xfrm_espauth sha256{SHA256_Environ(), "hmac(sha256)", 5, 128};
  static const xfrm_espauth sha384{SHA384_Environ(), "hmac(sha384)", 6, 192};
  static const xfrm_espauth sha512{SHA512_Environ(), "hmac(sha512)", 7, 256};
  switch (id) {
    case 1:
      return &md5;
    case 2:
      return &sha1;
    case 5:
    case 12:
      return &sha256;
    case 6:
    case 13:
      return &sha384;
    case 7:
    case 14:
      return &sha512;
  }
  return nullptr;
}

// MD5 and SHA1 are 2 and 3 here but 1 and 2 in xfrm_esp_auth, so an id must go to the lookup of
// its own protocol.
const hash_environ* xfrm_ah_auth(u8 id) {
  switch (id) {
    case 2:
      return MD5_Environ();
    case 3:
      return SHA1_Environ();
    case 5:
      return SHA256_Environ();
    case 6:
      return SHA384_Environ();
    case 7:
      return SHA512_Environ();
  }
  return nullptr;
}

int setup_esp_xfrm(const ipsec_keyrec* rec, xfrm_state* x, be32* snd_spi, be32* rcv_spi) {
  if (!rec || !x || !snd_spi || !rcv_spi) return -1;
  const u8* key = rec->key;
  const int keylen = rec->key_len;
  const xfrm_espauth* auth = xfrm_esp_auth(rec->auth_id);
  const int hmac_keylen = auth ? auth->env->key_len : 0;

  const cipher_environ* cipher = esp_cipher(rec->enc_id, keylen, hmac_keylen);
  if (!cipher) return -1;
  const int k = CIPHER_keylen(cipher);

  if (combined(rec->enc_id)) {
    const xfrm_espenc* row = espenc_find(rec->enc_id);
    if (!row || keylen < k) return -1;
    x->props.ealgo = row->kernel_id;
    x->props.mode = XFRM_MODE_TUNNEL;
    // One allocation holds the header and the trailing key, so a single kfree releases both.
    x->aead = static_cast<xfrm_algo_aead*>(kzalloc(sizeof(xfrm_algo_aead) + size_t(k), GFP_ATOMIC));
    if (!x->aead) return unwind(x), -1;
    copy_name(x->aead->alg_name, row->name);
    // The kernel counts key lengths in bits, while k is in bytes.
    x->aead->alg_key_len = unsigned(k) * 8;
    x->aead->alg_icv_len = row->icv_bits;
    memcpy(x->aead->alg_key, key, size_t(k));
    x->geniv = kstrdup("seqiv", GFP_ATOMIC);
    if (!x->geniv) return unwind(x), -1;
  } else {
    // The HMAC key follows the cipher key: the record must hold both.
    if (!auth || keylen < k + hmac_keylen) return -1;
    x->aalg = static_cast<xfrm_algo_auth*>(kzalloc(sizeof(xfrm_algo_auth) + size_t(hmac_keylen), GFP_ATOMIC));
    if (!x->aalg) return unwind(x), -1;
    copy_name(x->aalg->alg_name, auth->name);
    x->aalg->alg_key_len = unsigned(hmac_keylen) * 8;
    x->aalg->alg_trunc_len = auth->trunc_bits;
    // With a 16-byte cipher key, the HMAC key starts at byte 16 of the material.
    memcpy(x->aalg->alg_key, key + k, size_t(hmac_keylen));
    x->props.aalgo = auth->kernel_id;
    const xfrm_espenc* row = espenc_find(rec->enc_id);
    if (!row) return unwind(x), -1;
    x->props.ealgo = row->kernel_id;
    x->props.mode = XFRM_MODE_TUNNEL;
    x->ealg = static_cast<xfrm_algo*>(kzalloc(sizeof(xfrm_algo) + size_t(k), GFP_ATOMIC));
    if (!x->ealg) return unwind(x), -1;
    copy_name(x->ealg->alg_name, row->name);
    x->ealg->alg_key_len = unsigned(k) * 8;
    if (k) memcpy(x->ealg->alg_key, key, size_t(k));
    dpenv_errmsg("setup_xfrm_state_esp_enc(): %s chosen", row->name);
  }

  x->id.spi = rec->spi;
  x->id.proto = IPPROTO_ESP_NR;

  x->replay_esn = replay_record();
  x->preplay_esn = replay_record();
  if (!x->replay_esn || !x->preplay_esn) return unwind(x), -1;
  x->replay_maxdiff = XFRM_AE_SEQT_SIZE;
  // XFRM_AE_ETIME is in tenths of a second; multiplying by HZ before dividing keeps the precision
  // in jiffies.
  x->replay_maxage = XFRM_AE_ETIME * HZ / 10;

  // Written last, so a failed set-up leaves the caller's SPI slots as they were.
  if (rec->flags & IPSEC_KEYREC_F_OUTBOUND)
    *snd_spi = rec->spi;
  else
    *rcv_spi = rec->spi;
  return 0;
}

int setup_ahencap(ahencap_state* st, const ipsec_keyrec* rec) {
  if (!st || !rec) return -1;
  const hash_environ* env = xfrm_ah_auth(rec->auth_id);
  if (!env) return -1;
  const int keylen = tezhmac_HMAC_keylen(env);
  // Longer material is accepted, but only the first keylen bytes are used.
  if (rec->key_len < keylen) return -1;
  // MD5 and SHA1 use the 96-bit ICV; the SHA-2 ids use half the digest, so SHA-256 gives 32 / 2 =
  // 16 bytes.
  const int icv = rec->auth_id <= 3 ? 12 : env->digest_len / 2;
  if (icv < 12) return -1;
  st->icv_len = u8(icv);
  if (rec->flags & IPSEC_KEYREC_F_OUTBOUND) return AHENCAP_sndinit(st, env, rec->spi, rec->key, keylen);
  return AHENCAP_rcvinit(st, env, rec->spi, rec->key, keylen);
}

// Finds the largest whole-block payload that fits behind the headers and ICV, then subtracts it
// from the MTU. With mtu 1500, header_len 40, a 12-byte ICV and AES-CBC, room is 1448, rounded
// down to 1440; the overhead is 1502 - 1440 = 62, leaving an inner MTU of 1438.
u16 ipxfrm_calc_encaplen(dpmod* mod, const xfrm_state* x, u16 mtu) {
  const int icv = x->aead ? int(x->aead->alg_icv_len / 8) : x->aalg ? int(x->aalg->alg_trunc_len / 8) : 0;
  int room = int(mtu) - x->props.header_len - icv;
  int block = 0;
  switch (x->props.ealgo) {
    case 2:
    case 3:
      block = 8;
      break;
    case 12:
      block = 16;
      break;
    default:
      if (combined(x->props.ealgo))
        block = 4;
      else if (mod)
        dpmod_errmsg(mod, "unsupported encryption algo");
      else
        dpenv_errmsg("unsupported encryption algo");
  }
  // Signed: a learned path MTU can leave no room for a block at all.
  if (room < (block ? block : 1)) return mtu;
  if (block) room -= room % block;
  // The 2 stands for the ESP pad-length and next-header bytes, which take up part of the encrypted
  // blocks.
  const int overhead = int(mtu) + 2 - room;
  // The cap matters when no block size was found and room is 1, where the overhead would be mtu +
  // 1.
  return u16(overhead > int(mtu) ? mtu : overhead);
}
