// Stand-in for the PCP44 server's records as the NAT table reads them:
// the end of a record's lifetime and whether an internal endpoint has a
// PCP forward. Replaced when the PCP44 server is built.
#pragma once

#include "platform/types.h"

struct datapipe;

struct pcp44 {
  u32 end_second;  // ctimer_elapsedsecs() second at which the record ends
};

// Seconds left of the record's lifetime, 0 when it has ended.
u32 pcp44_lifetime_left(const pcp44* rec);

// 1 when a PCP forward exists for the internal endpoint. The stand-in asks
// the hook when one is set (tests), else answers 0.
int pcp44_forward_for_internal_exists(datapipe* dp, u8 protocol, be32 iaddr, u16 iport);
extern int (*pcp44_forward_hook)(datapipe* dp, u8 protocol, be32 iaddr, u16 iport);
