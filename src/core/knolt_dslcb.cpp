// The interface callbacks of the core. Most turn a report of the interface
// layer, its pipe's modules or the PPP layer into an event record for the
// daemon; the others set up trace points, deliver received packets towards
// the LAN, decide whether an interface may connect and hand out the PPP
// channel engines.
#include "core/knolt_dslcb.h"

#include <cstring>

#include "connection/dslinterface.h"
#include "connection/dslinterface_ops.h"
#include "connection/pppoe_etherdevice.h"
#include "connection/ttychannel.h"
#include "core/knolt.h"
#include "core/knolt_event.h"
#include "core/knolt_net.h"
#include "core/knolt_rows.h"
#include "core/knolt_sender.h"
#include "core/knolt_services.h"
#include "core/knolt_ttyvcc.h"
#include "datapipe/datapipe.h"
#include "datapipe/dpflow.h"
#include "datapipe/skbsupport.h"
#include "lan/guestflt.h"
#include "nat/ipmasq_entry.h"
#include "platform/kskbtrace.h"
#include "platform/printk.h"
#include "platform/slab.h"
#include "ppp/pppchannel.h"
#include "ppp/pppdp.h"
#include "qos/nqos_standin.h"
#include "qos/tezcounter.h"
#include "qos/tezsgc.h"
#include "support/kmod_packettrace.h"

namespace {

// Narrows the interface number to the one byte passed to the event calls; a number above 255 would
// wrap to its low byte.
u8 nr(const dslinterface* iface) { return u8(iface->number); }

// False for a null interface. The slot is read once because its number may be changed while
// packets flow.
bool is_special(const dslinterface* iface, unsigned which) {
  return iface && iface->number == READ_ONCE(dslglob.special[which]);
}

// ---- PPP channel engines ----

int pppoa_receive(void* ctx, sk_buff* skb) { return pppoachannel_receive(u32(reinterpret_cast<uintptr_t>(ctx)), skb); }
// Fits PPPoEReceive to the receive signature of the engine record, which wants a result; the
// answer is 0 whatever became of the packet.
int pppoe_receive(void* ctx, sk_buff* skb) {
  PPPoEReceive(ctx, skb);
  return 0;
}

// The three records are writable statics: knolt_pppengine_of hands out their addresses, and get
// and put count users in them. They are filled by position, so the order has to follow the members
// of pppengine.
pppengine pppoe_record = {0, reinterpret_cast<void*>(pppoe_etherdevice_get_etherdriver), &pppoechannel_engine,
                          pppoe_receive};
// Here the context is no pointer to an object: pppoa_receive turns it back into a 32-bit channel
// number.
pppengine pppoa_record = {0, reinterpret_cast<void*>(dsl_send_frame), &pppoachannel_engine, pppoa_receive};
pppengine tty_record = {0, const_cast<struct pppttydriver*>(&pppttydriver), &ttychannel_engine, ttychannel_receive};

// The engines' own use counts: the PPPoA engine's table is read-only, so
// its count is kept here.
uintptr_t pppoa_engine_uses;
// Finds the second of two counts. A record's usecount counts the interfaces holding it, while this
// one counts the holders of the engine itself and decides when init and exit run. The cast drops
// const in order to write, so an engine table that is truly read-only needs its own case here, as
// PPPoA has.
uintptr_t* engine_uses(pppengine* r) {
  if (r == &pppoa_record) return &pppoa_engine_uses;
  return &const_cast<channel_engine*>(r->engine)->usecount;
}

// ---- routes report ----

struct route_buf {
  // A kmalloc'd array, null until the first route arrives; send_routes frees it.
  knolt_ev_route* routes;
  // Entries filled so far, never above cap.
  size_t n;
  // Entries allocated: 0, then 16, 32, 64 and so on.
  size_t cap;
};

// Called by dslinterface_walk_routes once per route, with the route_buf as arg. A full array is
// replaced by one twice its size: the 17th route finds n and cap both 16, gets an array of 32, has
// the 16 old entries copied over and lands at index 16.
void add_route_to_cmdbuf(dslinterface*, u32 kind, be32 net, u32 len, be32 gw, void* arg) {
  auto* b = static_cast<route_buf*>(arg);
  if (b->n == b->cap) {
    const size_t cap = b->cap ? 2 * b->cap : 16;
    // GFP_ATOMIC because the walk may not be a place to sleep. On failure the old array stays
    // valid and n stays equal to cap, so the next route tries to grow again.
    auto* grown = static_cast<knolt_ev_route*>(kmalloc(cap * sizeof(knolt_ev_route), GFP_ATOMIC));
    if (!grown) return;  // the report carries the routes that fitted
    // On the first allocation there is no old array to copy from: routes is still null.
    if (b->n) memcpy(grown, b->routes, b->n * sizeof(knolt_ev_route));
    kfree(b->routes);
    b->routes = grown;
    b->cap = cap;
  }
  // Just the low byte of the prefix length goes into the record.
  b->routes[b->n++] = knolt_ev_route{net, len & 0xFF, gw, kind};
}

// An interface without routes still gives a report, with a null array and a count of 0. The array
// is freed as soon as the event call returns, so that call must not keep the pointer.
void send_routes(dslinterface* iface) {
  route_buf b{};
  dslinterface_walk_routes(iface, add_route_to_cmdbuf, &b);
  knolt_ev_routes(nr(iface), b.routes, b.n);
  kfree(b.routes);
}

// ---- the record callbacks ----

void cb_stay_always_online(dslinterface* i, u32 flag) { knolt_ev_stay_always_online(nr(i), flag); }
void cb_tr069info(dslinterface* i, const char* a, const char* b) { knolt_ev_tr069info(nr(i), a, b); }
// Gathers the five texts into the array form the event call takes. The array lives on the stack,
// so it is valid during the call and no longer.
void cb_uspinfo(dslinterface* i, const char* t1, const char* t2, const char* t3, const char* t4, const char* t5) {
  const char* const t[5] = {t1, t2, t3, t4, t5};
  knolt_ev_uspinfo(nr(i), t);
}
void cb_dnsdomain(dslinterface* i, const char* d) { knolt_ev_dnsdomain(nr(i), d); }
void cb_sipserver(dslinterface* i, const char* s) { knolt_ev_sipserver(nr(i), s); }
void cb_renewcb(dslinterface* i) { knolt_ev_renewed(nr(i)); }
void cb_replicate_dhcpoption(dslinterface* i, u32 option, const u8* data, u32 len) {
  knolt_ev_replicate_dhcpoption(nr(i), option, data, len);
}
void cb_dhcpoption_zerotouch(dslinterface* i, const char* t) { knolt_ev_dhcpoption_zerotouch(nr(i), t); }
void cb_created(dslinterface* i) { knolt_ev_created(nr(i)); }

// Picks the capture link type from the encapsulation. PPPoE shares the Ethernet value because its
// frames begin with an Ethernet header. An unlisted type gives back the value already stored, so
// the assignment in cb_attached then changes nothing.
u16 linktype_of(const dslinterface* i) {
  switch (i->llctype) {
    case LLCTYPE_IP: return 14;
    case LLCTYPE_PPP: return 9;
    case LLCTYPE_ETHER:
    case LLCTYPE_PPPOE: return 1;
    default: return i->trace_linktype;
  }
}

// Builds one trace point named after kind and interface, such as "dsliface.low." plus the name.
// The text in fixed is a pattern for the number: "traceDL%d" on interface 3 becomes traceDL3. Null
// when the allocation fails; the caller stores that null, and a later attach tries again.
kskbtrace* make_trace(const dslinterface* i, const char* kind, const char* type, int linktype, const char* fixed,
                      const char* desc) {
  kskbtrace* h = kskbtrace_alloc("dsliface.%s.%s", kind, i->name);
  if (!h) return nullptr;
  kskbtrace_set_type(h, type);
  kskbtrace_set_pcapencap(h, linktype);
  kskbtrace_set_ifname(h, fixed, int(i->number));
  kskbtrace_set_description(h, desc);
  kskbtrace_set_autoactivate(h, 1);
  // Has to come last: it declares the settings above complete.
  kskbtrace_cfgcomplete(h);
  return h;
}

// Sets up both kinds of tracing and then reports the attach. The link type is stored first because
// the packet trace slot and the low trace point both take it from there.
void cb_attached(dslinterface* i, u32 vci, u32 vpi, u32 encap, u32 hdrlen, const vlanparam* vlan,
                 const char* devname) {
  i->trace_linktype = linktype_of(i);
  // Interface numbers are shifted by 17 in the packet trace table, so interface 3 uses slot 20.
  // cb_freeing must apply the same shift, or it would reset another slot.
  const unsigned t = i->number + 17;
  kmod_packettrace_set_pcapencap(t, i->trace_linktype);
  kmod_packettrace_set_type(t, kmod_packettrace_type_dsliface);
  kmod_packettrace_set_name(t, i->name);
  const char* desc = i->vcc ? i->vcc->tracename : "";
  // A second attach keeps the handles of the first, which avoids a leak; cb_detached leaves them
  // alone and cb_freeing releases them. A kept handle also keeps the link type it was made with.
  if (!i->trace_lo) i->trace_lo = make_trace(i, "low", "dsliface", i->trace_linktype, "traceDL%d", desc);
  // The high trace is fed IP packets by dslcb_recv_ip_packet, so it has the fixed value
  // linktype_of gives for IP, whatever the encapsulation below.
  if (!i->trace_hi) i->trace_hi = make_trace(i, "high", "dslifacehigh", 14, "traceDH%d", desc);
  knolt_ev_attached(nr(i), vci, vpi, encap, hdrlen, vlan, devname);
}

void cb_encap_update(dslinterface* i, u32 vci, u32 vpi, u32 encap, u32 hdrlen, const vlanparam* vlan,
                     const char* devname) {
  knolt_ev_encap_update(nr(i), vci, vpi, encap, hdrlen, vlan, devname);
}
void cb_detached(dslinterface* i) { knolt_ev_detached(nr(i)); }

// The trace handles belong to the interface going away: nothing else
// frees them.
void cb_freeing(dslinterface* i) {
  // Same shift as in cb_attached.
  kmod_packettrace_reset_config(i->number + 17);
  if (i->trace_lo) kskbtrace_free(i->trace_lo);
  if (i->trace_hi) kskbtrace_free(i->trace_hi);
  // Cleared so that a later attach makes new handles and a second call here frees nothing twice.
  i->trace_lo = i->trace_hi = nullptr;
}

void cb_connecting(dslinterface* i, u32 value, sk_buff*) { knolt_ev_connecting(nr(i), value); }

// Sends the own MAC, for PPPoE the peer's MAC, then the connected event and, if value is 0, the
// routes. After that it settles VLAN auto-detection among the other interfaces, if bit 1 of the
// mode is set.
void cb_connected(dslinterface* i, u32 encap, u32 hdrlen, const vlanparam* vlan, const char* text, u32 value) {
  knolt_ev_usedmac(nr(i), i->own_mac);
  const char* acname = nullptr;
  u8 peer[6] = {};
  bool have_peer = false;
  if (encap == DSLENCAP_PPPOE && i->ppp) {
    acname = PPPDP_getacname(i->ppp, 0);
    // A negative result means no peer address is known; the connected event then gets null in
    // place of an address.
    have_peer = PPPDP_getgwmac(i->ppp, 0, peer) >= 0;
    knolt_ev_gwmac(nr(i), peer, 2);
  }
  if (i->pipe) dp_set_trafficanalyze_flowdestroyed_callback(i->pipe, ktrafficanalyzed_flow_destroyed_cb);
  knolt_ev_connected(nr(i), encap, hdrlen, vlan, acname, text, value, have_peer ? peer : nullptr);
  // With another value no routes are sent here; cb_routes_committed sends a list whenever routes
  // are committed.
  if (value == 0) send_routes(i);
  // VLAN auto-detection: the first Internet interface that connects
  // decides whether the line is tagged.
  if (!(READ_ONCE(dslglob.mode) & 0x2u)) return;
  // Bit 0 marks an interface as taking part. If an Internet participant connects untagged, the
  // participants that are not Internet are disabled; if it connects tagged, nothing changes. If
  // another interface connects with a VLAN, auto-detection is switched off on the participating
  // Internet interfaces.
  const bool takes_part = i->vlan_autodetect & 1u;
  if (takes_part && i->internet) {
    if (vlan) return;
    for (dslinterface* o : dslglob.ifaces)
      if (o && o != i && (o->vlan_autodetect & 1u) && !o->internet) dslinterface_set_enable(o, 0);
  } else if (vlan) {
    // No test against i is needed: this branch is reached only if i does not take part or is not
    // Internet, and the condition below skips it in both cases.
    for (dslinterface* o : dslglob.ifaces)
      if (o && (o->vlan_autodetect & 1u) && o->internet) dslinterface_vlanautodetect_disable(o);
  }
}

// Reports first, then undoes a pending VLAN change if vlan_restore is set.
void cb_disconnected(dslinterface* i, u32 first, u32 second) {
  knolt_ev_disconnected(nr(i), first, second);
  if (!i->vlan_restore) return;
  // Tagging on again, for pass-through on the same slot as well.
  dsl_activate_vlan_tagging(i);
  // Makes the restore a one-time step: the next disconnect leaves the tagging alone unless the
  // flag is set again.
  i->vlan_restore = 0;
}

void cb_redialinfo(dslinterface* i, u32 a, u32 b) { knolt_ev_redialinfo(nr(i), a, b); }
void cb_iproute_routes_enabled(dslinterface* i, u32 on) { knolt_ev_iproute_routes_enabled(nr(i), on); }
void cb_ip6_route_routes_enabled(dslinterface* i, u32 on) { knolt_ev_ip6_route_routes_enabled(nr(i), on); }
void cb_route_control_automatic_enabled(dslinterface* i, u32 f) { knolt_ev_route_control_automatic(nr(i), f); }
void cb_routes_committed(dslinterface* i) { send_routes(i); }
void cb_low_error(dslinterface* i, u32 code, const char* t) { knolt_ev_low_error(nr(i), code, t); }
void cb_ppp_error(dslinterface* i, u32 proto, u32 alert, const char* t) {
  knolt_ev_ppp_error(nr(i), u16(proto), alert, t);
}
void cb_outauth_okay(dslinterface* i, const char* t) { knolt_ev_outauth_okay(nr(i), t); }
void cb_other_error(dslinterface* i, u32 a, u32 b, u32 c, const char* t) { knolt_ev_other_error(nr(i), a, b, c, t); }
void cb_attack_detected(dslinterface* i, u32 a, u32 b) { knolt_ev_attack_detected(nr(i), a, b); }

void cb_src_address_report_v4(dslinterface*, be32 addr, u32 value, u32 flag) {
  nqos_tracking_online_v4(addr, value, flag);
}

// Tells the user management hook about new inbound connections. It does nothing while no hook is
// registered, and accepts only the special IPv4 interface and the two tunnels looked up by name;
// those lookups run only if the first comparison fails.
void cb_conntrack_newconnection_v4(dslinterface* i, const u8* conn) {
  auto hook = knolt_userman_slot<knolt_userman_newconn_fn>(knolt_userman_callbacks(), KNOLT_USERMAN_NEWCONN);
  if (!hook || !conn) return;
  if (!is_special(i, DSLIFACE_SPECIAL_IPV4) && i != dslinterface_get_by_name("tez-ipsec") &&
      i != dslinterface_get_by_name("tez-wg"))
    return;
  // The NAT's record: its inbound mark and the internal address.
  const conninfo* ci = reinterpret_cast<const conninfo*>(conn);
  if (!ci->inbound) return;
  u32 word;
  // Copies the address bytes as stored, so the hook gets them without a byte order conversion.
  memcpy(&word, &ci->internal_addr, sizeof word);
  hook(word);
}

// These two have nothing to report and just fill their positions in the callback table.
void cb_pppchan_connected(dslinterface*) {}
void cb_pppchan_disconnected(dslinterface*) {}

// The address is hidden from guests only if the interface is not Internet, its configuration asks
// for it and third is nonzero. In the other cases the entry is cleared, so an address hidden by an
// earlier report does not stay hidden once a condition no longer holds.
void cb_ip6_addrinfo(dslinterface* i, const u8* addr, u32 second, u32 third, u32 fourth, u8 fifth) {
  if (!i->internet && dsliface_cfg_hide_address(i->config) && third)
    guestflt_hide_ipv6_interface_address_set(i->name, addr);
  else
    guestflt_hide_ipv6_interface_address_clr(i->name, addr);
  knolt_ev_ip6_addrinfo(nr(i), addr, second, third, fourth, fifth);
}

void cb_ip6_gotbegin(dslinterface* i, u32 v) { knolt_ev_ip6_gotbegin(nr(i), v); }
void cb_ip6_dnsserver(dslinterface* i, u32 a, const u8* s, u32 c) { knolt_ev_ip6_dnsserver(nr(i), a, s, c); }
void cb_ip6_ntpserver(dslinterface* i, u32 a, const u8* d, u32 len) { knolt_ev_ip6_ntpserver(nr(i), a, d, len); }
void cb_ip6_gotcommit(dslinterface* i, u32 v) { knolt_ev_ip6_gotcommit(nr(i), v); }
void cb_ip6_tr069info(dslinterface* i, const char* a, const char* b) { knolt_ev_ip6_tr069info(nr(i), a, b); }
void cb_ip6_uspinfo(dslinterface* i, const char* t1, const char* t2, const char* t3, const char* t4,
                    const char* t5) {
  const char* const t[5] = {t1, t2, t3, t4, t5};
  knolt_ev_ip6_uspinfo(nr(i), t);
}
void cb_ip6_replicat_cb(dslinterface* i, u16 code, const u8* d, u32 len) {
  knolt_ev_ip6_replicate_dhcpoption(nr(i), code, d, len);
}
void cb_ip6_dhcpoption_zerotouch(dslinterface* i, const char* t) { knolt_ev_ip6_dhcpoption_zerotouch(nr(i), t); }
void cb_ip6_aftr(dslinterface* i, const u8* a) { knolt_ev_ip6_aftr(nr(i), a); }
void cb_ip6_aftrfqdn(dslinterface* i, const char* n) { knolt_ev_ip6_aftrfqdn(nr(i), n); }
void cb_ip6_noaftr(dslinterface* i) { knolt_ev_ip6_noaftr(nr(i)); }
void cb_ip6_nosoftwire(dslinterface* i) { knolt_ev_ip6_nosoftwire(nr(i)); }
void cb_ip4_actmode(dslinterface* i, u32 m) { knolt_ev_ip4_actmode(nr(i), m); }
void cb_ip4_port_restriction_notify(dslinterface* i, u8 a, u8 b, u8 c, u16 d) {
  knolt_ev_ip4_port_restriction(nr(i), a, b, c, d);
}
void cb_ip4_464xlat_detection_wanted(dslinterface* i, u8 f) { knolt_ev_ip4_464xlat_detection_wanted(nr(i), f); }
// The event takes third ahead of the length, the reverse of the order here. Both are u32, so the
// compiler would not notice a mix-up.
void cb_ip4_464xlat_prefix(dslinterface* i, const u8* prefix, u32 len, u32 third) {
  knolt_ev_ip4_464xlat_prefix(nr(i), third, len, prefix);
}

// A change of either MTU on an Internet interface passes on the pair, IPv4 and IPv6, as worked out
// by knolt_internet_mtus. That call must fill both values, as they are not initialised here.
void report_mtus_if_internet(const dslinterface* i) {
  if (!i->internet) return;
  u16 m4, m6;
  knolt_internet_mtus(&m4, &m6);
  kvpndcmd_report_mtus(m4, m6);
}
void cb_ip4_mtu(dslinterface* i, u16 mtu) {
  knolt_ev_ip4_mtu(nr(i), mtu);
  report_mtus_if_internet(i);
}
void cb_ip6_actmode(dslinterface* i, u32 m) { knolt_ev_ip6_actmode(nr(i), m); }
void cb_ip6_mtu(dslinterface* i, u16 mtu) {
  knolt_ev_ip6_mtu(nr(i), mtu);
  report_mtus_if_internet(i);
}
void cb_ip6_prefix_bound(dslinterface* i) { knolt_ev_ip6_prefix_bound(nr(i)); }
void cb_ip6_prefix_unbound(dslinterface* i, u32 v, const char* t) { knolt_ev_ip6_prefix_unbound(nr(i), v, t); }
void cb_ip6_prefixinfo(dslinterface* i, u32 a, const u8* prefix, u32 c, u32 d, u32 e, const u8* addr2, u32 g) {
  knolt_ev_ip6_prefixinfo(nr(i), a, prefix, c, d, e, addr2, g);
}
void cb_ip6_addr_learned(dslinterface* i, u32 v) { knolt_ev_ip6_addr_learned(nr(i), v); }

// The tracking gets each report, including those with flag 0. The user management hook gets only
// those with a nonzero flag from the special IPv6 interface.
void cb_src_address_report_v6(dslinterface* i, const u8* addr, u32 value, u32 flag) {
  nqos_tracking_online_v6(addr, value, flag);
  if (!flag || !is_special(i, DSLIFACE_SPECIAL_IPV6)) return;
  if (auto hook = knolt_userman_slot<knolt_userman_srcaddr6_fn>(knolt_userman_callbacks(), KNOLT_USERMAN_SRCADDR6))
    hook(addr, value, flag);
}

void cb_mc_query_from_wan_recvd(be32 group, dslinterface* i) { knolt_ev_mc_query_from_wan(nr(i), group); }
void cb_mc_report_to_wan_added(be32 group, dslinterface* i) { knolt_ev_mc_report_added(nr(i), group); }
void cb_mc_report_to_wan_removed(be32 group, dslinterface* i) { knolt_ev_mc_report_removed(nr(i), group); }

// The notice carries no length: the caller must supply at least KNOLT_EV_OPENPORT4_LEN readable
// bytes.
void cb_openport_v4_notify(dslinterface* i, const u8* notice, const char* desc) {
  knolt_ev_openport_v4(nr(i), *reinterpret_cast<const u8(*)[KNOLT_EV_OPENPORT4_LEN]>(notice), desc);
}
// As for IPv4, but the notice must hold KNOLT_EV_OPENPORT6_LEN bytes.
void cb_openport_v6_notify(dslinterface* i, const u8* notice, const char* desc) {
  knolt_ev_openport_v6(nr(i), *reinterpret_cast<const u8(*)[KNOLT_EV_OPENPORT6_LEN]>(notice), desc);
}
void cb_openport_query_complete(dslinterface*) { knolt_ev_openport_query_complete(); }
void cb_dns_query_notify_v4_cb(datapipe*, be32 client, u32 value, const char* name) {
  nqos_tracking_dns_query_v4(client, value, name);
}
void cb_dns_query_notify_v6_cb(datapipe*, const u8* client, u32 value, const char* name) {
  nqos_tracking_dns_query_v6(client, value, name);
}
void cb_onlinecheck_status(dslinterface* i, u32 s) { knolt_ev_onlinecheck_status(nr(i), s); }
void cb_bfdecho_status(dslinterface* i, u32 a, u32 b) { knolt_ev_bfdecho_status(nr(i), a, b); }
void cb_gwmac_report(dslinterface* i, const u8* mac, u32 src) { knolt_ev_gwmac(nr(i), mac, src); }
void cb_usedmac_report(dslinterface* i, const u8* mac) { knolt_ev_usedmac(nr(i), mac); }
void cb_pppoeservice_status(dslinterface* i, u8 a, u32 b, u32 c) { knolt_ev_pppoeservice_status(nr(i), a, b, c); }

// ---- delivery towards the LAN ----

// The daemon changes the guest words while packets flow: each is read once.
be32 read_word(const be32& w) {
  // A relaxed load gives a whole word, but does not order it against reads of other words.
  be32 v;
  __atomic_load(&w, &v, __ATOMIC_RELAXED);
  return v;
}

// Tests the destination address of a packet whose data starts at the IP header. Short packets,
// other IP versions and an unset guest network give false.
bool in_guest_net(const sk_buff* skb) {
  if (skb->len < 1) return false;
  const u8 version = skb->data[0] >> 4;
  if (version == 4) {
    const be32 mask = read_word(knolt.guest_netmask);
    // A zero mask would match every destination, so it counts as no guest network.
    if (mask == be32{} || skb->len < 20) return false;
    be32 dst;
    // The destination is at byte 16 of the IPv4 header; memcpy because the packet data need not be
    // aligned.
    memcpy(&dst, skb->data + 16, 4);
    return (u32(dst) & u32(mask)) == (u32(read_word(knolt.guest_ipaddr)) & u32(mask));
  }
  if (version == 6) {
    const u32 len = READ_ONCE(knolt.guest_ip6prefixlen);
    // A length above 128 would make the comparison run past the 16 address bytes. The 40 bytes are
    // the fixed IPv6 header, with the destination at byte 24.
    if (!len || len > 128 || skb->len < 40) return false;
    const u8* dst = skb->data + 24;
    // A prefix of 60 bits gives 7 whole bytes and 4 bits over: 7 bytes are compared by memcmp and
    // the top 4 bits of the next one with the mask 0xF0.
    const u32 whole = len / 8, rest = len % 8;
    if (memcmp(dst, knolt.guest_ip6prefix, whole) != 0) return false;
    // Also needed for a 128-bit prefix, where dst[whole] would lie behind the address.
    if (!rest) return true;
    const u8 m = u8(0xFF << (8 - rest));
    return (dst[whole] & m) == (knolt.guest_ip6prefix[whole] & m);
  }
  return false;
}

// Through the ingress-shaping device: an Ethernet header in front, the LAN
// record named in the control area. False when the packet was lost.
void send_through_ingress(netiface* rec, net_device* ing, sk_buff* skb) {
  static const u8 dst[6] = {2, 2, 2, 2, 2, 2}, src[6] = {2, 0x20, 0x20, 0x20, 0x20, 0x20};
  nqos_set_skb_prio(skb);
  // Read before the resize, while the data still begins with the IP header. A version other than 6
  // is labelled IPv4.
  const u16 proto = (skb->data[0] >> 4) == 6 ? ETH_P_IPV6 : ETH_P_IP;
  skb->protocol = cpu_to_be16(proto);
  // Makes room for the 14 header bytes in front. The result may be another buffer, so only the
  // returned pointer may be used from here on.
  skb = skb_resize(skb, ETH_HLEN, 0);
  if (!skb) {
    printk(KERN_ERR "add_eth_hdr_to_skb: PACKETRESIZE failed\n");
    return;
  }
  u8* eth = skb->data;
  memcpy(eth, dst, 6);
  memcpy(eth + 6, src, 6);
  // The type goes out high byte first: for IPv6, 0x86 and then 0xDD.
  eth[12] = u8(proto >> 8);
  eth[13] = u8(proto);
  // Must follow the resize, because it takes the current start of the data as the MAC header.
  skb_reset_mac_header(skb);
  // Stores the index plus one: netifaces[0] is stored as 1, so that 0 names no record. The record
  // must therefore be an element of dslglob.netifaces.
  skb->cb[KNOLT_INGRESS_CB_RECORD] = char(1 + (rec - dslglob.netifaces));
  skb->pkt_type = PACKET_OUTGOING;
  skb->dev = ing;
  // Gives the packet away; it must not be touched afterwards.
  dev_queue_xmit(skb);
}

}  // namespace

// Filled by position, so the order must match the members of dslifaceenv. Several callbacks share
// a signature, cb_dnsdomain and cb_sipserver for instance, and swapping two of those would compile
// without complaint. It is not const because dropdebug is changed at run time.
dslifaceenv knolt_dslifaceenv = {
    0,
    dslcb_send_frame,
    dslcb_recv_ip_packet,
    dslcb_netiface_recv_ip_packet,
    dslcb_connect_check,
    cb_stay_always_online,
    cb_tr069info,
    cb_uspinfo,
    cb_dnsdomain,
    cb_sipserver,
    cb_renewcb,
    cb_replicate_dhcpoption,
    cb_dhcpoption_zerotouch,
    cb_created,
    cb_attached,
    cb_encap_update,
    cb_detached,
    cb_freeing,
    cb_connecting,
    cb_connected,
    cb_disconnected,
    cb_redialinfo,
    cb_iproute_routes_enabled,
    cb_ip6_route_routes_enabled,
    cb_route_control_automatic_enabled,
    cb_routes_committed,
    cb_low_error,
    cb_ppp_error,
    cb_outauth_okay,
    cb_other_error,
    cb_attack_detected,
    cb_src_address_report_v4,
    cb_conntrack_newconnection_v4,
    cb_pppchan_connected,
    cb_pppchan_disconnected,
    cb_ip6_addrinfo,
    cb_ip6_gotbegin,
    cb_ip6_dnsserver,
    cb_ip6_ntpserver,
    cb_ip6_gotcommit,
    cb_ip6_tr069info,
    cb_ip6_uspinfo,
    cb_ip6_replicat_cb,
    cb_ip6_dhcpoption_zerotouch,
    cb_ip6_aftr,
    cb_ip6_aftrfqdn,
    cb_ip6_noaftr,
    cb_ip6_nosoftwire,
    cb_ip4_actmode,
    cb_ip4_port_restriction_notify,
    cb_ip4_464xlat_detection_wanted,
    cb_ip4_464xlat_prefix,
    cb_ip4_mtu,
    cb_ip6_actmode,
    cb_ip6_mtu,
    cb_ip6_prefix_bound,
    cb_ip6_prefix_unbound,
    cb_ip6_prefixinfo,
    cb_ip6_addr_learned,
    cb_src_address_report_v6,
    dslcb_get_pppengine,
    dslcb_put_pppengine,
    cb_mc_query_from_wan_recvd,
    cb_mc_report_to_wan_added,
    cb_mc_report_to_wan_removed,
    cb_openport_v4_notify,
    cb_openport_v6_notify,
    cb_openport_query_complete,
    cb_dns_query_notify_v4_cb,
    cb_dns_query_notify_v6_cb,
    cb_onlinecheck_status,
    cb_bfdecho_status,
    cb_gwmac_report,
    cb_usedmac_report,
    cb_pppoeservice_status,
};

// A single store, since the callbacks may be in use while the value changes.
void knolt_dslifaceenv_set_dropdebug(int value) { WRITE_ONCE(knolt_dslifaceenv.dropdebug, value); }

// Takes over the packet: it is freed, sent through the ingress device or delivered directly. Guest
// counting and tracing come first, so packets of an interface without a LAN record are still
// counted and traced before they are dropped.
void dslcb_recv_ip_packet(dslinterface* iface, sk_buff* skb) {
  if (knolt_vcc* vcc = iface->vcc)
    if (in_guest_net(skb)) tezsgc_count_skb(vcc->counters[KNOLT_VCC_CNT_DS_GUEST], skb);
  kskbtrace_receive(iface->trace_hi, skb);
  netiface* rec = iface->netiface;
  if (!rec) {
    kfree_skb(skb);
    return;
  }
  // Without "ing0" (its creation failed) shaping cannot happen: such
  // packets are delivered directly.
  net_device* ing = READ_ONCE(knolt.ingress_dev);
  // Only unmarked packets are shaped, and only if one of the two features is on. The length test
  // matters because send_through_ingress reads the first data byte. The device was read into a
  // local once, so the pointer tested is the pointer used.
  if (skb->shaping_mark == 0 && skb->len &&
      (READ_ONCE(knolt.with_ingress_shaping) || READ_ONCE(knolt.with_lan_priorization)) && ing) {
    send_through_ingress(rec, ing, skb);
    return;
  }
  dslcb_netiface_recv_ip_packet(rec, skb);
}

// The order of the tests decides which reason is reported: a VCC that is down during unloading
// gives CONNECT_VCC_DOWN. GRE interfaces are answered first, because they need no VCC; the block
// list is not consulted for them.
int dslcb_connect_check(dslinterface* iface) {
  if (iface->encap == DSLENCAP_GRE) return knolt_noforward() > 0 ? CONNECT_UNLOADING : CONNECT_ALLOWED;
  knolt_vcc* vcc = iface->vcc;
  if (!vcc) return CONNECT_NO_VCC;
  if (!(__atomic_load_n(&vcc->flags, __ATOMIC_ACQUIRE) & KNOLT_VCC_UP)) return CONNECT_VCC_DOWN;
  if (knolt_noforward() > 0) return CONNECT_UNLOADING;
  // The bound protects the array index; an interface numbered beyond it cannot be blocked this
  // way.
  if (iface->number < KNOLT_MAX_IFACE && READ_ONCE(knolt.connect_block[iface->number])) return CONNECT_BLOCKED;
  return CONNECT_ALLOWED;
}

// Both PPPoA encapsulations share one record and so one use count. Null for an encapsulation
// without a PPP engine.
pppengine* knolt_pppengine_of(u32 encap) {
  switch (encap) {
    case DSLENCAP_PPPOE: return &pppoe_record;
    case DSLENCAP_PPPOA_LLC:
    case DSLENCAP_PPPOA_VCMUX: return &pppoa_record;
    case DSLENCAP_ASYNCPPP: return &tty_record;
    default: return nullptr;
  }
}

// Takes a use of the record, and with the record's first use also one of the engine. Two PPPoE
// gets leave the record at 2 but add just 1 to the engine, and init runs at most once. The counts
// are plain integers, so gets and puts must not run at the same time. The result must be given
// back to dslcb_put_pppengine.
void* dslcb_get_pppengine(dslinterface*, u32 encap) {
  pppengine* r = knolt_pppengine_of(encap);
  if (!r) return nullptr;
  if (r->usecount == 0) {
    uintptr_t* uses = engine_uses(r);
    // Init runs only if nobody else uses the engine yet; an engine without init counts as ready.
    // If init fails, the engine's count is taken back and the record's is still 0, so the next get
    // tries again.
    if ((*uses)++ == 0 && r->engine->init && r->engine->init(r->initparam) != 0) {
      (*uses)--;
      return nullptr;
    }
  }
  r->usecount++;
  return r;
}

// A put without a get would take the count below zero and stop an engine
// others still use: refused.
void dslcb_put_pppengine(dslinterface*, void* engine) {
  // The pointer is not checked for its type: it must be one that dslcb_get_pppengine returned.
  // Null is accepted and ignored.
  auto* r = static_cast<pppengine*>(engine);
  if (!r) return;
  if (r->usecount <= 0) {
    WARN_ONCE(true, "dslcb_put_pppengine: %s engine not in use\n", r->engine->name ? r->engine->name : "?");
    return;
  }
  // While other interfaces hold the record, the engine's own count stays as it is.
  if (--r->usecount) return;
  uintptr_t* uses = engine_uses(r);
  // The first test keeps the unsigned count from wrapping below zero. Exit runs when the last use
  // of the engine goes, which may be later than the last use of this record.
  if (*uses && --*uses == 0 && r->engine->exit) r->engine->exit();
}

// Reports the holders of the record, not the engine's own count; 0 also for an encapsulation
// without an engine.
u32 knolt_pppengine_usecount(u32 encap) {
  pppengine* r = knolt_pppengine_of(encap);
  return r ? u32(r->usecount) : 0;
}
