// The port set of a MAP-E / lw4o6 address share as the NAT reads it: its
// contiguous port blocks and its text.
#pragma once

#include "datapipe/datapipe.h"
#include "support/xxxmsg.h"

struct s46_portrange {
  u16 first;
  u16 last;
};
// 0 and the index-th contiguous block of ports of the PSID; -1 when the set
// has no such block.
int s46_get_portrange(const s46_port_restriction* pr, s46_portrange* out, u32 index);
void s46_port_restriction_show(const s46_port_restriction* pr, kmod_printfunc print, void* pctx);
