// The addresses of the DNS masquerading fixtures (tests, fuzz target,
// benchmark): a LAN host, the address it asks, the connection's server.
#pragma once

#include <cstring>

#include "platform/types.h"

namespace dnsmasq_testing {

constexpr u8 kHost[4] = {10, 0, 0, 2};
constexpr u8 kMasq[4] = {203, 0, 113, 53};
constexpr u8 kServer[4] = {192, 0, 2, 53};

inline be32 addr(const u8* a) {
  be32 v;
  memcpy(&v, a, 4);
  return v;
}

}  // namespace dnsmasq_testing
