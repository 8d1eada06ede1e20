// Stand-in for the external entry of the IPv6 connection tracking: the
// fields the datapipe framework reads of it. Replaced when the IPv6
// connection tracking is built.
#pragma once

#include "platform/types.h"

struct ip6_ct_entry {
  u32 flags;  // 0x1000: the latency host flag
  u8 lan_addr[16];
  u8 remote_addr[16];
  u16 remote_port;
};
