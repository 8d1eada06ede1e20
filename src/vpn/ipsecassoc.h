// VPN associations, the IKE API client and the IPsec send path: what the
// module core calls.
#pragma once

#include "platform/skbuff.h"
#include "platform/types.h"

struct datapipe;
struct ipsecassoc;
struct vpnglobal;
struct vpnconnection;
struct IP6ADDRLIST;
struct ipaccessset;
struct client_access_rule;

int ipsecassoc_init(const char* client, const void* accounting);
void ipsecassoc_exit();
void ipsecassoc_deleteall(u32 kind, int notify);
int ipsecassoc_enable_all();
int ipsecassoc_disable_all();
int ipsecassoc_vpn_disabled();
void ipsecassoc_set_killswitch(u8 active, u32 vpnproto, u32 tunneltype);
int ipsecassoc_killswitch_is_active();
u32 ipsecassoc_get_killswitch_vpnproto();
u32 ipsecassoc_get_killswitch_vpntunneltype();
void ipsecassoc_set_dnsserver(be32 first, be32 second);
// Replaces the list with a copy; keeps the old one when copying fails.
void ipsecassoc_set_dnsservers_v6(const IP6ADDRLIST* list);
const IP6ADDRLIST* ipsecassoc_dnsservers_v6();
// Connections of conn_type 1 to 3 (IPsec) and 4 (WireGuard).
void ipsecassoc_connections_count_types(const vpnconnection* conns, u32* ipsec, u32* wireguard);
void ipsecassoc_set_endpoint(const char* name, u8 flag, u32 family, const u8* addr, u16 port);
void ipsecassoc_reset_endpoint(const char* name);
int ipsecassoc_vpnconnections_add_to_pipe(datapipe* dp, u32 kind, const vpnglobal* glob, const vpnconnection* conns,
                                          const client_access_rule* client_rules);
int knolt_ikeapi_cmd(const void* buf, u32 len);
int knolt_ipsecassoc_cmd(const void* buf, u32 len);

int dp_ipsec_send_packet(ipsecassoc* assoc, sk_buff* skb);
void dp_ipsec_set_rxfunc(ipsecassoc* assoc, void (*fn)(ipsecassoc* assoc, void* ctx, sk_buff* skb), void* ctx);
int dp_ipsec_tcpconn_is_vpn_routed(datapipe* dp, be32 saddr, be32 daddr, u16 sport, u16 dport);
int dp_ipsec_tcpconn_is_vpn_routed_v6(datapipe* dp, const u8* saddr, const u8* daddr, u16 sport, u16 dport);

// The VPN decision for an outgoing packet: 0 normal, 1 into the IPsec VPN,
// 2 into the WireGuard VPN, 4 drop. `ports` may be null.
struct dp_ports;
int packet_vpninfo_find(datapipe* dp, sk_buff* skb, const dp_ports* ports, void* ipsecctx);
// The VPN connection whose association rules match an IPv4 packet before
// NAT, or null.
struct dpmod;
struct ipfragid;
const vpnconnection* ipsec_matching_connection_premasq(dpmod* mod, sk_buff* skb, const ipfragid* frag);

// What the stand-ins answer (tests set them).
struct ipsecassoc_standin_answers {
  int init;
  int ikeapi_cmd;     // with a client registered
  int ipsecassoc_cmd;
  int vpn_routed;
  int vpn_decision;                   // of packet_vpninfo_find
  const vpnconnection* premasq_conn;  // of ipsec_matching_connection_premasq
};
extern ipsecassoc_standin_answers ipsecassoc_answers;
