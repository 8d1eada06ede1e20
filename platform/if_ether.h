// Ethernet framing numbers of the link layer.
#pragma once

#include <cstring>

#include "platform/types.h"

#define ETH_ALEN 6
#define ETH_HLEN 14
#define ETH_ZLEN 60
#define ETH_DATA_LEN 1500
#define ETH_FRAME_LEN 1514

// Ethernet protocol numbers (host order; the wire carries them big-endian).
#define ETH_P_LOOP 0x0060
#define ETH_P_IP 0x0800
#define ETH_P_ARP 0x0806
#define ETH_P_8021Q 0x8100
#define ETH_P_IPV6 0x86DD
#define ETH_P_PPP_DISC 0x8863
#define ETH_P_PPP_SES 0x8864
#define ETH_P_8021AD 0x88A8
#define ETH_P_ALL 0x0003
#define ETH_P_802_3 0x0001
#define ETH_P_PPP_MP 0x0008
#define ETH_P_802_2 0x0004
// Type values below this are 802.3 lengths.
#define ETH_P_802_3_MIN 0x0600

// Frame layout: two addresses and the 16-bit type, read with byte ops.
struct ethhdr {
  u8 h_dest[ETH_ALEN];
  u8 h_source[ETH_ALEN];
  u8 h_proto[2];  // big-endian
};
static_assert(sizeof(ethhdr) == ETH_HLEN);

// Address tests in one 4- and one 2-byte load per address (memcmp of six
// bytes is a library call; an 8-byte load would span two stores of the
// address and wait for them to leave the processor).
inline bool ether_addr_equal(const u8* a, const u8* b) {
  u32 a4, b4;
  u16 a2, b2;
  memcpy(&a4, a, 4);
  memcpy(&b4, b, 4);
  memcpy(&a2, a + 4, 2);
  memcpy(&b2, b + 4, 2);
  return ((a4 ^ b4) | u32(a2 ^ b2)) == 0;
}
inline bool is_zero_ether_addr(const u8* a) {
  u32 a4;
  u16 a2;
  memcpy(&a4, a, 4);
  memcpy(&a2, a + 4, 2);
  return (a4 | a2) == 0;
}
