// knoltd's stand-in of the router's user manager, the outside component
// that tells the per-user firewall which LAN client a packet belongs to
// and which profile that client has. On the target the platform tags each
// packet with its client's 16-bit user key; hosted, the LAN TUNs tag the
// packets of the IPv4 and IPv6 sources named by --user. The lookup callback maps a
// key to its profile value (0 for a key nobody named: no profile).
#pragma once

#include <string>

#include "platform/types.h"

namespace knoltuserman {

// "ADDR=KEY:PROFILE": IPv4 or IPv6 address, user key 1..65535, profile value
// (a number, 0x.. hex). False with *err; at most kMaxUsers.
constexpr unsigned kMaxUsers = 16;
bool add_user(const std::string& arg, std::string* err);

// The user key of an IP packet from a LAN host: its source's key, 0 when
// unnamed, too short or neither IPv4 nor IPv6.
u16 key_of_packet(const u8* p, size_t n);

// Registers the lookup with the module when users were named; unregister
// before the module unloads.
void register_with_module();
void unregister_from_module();

}  // namespace knoltuserman
