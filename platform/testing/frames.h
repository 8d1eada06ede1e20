// Small IPv4/UDP/Ethernet frames for tests that hand packets to independent
// decoders (see pcap_file.h for writing them into a capture file).
#pragma once

#include <vector>

#include "platform/types.h"

namespace platform::testing {

// The one's-complement sum of an IPv4 header.
u16 ipv4_header_checksum(const u8* p, size_t n);

struct Udp4 {
  u32 src, dst;  // host order
  u16 sport, dport;
  u16 id = 0;
};
// An IPv4 packet (TTL 64, header checksum set) with a UDP datagram holding
// `payload` (UDP checksum 0: none).
std::vector<u8> ipv4_udp(const Udp4& a, const std::vector<u8>& payload);
// An Ethernet II frame 02:00:00:00:00:02 -> 02:00:00:00:00:01 of an IPv4
// packet.
std::vector<u8> ether_ipv4(const std::vector<u8>& ip);

}  // namespace platform::testing
