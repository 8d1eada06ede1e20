// Stand-in of the DSL interface operations beside creation, binding, the
// packet roads and the connect and line state, until the rest of connection
// management is built (parameters, IPv6 and transition settings and the
// layer's global settings replace this file). Each call is recorded with the
// interface's pipe and answers as the real layer does with and without a
// datapipe; no connection is made, no setting reaches a module.
#include <cstring>

#include "config/schemas/qn4cfg.h"
#include "connection/dslinterface.h"
#include "connection/dslinterface_ops.h"
#include "datapipe/dpstandin_log.h"
#include "ipv4/ipv4_ops.h"
#include "ipv6/ipv6_ops.h"
#include "support/xxxmsg.h"

namespace {
// Answers control calls on a DSL interface mostly by writing the arguments to a log together with
// the interface's pipe, then returning a code that depends on whether that pipe exists. A smaller
// group does real work: it changes fields of the interface record, reads addresses back from the
// pipe, or passes MAC, MTU, address and TWAMP settings into it. Two file-level variables supply
// the list that the route walk reports. The layer-wide calls at the end have no interface and log
// with a null pipe.
const datapipe* pipe_of(const dslinterface* i) { return i ? i->pipe : nullptr; }
// Picks the result by pipe: ok when there is one, without otherwise. A null interface counts as
// having no pipe.
int with_pipe(const dslinterface* i, int ok, int without) { return pipe_of(i) ? ok : without; }
}  // namespace

// Expands to the calling function's name through __func__ and relies on a parameter called iface
// being in scope. The comma before __VA_ARGS__ requires at least one value after the format, which
// is why calls with nothing else to report log the interface number.
#define LOG(fmt, ...) dp_standin_log(__func__, pipe_of(iface), fmt, __VA_ARGS__)

void dsliface_delete_node(dslinterface* iface) { LOG("%u", iface->number); }
void dsliface_enable_default_route(dslinterface* iface, u32 flag) { LOG("%u", flag); }
void dsliface_flush_sessions(dslinterface* iface) {
  LOG("%u", iface->number);
  // Besides the log entry this really drops the accelerated sessions tied to this interface's
  // pa_dev.
  tez_pa_flush_sessions_for_dev(&iface->pa_dev);
}
void dsliface_set_dns_query_notify_enable(dslinterface* iface, u32 on) { LOG("%u", on); }
int dsliface_set_forcehandling(dslinterface* iface, u32 flag) {
  LOG("%u", flag);
  return 0;
}

int dslinterface_del_ipv6_firewall_rule(dslinterface* iface, const char* target) {
  LOG("%s", DP_STANDIN_TXT(target));
  return with_pipe(iface, 0, -1);
}
void dslinterface_disable_ondemand(dslinterface* iface, u32 flag) { LOG("%u", flag); }
int dslinterface_disable_routing_no_flush(dslinterface* iface) {
  LOG("%u", iface->number);
  return with_pipe(iface, 0, -1);
}
u32 dslinterface_get_act_inactivity(dslinterface*) { return 0; }  // no PPP here
int dslinterface_get_ip6info(dslinterface* iface, u8 global[16], u8 remote[16]) {
  // Cleared before the pipe is looked at, so both buffers have defined content on the -1 path too.
  memset(global, 0, 16);
  memset(remote, 0, 16);
  return with_pipe(iface, 0, -1);
}
int dslinterface_get_ipinfo(dslinterface* iface, be32* addr, be32* mask, be32* masq, be32* gw, u16* mtu, be32* dns1,
                            be32* dns2, be32* ntp1, be32* ntp2, u32* dhcp) {
  // Without a pipe the address outputs keep whatever the caller put there.
  if (datapipe* dp = iface->pipe) {
    if (addr) *addr = dp_get_snd_ipaddr(dp);
    if (mask) *mask = dp_get_netmask(dp);
    if (masq) *masq = dp_get_masqaddr(dp);
    if (gw) *gw = dp_get_gateway(dp);
    if (mtu) *mtu = dp_get_snd_usemtu(dp);
    // The getters take addresses for both servers at once, while the caller may want only one.
    // Zeroed locals take both values, and the wanted ones are copied out below.
    be32 d[2] = {}, n[2] = {};
    dp_get_ipv4_dnsservers(dp, &d[0], &d[1]);
    dp_get_ntp_servers(dp, &n[0], &n[1]);
    if (dns1) *dns1 = d[0];
    if (dns2) *dns2 = d[1];
    if (ntp1) *ntp1 = n[0];
    if (ntp2) *ntp2 = n[1];
  }
  // Lives in the record, not in the pipe, so it is reported for interfaces without a pipe as well.
  if (dhcp) *dhcp = iface->dhcp;
  return 0;
}
void dslinterface_ip6_name_change_begin(dslinterface* iface, const char* name) { LOG("%s", DP_STANDIN_TXT(name)); }
int dslinterface_ip6_name_add_ip6_addr(dslinterface* iface, const char* name, const u8 addr[16]) {
  LOG("%s %s", DP_STANDIN_TXT(name), DP_STANDIN_IP6(addr));
  return with_pipe(iface, 0, -1);
}
void dslinterface_ip6_name_change_commit(dslinterface* iface, const char* name) { LOG("%s", DP_STANDIN_TXT(name)); }
int dslinterface_no_464xlat_prefix_via_dns(dslinterface*) { return 0; }
int dslinterface_set_464xlat_prefix(dslinterface* iface, const u8 prefix[16], u32 len, u32 lifetime) {
  LOG("%s %u %u", DP_STANDIN_IP6(prefix), len, lifetime);
  return with_pipe(iface, 0, -1);
}
int dslinterface_set_4to6_use_gw_as_pcpserver(dslinterface* iface, u32 flag) {
  LOG("%u", flag);
  return with_pipe(iface, 0, -1);
}
int dslinterface_set_4to6static_params(dslinterface* iface, const u8* aftr, const char* aftrname) {
  LOG("%s %s", DP_STANDIN_IP6(aftr), DP_STANDIN_TXT(aftrname));
  // The test groups as (pipe and (aftr or aftrname)), then chooses. With a pipe, a null aftr and a
  // given name yield 0; with both null the result is -1.
  return pipe_of(iface) && (aftr || aftrname) ? 0 : -1;
}
int dslinterface_set_6rd_params(dslinterface* iface, be32 relay, const u8 prefix[16], u32 prefixlen, u32 masklen) {
  LOG("%s %s %u %u", DP_STANDIN_IP4(relay), DP_STANDIN_IP6(prefix), prefixlen, masklen);
  return with_pipe(iface, 0, -1);
}
int dslinterface_set_6to4static_params(dslinterface* iface, be32 relay, const u8 local[16], const u8 remote[16],
                                       const u8 prefix[16], u32 prefixlen) {
  LOG("%s %s %s %s %u", DP_STANDIN_IP4(relay), DP_STANDIN_IP6(local), DP_STANDIN_IP6(remote), DP_STANDIN_IP6(prefix),
      prefixlen);
  return with_pipe(iface, 0, -1);
}
int dslinterface_set_aftr(dslinterface* iface, const u8 aftr[16]) {
  LOG("%s", DP_STANDIN_IP6(aftr));
  return with_pipe(iface, 0, -1);
}
int dslinterface_set_dhcpv6c_params(dslinterface* iface, u32 use_len, u32 len, u32 rapid) {
  LOG("%u %u %u", use_len, len, rapid);
  return with_pipe(iface, 0, -1);
}
int dslinterface_set_dhcpv6c_request_softwire(dslinterface* iface, u32 flag) {
  LOG("%u", flag);
  return with_pipe(iface, 0, -1);
}
int dslinterface_set_dhcpv6c_request_aftrfqdn(dslinterface* iface, u32 flag) {
  LOG("%u", flag);
  return with_pipe(iface, 0, -1);
}
int dslinterface_set_ifid_for_unnumbered(dslinterface* iface, const u8 ifid[16]) {
  LOG("%s", DP_STANDIN_IP6(ifid));
  return with_pipe(iface, 0, -1);
}
int dslinterface_set_ip6_static_params(dslinterface* iface, const u8 prefix[16], u32 len, u32 use_first,
                                       const u8 wanprefix[16], u32 ifid_auto, const u8 ifid[16], const u8 dns1[16],
                                       const u8 dns2[16]) {
  LOG("%s %u %u %s %u %s %s %s", DP_STANDIN_IP6(prefix), len, use_first, DP_STANDIN_IP6(wanprefix), ifid_auto,
      DP_STANDIN_IP6(ifid), DP_STANDIN_IP6(dns1), DP_STANDIN_IP6(dns2));
  return with_pipe(iface, 0, -1);
}
int dslinterface_set_ip6_static_prefix(dslinterface* iface, const u8 prefix[16], u32 len) {
  LOG("%s %u", DP_STANDIN_IP6(prefix), len);
  return with_pipe(iface, 0, -1);
}
int dslinterface_set_ipv6_firewall_rule(dslinterface* iface, const char* target, const u8 addr[16],
                                        const ip6_forwardrule*) {
  // The rule list is left unnamed in the signature and does not appear in the log; only the target
  // and its address do.
  LOG("%s %s", DP_STANDIN_TXT(target), DP_STANDIN_IP6(addr));
  return with_pipe(iface, 0, -1);
}
void dslinterface_set_linklocal(dslinterface* iface, const u8* addr) { LOG("%s", DP_STANDIN_IP6(addr)); }
void dslinterface_set_modem_flags(dslinterface* iface, u32 flags) { LOG("%u", flags); }
int dslinterface_set_route_control_automatic(dslinterface* iface, u32 flag) {
  LOG("%u", flag);
  // Stored before the upcall, so a handler that reads the record already sees the new value.
  iface->route_control_automatic = flag;
  if (dslenv && dslenv->dslcb_route_control_automatic_enabled) dslenv->dslcb_route_control_automatic_enabled(iface, flag);
  return 0;
}
int dslinterface_set_static_routes(dslinterface* iface, const dslifaceroute* routes) {
  LOG("%s", routes ? "routes" : "null");
  // Uses -3 for a missing pipe, the same code as the MTU setters below.
  return with_pipe(iface, 0, -3);
}
int dslinterface_set_twamp_config(dslinterface* iface, u32 enabled, u16 port, u8 maxttl) {
  // Checked first because the configure call needs a pipe to work on. Its own result is returned
  // unchanged, so callers see module errors directly.
  if (!iface->pipe) {
    infomsg("TWAMPReflector: Could not add twamp datapipe module: no pipe.");
    return -1;
  }
  return dp_twamp_configure(iface->pipe, enabled, port, maxttl);
}
void dslinterface_set_weight(dslinterface* iface, u32 weight) {
  LOG("%u", weight);
  iface->weight = weight;
}
void dslinterface_switch_tcclass(dslinterface* iface, const u8 sel[128], u32 flag) {
  // sel is read as exactly 128 bytes; a shorter buffer would be read past its end.
  LOG("%s %u", DP_STANDIN_HEX(sel, 128), flag);
}
void dslinterface_toggle_firewall(dslinterface* iface, u32 flag) {
  LOG("%u", flag);
  iface->firewall = flag;
}
void dslinterface_trigger_route_report(dslinterface* iface) { LOG("%u", iface->number); }
// Set together with the count below: the walk trusts the count and indexes this array without
// further checks. Both start out zero, so a walk before they are set makes no callback.
const dsliface_standin_route* dsliface_standin_routes;
unsigned dsliface_standin_nroutes;
void dslinterface_walk_routes(dslinterface* iface, void (*fn)(dslinterface*, u32, be32, u32, be32, void*),
                              void* arg) {
  LOG("%u", iface->number);  // the stand-in pipe holds no routes: the tests' list stands for them
  // The count is read again on each pass, so fn should not change the list while it is being
  // walked.
  for (unsigned i = 0; i < dsliface_standin_nroutes; i++) {
    const dsliface_standin_route& r = dsliface_standin_routes[i];
    fn(iface, r.kind, r.net, r.len, r.gw, arg);
  }
}

// mac1 is used untagged and selected; mac2 while a VLAN tag is active.
void dslinterface_set_mac(dslinterface* iface, const u8* mac1, const u8* mac2) {
  // A null address leaves that slot as it was, which allows changing just one of the two.
  if (mac1) memcpy(iface->mac[0], mac1, 6);
  if (mac2) memcpy(iface->mac[1], mac2, 6);
  // own_mac points into the record's mac array and is no copy. Selecting the untagged address
  // therefore also picks up the bytes just written, and this assignment undoes an earlier
  // selection of mac[1].
  iface->own_mac = iface->mac[0];
  // The pipe is told separately, after the selection, so that it gets the address now in use.
  if (iface->pipe) dp_set_macaddr(iface->pipe, iface->own_mac);
}

int dsliface_set_manual_addresses(dslinterface* iface, be32 addr, be32 mask, be32 gw, be32 dns1, be32 dns2) {
  LOG("%s %s %s %s %s", DP_STANDIN_IP4(addr), DP_STANDIN_IP4(mask),
                 DP_STANDIN_IP4(gw), DP_STANDIN_IP4(dns1), DP_STANDIN_IP4(dns2));
  // Manual addressing ends DHCP use even if the call then fails with -1 for want of a pipe.
  iface->dhcp = 0;
  if (!iface->pipe) return -1;
  // The same address is given for both address arguments of the pipe.
  dp_set_ipaddr(iface->pipe, addr, addr);
  dp_set_netmask(iface->pipe, mask);
  dp_set_gateway(iface->pipe, gw);
  dp_set_ipv4_dnsservers(iface->pipe, dns1, dns2);
  return 0;
}

int dslinterface_set_l0mtu(dslinterface* iface, u32 mtu) {
  if (!iface->pipe) return -3;
  // Zero means no value to apply: the pipe keeps its MTU and the call still succeeds.
  if (!mtu) return 0;
  // PPPoE spends 8 bytes of each frame on its own header (6) and the PPP protocol field (2), so
  // 1500 becomes 1492. The PPPoA and async PPP cases below lose only the 2 protocol bytes, giving
  // 1498; other encapsulations pass the value on unchanged.
  if (iface->encap == DSLENCAP_PPPOE) mtu -= 8;
  else if (iface->encap == DSLENCAP_PPPOA_LLC || iface->encap == DSLENCAP_PPPOA_VCMUX ||
           iface->encap == DSLENCAP_ASYNCPPP)
    mtu -= 2;
  dp_set_l0mtu(iface->pipe, u16(mtu));
  // IPv4 and IPv6 keep separate limits in the pipe, so the reduced value has to be set for both.
  dp_ip6_set_l0mtu(iface->pipe, u16(mtu));
  return 0;
}

int dslinterface_set_mtu(dslinterface* iface, u32 version, u32 mtu) {
  if (!iface->pipe) return -3;
  // The pipe test comes first, so an unknown version gives -EINVAL only on an interface with a
  // pipe and -3 otherwise.
  if (version == 4) dp_set_snd_mtu(iface->pipe, u16(mtu));
  else if (version == 6) dp_ip6_set_mtu_via_pipe(iface->pipe, u16(mtu));
  else return -EINVAL;
  return 0;
}

int dslinterface_set_wantmtu(dslinterface* iface, u32 rcvwant, u32 sndwant) {
  if (!iface->pipe) return -3;
  dp_set_wantmtu(iface->pipe, u16(rcvwant), u16(sndwant));
  return 0;
}

int dslinterface_enable_dhcp(dslinterface* iface) {
  // Only the record changes, so this works without a pipe. Note that success is 1 here, not 0.
  iface->dhcp = 1;
  return 1;
}

#undef LOG
// The functions below have no iface parameter, so the earlier definition could not compile in
// them; a null pipe takes its place.
#define LOG(fmt, ...) dp_standin_log(__func__, nullptr, fmt, __VA_ARGS__)

void nolt_set_lisp_remote_priority(u32 prio, const u8 locator[16]) { LOG("%u %s", prio, DP_STANDIN_IP6(locator)); }
void nolt_set_lisp_local_priority(u32 prio, const u8 locator[16]) { LOG("%u %s", prio, DP_STANDIN_IP6(locator)); }
void nolt_set_lisp_per_packet(u32 flag) { LOG("%u", flag); }
void nolt_set_lispcfg(const lispcfg* cfg) { LOG("%s", cfg ? "lispcfg" : "null"); }
void nolt_set_rtpstate(u32 state) { LOG("%u", state); }
void nolt_update_debugflags() {}
