// The software encapsulation states an IPsec security association carries
// in its encapsulation records: what the SA lookups compare (SPIs, NAT-T
// ports) and the keyed AH contexts. ESP itself is done by the kernel's XFRM
// layer, so no packet path transforms packets with these states.
//
// SPIs and ports are kept as the key records and the flow carry them, in
// network byte order, so that they compare directly with the fields of a
// received header.
#pragma once

#include <cstring>

#include "platform/types.h"
#include "vpn/cipher.h"
#include "vpn/tezhmac.h"

// Every state begins with the IP header offset: the link-layer bytes in
// front of the IP header in the pipe's packet data (0, 14 or 22).

// Protocol 17: NAT traversal. The source port is the local one, the
// destination port the peer's.
struct udpencap_state {
  u16 iphdr_offset;
  be16 sport;
  be16 dport;
  u8 proto;  // what the UDP carries: 50
};

// Protocol 51.
struct ahencap_state {
  u16 iphdr_offset;
  u8 icv_len;
  hmac_ctx snd_hmac;
  be32 snd_spi;
  u32 snd_seq;
  hmac_ctx rcv_hmac;
  be32 rcv_spi;
  u32 rcv_highest_seq;
  u32 replay_bitmap;
};

// Protocol 50. Only the two SPIs are filled here (the XFRM set-up writes
// them); the contexts stay as the record's allocation left them.
struct espencap_state {
  u16 iphdr_offset;
  u8 icv_len;
  hmac_ctx snd_hmac;
  cipher_ctx snd_cipher;
  be32 snd_spi;
  u32 snd_seq;
  hmac_ctx rcv_hmac;
  cipher_ctx rcv_cipher;
  be32 rcv_spi;
  u32 rcv_seq;
};

// Ports in network byte order, as the flow gives them. 0.
int UDPENCAP_init(udpencap_state* st, be16 sport, be16 dport, u8 proto);
// Keys the send (receive) HMAC context with keylen bytes of key over the
// environ and stores the SPI. 0; -1 for a missing state, environ or key.
int AHENCAP_sndinit(ahencap_state* st, const hash_environ* env, be32 spi, const u8* key, int keylen);
int AHENCAP_rcvinit(ahencap_state* st, const hash_environ* env, be32 spi, const u8* key, int keylen);

// Whether a received UDP header (its first four bytes) belongs to the
// state: sent from the peer's port to the local one.
inline bool udpencap_header_matches(const udpencap_state* st, const u8* udp) {
  be16 src, dst;
  memcpy(&src, udp, 2);
  memcpy(&dst, udp + 2, 2);
  return dst == st->sport && src == st->dport;
}
