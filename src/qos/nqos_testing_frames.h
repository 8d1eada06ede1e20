// Packets for the QoS tests: IPv4 and IPv6 headers with UDP or TCP behind
// them, in socket buffers whose network header is set.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "platform/skbuff.h"

namespace nqos_frames {

using Bytes = std::vector<u8>;

// The one's-complement sum of a header, folded: 0xFFFF for a valid one.
inline u16 sum16(const u8* p, size_t n) {
  u32 s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += u32(p[i]) << 8 | p[i + 1];
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return u16(s);
}

inline Bytes ip4(u8 proto, u8 tos, const Bytes& l4, u32 src = 0xC0A80114, u32 dst = 0x0A000001) {
  Bytes b(20, 0);
  b[0] = 0x45;
  b[1] = tos;
  put_be16(&b[2], u16(20 + l4.size()));
  b[8] = 64;
  b[9] = proto;
  put_be32(&b[12], src);
  put_be32(&b[16], dst);
  put_be16(&b[10], u16(~sum16(b.data(), 20)));
  b.insert(b.end(), l4.begin(), l4.end());
  return b;
}

inline Bytes ip6(u8 next, u8 tc, const Bytes& l4) {
  Bytes b(40, 0);
  b[0] = u8(0x60 | tc >> 4);
  b[1] = u8(tc << 4 | 0x05);  // a flow label to keep
  put_be16(&b[4], u16(l4.size()));
  b[6] = next;
  b[7] = 64;
  b[8] = 0x20;
  b[9] = 0x01;
  b[23] = 0x14;
  b[24] = 0x20;
  b[25] = 0x01;
  b[39] = 1;
  b.insert(b.end(), l4.begin(), l4.end());
  return b;
}

inline Bytes udp(u16 sport, u16 dport, const std::string& payload) {
  Bytes b(8, 0);
  put_be16(&b[0], sport);
  put_be16(&b[2], dport);
  put_be16(&b[4], u16(8 + payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

inline Bytes tcp(u16 sport, u16 dport, u8 flags, const std::string& payload) {
  Bytes b(20, 0);
  put_be16(&b[0], sport);
  put_be16(&b[2], dport);
  b[12] = 5 << 4;
  b[13] = flags;
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// A packet as the core's send path has it: data at the network header.
inline sk_buff* skb_of(const Bytes& ip, u16 ethtype = 0x0800) {
  sk_buff* skb = alloc_skb(unsigned(ip.size()) + 64, GFP_ATOMIC);
  skb_reserve(skb, 32);
  memcpy(skb_put(skb, unsigned(ip.size())), ip.data(), ip.size());
  skb_reset_network_header(skb);
  skb->protocol = cpu_to_be16(ethtype);
  return skb;
}

}  // namespace nqos_frames
