// The NAT module's owner operations: no-masquerade networks, timeouts,
// multicast and source-address callbacks, the source-address report, the
// flow of a sent packet, open-port notices.
//
// Pointers across a lock drop. A mapping (`ipmasqmapping`) or a PCP44
// object a lookup found is valid only inside the lock hold that found it:
// - a mapping kept past that hold is pinned: counted in its `entries`
//   under the instance lock (masq_out_get and masq_in_get do so when they
//   report a mapping without an entry) and unpinned by
//   ipmasq_mapping_unpin, which releases it when nothing else keeps it; a
//   fresh mapping its maker gives up is marked 'I' first, so that a pin's
//   end frees it;
// - a mapping's PCP owner (`pcp_map`) and its filters are read only under
//   the instance lock, in the same hold that acts on them (an object's end
//   clears `pcp_map` under that lock before the object's memory goes);
// - a PCP44 object kept past the PCP lock holds a reference (`refcnt`,
//   under the PCP lock): lookups, kick lists and every queued client call
//   take one; the client context a queued call names stays until its own
//   destroy call, queued behind it, has run;
// - anything else is looked up again by its key under the lock.
#pragma once

#include "datapipe/datapipe.h"
#include "nat/ipmasq_entry.h"

// A PCP MAP item reported to the owner: 0 new, 1 changed, 2 gone, 3 on query.
struct openport_notice {
  u32 kind;
  u32 protocol;
  u32 itemtype;
  u32 uid;
  be32 int_addr;
  u16 int_firstport, int_lastport;
  be32 ext_addr;
  u16 ext_firstport, ext_lastport;
  const char* description;
  u32 filter_version;
  u32 filter_count;
  struct {
    be32 remote_addr;
    be32 netmask;
    u16 remote_port;
  } filter[4];
  u8 int_prefixlen;
};
typedef void (*dp_openport_v4_cb)(const openport_notice* notice, void* arg);
// The notice as the daemon reads it: the target's layout (32-bit words and
// pointer, big-endian, aligned), the description pointer's word 0.
#define OPENPORT_NOTICE_LEN 96
void openport_notice_to_target(const openport_notice* n, u8 out[OPENPORT_NOTICE_LEN]);
typedef void (*dp_ipmasq_src_report_cb)(be32 addr, u32 count, u8 inbound, void* arg);
typedef void (*dp_ipmasq_mcast_cb)(be32 addr, void* arg);

int dp_ipmasq_nomasq_network_change_begin(datapipe* dp);
int dp_ipmasq_nomasq_network_add(datapipe* dp, be32 addr, be32 mask);
int dp_ipmasq_nomasq_network_change_commit(datapipe* dp);
int dp_set_ipmasq_timeouts(datapipe* dp, const u32 timeouts[IPMASQ_TIMEOUTS]);
// The pipe's timeout slots (zeros without the module).
void dp_get_ipmasq_timeouts(datapipe* dp, u32 out[IPMASQ_TIMEOUTS]);
int dp_set_ipmasq_mcast_cbs(datapipe* dp, dp_ipmasq_mcast_cb query, dp_ipmasq_mcast_cb added,
                            dp_ipmasq_mcast_cb removed, void* arg);
int dp_set_ipmasq_src_address_report_cb(datapipe* dp, dp_ipmasq_src_report_cb fn, void* arg);
int dp_ipmasq_trigger_src_address_report(datapipe* dp);
// The flow of the NAT entry a sent packet belongs to, or null.
datapipe_flow* dp_ip4_get_snd_flow(datapipe* dp, sk_buff* skb);
int dp_set_openport_v4_notifycb(datapipe* dp, dp_openport_v4_cb fn, void* arg);
int dp_openport_v4_query(datapipe* dp);
