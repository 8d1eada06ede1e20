// Stand-in for the IPv6 connection tracking's entries (see ip6_ct_entry.h).
#include "ipv6/ip6_ct_entry.h"

#include "datapipe/dpflow.h"

const u8* ip6_ct_entry_lan_addr(const ip6_ct_entry* e) { return e->lan_addr; }
const u8* ip6_ct_entry_remote_addr(const ip6_ct_entry* e) { return e->remote_addr; }
u16 ip6_ct_entry_remote_port(const ip6_ct_entry* e) { return e->remote_port; }
u32 ip6_ct_entry_flags(const ip6_ct_entry* e) { return e->flags; }
