// The NAT receive path: demasquerading of packets from the device end,
// later fragments and their query, and the pass-through entries that an
// unsolicited packet may open.
#pragma once

#include "nat/ipmasq_entry.h"

struct ipfragid;

void ipmasq_rcv_packet(dpmod* mod, sk_buff* skb);
void ipmasq_rcv_frag(dpmod* mod, sk_buff* skb, ipfragid* frag);
int ipmasq_rcv_fragquery(dpmod* mod, sk_buff* skb, ipfragid* frag);
// 1 when an unsolicited packet to `daddr` may open a pass-through entry.
int ipmasq_forward_possible(dpmod* mod, u8 protocol, be32 daddr, u16 dport, be32 saddr);
// The pass-through entry, held, or none.
ipmasqentry* ipmasq_forward_new(dpmod* mod, u8 protocol, be32 saddr, u16 sport, be32 daddr, u16 dport, sk_buff* skb);
// The pipe answers echo requests to its own addresses (no IPsec modules of
// its own do it).
bool ipmasq_pipe_runs_ipsec(datapipe* dp);
