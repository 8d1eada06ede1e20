// Test support for the generic modules: hand-built IPv4/IPv6 packets with
// correct checksums (edited afterwards to make them malformed), and
// capture files for tshark to judge.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "platform/testing/pcap_file.h"
#include "platform/types.h"

namespace dppkt {

using Bytes = std::vector<u8>;

inline u16 fold_sum(const u8* p, size_t n, u32 sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += get_be16(p + i);
  if (n & 1) sum += u32(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return u16(sum);
}
inline u16 csum(const u8* p, size_t n, u32 sum = 0) { return u16(~fold_sum(p, n, sum)); }

constexpr u8 kSrc4[4] = {10, 0, 0, 2};
constexpr u8 kDst4[4] = {192, 0, 2, 7};

// An IPv4 packet: header (with options) and payload; checksums of the IP
// header and of TCP/UDP/ICMP payloads are filled in.
struct V4 {
  u8 proto = 6;
  Bytes options;  // multiple of 4
  Bytes payload;
  u16 frag = 0;  // flags and offset word
  u8 ttl = 64;
  u8 src[4] = {10, 0, 0, 2};
  u8 dst[4] = {192, 0, 2, 7};
  bool l4sum = true;
};

inline void fix_l4(Bytes& p, size_t ip) {
  const u32 H = u32(p[ip] & 0x0F) * 4;
  const u32 tot = get_be16(&p[ip + 2]);
  if (tot < H || ip + tot > p.size()) return;
  u8* th = &p[ip + H];
  const u32 n = tot - H;
  const u8 proto = p[ip + 9];
  u32 pseudo = fold_sum(&p[ip + 12], 8) + proto + n;
  if (proto == 6 && n >= 20) {
    th[16] = th[17] = 0;
    put_be16(th + 16, csum(th, n, pseudo));
  } else if (proto == 17 && n >= 8) {
    th[6] = th[7] = 0;
    u16 c = csum(th, n, pseudo);
    put_be16(th + 6, c ? c : 0xFFFF);
  } else if (proto == 1 && n >= 4) {
    th[2] = th[3] = 0;
    put_be16(th + 2, csum(th, n));
  }
}

inline void fix_ip(Bytes& p, size_t ip) {
  const u32 H = u32(p[ip] & 0x0F) * 4;
  p[ip + 10] = p[ip + 11] = 0;
  put_be16(&p[ip + 10], csum(&p[ip], H));
}

inline Bytes ipv4(const V4& v) {
  const size_t H = 20 + v.options.size();
  Bytes p(H + v.payload.size());
  p[0] = u8(0x40 | (H / 4));
  put_be16(&p[2], u16(p.size()));
  put_be16(&p[4], 0x1234);
  put_be16(&p[6], v.frag);
  p[8] = v.ttl;
  p[9] = v.proto;
  memcpy(&p[12], v.src, 4);
  memcpy(&p[16], v.dst, 4);
  std::copy(v.options.begin(), v.options.end(), p.begin() + 20);
  std::copy(v.payload.begin(), v.payload.end(), p.begin() + long(H));
  if (v.l4sum && !(v.frag & 0x3FFF)) fix_l4(p, 0);
  fix_ip(p, 0);
  return p;
}

// A TCP header with these flags and options (padded with zeros to whole
// words unless `exact`), and `data` bytes of payload.
inline Bytes tcp(u8 flags, const Bytes& opts = {}, size_t data = 0, u16 dport = 80) {
  Bytes o = opts;
  while (o.size() % 4) o.push_back(0);
  Bytes t(20 + o.size() + data);
  put_be16(&t[0], 40000);
  put_be16(&t[2], dport);
  put_be32(&t[4], 1000);
  t[12] = u8(((20 + o.size()) / 4) << 4);
  t[13] = flags;
  put_be16(&t[14], 65535);
  std::copy(o.begin(), o.end(), t.begin() + 20);
  for (size_t i = 0; i < data; i++) t[20 + o.size() + i] = u8('a' + i % 26);
  return t;
}
constexpr u8 SYN = 0x02, ACK = 0x10, FIN = 0x01, RST = 0x04, PSH = 0x08;

inline Bytes udp(u16 sport, u16 dport, size_t data = 4) {
  Bytes u(8 + data);
  put_be16(&u[0], sport);
  put_be16(&u[2], dport);
  put_be16(&u[4], u16(8 + data));
  for (size_t i = 0; i < data; i++) u[8 + i] = u8(i);
  return u;
}

inline Bytes icmp_echo(u8 type = 8, size_t data = 8) {
  Bytes e(8 + data);
  e[0] = type;
  put_be16(&e[4], 0x4242);
  put_be16(&e[6], 1);
  for (size_t i = 0; i < data; i++) e[8 + i] = u8(i);
  return e;
}

// An IPv6 packet: fixed header with next header `nh`, then `rest` (the
// extension headers and the upper-layer bytes). Upper-layer checksums of
// TCP, UDP and ICMPv6 directly behind the fixed header are filled in.
inline Bytes ipv6(u8 nh, const Bytes& rest, bool l4sum = true) {
  Bytes p(40 + rest.size());
  p[0] = 0x60;
  put_be16(&p[4], u16(rest.size()));
  p[6] = nh;
  p[7] = 64;
  const u8 src[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  const u8 dst[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  memcpy(&p[8], src, 16);
  memcpy(&p[24], dst, 16);
  std::copy(rest.begin(), rest.end(), p.begin() + 40);
  if (l4sum) {
    const u32 n = u32(rest.size());
    const u32 pseudo = fold_sum(&p[8], 32) + nh + n;
    u8* th = &p[40];
    if (nh == 6 && n >= 20) {
      th[16] = th[17] = 0;
      put_be16(th + 16, csum(th, n, pseudo));
    } else if (nh == 17 && n >= 8) {
      th[6] = th[7] = 0;
      u16 c = csum(th, n, pseudo);
      put_be16(th + 6, c ? c : 0xFFFF);
    } else if (nh == 58 && n >= 4) {
      th[2] = th[3] = 0;
      put_be16(th + 2, csum(th, n, pseudo));
    }
  }
  return p;
}

// An extension header of 8 bytes (Hop-by-Hop, Destination, Routing).
inline Bytes ext8(u8 next) { return Bytes{next, 0, 1, 4, 0, 0, 0, 0}; }
inline Bytes frag6(u8 next, u16 offset, bool more) {
  Bytes f(8);
  f[0] = next;
  put_be16(&f[2], u16((offset & 0xFFF8) | (more ? 1 : 0)));
  put_be32(&f[4], 0x11223344);
  return f;
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& b : parts) out.insert(out.end(), b.begin(), b.end());
  return out;
}

inline Bytes ether(const Bytes& ip, u16 type) {
  Bytes f = {0x02, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x02, 0, 0};
  put_be16(&f[12], type);
  f.insert(f.end(), ip.begin(), ip.end());
  return f;
}

// ---------------------------------------------------------------------------
// Capture files for tshark: platform/testing/pcap_file.h.

// Writes the Ethernet frames to a fresh capture file; its path, or "".
inline std::string capture_file(const std::vector<Bytes>& frames) {
  platform::testing::PcapFile f(platform::testing::kPcapEthernet);
  for (const auto& fr : frames) f.add(fr);
  const std::string path = platform::testing::temp_file("dpmods");
  return f.write(path) ? path : "";
}

}  // namespace dppkt
