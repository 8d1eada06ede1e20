// ICMP through the NAT: queries are connections of their own keyed by the
// identifier, errors follow the entry of the packet they embed, and the
// router answers echo requests to its own addresses.
#pragma once

#include "nat/ipmasq_entry.h"

// The remote "port" of an ICMP query: code x 256 + request type.
inline u16 ipmasq_icmp_key(u8 type, u8 code) { return u16(code * 256 + type); }

void ipmasq_masq_icmp(dpmod* mod, sk_buff* skb);
void ipmasq_demasq_icmp(dpmod* mod, sk_buff* skb);
