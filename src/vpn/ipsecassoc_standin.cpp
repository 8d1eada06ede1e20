// Stand-in of the configuration set-up and the VPN routing decision until
// they are built (the associations and the IKE API client's registration
// are ipsecassoc.cpp): calls are recorded, the kill switch kept, and the
// answers are what a test sets.
#include "vpn/ipsecassoc.h"

#include "datapipe/dpstandin_log.h"

ipsecassoc_standin_answers ipsecassoc_answers;

namespace {
u8 ks_active;
u32 ks_proto, ks_type;
}  // namespace

void ipsecassoc_set_killswitch(u8 active, u32 vpnproto, u32 tunneltype) {
  dp_standin_log(__func__, nullptr, "%u %u %u", active, vpnproto, tunneltype);
  ks_active = active;
  ks_proto = vpnproto;
  ks_type = tunneltype;
}
int ipsecassoc_killswitch_is_active() { return ks_active; }
u32 ipsecassoc_get_killswitch_vpnproto() { return ks_proto; }
u32 ipsecassoc_get_killswitch_vpntunneltype() { return ks_type; }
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
