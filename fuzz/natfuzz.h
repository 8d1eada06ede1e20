// What the NAT fuzz targets share: a masquerading pipe whose two ends hand
// what reaches them to `sink`.
#pragma once

#include <cstring>

#include "fuzz/dpfuzz.h"
#include "nat/ipmasq.h"
#include "support/ctimer.h"

namespace natfuzz {

inline datapipe* masq_pipe(be32 masqaddr, void (*sink)(void*, sk_buff*), dpmod** mod) {
  dpfuzz::env_init();
  if (ctimer_kernel_init() < 0) __builtin_trap();
  datapipe* dp = dp_create(DP_PKTTYPE_RAWIP, 0, nullptr, sink, dpfuzz::drop, nullptr, nullptr, sink, dpfuzz::drop,
                           nullptr);
  if (!dp || dp_add_module(dp, "ipmasq") || dp_create_complete(dp)) __builtin_trap();
  dp_set_masqaddr(dp, masqaddr);
  dp_set_ipmasq_masquerading(dp);
  *mod = dp_module_get(dp, "ipmasq");
  return dp;
}

// An IPv4 header of `ihl` bytes (options zero) at p.
inline void ipv4_header(u8* p, u32 ihl, u32 tot, u8 ttl, u8 protocol, u32 src, u32 dst) {
  memset(p, 0, ihl);
  p[0] = u8(0x40 | ihl / 4);
  put_be16(p + 2, u16(tot));
  p[8] = ttl;
  p[9] = protocol;
  put_be32(p + 12, src);
  put_be32(p + 16, dst);
}

}  // namespace natfuzz
