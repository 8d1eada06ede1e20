// The NAT's masquerading address ranges of a pipe: addresses that the NAT
// answers for besides the pipe's WAN-side and masquerading addresses (a
// shared or provider-assigned block). The fragment boundary asks whether a
// packet from the host is for the pipe itself.
//
// Stand-in until the NAT module is built: a short list per pipe, set
// whole. The NAT's configuration replaces the setter; the query stays.
#pragma once

#include "datapipe/datapipe.h"

// Replaces the pipe's ranges (each address is kept masked); -1 when there
// are more than DP_NAT_MASQ_RANGES, leaving the old list.
int ipmasq_set_masq_ranges(datapipe* dp, const dp_masq_range* ranges, u32 n);
// 1 when the address lies in one of the pipe's ranges, else 0.
int ipmasq_is_masq_range_addr(const datapipe* dp, be32 addr);
