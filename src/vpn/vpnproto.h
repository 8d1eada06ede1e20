// Texts of the VPN protocol, tunnel-type and excluded-protocol codes of a VPN
// association.
#pragma once

#include "platform/types.h"

#define VPNPROTO_UNDEFINED 0
#define VPNPROTO_IPSEC 1
#define VPNPROTO_WIREGUARD 2

const char* datapipe_vpnproto2str(u32 proto);
const char* datapipe_vpntunneltype2str(u32 type);
const char* datapipe_excludeprotocol2str(u32 proto);
