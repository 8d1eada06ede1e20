/*
 * Builds packets by writing fields at fixed offsets into zeroed vectors; ether_ipv4 wraps what
 * ipv4_udp returns.
 */
#include "platform/testing/frames.h"

#include <cstring>

namespace platform::testing {

u16 ipv4_header_checksum(const u8* p, size_t n) {
  u32 sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += get_be16(p + i);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // Carries were folded back first: 0x1FFFE becomes 0xFFFE + 1 = 0xFFFF, whose complement is 0.
  return u16(~sum);
}

std::vector<u8> ipv4_udp(const Udp4& a, const std::vector<u8>& payload) {
  // 20 bytes of IP header plus 8 of UDP.
  std::vector<u8> ip(28 + payload.size(), 0);
  ip[0] = 0x45;
  put_be16(&ip[2], u16(ip.size()));
  put_be16(&ip[4], a.id);
  ip[8] = 64;
  ip[9] = 17;
  put_be32(&ip[12], a.src);
  put_be32(&ip[16], a.dst);
  // Must follow the other header fields, while the checksum field itself is still zero.
  put_be16(&ip[10], ipv4_header_checksum(ip.data(), 20));
  put_be16(&ip[20], a.sport);
  put_be16(&ip[22], a.dport);
  put_be16(&ip[24], u16(8 + payload.size()));
  if (!payload.empty()) memcpy(&ip[28], payload.data(), payload.size());
  return ip;
}

std::vector<u8> ether_ipv4(const std::vector<u8>& ip) {
  static const u8 header[14] = {0x02, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x02, 0x08, 0x00};
  std::vector<u8> f(sizeof header + ip.size());
  memcpy(f.data(), header, sizeof header);
  if (!ip.empty()) memcpy(f.data() + sizeof header, ip.data(), ip.size());
  return f;
}

}  // namespace platform::testing
