// What the daemon tunes on a DSL interface while its connection runs:
// MTUs, MACs, static and manual IPv4 addressing, routes and the routing
// modules' view of the interface (weight, default route, traffic classes,
// forced handling), link options and the queries it reads back. Almost
// every setting goes to a module on the interface's pipe; without the pipe
// it does nothing beyond what the interface itself keeps.
#include <cstring>

#include "config/schemas/qn4cfg.h"
#include "connection/dsliface_pipes.h"
#include "connection/dslinterface.h"
#include "connection/dslinterface_ops.h"
#include "datapipe/datapipe.h"
#include "ipv4/dhcpc.h"
#include "ipv4/ipv4_ops.h"
#include "ipv6/ipv6_ops.h"
#include "nat/iproute.h"
#include "platform/errno.h"
#include "ppp/ppplib.h"
#include "ppp/pppdp.h"
#include "support/xxxmsg.h"

namespace {

// Routes the daemon configures by hand and the /32 routes to manually
// given DNS servers: each set is replaced whole, never merged.
constexpr s32 kRouteStatic = 1;
constexpr s32 kRouteManualDns = 5;

datapipe* routing_pipe(const dslinterface* iface) { return iface->netiface ? iface->netiface->pipe : nullptr; }

// The routing modules know the pipe only once the finish registered its
// routes there, per family; before that a setting has nothing to reach.
bool routes_v4(const dslinterface* iface) { return iface->routes_added & 1; }
bool routes_v6(const dslinterface* iface) { return iface->routes_added & 2; }

u32 mask_len(be32 mask) { return u32(__builtin_popcount(be32_to_cpu(mask))); }

// The second address travels as a plain word: the bytes stay in network
// order, as the tracking keeps addresses.
void dns_query_v4(be32 source, be32 destination, const char* name, void* arg) {
  dslinterface* iface = static_cast<dslinterface*>(arg);
  if (dslenv && dslenv->dslcb_dns_query_notify_v4_cb)
    dslenv->dslcb_dns_query_notify_v4_cb(dslinterface_get_pipe(iface), source, static_cast<u32>(destination), name);
}
// The slot has a word, not an address, for the second IPv6 address.
void dns_query_v6(const u8* source, const u8*, const char* name, void* arg) {
  dslinterface* iface = static_cast<dslinterface*>(arg);
  if (dslenv && dslenv->dslcb_dns_query_notify_v6_cb)
    dslenv->dslcb_dns_query_notify_v6_cb(dslinterface_get_pipe(iface), source, 0, name);
}

struct route_walk {
  dslinterface* iface;
  void (*fn)(dslinterface*, u32, be32, u32, be32, void*);
  void* arg;
};
int walk_one(datapipe*, s32 kind, be32 net, u32 len, be32 gw, void* a, void*, void*) {
  route_walk* w = static_cast<route_walk*>(a);
  w->fn(w->iface, u32(kind), net, len, gw, w->arg);
  return 0;
}

}  // namespace

// --- MTUs, MACs, link options --------------------------------------------------

int dslinterface_set_wantmtu(dslinterface* iface, u32 rcvwant, u32 sndwant) {
  datapipe* dp = dslinterface_get_pipe(iface);
  if (!dp) return -3;
  dp_set_wantmtu(dp, u16(rcvwant), u16(sndwant));
  return 0;
}

int dslinterface_set_l0mtu(dslinterface* iface, u32 mtu) {
  datapipe* dp = dslinterface_get_pipe(iface);
  if (!dp) return -3;
  if (!mtu) return 0;
  if (iface->encap == DSLENCAP_PPPOE) mtu -= 8;
  else if (iface->encap == DSLENCAP_PPPOA_LLC || iface->encap == DSLENCAP_PPPOA_VCMUX ||
           iface->encap == DSLENCAP_ASYNCPPP)
    mtu -= 2;
  dp_set_l0mtu(dp, u16(mtu));
  dp_ip6_set_l0mtu(dp, u16(mtu));
  return 0;
}

int dslinterface_set_mtu(dslinterface* iface, u32 version, u32 mtu) {
  datapipe* dp = dslinterface_get_pipe(iface);
  if (!dp) return -3;
  if (version == 4) dp_set_snd_mtu(dp, u16(mtu));
  else if (version == 6) dp_ip6_set_mtu_via_pipe(dp, u16(mtu));
  else return -EINVAL;
  return 0;
}

// mac1 is used untagged and selected; mac2 while a VLAN tag is active.
void dslinterface_set_mac(dslinterface* iface, const u8* mac1, const u8* mac2) {
  if (mac1) memcpy(iface->mac[0], mac1, 6);
  if (mac2) memcpy(iface->mac[1], mac2, 6);
  iface->own_mac = iface->mac[0];
  if (datapipe* dp = dslinterface_get_pipe(iface)) dp_set_macaddr(dp, iface->own_mac);
  // IPV6CP forms its interface identifier from the MAC the PPP interface
  // was built with; the daemon sets the MAC after attaching, and a zero
  // MAC keeps IPV6CP off (the peer's requests Protocol-Rejected) while the
  // interface shows IPv6 on. The new MAC reaches the next negotiation,
  // and an idle IPV6CP that is wanted takes it now.
  if (pppdpinterface* pi = iface->ppp; pi && iface->ppptarget) {
    memcpy(iface->ppptarget->mymac, iface->own_mac, 6);
    if (pi->ipv6_enable && !PPPLIB_interface_ipv6_is_active(pi->Pid)) PPPDP_interface_ipv6_enable(pi, 1);
  }
}

// Bit 0: router solicitations without the link-layer option; bit 1: the O
// flag of router advertisements is ignored.
void dslinterface_set_modem_flags(dslinterface* iface, u32 flags) {
  datapipe* dp = dslinterface_get_pipe(iface);
  if (!dp) return;
  dp_set_enable_rs_linklayer_option(dp, (flags & 1) ? 0 : 1);
  dp_set_ignore_ra_o_flag(dp, (flags >> 1) & 1);
}

void dslinterface_set_linklocal(dslinterface* iface, const u8* addr) {
  datapipe* dp = dslinterface_get_pipe(iface);
  if (dp && addr) dp_set_ipv6_linklocal(dp, addr, nullptr);
}

// The configuration keeps the flag too: the connect logic reads it there.
void dslinterface_disable_ondemand(dslinterface* iface, u32 flag) {
  if (datapipe* dp = dslinterface_get_pipe(iface)) dp_disable_ondemand(dp, flag);
  if (iface->config) iface->config->disable_ondemand = s32(flag);
}

void dslinterface_toggle_firewall(dslinterface* iface, u32 flag) {
  iface->firewall = flag;
  datapipe* dp = dslinterface_get_pipe(iface);
  if (!dp) return;
  dp_set_netbiosfilter(dp, flag);
  dp_set_netbiosbrowsefilter(dp, flag);
}

int dslinterface_set_twamp_config(dslinterface* iface, u32 enabled, u16 port, u8 maxttl) {
  datapipe* dp = dslinterface_get_pipe(iface);
  if (!dp) {
    infomsg("TWAMPReflector: Could not add twamp datapipe module: no pipe.");
    return -1;
  }
  return dp_twamp_configure(dp, enabled, port, maxttl);
}

void dsliface_set_dns_query_notify_enable(dslinterface* iface, u32 on) {
  datapipe* dp = dslinterface_get_pipe(iface);
  if (!dp) return;
  dp_set_dnspreconn_dns_query_notify_v4_cb(dp, on ? dns_query_v4 : nullptr, on ? iface : nullptr);
  dp_set_dnspreconn_dns_query_notify_v6_cb(dp, on ? dns_query_v6 : nullptr, on ? iface : nullptr);
}

// --- IPv4 addressing and routes ------------------------------------------------

int dslinterface_enable_dhcp(dslinterface* iface) {
  iface->dhcp = 1;
  return 1;
}

// A manual address ends any DHCP exchange first, so that no late lease
// overwrites what the daemon gave.
int dsliface_set_manual_addresses(dslinterface* iface, be32 addr, be32 mask, be32 gw, be32 dns1, be32 dns2) {
  iface->dhcp = 0;
  datapipe* dp = dslinterface_get_pipe(iface);
  if (!dp) return -1;
  if (dp_dhcpc_active(dp)) dp_dhcpc_abort(dp);
  dp_set_snd_ipaddr(dp, addr);
  dp_set_netmask(dp, mask);
  dp_set_gateway(dp, gw);
  dp_set_ipv4_dnsservers(dp, dns1, dns2);
  dp_clear_routes(dp, kRouteManualDns);
  for (be32 dns : {dns1, dns2})
    if (be32_to_cpu(dns)) dp_add_route(dp, dns, 32, gw, kRouteManualDns);
  dpmodchain_connected(&dp->ipv4chain);
  return 0;
}

int dslinterface_set_static_routes(dslinterface* iface, const dslifaceroute* routes) {
  datapipe* dp = dslinterface_get_pipe(iface);
  if (!dp) return -3;
  int result = 0;
  dp_clear_routes(dp, kRouteStatic);
  for (const dslifaceroute* r = routes; r; r = r->next) {
    if (!r->enabled) continue;
    const be32 net = cpu_to_be32(be32_to_cpu(r->ipaddr) & be32_to_cpu(r->mask));
    if (dp_add_route(dp, net, mask_len(r->mask), r->gateway, kRouteStatic) < 0) result = -ENOMEM;
  }
  dp_commit_routes(dp);
  return result;
}

void dslinterface_trigger_route_report(dslinterface* iface) {
  if (datapipe* dp = dslinterface_get_pipe(iface)) dp_commit_routes(dp);
}

void dslinterface_walk_routes(dslinterface* iface, void (*fn)(dslinterface*, u32, be32, u32, be32, void*),
                              void* arg) {
  datapipe* dp = dslinterface_get_pipe(iface);
  if (!dp || !fn) return;
  route_walk w{iface, fn, arg};
  dp_walk_routes(dp, walk_one, &w, nullptr, nullptr);
}

int dslinterface_get_ipinfo(dslinterface* iface, be32* addr, be32* mask, be32* masq, be32* gw, u16* mtu, be32* dns1,
                            be32* dns2, be32* ntp1, be32* ntp2, u32* dhcp) {
  if (datapipe* dp = dslinterface_get_pipe(iface)) {
    if (addr) *addr = dp_get_snd_ipaddr(dp);
    if (mask) *mask = dp_get_netmask(dp);
    if (masq) *masq = dp_get_masqaddr(dp);
    if (gw) *gw = dp_get_gateway(dp);
    if (mtu) *mtu = dp_get_snd_usemtu(dp);
    be32 d[2] = {}, n[2] = {};
    dp_get_ipv4_dnsservers(dp, &d[0], &d[1]);
    dp_get_ntp_servers(dp, &n[0], &n[1]);
    if (dns1) *dns1 = d[0];
    if (dns2) *dns2 = d[1];
    if (ntp1) *ntp1 = n[0];
    if (ntp2) *ntp2 = n[1];
  }
  if (dhcp) *dhcp = iface->dhcp;
  return 0;
}

// --- the routing modules' view of the interface ----------------------------

int dslinterface_disable_routing_no_flush(dslinterface* iface) { return _dslinterface_set_routing(iface, 0, 0); }

int dslinterface_set_route_control_automatic(dslinterface* iface, u32 flag) {
  iface->route_control_automatic = flag;
  if (dslenv && dslenv->dslcb_route_control_automatic_enabled) dslenv->dslcb_route_control_automatic_enabled(iface, flag);
  return 0;
}

void dsliface_enable_default_route(dslinterface* iface, u32 flag) {
  datapipe* dp = dslinterface_get_pipe(iface);
  datapipe* rdp = routing_pipe(iface);
  if (dp && rdp && routes_v4(iface)) dp_iproute_default_route_set_enable(rdp, dp, flag);
}

// Only an Internet connection has a default route whose weight counts.
void dslinterface_set_weight(dslinterface* iface, u32 weight) {
  iface->weight = weight;
  iface->iproute_weight = u8(weight);
  datapipe* dp = dslinterface_get_pipe(iface);
  datapipe* rdp = routing_pipe(iface);
  if (iface->internet && dp && rdp && routes_v4(iface)) dp_iproute_default_route_set_weight(rdp, dp, iface->iproute_weight);
}

int dsliface_set_forcehandling(dslinterface* iface, u32 flag) {
  datapipe* dp = dslinterface_get_pipe(iface);
  datapipe* rdp = routing_pipe(iface);
  if (!dp || !rdp) return 0;
  if (routes_v4(iface)) dp_iproute_enable_forcehandling(rdp, dp, flag);
  if (routes_v6(iface)) dp_ip6_route_enable_forcehandling(rdp, dp, flag);
  return 0;
}

// The initial set stays as configured: switching a class off and on again
// restores it from the daemon's word alone.
void dslinterface_switch_tcclass(dslinterface* iface, const u8 sel[128], u32 flag) {
  for (unsigned k = 0; k < sizeof iface->tcclassset_dynamic; k++)
    if (sel[k]) iface->tcclassset_dynamic[k] = flag ? 1 : 0;
  datapipe* dp = dslinterface_get_pipe(iface);
  datapipe* rdp = routing_pipe(iface);
  if (!dp || !rdp) return;
  if (routes_v4(iface)) dp_iproute_set_tcclassset(rdp, dp, iface->tcclassset_dynamic);
  if (routes_v6(iface)) dp_ip6_route_set_tcclassset(rdp, dp, iface->tcclassset_dynamic);
}

// --- queries and the accelerator ---------------------------------------------

u32 dslinterface_get_act_inactivity(dslinterface* iface) {
  if (!iface->ppp || iface->ppp->Pid < 0) return 0;
  PPPDP_guard g;
  return PPPActInac(iface->ppp->Pid);
}

void dsliface_flush_sessions(dslinterface* iface) { tez_pa_flush_sessions_for_dev(&iface->pa_dev); }
