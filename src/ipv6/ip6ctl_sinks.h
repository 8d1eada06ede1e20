// Result sinks of the IPv6 control that the DHCPv4 client feeds: the 6rd
// parameters of option 212 and the PCP servers of option 158.
#pragma once

#include "datapipe/datapipe.h"

// Border relay, 16-byte 6rd prefix, prefix length, IPv4 mask length, as
// received.
void dpmod_ipv4_got_6rd_params(dpmod* mod, be32 border_relay, const u8* prefix, u8 prefixlen, u8 masklen);
// `count` servers (0: none).
void dpmod_ip4_got_pcp_server(dpmod* mod, u32 count, const be32* servers);
