// Stand-in for the NAT module's connection entry: the fields the datapipe
// framework reads of it. Replaced when the NAT module is built.
#pragma once

#include "platform/spinlock.h"
#include "platform/types.h"

#define IPMASQENTRY_VALID 0x80  // flag byte: still in the lookup tree
#define IPMASQENTRY_FLAG_LATENCY_HOST 0x1000

struct ipmasqentry {
  atomic_t use;
  u8 flagbyte;  // IPMASQENTRY_VALID
  u32 flags;
  be32 lan_addr;
  be32 remote_addr;
  u16 remote_port;
};

// An entry with one reference, valid; null when memory is short.
ipmasqentry* ipmasqentry_alloc();
