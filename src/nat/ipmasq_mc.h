// The multicast receiver table of a pipe's NAT: which groups LAN hosts
// want and from which sources. The IGMP gateway feeds it from the LAN's
// reports and the WAN's queries; the receive path asks it per datagram.
// Every operation takes the instance lock itself.
#pragma once

#include "datapipe/datapipe.h"
#include "nat/ipmasq_entry.h"

// A LAN host joined (IGMPv1/v2 report): the group is known, in exclude
// mode without sources when new, and its expiry stopped.
void ipmasqmc_rcv_add(datapipe* dp, be32 group);
// A LAN host left (IGMPv2 leave).
void ipmasqmc_rcv_del(datapipe* dp, be32 group);
// IGMPv3 mode-is and change-to records: mode and sources replaced. The
// sources are read as bytes in network order (they may lie unaligned in a
// packet).
void ipmasqmc_rcv_set_sources(datapipe* dp, be32 group, u32 filtermode, u32 count, const void* sources);
// IGMPv3 allow-new-sources and block-old-sources records.
void ipmasqmc_rcv_allow_sources(datapipe* dp, be32 group, u32 count, const void* sources);
void ipmasqmc_rcv_block_sources(datapipe* dp, be32 group, u32 count, const void* sources);
// A query from the WAN (group 0: general): the expiry of one or all groups
// armed with `secs`, then the owner's query callback.
void ipmasqmc_rcv_qrecvd(datapipe* dp, be32 querier, be32 group, u32 secs);
// 1 when a LAN receiver is in `group` (any source).
int ipmasqmc_has_group(datapipe* dp, be32 group);
// 1 when a LAN receiver wants `group` from `source`.
int ipmasqmc_forward_ok(datapipe* dp, be32 group, be32 source);
// Every group freed, the owner not told (the instance's flush).
void ipmasqmc_flush(ipmasq_state* st);
