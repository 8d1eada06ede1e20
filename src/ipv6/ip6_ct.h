// The IPv6 firewall module's owner operations (the table itself is in
// ip6_ct_table.h, with its lock order and lifetime rules).
#pragma once

#include "ipv6/ip6_ct_table.h"

// Lock-order domain of the PCP lock and the instance lock.
#define IP6CT_LOCK_DOMAIN 'C'

extern dp_modclass ip6_ct_modclass;

// 1 when a connection exists for the key (looked up in send direction).
int dpmod_ip6_ct_extern_out_exists(dpmod* mod, u8 protocol, const u8* iaddr, u16 iport, const u8* raddr,
                                   u16 rport);
// A received packet's connection, held, or null (ip6access_connquery).
ct_extern* connquery_rcv_low_v6(dpmod* mod, u8 protocol, const u8* raddr, u16 rport, const u8* iaddr, u16 iport);
// Every non-zero value replaces its slot of the timeout table (14 values).
int dp_set_ip6_ct_timeouts(datapipe* dp, const u32* secs);
void dp_ip6_ct_trigger_src_address_report(datapipe* dp);
int dp_ip6_ct_active_entries(datapipe* dp);
// Non-null when such a connection exists; the entry is not held.
ct_extern* dp_ip6_ct_extern_out_get(datapipe* dp, u8 protocol, const u8* iaddr, u16 iport, const u8* raddr,
                                    u16 rport);
