// GRE tunnel modules gre4 and gre6: the ping senders the dead-peer
// detection uses, replaceable so that a test can answer its pings.
#pragma once

#include "ipv4/ipv4_ops.h"
#include "ipv6/ipv6_ops.h"

struct gre_ping_ops {
  int (*ping4)(datapipe* dp, be32 addr, u32 timeout, dp_ping_cb cb, void* arg1, void* arg2, void* arg3);
  int (*abort4)(datapipe* dp, be32 addr);
  int (*ping6)(datapipe* dp, const u8* addr, u32 timeout, dp_ping6_cb cb, void* arg1, void* arg2, void* arg3);
  int (*abort6)(datapipe* dp, const u8* addr);
};
// Null: the pipe's own pingers.
void gre_set_ping_ops(const gre_ping_ops* ops);

// The names of the dead-peer detection's states; "unknown state" above 5.
const char* gre_dpd_state2str(u32 state);
