// Stand-in for the PCP44 server as the NAT reads and drives it: the end of
// a record's lifetime, whether an internal endpoint has a PCP forward, the
// calls of the NAT instance's attach, flush, detach and notifiers, and the
// open-port notices. Replaced when the PCP44 server is built.
#pragma once

#include "platform/types.h"

struct datapipe;
struct ipmasq_state;
struct openport_notice;

struct dpmod;
struct sk_buff;

// A remote peer a MAP record admits: address under mask, port 0 = any.
struct pcp44_filter {
  be32 addr;
  be32 mask;
  u16 port;
};
#define PCP44_FILTERS 4
struct pcp44 {
  u32 end_second;  // ctimer_elapsedsecs() second at which the record ends
  u32 nfilters;    // 0: every remote peer
  pcp44_filter filter[PCP44_FILTERS];
  // Internal address and external prefix length of a prefix or all-port
  // record.
  be32 internal_addr;
  u8 ext_prefixlen;
};

// Seconds left of the record's lifetime, 0 when it has ended.
u32 pcp44_lifetime_left(const pcp44* rec);
// The description of a MAP record, or null (none, or no text).
const char* pcp44_description(const pcp44* rec);

// 1 when a PCP forward exists for the internal endpoint. The stand-in asks
// the hook when one is set (tests), else answers 0.
int pcp44_forward_for_internal_exists(datapipe* dp, u8 protocol, be32 iaddr, u16 iport);
extern int (*pcp44_forward_hook)(datapipe* dp, u8 protocol, be32 iaddr, u16 iport);

// The NAT instance's calls; each is recorded (dp_standin_log) and changes
// nothing while no record exists.
void pcp44_flush(ipmasq_state* st);
void pcp44_ipaddrs_changed(ipmasq_state* st, u32 now);
// Detach, under the PCP44 record lock: every record off the list and the
// buckets, its lifetime 0, released.
void pcp44_release_all(ipmasq_state* st);
void dp_pcp44_set_pcpserver(datapipe* dp, be32 server);

// A prefix or all-port record that covers `daddr` and admits the source,
// held, or null; released by pcp44_put. The stand-in answers none.
pcp44* pcp44_find_forward(ipmasq_state* st, u8 protocol, be32 daddr, be32 saddr, u16 sport);
void pcp44_put(pcp44* rec);
