// What a pipe's VPN associations look like to the datapipe framework until
// the VPN layer keeps them: a pipe's `vpninfo` (null: none; only tests set
// it) points to one of these, a single association that matches every
// packet.
#pragma once

#include "platform/types.h"

struct vpninfo_standin {
  u32 tunnel_kind;    // 1 IPsec, 2 WireGuard
  be32 virtual_addr;  // the address it assigns; 0 = none
};
