// Stand-in of the VPN associations and the IKE API client until tunnels,
// IPsec and VPN are built (the association table, the IKE API client and
// the IPsec send path replace this file): no association exists; calls are
// recorded, the kill switch and DNS servers kept, and the command answers
// are what a test sets.
#include "vpn/ipsecassoc.h"

#include "config/schemas/vpncfg.h"
#include "datapipe/dpstandin_log.h"
#include "support/stringlist.h"

ipsecassoc_standin_answers ipsecassoc_answers;

namespace {
bool client_registered;
int vpn_disabled;
u8 ks_active;
u32 ks_proto, ks_type;
be32 dns[2];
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
  dp_standin_log(__func__, nullptr, "%s", "");
  client_registered = false;
  ip6addrlist_free(&dns6);
}
void ipsecassoc_deleteall(u32 kind, int notify) { dp_standin_log(__func__, nullptr, "%u %d", kind, notify); }
int ipsecassoc_enable_all() {
  vpn_disabled = 0;
  return 0;
}
int ipsecassoc_disable_all() {
  vpn_disabled = 1;
  return 0;
}
int ipsecassoc_vpn_disabled() { return vpn_disabled; }
void ipsecassoc_set_killswitch(u8 active, u32 vpnproto, u32 tunneltype) {
  dp_standin_log(__func__, nullptr, "%u %u %u", active, vpnproto, tunneltype);
  ks_active = active;
  ks_proto = vpnproto;
  ks_type = tunneltype;
}
int ipsecassoc_killswitch_is_active() { return ks_active; }
u32 ipsecassoc_get_killswitch_vpnproto() { return ks_proto; }
u32 ipsecassoc_get_killswitch_vpntunneltype() { return ks_type; }
void ipsecassoc_set_dnsserver(be32 first, be32 second) {
  dp_standin_log(__func__, nullptr, "%s %s", DP_STANDIN_IP4(first), DP_STANDIN_IP4(second));
  dns[0] = first;
  dns[1] = second;
}
void ipsecassoc_set_endpoint(const char* name, u8 flag, u32 family, const u8* addr, u16 port) {
  dp_standin_log(__func__, nullptr, "%s %u %u %s %u", DP_STANDIN_TXT(name), flag, family,
                 family == 10 ? DP_STANDIN_IP6(addr) : DP_STANDIN_HEX(addr, addr ? 4 : 0), port);
}
void ipsecassoc_reset_endpoint(const char* name) { dp_standin_log(__func__, nullptr, "%s", DP_STANDIN_TXT(name)); }
int ipsecassoc_vpnconnections_add_to_pipe(datapipe* dp, u32 kind, const vpnglobal*, const vpnconnection* conns,
                                          const client_access_rule*) {
  dp_standin_log(__func__, dp, "%u %s", kind, conns ? "conns" : "null");
  return 0;
}
int knolt_ikeapi_cmd(const void* buf, u32 len) {
  dp_standin_log(__func__, nullptr, "%s", DP_STANDIN_HEX(buf, buf ? len : 0));
  return client_registered ? ipsecassoc_answers.ikeapi_cmd : 0;
}
int knolt_ipsecassoc_cmd(const void* buf, u32 len) {
  dp_standin_log(__func__, nullptr, "%s", DP_STANDIN_HEX(buf, buf ? len : 0));
  return buf && len ? ipsecassoc_answers.ipsecassoc_cmd : -1;
}

int dp_ipsec_send_packet(ipsecassoc* assoc, sk_buff* skb) {
  dp_standin_log(__func__, nullptr, "%p %u", static_cast<void*>(assoc), skb ? skb->len : 0);
  return -1;  // not taken: no association is in a pipe
}
void dp_ipsec_set_rxfunc(ipsecassoc* assoc, void (*fn)(ipsecassoc*, void*, sk_buff*), void* ctx) {
  dp_standin_log(__func__, nullptr, "%p %s %p", static_cast<void*>(assoc), fn ? "set" : "null", ctx);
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
