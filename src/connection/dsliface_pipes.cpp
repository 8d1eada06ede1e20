// The datapipes of the Ethernet, IP, VPN, GRE and LISP interfaces: their
// module chains, start parameters, chain callbacks and owner ends.
#include "connection/dsliface_pipes.h"

#include <cstdarg>
#include <cstring>

#include "config/schemas/qn4cfg.h"
#include "connection/dsliface_connect.h"
#include "connection/netiface.h"
#include "datapipe/datapipe.h"
#include "ipv4/dhcpc.h"
#include "ipv4/ipv4_ops.h"
#include "ipv6/ipv6_ops.h"
#include "nat/ipmasq_entry.h"
#include "connection/dslinterface_ops.h"
#include "platform/random.h"
#include "support/stringlist.h"
#include "support/xxxmsg.h"
#include "vpn/vpn_ops.h"

namespace {

constexpr u32 kIpv4Off = 4;
constexpr u32 kIpv6Off = 0;
// Mode 16 counts as off for the pipe: ipv6_part() leaves the IPv6 modules out, and
// dsliface_pipe_ip6mode() maps 16 to 0 as well, so the two must stay in step.
constexpr u32 kIpv6Ipclient = 16;
// Tags the host routes to the DNS servers, so static_ipv4() can clear this kind before adding the
// current ones.
constexpr u32 kRouteKindDns = 5;

bool ipv4_part(const dslinterface* i) { return i->ipv4mode != kIpv4Off; }
bool ipv6_part(const dslinterface* i) { return i->ipv6mode != kIpv6Off && i->ipv6mode != kIpv6Ipclient; }
bool has_kind(const dslinterface* i, u32 bit) { return i->kindflags & bit; }

// Whether the IPv4 side of an Ethernet, IP or VPN interface runs the DHCP
// client; for the IP kinds the configuration's choice is rewritten first.
bool wants_dhcp(dslinterface* i) {
  // This writes to the configuration: on any encapsulation but RBE, use_dhcp is overwritten with
  // the IP variant of the setting. dsliface_chain() makes the same choice by pipe kind without
  // changing anything.
  dslencap_ether_cfg& e = i->config->etherencapcfg;
  if (i->encap != DSLENCAP_RBE) e.use_dhcp = e.use_dhcp_if_not_encap_ether;
  return e.use_dhcp != 0;
}

// Collects module names in chain order into the caller's array. The names are string literals, so
// the pointers stay valid after the builder is gone.
struct chain_builder {
  const char** names;
  int max;
  int n = 0;
  void add(const char* name, bool when = true) {
    if (!when) return;
    if (n < max) names[n] = name;
    // Counts on even when the array is full, so build_chain() can tell an overflow from a full
    // array: with max 64 and 65 names, 64 are stored, n is 65 and the result is -1.
    n++;
  }
};

// The order of the calls is the order in which new_pipe() adds the modules, so a module must be
// put in at its right place and not just appended. Optional modules depend on the interface kind,
// the LISP group or the family modes, all read when the pipe is built; a later change of these
// does not alter an existing pipe.
void ether_ip_chain(const dslinterface* i, bool ether, bool dhcp, chain_builder& c) {
  if (ipv4_part(i)) {
    c.add("etherarp", ether);
    for (const char* m : {"ipcheckinput", "bfdecho4", "ipfraginput"}) c.add(m);
    c.add("ip4to6", i->ipv4mode != 0);
    c.add("dhcpc", dhcp);
    c.add("twamp");
    c.add("onlinecheck4");
    c.add("gre4", has_kind(i, DSLIFACE_KIND_IFACE0));
    // A negative lispgroup means the interface belongs to no LISP group; 0 is a valid group.
    c.add("lispdiv4", i->lispgroup >= 0);
    // Sits in the IPv4 half but depends on the IPv6 part, as the transition module needs both
    // families.
    c.add("ip_6to4", ipv6_part(i));
    c.add("ipfwlow");
    c.add("ripv2");
    c.add("ipxfrm_outer", has_kind(i, DSLIFACE_KIND_IPSEC_OUTER));
    for (const char* m : {"ipmasq", "ipfwhighinput", "dnsmasq", "connmod", "dnspreconn", "pinger", "igmpflt", "nbtflt",
                          "dpfilter4"})
      c.add(m);
    c.add("ipfw_user", has_kind(i, DSLIFACE_KIND_INTERNET));
    for (const char* m : {"ipfwhighoutput", "pingresp", "ipfragoutput"}) c.add(m);
  }
  // Added outside both family conditions, so it is in the chain even when IPv6 is off.
  c.add("ip6ctl");
  if (ipv6_part(i)) {
    for (const char* m : {"ip6_prefw", "ip6_checkinput", "bfdecho6"}) c.add(m);
    // Ethernet needs neighbour discovery to find link addresses; the raw IP kinds have none and
    // get the address configuration module instead.
    c.add(ether ? "ip6_ndisc" : "ip6_addrconf");
    for (const char* m : {"ip6_fraginput", "ip6_twamp", "ip6_6to4", "onlinecheck6"}) c.add(m);
    c.add("gre6", has_kind(i, DSLIFACE_KIND_IFACE0));
    c.add("lispdiv6", i->lispgroup >= 0);
    c.add("ip6_4to6", i->ipv4mode != 0);
    c.add("ip6_dhcpc");
    c.add("ip6_xfrm_outer", has_kind(i, DSLIFACE_KIND_IPSEC_OUTER));
    for (const char* m : {"ip6_pinger", "ip6_ct", "ip6_dnspreconn", "ip6_connmod", "dpfilter6"}) c.add(m);
    c.add("ip6_fw_user", has_kind(i, DSLIFACE_KIND_INTERNET));
    for (const char* m : {"ip6_addrflt", "ip6_fragoutput", "ip6_checkoutput"}) c.add(m);
  }
}

// The common frame of the VPN chains: the IPv4 list if that family is on, then ip6ctl in either
// case, then the IPv6 list if that family is on.
void list_chain(const dslinterface* i, std::initializer_list<const char*> v4,
                std::initializer_list<const char*> v6, chain_builder& c) {
  if (ipv4_part(i))
    for (const char* m : v4) c.add(m);
  c.add("ip6ctl");
  if (ipv6_part(i))
    for (const char* m : v6) c.add(m);
}

void ipsec_chain(const dslinterface* i, chain_builder& c) {
  list_chain(i,
             {"ipcheckinput", "ipfraginput", "rp_filter", "ipfwlow", "ipxfrm_inner", "ipmasq", "ipsecpremasq",
              "ipfwhighinput", "dnsmasq", "connmod", "dnspreconn", "pinger", "igmpflt", "nbtflt", "dpfilter4",
              "ipfw_user", "ipfwhighoutput", "pingresp", "ipfragoutput"},
             {"ip6_prefw", "ip6_checkinput", "ip6_addrconf", "ip6_fraginput", "ip6_rp_filter", "ip6_pinger", "ip6_ct",
              "ip6_dnspreconn", "ip6_connmod", "dpfilter6", "ip6_fw_user", "ip6_addrflt", "ip6_fragoutput",
              "ip6_checkoutput"},
             c);
}

void wireguard_chain(const dslinterface* i, chain_builder& c) {
  list_chain(i,
             {"ipfraginput", "rp_filter", "ipfwlow", "wireguard", "ipmasq", "ipsecpremasq", "ipfwhighinput", "nbtflt",
              "ipfw_user", "ipfwhighoutput", "ipfragoutput"},
             {"ip6_checkinput", "ip6_fraginput", "ip6_wireguard", "dpfilter6", "ip6_fw_user", "ip6_fragoutput",
              "ip6_checkoutput"},
             c);
}

// Takes no interface because the GRE chain is fixed: both families and dhcpc are always in it.
// Whether the DHCP client really runs is decided later by iface->dhcp in start_ipv4_native().
void gre_chain(chain_builder& c) {
  for (const char* m :
       {"ipcheckinput", "ipfraginput", "dhcpc", "twamp", "ipfwlow", "ipmasq", "ipfwhighinput", "dnsmasq", "connmod",
        "dnspreconn", "pinger", "igmpflt", "nbtflt", "dpfilter4", "ipfw_user", "ipfwhighoutput", "pingresp",
        "ipfragoutput", "ip6ctl", "ip6_prefw", "ip6_checkinput", "ip6_addrconf", "ip6_fraginput", "ip6_6to4",
        "ip6_twamp", "ip6_4to6", "ip6_dhcpc", "ip6_pinger", "ip6_ct", "ip6_dnspreconn", "ip6_connmod", "dpfilter6",
        "ip6_fw_user", "ip6_addrflt", "ip6_fragoutput", "ip6_checkoutput"})
    c.add(m);
}

// Both families are always present here too, whatever the interface's modes say; the outer IPsec
// module is the one optional entry.
void lisp_chain(const dslinterface* i, chain_builder& c) {
  for (const char* m : {"ipcheckinput", "ipfraginput", "lisp4", "ipfwlow"}) c.add(m);
  c.add("ipxfrm_outer", has_kind(i, DSLIFACE_KIND_IPSEC_OUTER));
  for (const char* m :
       {"ipmasq", "ipfwhighinput", "dnsmasq", "connmod", "dnspreconn", "pinger", "igmpflt", "nbtflt", "dpfilter4",
        "ipfw_user", "ipfwhighoutput", "pingresp", "ipfragoutput", "ip6ctl", "ip6_prefw", "ip6_checkinput",
        "ip6_fraginput", "lisp6", "ip6_pinger", "ip6_ct", "ip6_dnspreconn", "ip6_connmod", "dpfilter6", "ip6_fw_user",
        "ip6_addrflt", "ip6_fragoutput", "ip6_checkoutput"})
    c.add(m);
}

int build_chain(const dslinterface* i, dsliface_pipekind kind, bool dhcp, const char** names, int max) {
  chain_builder c{names, max};
  switch (kind) {
    case dsliface_pipekind::ether: ether_ip_chain(i, true, dhcp, c); break;
    case dsliface_pipekind::ip: ether_ip_chain(i, false, dhcp, c); break;
    case dsliface_pipekind::ipsec: ipsec_chain(i, c); break;
    case dsliface_pipekind::wireguard: wireguard_chain(i, c); break;
    case dsliface_pipekind::gre: gre_chain(c); break;
    case dsliface_pipekind::lisp: lisp_chain(i, c); break;
  }
  // A chain that did not fit is refused as a whole, since a cut chain would lack its last modules.
  return c.n <= max ? c.n : -1;
}

// --- owner ends -------------------------------------------------------------

dslinterface* owner(void* ctx) { return static_cast<dslinterface*>(ctx); }

// Relaxed order is enough, as the counters are plain statistics and no other data is published
// through them.
void count(u32* counter) { __atomic_fetch_add(counter, 1, __ATOMIC_RELAXED); }
// Takes over the packet and frees it, so it suits the drop callbacks but not the filtered ones,
// where the pipe still uses the packet.
void count_drop(u32* counter, sk_buff* skb) {
  count(counter);
  kfree_skb(skb);
}
// A filtered packet is only told: the pipe goes on to answer it.
void snd_drop(void* ctx, sk_buff* skb, u32) { count_drop(&owner(ctx)->snd_dropped, skb); }
void snd_filtered(void* ctx, sk_buff*) { count(&owner(ctx)->snd_filtered); }
void rcv_drop(void* ctx, sk_buff* skb, u32) { count_drop(&owner(ctx)->rcv_dropped, skb); }
void rcv_filtered(void* ctx, sk_buff*) { count(&owner(ctx)->rcv_filtered); }

void atmip_snd_packet(void* ctx, sk_buff* skb) { dslenv->dslcb_send_frame(owner(ctx), skb); }

void atmip_rcv_packet(void* ctx, sk_buff* skb) {
  dslinterface* iface = owner(ctx);
  if (iface->hlen) {
    // skb_pull() refuses to remove more than the packet holds and leaves it unchanged, so a short
    // packet would otherwise go up with its link header still on. With hlen 14, a packet of 10
    // bytes is counted as dropped and freed.
    if (skb->len < iface->hlen) {
      count_drop(&iface->rcv_dropped, skb);
      return;
    }
    skb_pull(skb, iface->hlen);
  }
  // After the pull the data starts at the IP header; both header offsets are moved there because
  // the old ones no longer match.
  skb_reset_mac_header(skb);
  skb_reset_network_header(skb);
  dslenv->dslcb_recv_ip_packet(iface, skb);
}

// A GRE pipe sends through the tunnel, opened by the finish; without one
// the packet goes.
void gre_snd_packet(void* ctx, sk_buff* skb) {
  // A packet that arrives while there is no tunnel is freed without being counted in snd_dropped.
  gre_tunnel* t = static_cast<gre_tunnel*>(owner(ctx)->gretunnel);
  if (t) dp_gre_send(t, skb);
  else kfree_skb(skb);
}
// The LISP modules send their encapsulated packets themselves.
void lisp_snd_packet(void*, sk_buff* skb) { kfree_skb(skb); }
// Unlike atmip_rcv_packet() this strips no hlen and leaves the header offsets alone.
void host_rcv_packet(void* ctx, sk_buff* skb) { dslenv->dslcb_recv_ip_packet(owner(ctx), skb); }

// --- chain callbacks ---------------------------------------------------------

int connect_allowed_ipv4(datapipe*, void* arg) { return dslinterface_connect_check(owner(arg), 0) == 0; }
// dslinterface_connect_check() answers 0 when connecting is allowed, while the chain wants nonzero
// for yes, hence the comparison. The second argument is the family, 0 for IPv4 and 1 for IPv6.
int connect_allowed_ipv6(datapipe*, void* arg) { return dslinterface_connect_check(owner(arg), 1) == 0; }

void random_linklocal(dslinterface* iface);

// iface->dhcp is set by dhcp_basics() when the pipe is built. A static address has nothing to
// negotiate, so the chain is marked connected right away.
void start_ipv4_native(dslinterface* iface, datapipe* dp) {
  if (iface->dhcp) {
    // A client still active from an earlier attempt is stopped first, so the new attempt starts
    // from the beginning.
    if (dp_dhcpc_active(dp)) dp_dhcpc_stop(dp);
    dp_dhcpc_connect(dp);
  } else {
    dpmodchain_connected(&dp->ipv4chain);
  }
}

constexpr u32 kIpv4DsLiteOnly = 3;
// The same number as kIpv4Off, but used for the active mode at run time: the configured ipv4mode
// of the interface stays as it is.
constexpr u32 kIpv4ActOff = 4;

// DS-Lite only cannot run without an AFTR: IPv4 is off then.
bool dslite_only_without_aftr(const dslinterface* iface, datapipe* dp) {
  return iface->ipv4mode == kIpv4DsLiteOnly && dp_ip6_has_no_aftr(dp);
}

// IPv4 over a softwire waits for IPv6, then runs through the softwire;
// false when the native start is to follow.
bool softwire_start(dslinterface* iface, datapipe* dp) {
  // The tests build on each other: first whether IPv4 depends on IPv6 at all, then whether IPv6 is
  // up, then whether an AFTR is there, last whether the mode is a tunnel. The later answers mean
  // something only once IPv6 is connected.
  if (!dp_ip4_need_ip6(dp)) return false;
  if (!dsliface_connected(iface, 1)) {
    // IPv4 is left waiting here and true is returned, so no native start follows.
    // atmip_connected_ipv6() picks it up again when IPv6 has connected.
    dpmodchain_setup_connection(&dp->ipv6chain);
    return true;
  }
  if (dslite_only_without_aftr(iface, dp)) {
    dp_ip4_set_actmode(dp, kIpv4ActOff);
    dpmodchain_disconnected(&dp->ipv4chain);
    return true;
  }
  // IPv4 needed IPv6 for its decision but ended up in a mode without tunnel, so the caller goes on
  // with DHCP or the static address.
  if (!dp_ip4_mode_is_tunnel(dp)) return false;
  dp_ip4ctl_connect(dp);
  return true;
}

// The IPv4 side comes up by the DHCP client (restarted when running) or at
// once with its static address; on the IP kinds a softwire goes first.
void start_ipv4(dslinterface* iface, datapipe* dp, sk_buff* skb, bool softwire) {
  // The core hears of the attempt before anything is started, because a static address can connect
  // within this very call.
  dslenv->dslcb_connecting(iface, 0, skb);
  // doreconnect holds one bit per family, bit 0 for IPv4 and bit 1 for IPv6. The atomic AND clears
  // the own bit without losing a change made to the other at the same time; 3 becomes 2 here.
  __atomic_fetch_and(&iface->doreconnect, ~1u, __ATOMIC_ACQ_REL);
  if (softwire && softwire_start(iface, dp)) return;
  start_ipv4_native(iface, dp);
}

void atmip_setup_connection_ipv4(void* arg, sk_buff* skb) {
  dslinterface* iface = owner(arg);
  datapipe* dp = iface->pipe;
  // Without a pipe, or with IPv4 off in it, the call ends silently: no connecting report is made
  // and the reconnect bit stays set.
  if (!dp || !dp_ip4_enabled(dp)) return;
  start_ipv4(iface, dp, skb, true);
}

void atmip_setup_connection_ipv6(void* arg, sk_buff* skb) {
  dslinterface* iface = owner(arg);
  datapipe* dp = iface->pipe;
  if (!dp || !dp_ip6_enabled(dp)) return;
  // Draws a new interface identifier for each connection attempt. It must happen before
  // dp_ip6ctl_connect(), so that the attempt already uses the new link-local address.
  if (iface->config->use_random_ifaceid) random_linklocal(iface);
  dslenv->dslcb_connecting(iface, 1, skb);
  __atomic_fetch_and(&iface->doreconnect, ~2u, __ATOMIC_ACQ_REL);
  dp_ip6ctl_connect(dp);
}

// Only a family whose routes the finish registered can be routed.
void set_family_routing(dslinterface* iface, u32 family, u32 on) {
  // routes_added has one bit per family: family 0 is tested with 1, family 1 with 2.
  if (!(iface->routes_added & (1u << family))) return;
  if (family == 0) dslinterface_set_ipv4_routing(iface, on);
  else dslinterface_set_ipv6_routing(iface, on);
}

}  // namespace

// Without masquerading the interface's address belongs to the host side: the address in this
// pipe's receive direction becomes the send address of every listed interface on the same
// netiface. iface->pipe must be set. With masquerading nothing is changed.
void dsliface_hand_over_address(dslinterface* iface) {
  if (!iface->config->no_masquerading) return;
  const be32 addr = dp_get_rcv_ipaddr(iface->pipe);
  // The table can have empty slots and interfaces whose pipe is not built yet, so both are tested
  // before use.
  for (dslinterface* o : dslglob.ifaces)
    if (o && o->pipe && o->netiface == iface->netiface) dp_set_snd_ipaddr(o->pipe, addr);
  dp_set_ipmasq_transparent(iface->pipe);
}

namespace {

void atmip_connected_ipv4(datapipe*, void* arg) {
  dslinterface* iface = owner(arg);
  // The connected flag, the routes and the address are set before the report, so whoever acts on
  // the report finds them in place.
  dsliface_set_connected(iface, 0, 1);
  if (iface->route_control_automatic) set_family_routing(iface, 0, 1);
  dsliface_hand_over_address(iface);
  dslinterface_connected_report(iface, 0);
}

// IPv4 waiting in a softwire mode goes on once IPv6 is up.
void atmip_connected_ipv6(datapipe* dp, void* arg) {
  dslinterface* iface = owner(arg);
  dsliface_set_connected(iface, 1, 1);
  if (iface->route_control_automatic) set_family_routing(iface, 1, 1);
  dslinterface_connected_report(iface, 1);
  // Goes on only if the IPv4 chain is still connecting, as softwire_start() left it. An IPv4 side
  // that is idle or already connected is not touched.
  if (!dp_ip4_mode_is_tunnel(dp) || dpmodchain_get_connstatus(&dp->ipv4chain) != DP_CONN_CONNECTING) return;
  if (dslite_only_without_aftr(iface, dp)) dpmodchain_disconnected(&dp->ipv4chain);
  else dp_ip4ctl_connect(dp);
}

// One path for all pipe kinds. With `direct`, used by GRE and LISP, the core callback is called
// straight and the reconnect check does not ask for the family's own enabled flag; otherwise the
// report goes through dslinterface_disconnected_report().
void family_down(dslinterface* iface, u32 family, int kind, bool direct) {
  dsliface_set_connected(iface, family, 0);
  // Routing is taken away only when it is tied to the connection; with only_route_when_connected
  // off, the routes stay as they were over the disconnect.
  if (iface->route_control_automatic && iface->config->only_route_when_connected) set_family_routing(iface, family, 0);
  const u32 fam_enabled = family == 0 ? iface->enabled_ipv4 : iface->enabled_ipv6;
  // The reconnect check runs before the disconnect is reported and is skipped for a disabled
  // interface. It is told only whether kind was nonzero; the report passes on the full value.
  if (iface->enabled && (direct || fam_enabled)) reconnect_check_after_disconnect(iface, family, kind != 0);
  if (direct) dslenv->dslcb_disconnected(iface, u32(kind), family);
  else dslinterface_disconnected_report(iface, u32(kind), family);
}

void atmip_disconnected_ipv4(datapipe*, int kind, void* arg) { family_down(owner(arg), 0, kind, false); }
void atmip_disconnected_ipv6(datapipe*, int kind, void* arg) { family_down(owner(arg), 1, kind, false); }

// GRE and LISP report to the core directly.
void tunnel_connected(dslinterface* iface, u32 family) {
  dsliface_set_connected(iface, family, 1);
  if (iface->route_control_automatic) set_family_routing(iface, family, 1);
  // The handover deals with an IPv4 address, so the IPv6 side skips it.
  if (family == 0) dsliface_hand_over_address(iface);
  dslenv->dslcb_connected(iface, iface->encap, iface->linkhdrlen, iface->vlan, nullptr, family);
}
void tunnel_connected_ipv4(datapipe*, void* arg) { tunnel_connected(owner(arg), 0); }
void tunnel_connected_ipv6(datapipe*, void* arg) { tunnel_connected(owner(arg), 1); }
void tunnel_disconnected_ipv4(datapipe*, int kind, void* arg) { family_down(owner(arg), 0, kind, true); }
void tunnel_disconnected_ipv6(datapipe*, int kind, void* arg) { family_down(owner(arg), 1, kind, true); }

void gre_setup_connection_ipv4(void* arg, sk_buff* skb) {
  dslinterface* iface = owner(arg);
  datapipe* dp = iface->pipe;
  if (!dp) return;
  // GRE passes false and so never tries a softwire: IPv4 starts by DHCP or with the static address
  // at once.
  start_ipv4(iface, dp, skb, false);
}
// Clears the reconnect bit and starts nothing, nor does it report an attempt to the core.
void gre_setup_connection_ipv6(void* arg, sk_buff*) {
  dslinterface* iface = owner(arg);
  if (iface->pipe && dp_ip6_enabled(iface->pipe)) __atomic_fetch_and(&iface->doreconnect, ~2u, __ATOMIC_ACQ_REL);
}
// For LISP a connection request only clears the family's reconnect bit; the pipe is not even
// looked at.
void lisp_setup_connection_ipv4(void* arg, sk_buff*) {
  __atomic_fetch_and(&owner(arg)->doreconnect, ~1u, __ATOMIC_ACQ_REL);
}
void lisp_setup_connection_ipv6(void* arg, sk_buff*) {
  __atomic_fetch_and(&owner(arg)->doreconnect, ~2u, __ATOMIC_ACQ_REL);
}

// --- shared pipe callbacks ----------------------------------------------------

void routes_committed(datapipe*, void* arg) { dslenv->dslcb_routes_committed(owner(arg)); }
void ipv4_mtu(datapipe*, void* arg, u16 mtu) { dslenv->dslcb_ip4_mtu(owner(arg), u32(mtu)); }

// A failed online check takes down the whole interface, not one family.
void online_disconnect(datapipe*, void* arg) { dslinterface_disconnect(owner(arg)); }
void onlinecheck_status(datapipe*, void* arg, ...) {
  va_list ap;
  va_start(ap, arg);
  // The type read here must match what the pipe passes after arg, as the compiler cannot check
  // variable arguments.
  const u32 status = va_arg(ap, u32);
  va_end(ap);
  dslenv->dslcb_onlinecheck_status(owner(arg), status);
}
void bfdecho_status(datapipe*, void* arg, ...) {
  va_list ap;
  va_start(ap, arg);
  // The two values are fetched in separate statements because C++ leaves the order of evaluation
  // of call arguments open; two va_arg in the call itself could swap active and state.
  const u32 active = va_arg(ap, u32);
  const u32 state = va_arg(ap, u32);
  va_end(ap);
  dslenv->dslcb_bfdecho_status(owner(arg), active, state);
}

// DHCPv4 client reports, passed on with the interface first.
void dhcp_tr069info(void* arg, const char* url, const char* code) { dslenv->dslcb_tr069info(owner(arg), url, code); }
void dhcp_uspinfo(void* arg, const char* t1, const char* t2, const char* t3, const char* t4, const char* t5) {
  dslenv->dslcb_uspinfo(owner(arg), t1, t2, t3, t4, t5);
}
void dhcp_dnsdomain(void* arg, const char* domain) { dslenv->dslcb_dnsdomain(owner(arg), domain); }
void dhcp_sipserver(void* arg, const char* server) { dslenv->dslcb_sipserver(owner(arg), server); }
void dhcp_renew(void* arg) { dslenv->dslcb_renewcb(owner(arg)); }
// The client gives the length before the value, the core's callback wants the value first, so the
// two change places.
void dhcp_replicate(void* arg, u8 code, u32 len, const u8* value) {
  dslenv->dslcb_replicate_dhcpoption(owner(arg), code, value, len);
}
// The zero-touch slot is optional and looked at with each report.
void dhcp_zerotouch(void* arg, const char* text) {
  if (dslenv->dslcb_dhcpoption_zerotouch) dslenv->dslcb_dhcpoption_zerotouch(owner(arg), text);
}

// Builds fe80::/64 with either a random or a MAC-derived interface identifier; bytes 2 to 7 stay
// zero from the initializer. The result goes into iface->pipe, so the pipe must be assigned before
// this is called.
void eui64_linklocal(dslinterface* iface, bool random) {
  u8 ll[16] = {0xfe, 0x80};
  if (random) {
    get_random_bytes(ll + 8, 8);
    // Clears the universal/local bit, so the random identifier does not claim to come from a
    // globally unique MAC: a first byte of 0xff becomes 0xfd.
    ll[8] &= u8(~0x02);
  } else {
    const u8* m = iface->own_mac;
    // The MAC is split in the middle by ff:fe and the universal/local bit is set:
    // 00:11:22:33:44:55 gives fe80::211:22ff:fe33:4455.
    ll[8] = m[0] | 0x02;
    ll[9] = m[1];
    ll[10] = m[2];
    ll[11] = 0xFF;
    ll[12] = 0xFE;
    ll[13] = m[3];
    ll[14] = m[4];
    ll[15] = m[5];
  }
  dp_set_ipv6_linklocal(iface->pipe, ll, nullptr);
}
void random_linklocal(dslinterface* iface) { eui64_linklocal(iface, true); }

// An option number in decimal, octal with a leading 0 or hexadecimal with 0x.
bool parse_option(const char* t, u32* out) {
  if (!t || !*t) return false;
  char* end = nullptr;
  const unsigned long v = strtoul(t, &end, 0);
  // The whole text must be a number that fits an option code: "61" and "0x3d" both give 61, while
  // "61x", "08" and "256" are refused. On failure *out is not written.
  if (*end || v > 255) return false;
  *out = u32(v);
  return true;
}

// Connects the DHCP client to the core. The small dhcp_* functions call their slot without testing
// it, so each is installed only if the core has filled that slot.
void wire_dhcp_reports(dslinterface* iface, datapipe* dp) {
  const dslifaceenv* e = dslenv;
  const dslifaceconfig* cfg = iface->config;
  if (e->dslcb_tr069info) dp_dhcpc_set_tr069info_cb(dp, dhcp_tr069info, iface);
  if (e->dslcb_uspinfo) dp_dhcpc_set_uspinfo_cb(dp, dhcp_uspinfo, iface);
  if (e->dslcb_dnsdomain) dp_dhcpc_set_dnsdomain_cb(dp, dhcp_dnsdomain, iface);
  if (e->dslcb_sipserver) dp_dhcpc_set_sipserver_cb(dp, dhcp_sipserver, iface);
  if (e->dslcb_renewcb) dp_dhcpc_set_renew_cb(dp, dhcp_renew, iface);
  if (e->dslcb_replicate_dhcpoption) {
    for (const STRINGLIST* s = cfg->replicate_dhcpoptions; s; s = s->next) {
      u32 code;
      // An entry that is no valid option number is skipped and the rest of the list still counts.
      if (parse_option(s->string, &code)) dp_dhcpc_replicate_dhcpoption(dp, code);
    }
    dp_dhcpc_set_replicate_dhcpoption_cb(dp, dhcp_replicate, iface,
                                         u32(cfg->set_replicate_dhcpoptions_in_parameter_request_list));
  }
  // Installed without a test, unlike the others, because dhcp_zerotouch() checks the slot itself
  // when a report comes.
  dp_dhcpc_set_dhcpoption_zerotouch_cb(dp, dhcp_zerotouch, iface);
  for (const STRINGLIST* s = cfg->ignore_dhcpoptions; s; s = s->next) {
    u32 code;
    if (parse_option(s->string, &code)) dp_dhcpc_ignore_dhcpoption(dp, code);
  }
  dp_dhcpc_unset_ignored_dhcpoptions_in_parameter_request_list(
      dp, u32(cfg->unset_ignored_dhcpoptions_in_parameter_request_list));
  const u32 mode = u32(cfg->dhcp_auth_mode);
  // None and delayed are set without a token. Any other mode is passed on only with a non-empty
  // token; lacking one, no authentication call is made at all.
  if (mode == auth_none) dp_dhcpc_set_auth_option(dp, DHCPC_AUTH_NONE, nullptr);
  else if (mode == auth_delayed) dp_dhcpc_set_auth_option(dp, DHCPC_AUTH_DELAYED, nullptr);
  else if (cfg->dhcp_auth_token && *cfg->dhcp_auth_token) dp_dhcpc_set_auth_option(dp, mode, cfg->dhcp_auth_token);
  dp_dhcpc_set_requests_with_client_id(dp, u32(cfg->dhcp_requests_with_client_id), cfg->dhcp_requests_fix_client_id);
  dp_dhcpc_set_ignore_options_in_renewing(dp, u32(cfg->dhcp_ignore_options_in_renewing));
}

void dhcp_basics(dslinterface* iface, datapipe* dp) {
  const dslencap_ether_cfg& e = iface->config->etherencapcfg;
  // This flag is what start_ipv4_native() later reads to choose the client over the static
  // address.
  iface->dhcp = 1;
  if (iface->srvcfg && iface->srvcfg->dhcpc_hostname) dp_dhcpc_set_hostname(dp, iface->srvcfg->dhcpc_hostname);
  if (e.class_identifier && *e.class_identifier) dp_dhcpc_set_class_identifier(dp, e.class_identifier);
  if (be32_to_cpu(e.ipaddr)) dp_dhcpc_set_prefered_ipaddr(dp, e.ipaddr);
}

void static_ipv4(dslinterface* iface, datapipe* dp) {
  const dslencap_ether_cfg& e = iface->config->etherencapcfg;
  dp_set_snd_ipaddr(dp, e.ipaddr);
  dp_set_netmask(dp, e.netmask);
  dp_set_gateway(dp, e.gateway);
  dp_set_ipv4_dnsservers(dp, e.dns1, e.dns2);
  dp_clear_routes(dp, kRouteKindDns);
  for (be32 d : {e.dns1, e.dns2})
    if (be32_to_cpu(d)) dp_add_route(dp, d, 32, be32{}, kRouteKindDns);
}

// A configured MTU may only lower the send MTU, and never below 577.
void apply_mtu(dslinterface* iface, datapipe* dp) {
  const u32 mtu = iface->config->mtu;
  // With a send MTU of 1500, a configured 1492 is taken, while 576, 1500 and an unset 0 all leave
  // it alone.
  if (mtu >= 577 && mtu < dp_get_snd_mtu(dp)) dp_set_snd_mtu(dp, u16(mtu));
}

// Without masquerading the receive side gets the configured address itself; otherwise it gets the
// netiface's address, or zero if there is no netiface, and the pipe translates between the two
// sides.
void nat_mode(dslinterface* iface, datapipe* dp) {
  if (!ipv4_part(iface)) return;
  if (iface->config->no_masquerading) {
    dp_set_rcv_ipaddr(dp, iface->config->etherencapcfg.ipaddr);
    dp_set_ipmasq_transparent(dp);
  } else {
    dp_set_rcv_ipaddr(dp, iface->netiface ? iface->netiface->ipaddr : be32{});
    dp_set_ipmasq_masquerading(dp);
  }
}

// IPv4 routing of a new IP pipe: on when route control is off, else by the
// family and `only_route_when_connected`.
void initial_routing(dslinterface* iface, u32 family) {
  // Serves both families and only records the wish in the interface. Under automatic control with
  // only_route_when_connected it records 0, and the connected callback switches routing on later.
  const u32 enabled = family == 0 ? iface->enabled_ipv4 : iface->enabled_ipv6;
  u32 on = 1;
  if (iface->route_control_automatic) on = enabled && !iface->config->only_route_when_connected;
  (family == 0 ? iface->route_enabled_ipv4 : iface->route_enabled_ipv6) = on;
}

// Runs on every setup call, for new and for kept pipes, so changed online check and BFD echo
// settings reach a pipe that already exists.
void pipe_common_tail(dslinterface* iface, datapipe* dp, void (*committed)(datapipe*, void*), u32 online) {
  dp_set_commit_routesfunc(dp, committed, iface);
  dsliface_setup_onlinecheck(iface, dp);
  dsliface_setup_bfdecho(iface, dp);
  // The value is written back into the configuration as well as reported: 1 for the IP, VPN and
  // GRE pipes, 0 for LISP.
  iface->config->stay_always_online = s32(online);
  dslenv->dslcb_stay_always_online(iface, online);
}

// GRE and LISP, new or kept pipe: routing per family, then what every pipe gets.
datapipe* tunnel_tail(dslinterface* iface, datapipe* dp, u32 online) {
  initial_routing(iface, 0);
  initial_routing(iface, 1);
  pipe_common_tail(iface, dp, routes_committed, online);
  return dp;
}

// Creates, names and fills a pipe but does not complete or publish it. The caller still sets what
// must be known before dp_create_complete() and then assigns iface->pipe.
datapipe* new_pipe(dslinterface* iface, dsliface_pipekind kind, bool dhcp, u32 pkttype,
                   void (*snd)(void*, sk_buff*), void (*rcv)(void*, sk_buff*)) {
  // The interface is the context of both ends, which is why every callback can get it back with
  // owner().
  datapipe* dp = dp_create(pkttype, DP_SEC_HOST, iface, snd, snd_drop, snd_filtered, iface, rcv, rcv_drop,
                           rcv_filtered);
  if (!dp) return nullptr;
  const char* names[64];
  // The longest chain, Ethernet with all options on, has 50 modules, so 64 leaves room; a chain
  // that outgrows it makes the setup fail instead of being cut.
  const int n = build_chain(iface, kind, dhcp, names, 64);
  bool ok = n >= 0 && !dp_setname(dp, iface->name);
  // Stops at the first module that cannot be added. The pipe has not been assigned to the
  // interface yet, so it can be destroyed directly.
  for (int k = 0; ok && k < n; k++) ok = !dp_add_module(dp, names[k]);
  if (!ok) {
    dp_destroy(dp);
    return nullptr;
  }
  return dp;
}

// Installs the callbacks per family; a caller that leaves a family out passes null for its
// functions, which are then not used. `allow` adds the dslinterface_connect_check() gate, which
// the GRE and LISP pipes go without.
void set_chain_callbacks(datapipe* dp, dslinterface* iface, bool v4, bool v6,
                         void (*conn4)(datapipe*, void*), void (*disc4)(datapipe*, int, void*),
                         void (*conn6)(datapipe*, void*), void (*disc6)(datapipe*, int, void*),
                         void (*setup4)(void*, sk_buff*), void (*setup6)(void*, sk_buff*), bool allow) {
  if (v4) {
    if (allow) dpmodchain_set_connect_allowfunc(&dp->ipv4chain, connect_allowed_ipv4, iface);
    dpmodchain_set_connstatus_callbacks(&dp->ipv4chain, conn4, nullptr, nullptr, disc4, iface);
    dpmodchain_set_connectfunc(&dp->ipv4chain, setup4, iface);
  }
  if (v6) {
    if (allow) dpmodchain_set_connect_allowfunc(&dp->ipv6chain, connect_allowed_ipv6, iface);
    dpmodchain_set_connstatus_callbacks(&dp->ipv6chain, conn6, nullptr, nullptr, disc6, iface);
    dpmodchain_set_connectfunc(&dp->ipv6chain, setup6, iface);
  }
}

}  // namespace

// The encapsulation is asked before the kind flags, so an RBE interface is Ethernet even with a
// VPN flag set, and IPsec wins if both VPN flags are set.
dsliface_pipekind dsliface_pipekind_of(const dslinterface* iface) {
  switch (iface->encap) {
    case DSLENCAP_RBE: return dsliface_pipekind::ether;
    case DSLENCAP_GRE: return dsliface_pipekind::gre;
    case DSLENCAP_LISP: return dsliface_pipekind::lisp;
    default: break;
  }
  if (has_kind(iface, DSLIFACE_KIND_IPSEC_VPN)) return dsliface_pipekind::ipsec;
  if (has_kind(iface, DSLIFACE_KIND_WG_VPN)) return dsliface_pipekind::wireguard;
  return dsliface_pipekind::ip;
}

// Lists the modules an interface would get without building a pipe. Returns their number, or -1 if
// they do not fit max; the array gets no end mark, so the number is needed to read it.
int dsliface_chain(const dslinterface* iface, dsliface_pipekind kind, const char** names, int max) {
  const dslencap_ether_cfg& e = iface->config->etherencapcfg;
  const bool dhcp = kind == dsliface_pipekind::ether ? e.use_dhcp : e.use_dhcp_if_not_encap_ether;
  return build_chain(iface, kind, dhcp, names, max);
}

// Turns the interface's IPv6 mode into one for the pipe: 3 is treated like 1, the listed modes
// pass unchanged, and the rest, such as 13 or 16, become 0.
u32 dsliface_pipe_ip6mode(u32 m) {
  if (m == 1 || m == 3) return 1;
  if (m == 2 || (m >= 4 && m <= 12) || m == 14 || m == 15 || m == 17) return m;
  return 0;
}

void dsliface_pipe_debug(datapipe* dp) {
  const int dbg = debug_gethandle("datapipe");
  const int trc = debug_gethandle("datapipetrace");
  // A negative handle means the debug name is unknown, and its value must not be asked then. The
  // switches are only turned on here, never off.
  if (dbg >= 0 && debug_handle_value(dbg)) dp_set_debug(dp, 1);
  if (trc >= 0 && debug_handle_value(trc)) dp_set_trace(dp, 1);
}

void dsliface_setup_onlinecheck(dslinterface* iface, datapipe* dp) {
  dp_onlinecheck_set_config(dp, &iface->config->onlinecheck);
  dp_onlinecheck_set_disconnect_function(dp, online_disconnect, iface);
  // The known servers of both families are marked old, the configured fallbacks are added, and the
  // commit closes the change. The three steps belong together in this order, as this runs again on
  // a kept pipe.
  dp_onlinecheck_dnsservers_mark_old(dp, 4, 1);
  dp_onlinecheck_dnsservers_mark_old(dp, 6, 1);
  for (const INADDRLIST* a = iface->config->onlinecheck_fallback_dnsserver; a; a = a->next) {
    if (a->inaddr.family == 2) {  // AF_INET
      be32 v4;
      // The address is kept as bytes, so it is copied rather than read through a cast, which could
      // break alignment rules. Any family other than 2 is taken as IPv6.
      memcpy(&v4, a->inaddr.addr, 4);
      dp_onlinecheck_dnservers_add_v4(dp, v4, 1);
    } else {
      dp_onlinecheck_dnservers_add_v6(dp, a->inaddr.addr, 1);
    }
  }
  dp_onlinecheck_dnservers_commit(dp);
  dp_onlinecheck_set_status_cb(dp, onlinecheck_status, iface);
}

void dsliface_setup_bfdecho(dslinterface* iface, datapipe* dp) {
  dp_bfdecho_set_config(dp, &iface->config->bfdecho);
  dp_bfdecho_set_status_cb(dp, bfdecho_status, iface);
}

// Builds the pipe of Ethernet, IP, IPsec and WireGuard interfaces, or refreshes a kept one. Most
// settings lie inside the new-pipe branch, so changing them needs a new pipe; only what follows
// that branch is applied on every call. Returns null if the build fails.
datapipe* setup_ipatm_pipe(u32 nr, dslinterface* iface) {
  datapipe* dp = iface->pipe;
  const dsliface_pipekind kind = dsliface_pipekind_of(iface);
  if (!dp) {
    dslifaceconfig* cfg = iface->config;
    const bool lte = cfg->sync_group_link && cfg->sync_group_link->media_type == 5;
    const bool dhcp = wants_dhcp(iface);
    const bool ether = kind == dsliface_pipekind::ether;
    dp = new_pipe(iface, kind, dhcp, ether ? DP_PKTTYPE_ETHER : DP_PKTTYPE_RAWIP, atmip_snd_packet, atmip_rcv_packet);
    if (!dp) return nullptr;
    // Only Ethernet pipes join the LISP group here, although the plain IP chain can hold the
    // lispdiv modules too.
    if (ether && iface->lispgroup >= 0) {
      dp_setlispgroup(dp, iface->lispgroup);
      dp_lisp_attach_context(dp, &lispglob);
    }
    dp_ip6_set_mode(dp, dsliface_pipe_ip6mode(iface->ipv6mode));
    if (kind == dsliface_pipekind::ipsec || kind == dsliface_pipekind::wireguard) {
      dp_setvpntype(dp, kind == dsliface_pipekind::ipsec ? 1 : 2);
      dp_ipxfrm_attach_context(dp, &ipsecglob);
    } else if (has_kind(iface, DSLIFACE_KIND_IPSEC_OUTER)) {
      dp_ipxfrm_attach_context(dp, &ipsecglob);
    }
    dp_set_ipfrag_packetlimit(dp, 81, 90);
    // Nonzero means failure. The pipe is still private to this function, so destroying it is
    // enough and iface->pipe stays null.
    if (dp_create_complete(dp)) {
      dp_destroy(dp);
      return nullptr;
    }
    dp_set_lte_hack(dp, lte);
    if (ether) {
      if (cfg->arp_reply_for_any_net_enabled) dp_set_etherarp_reply_for_any_local(dp, 1);
      dp_set_macaddr(dp, iface->own_mac);
    }
    // The pointer is published only after the pipe is complete, and rcu_assign_pointer() makes
    // sure that a reader who sees it also sees the finished contents. eui64_linklocal() below
    // already depends on it.
    rcu_assign_pointer(iface->pipe, dp);
    if (ether) eui64_linklocal(iface, cfg->use_random_ifaceid);
    dp_set_is_erouter(dp, u32(cfg->is_erouter));
    dp_set_emta_fake_pacm(dp, u32(cfg->fakepacm));
    dp_setifacenr(dp, s32(nr));
    nat_mode(iface, dp);
    if (cfg->noltpconfig) set_dp_parameters_ip6mode(dp, cfg->noltpconfig, u32(cfg->no_firewall), 1);
    if (iface->srvcfg) setup_dns(dp, &iface->srvcfg->dns1, &iface->srvcfg->dns2);
    if (ipv4_part(iface)) {
      set_chain_callbacks(dp, iface, true, false, atmip_connected_ipv4, atmip_disconnected_ipv4, nullptr, nullptr,
                          atmip_setup_connection_ipv4, nullptr, true);
      if (dslglob.ipmasqrange) dp_ipmasq_set_portrange(dp, dslglob.ipmasqrange);
      if (dhcp) {
        dhcp_basics(iface, dp);
        if (dslglob.mode & DSLIFACEGLOB_MODE_PELK) dp_dhcpc_pelk_special(dp, 1);
        dp_dhcpc_set_tr111_suffix(dp, u32(cfg->etherencapcfg.dhcp_tr111_suffix));
      } else {
        static_ipv4(iface, dp);
      }
      apply_mtu(iface, dp);
      initial_routing(iface, 0);
      dp_set_commit_routesfunc(dp, routes_committed, iface);
      // Follows dhcp_basics(), and only for DHCP: the dhcpc module is in the chain just in that
      // case.
      if (dhcp) wire_dhcp_reports(iface, dp);
    }
    if (ipv6_part(iface)) {
      initial_routing(iface, 1);
      set_chain_callbacks(dp, iface, false, true, nullptr, nullptr, atmip_connected_ipv6, atmip_disconnected_ipv6,
                          nullptr, atmip_setup_connection_ipv6, true);
      if (cfg->etherencapcfg.class_identifier && *cfg->etherencapcfg.class_identifier)
        dp_set_ipv6_class_identifier(dp, cfg->etherencapcfg.class_identifier);
    }
    // Modes of 12 and above are not handed to the pipe, which then keeps the IPv4 mode it has.
    if (iface->ipv4mode < 12) dp_ip4_set_mode(dp, iface->ipv4mode);
    dsliface_pipe_debug(dp);
  }
  if (kind == dsliface_pipekind::wireguard) {
    // Stands outside the new-pipe branch, so a kept WireGuard pipe gets these limits again on each
    // setup.
    dp_set_mtu(dp, 65535, 1392);
    dp_ip6_set_mtu_via_pipe(dp, 1392);
  }
  dp_set_mtu_cb(dp, ipv4_mtu, iface);
  pipe_common_tail(iface, dp, routes_committed, 1);
  return dp;
}

datapipe* setup_gre_pipe(u32 nr, dslinterface* iface) {
  dslifaceconfig* cfg = iface->config;
  // Without a server name there is nothing to tunnel to; this leaves before the flag or the pipe
  // is touched.
  if (!cfg->gre_server_cfg.server || !*cfg->gre_server_cfg.server) return nullptr;
  // Set before the pipe is built, so it remains set even if the build below fails.
  dsliface_set_flag(iface, DSLIFACE_F_SHOWTIME);
  datapipe* dp = iface->pipe;
  if (!dp) {
    const bool dhcp = wants_dhcp(iface);
    dp = new_pipe(iface, dsliface_pipekind::gre, dhcp, DP_PKTTYPE_RAWIP, gre_snd_packet, host_rcv_packet);
    if (!dp) return nullptr;
    dp_ip4_set_mode(dp, 0);
    dp_ip6_set_mode(dp, 0);
    if (dp_create_complete(dp)) {
      dp_destroy(dp);
      return nullptr;
    }
    rcu_assign_pointer(iface->pipe, dp);
    dp_setifacenr(dp, s32(nr));
    nat_mode(iface, dp);
    set_dp_parameters_ip6mode(dp, cfg->noltpconfig, u32(cfg->no_firewall), 0);
    // Both families get their callbacks without a test, matching the fixed GRE chain that always
    // holds both.
    set_chain_callbacks(dp, iface, true, true, tunnel_connected_ipv4, tunnel_disconnected_ipv4, tunnel_connected_ipv6,
                        tunnel_disconnected_ipv6, gre_setup_connection_ipv4, gre_setup_connection_ipv6, false);
    if (dslglob.ipmasqrange) dp_ipmasq_set_portrange(dp, dslglob.ipmasqrange);
    if (dhcp) dhcp_basics(iface, dp);
    else static_ipv4(iface, dp);
    apply_mtu(iface, dp);
    dsliface_pipe_debug(dp);
  }
  return tunnel_tail(iface, dp, 1);
}

// The addresses come from the global LISP state and not from the interface's configuration: each
// family is on only if an EID of it exists. There is no DHCP.
datapipe* setup_lisp_pipe(u32 nr, dslinterface* iface) {
  dsliface_set_flag(iface, DSLIFACE_F_SHOWTIME);
  datapipe* dp = iface->pipe;
  if (!dp) {
    dp = new_pipe(iface, dsliface_pipekind::lisp, false, DP_PKTTYPE_RAWIP, lisp_snd_packet, host_rcv_packet);
    if (!dp) return nullptr;
    dp_lisp_attach_context(dp, &lispglob);
    dp_ip6_set_mode(dp, 0);
    const bool eid4 = lispglob.neid4 != 0;
    const bool eid6 = lispglob.neid6 != 0;
    if (eid4) {
      dp_set_netmask(dp, cpu_to_be32(0xFFFFFFFFu));
      const be32 eid = lispglob.eid4_plen == 32 ? lispglob.eid4 : cpu_to_be32(be32_to_cpu(lispglob.eid4) + 1);
      dp_set_ipaddr(dp, iface->netiface ? iface->netiface->ipaddr : be32{}, eid);
    }
    if (eid6) {
      u8 gua[16];
      // Works on a copy so that the shared EID prefix stays unchanged. Setting the lowest bit
      // turns 2001:db8:: into 2001:db8::1 and leaves an odd address as it is.
      memcpy(gua, lispglob.eid6, 16);
      gua[15] |= 1;
      dp_set_ipv6_gua(dp, gua, nullptr);
    }
    if (dp_create_complete(dp)) {
      dp_destroy(dp);
      return nullptr;
    }
    // A family without an EID is switched off here, with 4 for IPv4 and 0 for IPv6, though its
    // modules are in the chain.
    dp_ip4_set_mode(dp, eid4 ? 0 : 4);
    dp_ip6_set_mode(dp, eid6 ? 12 : 0);
    rcu_assign_pointer(iface->pipe, dp);
    dp_setifacenr(dp, s32(nr));
    set_dp_parameters_ip6mode(dp, iface->config->noltpconfig, u32(iface->config->no_firewall), eid6);
    set_chain_callbacks(dp, iface, true, true, tunnel_connected_ipv4, tunnel_disconnected_ipv4, tunnel_connected_ipv6,
                        tunnel_disconnected_ipv6, lisp_setup_connection_ipv4, lisp_setup_connection_ipv6, false);
    if (dslglob.ipmasqrange) dp_ipmasq_set_portrange(dp, dslglob.ipmasqrange);
    apply_mtu(iface, dp);
    dsliface_pipe_debug(dp);
  }
  // The 0 records that a LISP interface is not to stay always online, unlike the other pipe kinds.
  return tunnel_tail(iface, dp, 0);
}
