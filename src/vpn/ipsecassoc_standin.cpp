// Stand-in of the IKE API client, the configuration set-up and the VPN
// routing decision until they are built (the associations themselves are
// ipsecassoc.cpp): calls are recorded, the kill switch and IPv6 DNS servers
// kept, and the answers are what a test sets.
#include "vpn/ipsecassoc.h"

#include "config/schemas/vpncfg.h"
#include "datapipe/dpstandin_log.h"
#include "support/stringlist.h"

ipsecassoc_standin_answers ipsecassoc_answers;

namespace {
bool client_registered;
u8 ks_active;
u32 ks_proto, ks_type;
IP6ADDRLIST* dns6;
}  // namespace

void ipsecassoc_set_dnsservers_v6(const IP6ADDRLIST* list) {
  IP6ADDRLIST* copy = list ? ip6addrlist_copy(list) : nullptr;
  if (list && !copy) return;
  ip6addrlist_free(&dns6);
  dns6 = copy;
}
const IP6ADDRLIST* ipsecassoc_dnsservers_v6() { return dns6; }

void ipsecassoc_connections_count_types(const vpnconnection* conns, u32* ipsec, u32* wireguard) {
  u32 n4 = 0, nwg = 0;
  for (const vpnconnection* c = conns; c; c = c->next) {
    if (c->conn_type >= 1 && c->conn_type <= 3) n4++;
    else if (c->conn_type == 4) nwg++;
  }
  if (ipsec) *ipsec = n4;
  if (wireguard) *wireguard = nwg;
}

int ipsecassoc_init(const char* client, const void* accounting) {
  dp_standin_log(__func__, nullptr, "%s %s", DP_STANDIN_TXT(client), accounting ? "set" : "null");
  if (ipsecassoc_answers.init) return ipsecassoc_answers.init;
  client_registered = true;
  return 0;
}
void ipsecassoc_exit() {
  ipsecassoc_destroy_all();
  dp_standin_log(__func__, nullptr, "%s", "");
  client_registered = false;
  ip6addrlist_free(&dns6);
}
void ipsecassoc_set_killswitch(u8 active, u32 vpnproto, u32 tunneltype) {
  dp_standin_log(__func__, nullptr, "%u %u %u", active, vpnproto, tunneltype);
  ks_active = active;
  ks_proto = vpnproto;
  ks_type = tunneltype;
}
int ipsecassoc_killswitch_is_active() { return ks_active; }
u32 ipsecassoc_get_killswitch_vpnproto() { return ks_proto; }
u32 ipsecassoc_get_killswitch_vpntunneltype() { return ks_type; }
int knolt_ikeapi_cmd(const void* buf, u32 len) {
  dp_standin_log(__func__, nullptr, "%s", DP_STANDIN_HEX(buf, buf ? len : 0));
  return client_registered ? ipsecassoc_answers.ikeapi_cmd : 0;
}

int dp_ipsec_tcpconn_is_vpn_routed(datapipe* dp, be32 saddr, be32 daddr, u16 sport, u16 dport) {
  dp_standin_log(__func__, dp, "%s %s %u %u", DP_STANDIN_IP4(saddr), DP_STANDIN_IP4(daddr), sport, dport);
  return ipsecassoc_answers.vpn_routed;
}
int dp_ipsec_tcpconn_is_vpn_routed_v6(datapipe* dp, const u8* saddr, const u8* daddr, u16 sport, u16 dport) {
  dp_standin_log(__func__, dp, "%s %s %u %u", DP_STANDIN_IP6(saddr), DP_STANDIN_IP6(daddr), sport, dport);
  return ipsecassoc_answers.vpn_routed;
}

// Asked for every packet: answered without a log line.
int packet_vpninfo_find(datapipe*, sk_buff*, const dp_ports*, void*) { return ipsecassoc_answers.vpn_decision; }
const vpnconnection* ipsec_matching_connection_premasq(dpmod*, sk_buff*, const ipfragid*) {
  return ipsecassoc_answers.premasq_conn;
}
