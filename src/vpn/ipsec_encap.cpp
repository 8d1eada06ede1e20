/*
 * Fills the software encapsulation states: the UDP ports and protocol, and for each AH direction a
 * keyed HMAC context whose SPI is stored only once the keying was accepted.
 */
#include "vpn/ipsec_encap.h"

int UDPENCAP_init(udpencap_state* st, be16 sport, be16 dport, u8 proto) {
  st->sport = sport;
  st->dport = dport;
  st->proto = proto;
  return 0;
}

namespace {

int ah_key(hmac_ctx* ctx, const hash_environ* env, const u8* key, int keylen) {
  // A null key passes only with length 0, which still reaches the HMAC initialisation.
  if (!env || (!key && keylen) || keylen < 0) return -1;
  tezhmac_HMAC_Init(ctx, key, keylen, env);
  return 0;
}

}  // namespace

int AHENCAP_sndinit(ahencap_state* st, const hash_environ* env, be32 spi, const u8* key, int keylen) {
  if (!st || ah_key(&st->snd_hmac, env, key, keylen)) return -1;
  st->snd_spi = spi;
  return 0;
}

int AHENCAP_rcvinit(ahencap_state* st, const hash_environ* env, be32 spi, const u8* key, int keylen) {
  if (!st || ah_key(&st->rcv_hmac, env, key, keylen)) return -1;
  st->rcv_spi = spi;
  return 0;
}
