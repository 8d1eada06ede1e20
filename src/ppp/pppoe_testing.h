// PPPoE frames for tests: Ethernet and PPPoE headers in front of a payload
// of tags or a PPP frame.
#pragma once

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "ppp/pppoe.h"


namespace pppoetest {

using Bytes = std::vector<u8>;

// The PPPoE length is the payload's unless `length` is given; `pad` zero
// bytes follow the payload (Ethernet padding).
inline Bytes frame(const u8* dst, const u8* src, u16 type, u8 code, u16 sid, const Bytes& payload, int length = -1,
                   size_t pad = 0) {
  Bytes f(PPPOE_HDRLEN + payload.size() + pad, 0);
  memcpy(f.data(), dst, 6);
  memcpy(f.data() + 6, src, 6);
  put_be16(f.data() + 12, type);
  f[14] = PPPOE_VERTYPE;
  f[15] = code;
  put_be16(f.data() + 16, sid);
  put_be16(f.data() + 18, u16(length < 0 ? payload.size() : size_t(length)));
  if (!payload.empty()) memcpy(f.data() + PPPOE_HDRLEN, payload.data(), payload.size());
  return f;
}

inline Bytes tagb(u16 type, const Bytes& value) {
  Bytes t(4 + value.size());
  put_be16(t.data(), type);
  put_be16(t.data() + 2, u16(value.size()));
  if (!value.empty()) memcpy(t.data() + 4, value.data(), value.size());
  return t;
}
inline Bytes tag(u16 type, const std::string& v) { return tagb(type, Bytes(v.begin(), v.end())); }

inline Bytes cat(std::initializer_list<Bytes> parts) {
  size_t n = 0;
  for (const Bytes& p : parts) n += p.size();
  Bytes r(n);
  size_t o = 0;
  for (const Bytes& p : parts) {
    if (!p.empty()) memcpy(r.data() + o, p.data(), p.size());
    o += p.size();
  }
  return r;
}

}  // namespace pppoetest
