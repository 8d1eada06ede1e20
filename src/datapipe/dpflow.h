// Flows: a pipe's connection entries tied to the platform's generic
// connection tracking and to the accelerator sessions built for them.
#pragma once

#include "datapipe/datapipe.h"

struct generic_ct;

datapipe_flow* dpmod_flow_create(dpmod* mod, u8 flag, void* connentry);
void dpmod_flow_destroy(dpmod* mod, datapipe_flow* flow);
void dp_set_flow_create_callback(datapipe* dp, void (*func)(datapipe*, void*, datapipe_flow*), void* arg);
void dp_set_flow_latency_callback(datapipe* dp, void (*func)(datapipe*, void*, datapipe_flow*), void* arg);
void dp_set_trafficanalyze_flowdestroyed_callback(datapipe* dp, void (*func)(datapipe_flow*));

// The host address record: family (2 or 10) and the address.
struct dp_flow_hostaddr {
  u32 family;
  u8 addr[16];
};
// The TCP handshake's latency of a flow, measured from its entry's
// packets: `snd` a packet from the LAN side, `tcp` its TCP header, null for
// a packet of another protocol (which ends the measurement). The answer to
// the SYN is timed in the direction it comes from, the handshake's last
// ACK in the other; one processor reports the result to the pipe's latency
// callback.
void dp_flow_measure_latency(datapipe* dp, datapipe_flow* flow, bool snd, const u8* tcp);
void dp_get_flow_latency_data(const datapipe_flow* flow, u32* lan_latency, u32* wan_latency,
                              dp_flow_hostaddr* host, u32* flag);
// Fills a 128-byte socket-address storage with the remote end: 0, or -1
// for a flow without an entry.
int dp_flow_get_peeraddr(const datapipe_flow* flow, u8 storage[128]);
void datapipe_flow_show(const datapipe_flow* flow, int (*print)(void*, const char*, ...), void* pctx);

// The flow a connection-tracking handle belongs to, or null.
datapipe_flow* dp_generic_ct_flow(const generic_ct* ct);
// The flow of a packet's connection-tracking reference, or null.
datapipe_flow* dp_packet_flow(const sk_buff* skb);
// A packet of a flow enters (+1) or leaves (-1) a module's queue: the
// flow counts as held while any of its packets waits.
void dp_packet_flow_queued(const sk_buff* skb, int delta);

// The accelerator's reports (the flows' operations table).
void flow_pa_session_add(generic_ct* ct, int direction, unsigned long session);
void flow_pa_session_del(generic_ct* ct, int direction, unsigned long session);

// What flows read of the connection entries of the NAT (IPv4 flows) and of
// the IPv6 connection tracking (IPv6 flows); each lives in its subsystem.
struct ipmasqentry;
void ipmasq_hold(ipmasqentry* e);
void ipmasq_put(ipmasqentry* e);
// Still in the NAT module's lookup tree.
int ipmasqentry_is_valid(const ipmasqentry* e);
be32 ipmasqentry_lan_addr(const ipmasqentry* e);
be32 ipmasqentry_remote_addr(const ipmasqentry* e);
u16 ipmasqentry_remote_port(const ipmasqentry* e);
u32 ipmasqentry_flags(const ipmasqentry* e);
struct ct_extern;
const u8* ip6_ct_entry_lan_addr(const ct_extern* e);
const u8* ip6_ct_entry_remote_addr(const ct_extern* e);
u16 ip6_ct_entry_remote_port(const ct_extern* e);
u32 ip6_ct_entry_flags(const ct_extern* e);
