// The IGMP gateway ("igmp", every IGMP entry): the reports and leaves of
// LAN hosts and the queries of the upstream router kept in the NAT's
// multicast receiver table. Packets pass unchanged.
#pragma once

#include "platform/skbuff.h"
#include "platform/types.h"

struct ipmasqentry;
struct masqapp;

int masqapp_igmp_masq(masqapp* app, ipmasqentry* e, sk_buff** skb);
int masqapp_igmp_demasq(masqapp* app, ipmasqentry* e, sk_buff** skb);

// The response time a membership query of `len` bytes with maximum
// response code `code` asks for, in the query's own unit; 0 for a length
// that is no query (below 8, or 9 to 11).
u32 igmp_query_time(u32 len, u8 code);

extern masqapp masqapp_igmp_struct;
