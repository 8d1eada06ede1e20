// Fragment builders shared by the reassembly tests.
#pragma once

#include "datapipe/datapipe_testing.h"

namespace dptest {

inline constexpr u32 kFragSrc = 0xC6336401;  // 198.51.100.1
inline constexpr u32 kFragDst = 0xC0000202;  // 192.0.2.2
inline constexpr u8 kFragSrc6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
inline constexpr u8 kFragDst6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

// A fragment of an IPv4 datagram: payload bytes [off, off + len).
inline Bytes frag4(const Bytes& dgram, unsigned off, unsigned len, bool mf) {
  const unsigned ihl = unsigned(dgram[0] & 0x0F) * 4;
  Bytes f(dgram.begin(), dgram.begin() + ihl);
  f.insert(f.end(), dgram.begin() + ihl + off, dgram.begin() + ihl + off + len);
  put_be16(&f[2], u16(ihl + len));
  put_be16(&f[6], u16((mf ? 0x2000 : 0) | (off / 8)));
  put_be16(&f[10], 0);
  put_be16(&f[10], csum16(f.data(), ihl));
  return f;
}

// An IPv6 fragment of the payload behind a 40-byte header.
inline Bytes frag6(const Bytes& dgram, unsigned off, unsigned len, bool mf, u32 id = 0x01020304) {
  Bytes f(dgram.begin(), dgram.begin() + 40);
  f[6] = 44;
  put_be16(&f[4], u16(8 + len));
  Bytes fh(8);
  fh[0] = dgram[6];
  put_be16(&fh[2], u16(off | (mf ? 1 : 0)));
  put_be32(&fh[4], id);
  f.insert(f.end(), fh.begin(), fh.end());
  f.insert(f.end(), dgram.begin() + 40 + off, dgram.begin() + 40 + off + len);
  return f;
}

}  // namespace dptest
