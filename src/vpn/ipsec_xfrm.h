// From the key records the IKE daemon hands over to the kernel XFRM state
// of an ESP half and the software AH state of an AH half, and what the ESP
// tunnel adds to a packet.
//
// A key record (big-endian, byte offsets): 0 u16 key offset, 5 u8 slot
// (0 AH in, 1 AH out, 2 ESP in, 3 ESP out), 6 u16 key length, 8 u32 SPI,
// 12 u8 flags (0x2 outbound), 14 u8 encryption transform id, 17 u8
// authentication id, 18 u32 lifetime in seconds, 22 u32 transfer limit; at
// least 26 bytes, its key material (cipher key, then HMAC key) at the key
// offset inside the record.
#pragma once

#include "platform/types.h"
#include "platform/xfrm.h"
#include "vpn/ipsec_encap.h"

struct dpmod;

constexpr unsigned IPSEC_KEYREC_MIN = 26;
constexpr u8 IPSEC_KEYREC_F_OUTBOUND = 0x2;

// A checked view of one key record; key points into the record.
struct ipsec_keyrec {
  const u8* rec;
  unsigned len;
  u16 key_offset;
  u8 slot;
  u16 key_len;
  be32 spi;  // as stored
  u8 flags;
  u8 enc_id;
  u8 auth_id;
  u32 lifetime;
  u32 limit;
  const u8* key;
};

// 0 with *out filled; -1 for a record shorter than its fields or whose key
// material runs past its end.
int ipsec_keyrec_parse(const u8* rec, unsigned len, ipsec_keyrec* out);

// One row of the ESP encryption table, in search order.
struct xfrm_espenc {
  u8 ike_id;
  const char* name;
  u8 kernel_id;
  u8 icv_bits;  // 0: not a combined cipher
};
extern const xfrm_espenc xfrm_espenc_list[10];

// An ESP or AH authentication id's row, or null.
struct xfrm_espauth {
  const hash_environ* env;
  const char* name;
  u8 kernel_id;
  u16 trunc_bits;
};
const xfrm_espauth* xfrm_esp_auth(u8 id);
// The digest environ of an AH authentication id (2, 3, 5, 6, 7), or null.
const hash_environ* xfrm_ah_auth(u8 id);

// Fills the algorithms, keys, SPI and replay records of a fresh state from
// an ESP key record, and writes the SPI to the send slot (outbound record)
// or the receive slot. 0, or -1 with nothing left allocated in the state.
int setup_esp_xfrm(const ipsec_keyrec* rec, xfrm_state* x, be32* snd_spi, be32* rcv_spi);
// Keys the AH state's send or receive half from an AH key record: the
// initialisation's result, or -1.
int setup_ahencap(ahencap_state* st, const ipsec_keyrec* rec);
// Bytes the tunnel of an initialised outbound state adds to a packet of
// mtu bytes; the inner MTU is mtu minus it. An MTU with no room for one
// block behind the headers gives the MTU itself (inner MTU 0).
u16 ipxfrm_calc_encaplen(dpmod* mod, const xfrm_state* x, u16 mtu);
