// Stand-in for the NAT module's connection entry: the fields the datapipe
// framework and the access-rule engine read of it. Replaced when the NAT
// module is built.
#pragma once

#include "platform/skbuff.h"
#include "platform/spinlock.h"
#include "platform/types.h"

struct datapipe;
struct datapipe_flow;
struct generic_ct;

#define IPMASQENTRY_VALID 0x80  // flag byte: still in the lookup tree
#define IPMASQENTRY_FLAG_LATENCY_HOST 0x1000
#define IPMASQENTRY_FLAG_INBOUND 0x1000  // made by a packet from outside

struct ipmasqentry {
  atomic_t use;
  u8 flagbyte;  // IPMASQENTRY_VALID
  u32 flags;
  be32 lan_addr;
  be32 remote_addr;
  u16 remote_port;
  ipmasqentry* parent;   // the controlling entry, or none
  datapipe_flow* flow;   // its flow: the connection object packets carry
  s32 timeout;           // seconds; 0 expiry off, -1 expire now, -2 invalidated
  u32 touched;           // re-armings by ipmasq_touch (this stand-in has no timer)
};

// An entry with one reference, valid; null when memory is short.
ipmasqentry* ipmasqentry_alloc();

// Re-arms the expiry with the current timeout: 1, or 0 when the timeout is
// 0, -1 or -2 (nothing changes then).
int ipmasq_touch(ipmasqentry* e);
// The incoming mark: the connection was opened from outside.
int ipmasqentry_is_incoming(const ipmasqentry* e);
const ipmasqentry* ipmasqentry_parent(const ipmasqentry* e);
// The connection-tracking object of the entry's mapping, or none.
generic_ct* ipmasqentry_ct(const ipmasqentry* e);
// The entry a packet's connection object names (owner record kind 4), not
// held, with the pipe its flow belongs to; none without one.
ipmasqentry* ipmasq_entry_of_packet(const sk_buff* skb, datapipe** dp);
