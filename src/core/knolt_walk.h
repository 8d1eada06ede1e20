// The bounded header walks of the frame roads: inline, since both the
// sender and every received Ethernet frame take them.
#pragma once

#include "platform/if_ether.h"
#include "platform/skbuff.h"
#include "platform/types.h"

// Length of a whole IPv4 (by its IHL, at least 20) or IPv6 header at p, or
// 0 when the `len` bytes there hold none.
inline u32 knolt_ip_header_len(const u8* p, u32 len) {
  if (len < 1) return 0;
  const u8 v = p[0] >> 4;
  if (v == 4) {
    const u32 ihl = u32(p[0] & 0x0F) * 4;
    return ihl >= 20 && len >= ihl ? ihl : 0;
  }
  if (v == 6) return len >= 40 ? 40 : 0;
  return 0;
}

// The walk of both the sender and the receive side's multicast count: up
// to two VLAN tags, a PPPoE session header; the sender also looks through
// an IPv6 header that carries IPv4 (DS-Lite). Offset of the IP header, or
// -1 when none is there whole.
inline int knolt_frame_walk(const u8* d, u32 n, bool into_ip4in6) {
  constexpr u16 kPppIp = 0x0021, kPppIpv6 = 0x0057;
  if (n < ETH_HLEN) return -1;
  u32 off = 12;
  u16 type = get_be16(d + off);
  for (int tags = 0; tags < 2 && (type == ETH_P_8021Q || type == ETH_P_8021AD); tags++) {
    off += VLAN_HLEN;
    if (n < off + 2) return -1;
    type = get_be16(d + off);
  }
  u32 hdr = off + 2;
  switch (type) {
    case ETH_P_PPP_SES: {
      if (n < hdr + 8) return -1;
      const u16 ppp = get_be16(d + hdr + 6);
      if (ppp != kPppIp && ppp != kPppIpv6) return -1;
      hdr += 8;
      break;
    }
    case ETH_P_IP:
      break;
    case ETH_P_IPV6:
      if (into_ip4in6 && n >= hdr + 40 && (d[hdr] >> 4) == 6 && d[hdr + 6] == 4) hdr += 40;
      break;
    default:
      return -1;
  }
  return hdr < n && knolt_ip_header_len(d + hdr, n - hdr) ? int(hdr) : -1;
}

// Offset of the IPv4 or IPv6 header of an Ethernet frame of `len` bytes
// (behind up to two VLAN tags, a PPPoE session header, or an IPv6 header
// carrying IPv4), or -1 when none is there whole.
inline int knolt_frame_iphdr(const u8* frame, u32 len) { return knolt_frame_walk(frame, len, true); }
// The same walk without looking into IPv6 that carries IPv4.
inline int knolt_frame_iphdr_outer(const u8* frame, u32 len) { return knolt_frame_walk(frame, len, false); }

// 1 for an IPv4 UDP packet to 224.0.0.0/4 or an IPv6 packet whose next
// header is UDP to ff00::/8, within `len` bytes; else 0.
inline int ippacket_is_multicast_udp(const u8* iph, u32 len) {
  if (len < 1) return 0;
  const u8 v = iph[0] >> 4;
  if (v == 4) return len >= 20 && iph[9] == 17 && (iph[16] & 0xF0) == 0xE0;
  if (v == 6) return len >= 40 && iph[6] == 17 && iph[24] == 0xFF;
  return 0;
}
