// Binding a DSL interface to its transport: encapsulation and VLAN, header
// lengths, the attach with its pipe, the finish with the routes, the detach,
// and the send and receive roads.
#include <cstdarg>
#include <cstring>
#include <tuple>

#include "config/schemas/pppcfg.h"
#include "config/schemas/qn4cfg.h"
#include "connection/dsliface_connect.h"
#include "connection/dsliface_pipes.h"
#include "connection/dsliface_rules.h"
#include "connection/dslinterface.h"
#include "connection/dslinterface_ops.h"
#include "connection/netiface.h"
#include "core/knolt_event.h"
#include "core/knolt_vcc.h"
#include "datapipe/datapipe.h"
#include "ipv4/ipv4_ops.h"
#include "ipv6/ipv6_ops.h"
#include "ipv6/pcp66.h"
#include "nat/ipmasq.h"
#include "nat/ipmasq_entry.h"
#include "ppp/pppdp.h"
#include "nat/iproute.h"
#include "nat/ipfw_user.h"
#include "platform/errno.h"
#include "platform/if_ether.h"
#include "platform/kskbtrace.h"
#include "support/xxxmsg.h"
#include "vpn/vpn_ops.h"

namespace {

// One row of the length table: the link type, the value for the interface's hlen, and the
// encapsulation bytes without and with ATM. fill_lengths picks one of the last two by the kind of
// the VCC.
struct hdrlens {
  u32 llctype, hlen, encaplen, encaplen_atm;
};

// Header lengths by encapsulation; false for a code that has none.
bool hdrlens_of(u32 encap, hdrlens* out) {
  switch (encap) {
    // 22 is 14 bytes of Ethernet, 6 of PPPoE and 2 of the PPP protocol field. On ATM the bridged
    // LLC/SNAP header adds 10, which gives 32. RBE below grows by the same 10, from 14 to 24.
    case DSLENCAP_PPPOE: *out = {LLCTYPE_ETHER, 0, 22, 32}; return true;
    case DSLENCAP_PPPOA_LLC: *out = {LLCTYPE_PPP, 0, 6, 6}; return true;
    case DSLENCAP_PPPOA_VCMUX:
    case DSLENCAP_ASYNCPPP: *out = {LLCTYPE_PPP, 0, 2, 2}; return true;
    case DSLENCAP_RBE: *out = {LLCTYPE_ETHER, ETH_HLEN, 14, 24}; return true;
    case DSLENCAP_IP_NLPID: *out = {LLCTYPE_IP, 0, 4, 4}; return true;
    case DSLENCAP_IP_SNAP: *out = {LLCTYPE_IP, 0, 8, 8}; return true;
    case DSLENCAP_IP_RAW:
    case DSLENCAP_LISP:
    case DSLENCAP_GRE: *out = {LLCTYPE_IP, 0, 0, 0}; return true;
    default: return false;
  }
}

// Groups the codes whose packets pass through the PPP layer. choose_kind uses the group to pick
// the pipe and send_to_dslinterface to pick the road, so a new PPP code belongs here and in
// hdrlens_of.
bool is_ppp(u32 encap) {
  return encap == DSLENCAP_PPPOE || encap == DSLENCAP_PPPOA_LLC || encap == DSLENCAP_PPPOA_VCMUX ||
         encap == DSLENCAP_ASYNCPPP;
}
// RBE counts as IP although its frames carry an Ethernet header, because it shares the pipe kind
// of the others. A caller that must add that header has to test for RBE before it asks this.
bool is_ip(u32 encap) {
  return encap == DSLENCAP_RBE || encap == DSLENCAP_IP_NLPID || encap == DSLENCAP_IP_SNAP || encap == DSLENCAP_IP_RAW;
}

// The codes the send road carries; anything else would stop the system there.
bool road_carries(u32 encap) {
  return is_ppp(encap) || is_ip(encap) || encap == DSLENCAP_LISP || encap == DSLENCAP_GRE;
}

// True means refused. The callers test this before they write anything, so a refused code leaves
// the interface with its former encapsulation and tagging.
bool refuse_code(const dslinterface* iface, u32 encap, const char* caller) {
  if (road_carries(encap)) return false;
  errmsg("%s: %s: illegal encap %u ignored", caller, iface->name, encap);
  return true;
}

// Reads iface->encap and iface->vlan, so both must be settled first. A code without a row leaves
// the old lengths standing.
void fill_lengths(dslinterface* iface, bool atm) {
  hdrlens h;
  if (!hdrlens_of(iface->encap, &h)) return;
  iface->llctype = h.llctype;
  iface->hlen = h.hlen;
  // A tag costs 4 bytes: tagged PPPoE gives 22 + 4 = 26 bytes, or 32 + 4 = 36 on ATM.
  iface->linkhdrlen = (atm ? h.encaplen_atm : h.encaplen) + (iface->vlan ? 4 : 0);
}

// Tagging is kept only for PPPoE and RBE, and only with a tag encoding.
void drop_vlan_by_rule(dslinterface* iface) {
  const vlanparam* v = iface->vlan;
  if (!v) return;
  // Only the interface's pointer is cleared. The record itself belongs to the configuration or the
  // VCC and can be chosen again later.
  if (v->vlanencap == 0 || (iface->encap != DSLENCAP_PPPOE && iface->encap != DSLENCAP_RBE)) iface->vlan = nullptr;
}

// The numbers and name of the VCC as the daemon reports want them, VCI first and then VPI. LISP
// and GRE interfaces may have no VCC and then report 0, 0 and a null name.
void vcc_words(const knolt_vcc* vcc, u32* a, u32* b, const char** name) {
  *a = vcc ? vcc->vci : 0;
  *b = vcc ? vcc->vpi : 0;
  *name = vcc ? vcc->name : nullptr;
}

// Links the LAN routing record named by the interface; true when this call
// made the link.
int link_netiface(dslinterface* iface, bool* made) {
  *made = false;
  // An interface that is already linked succeeds with made left false, so the attach does not
  // raise the record's length a second time.
  if (iface->netiface) return 0;
  netiface* n = netiface_find(iface->netiface_name);
  if (!n) return -ESRCH;
  iface->netiface = n;
  *made = true;
  return 0;
}

void raise_record_encaplen(dslinterface* iface) {
  // The record's length only grows here, to the largest any linking interface needs: a record at
  // 22 goes to 26 for a tagged PPPoE interface, and stays at 26 when one with 14 follows.
  if (iface->netiface->linkhdrlen < iface->linkhdrlen) iface->netiface->linkhdrlen = u16(iface->linkhdrlen);
}

enum class pipekind { none, ppp, ip, lisp, gre };

// LISP and GRE are decided from the interface's own configuration before vcc is touched, since it
// may be null for them. For every other code the caller must pass a VCC.
pipekind choose_kind(const dslinterface* iface, const knolt_vcc* vcc) {
  const u32 own = u32(iface->config->dsl_encap);
  if (own == DSLENCAP_LISP) return pipekind::lisp;
  if (own == DSLENCAP_GRE) return pipekind::gre;
  u32 code = vcc->encap;
  // The VCC carries both RBE and PPPoE here, so the interface's own code decides which pipe it
  // gets. Any other own code gives none, which the attach answers with -EINVAL.
  if (code == DSLENCAP_RBE_PPPOE) {
    if (own == DSLENCAP_PPPOE) return pipekind::ppp;
    if (own == DSLENCAP_RBE) return pipekind::ip;
    return pipekind::none;
  }
  // An automatic VCC takes the interface's code. A VCC with a fixed code overrides it, so an
  // interface set to RBE on a PPPoE VCC gets a PPP pipe.
  if (code == DSLENCAP_AUTO) code = own;
  if (is_ppp(code) || code == DSLENCAP_ASYNCPPP) return pipekind::ppp;
  if (is_ip(code)) return pipekind::ip;
  return pipekind::none;
}

// Pipe callbacks every kind shares, forwarded to the core with the
// interface first.
dslinterface* owner(void* arg) { return static_cast<dslinterface*>(arg); }
void other_error(datapipe*, void* arg, int family, u32 cls, u32 code, const char* text) {
  dslenv->dslcb_other_error(owner(arg), u32(family), cls, code, text);
}
void attack_detected(datapipe*, void* arg, u32 kind, u32 count) {
  dslenv->dslcb_attack_detected(owner(arg), kind, count);
}
void pipe_flush_callback(datapipe*, void* arg) { tez_pa_flush_sessions_for_dev(&owner(arg)->pa_dev); }
// The pipe reports the source before the address, while the daemon slot takes the address first.
void gwmac_report(datapipe*, void* arg, uintptr_t source, const u8* mac) {
  dslenv->dslcb_gwmac_report(owner(arg), mac, u32(source));
}

// IPv6 control reports whose value this layer reads: the pipe reports
// (pipe, interface, value).
template <void (*F)(dslinterface*, u32)>
void with_value(datapipe*, void* arg, ...) {
  va_list ap;
  va_start(ap, arg);
  // Exactly one 32-bit word must follow the interface, since a variadic call carries no types that
  // could be checked here.
  const u32 v = va_arg(ap, u32);
  va_end(ap);
  F(owner(arg), v);
}

// The IPv6 control's other reports: their words after (pipe, argument), of
// the types A in order, go to the slot with the interface first. Optional
// slots are looked at with each report.
template <typename T>
T next_word(va_list& ap) {
  // The list comes by reference so that successive calls advance the same one. T must be a type
  // that survives default argument promotion, which rules out u8 and u16.
  return va_arg(ap, T);
}

// A gives the types of the words the pipe passes and slot the daemon member they go to. Both must
// agree with the pipe's actual call: with <u32, bytes, u32> the slot is called as (iface, w0, w1,
// w2).
template <typename... A>
struct ip6_report {
  template <auto slot>
  static void forward(datapipe*, void* arg, ...) {
    va_list ap;
    va_start(ap, arg);
    // Braces evaluate their elements from left to right, while the arguments of an ordinary
    // function call may be evaluated in any order and could swap the words.
    const std::tuple<A...> words{next_word<A>(ap)...};  // read in order
    va_end(ap);
    if (dslenv->*slot) std::apply([&](A... w) { (dslenv->*slot)(owner(arg), w...); }, words);
  }
};
using cstr = const char*;
using bytes = const u8*;

// This report has fixed parameters and passes the interface last, so it cannot go through
// ip6_report.
void ip6_src_address(const u8* addr, u32 count, u8 incoming, void* arg) {
  if (dslenv->dslcb_src_address_report_v6) dslenv->dslcb_src_address_report_v6(owner(arg), addr, count, incoming);
}
// This slot and the three that follow are called without a null test, so the daemon side has to
// fill them before a pipe with IPv6 is wired.
void ip6_bound(datapipe*, void* arg) { dslenv->dslcb_ip6_prefix_bound(owner(arg)); }
void ip6_unbound(datapipe*, void* arg, u32 code, const char* text) {
  dslenv->dslcb_ip6_prefix_unbound(owner(arg), code, text);
}
void ip6_got_begin(datapipe*, void* arg, u32 kind) { dslenv->dslcb_ip6_gotbegin(owner(arg), kind); }
void ip6_got_commit(datapipe*, void* arg, u32 kind) { dslenv->dslcb_ip6_gotcommit(owner(arg), kind); }

// NAT reports into the optional slots, looked at with each report.
template <void (*const dslifaceenv::*slot)(be32, dslinterface*)>
void nat_multicast(be32 group, void* arg) {
  if (dslenv->*slot) (dslenv->*slot)(group, owner(arg));
}
void nat_src_address(be32 addr, u32 count, u8 inbound, void* arg) {
  if (dslenv->dslcb_src_address_report_v4) dslenv->dslcb_src_address_report_v4(owner(arg), addr, count, inbound);
}
// An open port of the PCP server, handed on in the daemon's layout.
static_assert(OPENPORT_NOTICE_LEN == KNOLT_EV_OPENPORT4_LEN);
void openport_v4_notify(const openport_notice* n, void* arg) {
  if (!dslenv->dslcb_openport_v4_notify) return;
  // The record lives on this stack frame only until the slot returns. The description is no part
  // of it and travels as a separate pointer.
  u8 rec[OPENPORT_NOTICE_LEN];
  openport_notice_to_target(n, rec);
  dslenv->dslcb_openport_v4_notify(owner(arg), rec, n->description);
}
// An open port of the IPv6 PCP proxy, the same way.
static_assert(OPENPORT6_NOTICE_LEN == KNOLT_EV_OPENPORT6_LEN);
void openport_v6_notify(const void* notice, void* arg) {
  if (!dslenv->dslcb_openport_v6_notify) return;
  const auto* n = static_cast<const openport6_notice*>(notice);
  u8 rec[OPENPORT6_NOTICE_LEN];
  openport6_notice_to_target(n, rec);
  dslenv->dslcb_openport_v6_notify(owner(arg), rec, n->description);
}
// A new connection of the NAT, handed on as its record.
void nat_new_connection(void* arg, ...) {
  va_list ap;
  va_start(ap, arg);
  // The NAT passes one pointer after the interface. A null one is read but not reported.
  const conninfo* ci = va_arg(ap, const conninfo*);
  va_end(ap);
  if (dslenv->dslcb_conntrack_newconnection_v4 && ci)
    dslenv->dslcb_conntrack_newconnection_v4(owner(arg), reinterpret_cast<const u8*>(ci));
}
void port_restriction(datapipe*, void* arg, int enabled, u32 offset_bits, u32 psid_bits, u32 psid) {
  // The words are narrowed to the slot's layout: the flag and the two bit counts to 8 bits, the
  // port set number to 16.
  dslenv->dslcb_ip4_port_restriction_notify(owner(arg), u8(enabled), u8(offset_bits), u8(psid_bits), u16(psid));
}

// The daemon hears of the new mode first. Only then, for mode 4 with no IPv4 connection up, does
// the disconnect follow. The last argument of the connection calls is the family, 0 for IPv4 and 1
// for IPv6.
void ipv4_actmode(dslinterface* iface, u32 mode) {
  dslenv->dslcb_ip4_actmode(iface, mode);
  if (mode == 4 && !dsliface_connected(iface, 0)) dslinterface_disconnected_report(iface, 0, 0);
}

// The IPv6 twin of ipv4_actmode, with 0 as the mode that leads to a disconnect report.
void ipv6_actmode(dslinterface* iface, u32 mode) {
  dslenv->dslcb_ip6_actmode(iface, mode);
  if (mode == 0 && !dsliface_connected(iface, 1)) dslinterface_disconnected_report(iface, 0, 1);
}

// Native IPv4 instead of the softwire that cannot be had.
void ipv4_fall_back(dslinterface* iface) {
  datapipe* dp = iface->pipe;
  // Both addresses are put back first, so that the connection started below comes up with the
  // configured NAT address and the pipe's internal address.
  dp_set_masqaddr(dp, iface->config->fixed_masqaddr);
  dp_set_rcv_ipaddr(dp, dp_get_internal_ipaddr(dp));
  // With PPP the session negotiates IPv4 itself, so the module chain below is left alone.
  if (iface->ppp) {
    PPPDP_interface_ipv4_enable(iface->ppp, 2);
    PPPDP_connect_ipv4(iface->ppp);
    return;
  }
  if (dsliface_connected(iface, 0)) return;
  // The chain is taken to its disconnected state before it is asked to connect again. A connection
  // that is already up never gets here and is not torn down.
  dpmodchain_disconnected(&dp->ipv4chain);
  dpmodchain_setup_connection(&dp->ipv4chain);
}

void no_aftr(dslinterface* iface, u32 fall_back) {
  // Only modes 2 and 6 act on a missing AFTR. In any other mode the report is dropped, and the
  // daemon is not told either.
  if (iface->ipv4mode != 2 && iface->ipv4mode != 6) return;
  if (fall_back) ipv4_fall_back(iface);
  dslenv->dslcb_ip6_noaftr(iface);
}

void no_softwire(dslinterface* iface, u32 fall_back) {
  // Mode 6 may fall back to native IPv4 before it reports. Mode 10 only reports, whatever
  // fall_back says.
  if (iface->ipv4mode == 6) {
    if (fall_back) ipv4_fall_back(iface);
    dslenv->dslcb_ip6_nosoftwire(iface);
  } else if (iface->ipv4mode == 10) {
    dslenv->dslcb_ip6_nosoftwire(iface);
  }
}

// What the GRE tunnel of a GRE interface calls back.
void gre_recv_packet(void* ctx, sk_buff* skb) {
  dslinterface* iface = owner(ctx);
  // The callback owns the packet, so it has to free it when there is no pipe to take it.
  if (!iface || !iface->pipe) {
    kfree_skb(skb);
    return;
  }
  dp_rcv_packet(iface->pipe, skb);
}
// Clearing the pointer keeps the interface from using a tunnel that is gone, and lets
// open_gre_tunnel make a new one, since it does nothing while the pointer is set.
void gre_tunnel_destroyed(void* ctx) { owner(ctx)->gretunnel = nullptr; }
void gre_set_ipv4_mtu(void* ctx, u16 mtu) { dp_set_snd_mtu(owner(ctx)->pipe, mtu); }
void gre_set_ipv6_mtu(void* ctx, u16 mtu) { dp_ip6_set_mtu_via_pipe(owner(ctx)->pipe, mtu); }
constexpr gre_tunnel_callbacks kGreCallbacks = {gre_recv_packet,  gre_tunnel_destroyed, gre_set_ipv4_mtu,
                                                 gre_set_ipv6_mtu, nullptr,              nullptr};

// The tunnel of a GRE interface runs over the pipe of interface 0.
void open_gre_tunnel(dslinterface* iface) {
  dslinterface* first = dslglob.ifaces[0];
  // Without a pipe on interface 0 nothing is opened and no error is returned. An existing tunnel
  // is kept.
  if (!first || !first->pipe || iface->gretunnel) return;
  const gre_server_cfg& g = iface->config->gre_server_cfg;
  iface->gretunnel = dp_gre_add_ip(first->pipe, iface->name, g.server, &kGreCallbacks, iface, g.dpd);
  // With no tunnel the routes of both families are switched off and the pipe is flushed.
  if (!iface->gretunnel) _dslinterface_set_routing(iface, 0, 1);
}

// Frames from the VCC enter the pipe at its device end.
void pipe_receive(void* dp, sk_buff* skb) { dp_rcv_packet(static_cast<datapipe*>(dp), skb); }

u32 mask_len(be32 mask) { return u32(__builtin_popcount(be32_to_cpu(mask))); }

void setup_ripv2_sender(const dslifaceconfig* cfg, datapipe* dp) {
  // 1 selects a plain password and 2 MD5 with a key id. Every other value means no authentication.
  switch (cfg->ripv2authmode) {
    case 1: dp_ripv2_sender_auth_passwd(dp, cfg->ripv2passwd); break;
    case 2: dp_ripv2_sender_auth_md5(dp, cfg->ripv2md5_keyid, cfg->ripv2passwd); break;
    default: dp_ripv2_sender_auth_none(dp); break;
  }
  for (const route* r = cfg->ripv2_announce_routes; r; r = r->next)
    dp_ripv2_sender_add_route(dp, r->ipaddr, mask_len(r->mask), r->gateway, 0, r->metric);
  dp_ripv2_set_update_timer(dp, u32(cfg->ripv2_update_timer));
}

void add_iface_routes(dslinterface* iface, datapipe* dp) {
  for (const dslifaceroute* r = iface->config->ifaceroutes; r; r = r->next) {
    if (!r->enabled) continue;
    const be32 net = cpu_to_be32(be32_to_cpu(r->ipaddr) & be32_to_cpu(r->mask));
    dp_add_route(dp, net, mask_len(r->mask), r->gateway, 1);
  }
}

}  // namespace

// Decides whether the VCC or the interface's configuration sets encapsulation and tagging, then
// applies the VLAN rule. It does not touch the header lengths, so the attach calls fill_lengths
// afterwards.
void dsliface_set_encap_and_vlancfg(dslinterface* iface, knolt_vcc* vcc) {
  if (!iface || !vcc || !iface->config) return;
  dslifaceconfig* cfg = iface->config;
  u32 encap;
  const vlanparam* vlan;
  // A VCC with a definite code dictates it, and its VLAN record goes with it unless PPPoE VLAN
  // detection is on and the interface has a record of its own.
  if (vcc->encap != DSLENCAP_RBE_PPPOE && vcc->encap != DSLENCAP_AUTO) {
    encap = vcc->encap;
    vlan = cfg->pppoevlanauto && cfg->vlancfg ? cfg->vlancfg : vcc->vlan;
  } else {
    encap = u32(cfg->dsl_encap);
    // Without a configured record the interface keeps the tagging it already has.
    vlan = cfg->vlancfg ? cfg->vlancfg : iface->vlan;
  }
  if (refuse_code(iface, encap, __func__)) return;
  iface->encap = encap;
  iface->vlan = vlan;
  drop_vlan_by_rule(iface);
}

// Takes over an encapsulation decided while running. The vlan argument may be null, which leaves
// the configured record as it is.
void dsliface_update_encap_and_vlancfg(dslinterface* iface, u32 encap, const u8 vlan[16]) {
  if (!iface || !iface->config) return;
  if (refuse_code(iface, encap, __func__)) return;
  dslifaceconfig* cfg = iface->config;
  // The configuration is changed too, because choose_kind and the next attach read the code from
  // there.
  cfg->dsl_encap = s32(encap);
  iface->encap = encap;
  if (cfg->vlancfg && vlan) {
    // The record as the daemon lays it out: big-endian members.
    vlanparam* v = cfg->vlancfg;
    // The 16 bytes are three 4-byte members at 0, 4 and 8, then two 2-byte members at 12 and 14.
    // They are read byte by byte, so the host's byte order does not matter.
    v->vlanencap = s32(get_be32(vlan));
    v->tagtype = s32(get_be32(vlan + 4));
    v->vlanid = get_be32(vlan + 8);
    v->vlanprio = get_be16(vlan + 12);
    v->tos = get_be16(vlan + 14);
  }
  if (cfg->vlancfg) iface->vlan = cfg->vlancfg;
  drop_vlan_by_rule(iface);
  u32 a, b;
  const char* name;
  vcc_words(iface->vcc, &a, &b, &name);
  if (dslenv->dslcb_encap_update)
    dslenv->dslcb_encap_update(iface, a, b, iface->encap, iface->linkhdrlen, iface->vlan, name);
}

// The counterpart of dslinterface_deactivate_vlan_tagging. The record parked there returns and the
// length grows by 4 again, for PPPoE from 22 to 26. Without a parked record only the MAC changes.
void dslinterface_activate_vlan_tagging(dslinterface* iface) {
  if (!iface->vlan && iface->vlan_saved) {
    iface->vlan = iface->vlan_saved;
    iface->vlan_saved = nullptr;
    iface->linkhdrlen += 4;
  }
  iface->own_mac = iface->mac[1];
}

// Parks the tagging record instead of dropping it, so it can be switched on again. The length
// changes only when a record was in use, so repeated calls do not subtract twice.
void dslinterface_deactivate_vlan_tagging(dslinterface* iface) {
  if (iface->vlan) {
    iface->vlan_saved = iface->vlan;
    iface->vlan = nullptr;
    iface->vlan_restore = 1;
    iface->linkhdrlen -= 4;
  }
  iface->own_mac = iface->mac[0];
}

// Gives a newly made pipe its callbacks and its configuration. Every callback gets iface as its
// argument and casts it back through owner, so the interface must outlive the pipe's use of them.
void dsliface_wire_pipe(dslinterface* iface, datapipe* dp) {
  const dslifaceconfig* cfg = iface->config;
  dp_set_errorcb(dp, other_error, iface);
  dp_set_attackcb(dp, attack_detected, iface);
  dp_set_flushcb(dp, pipe_flush_callback, iface);
  dp_set_gwmac_report_cb(dp, gwmac_report, iface);
  if (cfg->dhcp_tr069_add_device_vendor_options) dp_dhcp_set_add_device_vendor_options(dp, 1);
  // The first two strings must both be non-empty, while the third may be empty. Otherwise any
  // earlier box information is removed.
  if (dslglob.boxinfo[0][0] && dslglob.boxinfo[1][0])
    dp_set_box_info(dp, dslglob.boxinfo[0], dslglob.boxinfo[1], dslglob.boxinfo[2]);
  else
    dp_unset_box_info(dp);
  const bool internet = iface->kindflags & DSLIFACE_KIND_INTERNET;
  // In mode 4 this whole block is skipped, so the pipe gets no IPv4 routes, RIP settings or NAT
  // callbacks.
  if (iface->ipv4mode != 4) {
    if (internet && dslglob.useraccess) dp_set_ipfw_user_access_sets(dp, dslglob.nuseraccess, dslglob.useraccess);
    add_iface_routes(iface, dp);
    dp_disable_staticroutes_on_dhcproutes(dp, u32(cfg->disable_staticroutes_on_dhcproutes));
    dp_set_masqaddr(dp, cfg->fixed_masqaddr);
    // RIP is left unconfigured on the tunnel encapsulations LISP and GRE.
    if (iface->encap != DSLENCAP_LISP && iface->encap != DSLENCAP_GRE) {
      if (cfg->ripv2receiver_enabled) dp_ripv2_receiver_enable(dp);
      else dp_ripv2_receiver_disable(dp);
      setup_ripv2_sender(cfg, dp);
    }
    dp_set_ipmasq_mcast_cbs(dp, nat_multicast<&dslifaceenv::dslcb_mc_query_from_wan_recvd>,
                            nat_multicast<&dslifaceenv::dslcb_mc_report_to_wan_added>,
                            nat_multicast<&dslifaceenv::dslcb_mc_report_to_wan_removed>, iface);
    dp_set_openport_v4_notifycb(dp, openport_v4_notify, iface);
    dp_set_ipmasq_src_address_report_cb(dp, nat_src_address, iface);
    dp_set_ipmasq_connection_tracking(dp, iface, nat_new_connection, nullptr, nullptr);
    // The networks exempt from NAT are added between begin and commit. An empty list still runs
    // both calls.
    dp_ipmasq_nomasq_network_change_begin(dp);
    for (const ipv4net* net = cfg->static_nets; net; net = net->next)
      if (net->enabled) dp_ipmasq_nomasq_network_add(dp, net->prefix, net->netmask);
    dp_ipmasq_nomasq_network_change_commit(dp);
    dp_set_ipv4_portrestriction_cb(dp, port_restriction, iface);
    const s46_port_restriction_cfg& pr = cfg->s46_port_restriction_cfg_debug;
    if (pr.psid) dp_port_restriction_enable(dp, pr.offset_bits, pr.psid_bits, pr.psid);
    else dp_port_restriction_disable(dp);
  }
  if (iface->ipv6mode != 0) {
    if (internet && dslglob.useraccess) dp_set_ip6_fw_user_access_sets(dp, dslglob.nuseraccess, dslglob.useraccess);
    // The types named in each ip6_report below must match what the pipe passes for that report,
    // word for word. The compiler checks them against the daemon slot but not against the pipe.
    dp_ip6_set_mtu_cb(dp, ip6_report<u32>::forward<&dslifaceenv::dslcb_ip6_mtu>, iface);
    dp_ip6_set_ip4actmode_cb(dp, with_value<ipv4_actmode>, iface);
    dp_ip6_set_ip6actmode_cb(dp, with_value<ipv6_actmode>, iface);
    dp_ip6_set_noaftr_cb(dp, with_value<no_aftr>, iface);
    dp_ip6_set_nosoftwire_cb(dp, with_value<no_softwire>, iface);
    dp_ip6_set_addrinfo_cb(dp, ip6_report<bytes, u32, u32, u32, u32>::forward<&dslifaceenv::dslcb_ip6_addrinfo>,
                           iface);
    dp_ip6_set_dnsserver_cb(dp, ip6_report<u32, bytes, u32>::forward<&dslifaceenv::dslcb_ip6_dnsserver>, iface);
    dp_ip6_set_ntpserver_cb(dp, ip6_report<u32, bytes, u32>::forward<&dslifaceenv::dslcb_ip6_ntpserver>, iface);
    dp_ip6_set_tr069info_cb(dp, ip6_report<cstr, cstr>::forward<&dslifaceenv::dslcb_ip6_tr069info>, iface);
    dp_ip6_set_uspinfo_cb(dp, ip6_report<cstr, cstr, cstr, cstr, cstr>::forward<&dslifaceenv::dslcb_ip6_uspinfo>,
                          iface);
    dp_ip6_set_dhcpoption_zerotouch_cb(
        dp, ip6_report<cstr>::forward<&dslifaceenv::dslcb_ip6_dhcpoption_zerotouch>, iface);
    dp_ip6_set_aftr_cb(dp, ip6_report<bytes>::forward<&dslifaceenv::dslcb_ip6_aftr>, iface);
    dp_ip6_set_aftrfqdn_cb(dp, ip6_report<cstr>::forward<&dslifaceenv::dslcb_ip6_aftrfqdn>, iface);
    dp_ip6_set_ip4_464xlat_detection_wanted_cb(
        dp, ip6_report<u32>::forward<&dslifaceenv::dslcb_ip4_464xlat_detection_wanted>, iface);
    dp_ip6_set_ip4_464xlat_prefix_cb(dp, ip6_report<bytes, u32, u32>::forward<&dslifaceenv::dslcb_ip4_464xlat_prefix>,
                                     iface);
    dp_ip6_set_prefix_cb(
        dp, ip6_report<u32, bytes, u32, u32, u32, bytes, u32>::forward<&dslifaceenv::dslcb_ip6_prefixinfo>, iface);
    dp_ip6_set_addr_learned_cb(dp, ip6_report<u32>::forward<&dslifaceenv::dslcb_ip6_addr_learned>, iface);
    dp_ip6_set_got_cb(dp, ip6_got_begin, ip6_got_commit, iface);
    dp_ip6_set_bound_callbacks(dp, ip6_bound, ip6_unbound, iface);
    dp_ip6_ct_set_src_address_report_cb(dp, ip6_src_address, iface);
    dp_set_openport_v6_notifycb(dp, openport_v6_notify, iface);
  }
  // An empty domain is passed as null, so the pipe sees one form of having no filter.
  dp_set_domain_filter(dp, cfg->dns_filter_domain && *cfg->dns_filter_domain ? cfg->dns_filter_domain : nullptr);
  if (dslglob.dsliface_dir) {
    if (cprocfs_dir* dir = dp_cprocfs_get_dir(dp)) {
      // The directory is filled before it is hung under the common parent.
      dsliface_register_proc(iface, dir);
      cprocfs_attach_dir(dslglob.dsliface_dir, dir);
    }
  }
}

// Runs in a fixed order: the LAN record, encapsulation and VLAN, lengths, the pipe, the VCC's
// list, then the reports to the daemon. It returns 0 or a negative error, and
// dslinterface_finish_setup completes the work.
int dslinterface_attach_vcc(dslinterface* iface, knolt_vcc* vcc) {
  if (!iface || !iface->config) return -EINVAL;
  // The flag is set by dslinterface_finish_setup and not here, so that call has to follow before a
  // second attach is refused.
  if (dsliface_test_flag(iface, DSLIFACE_F_ATTACHED)) return -EEXIST;
  dslifaceconfig* cfg = iface->config;
  const u32 own = u32(cfg->dsl_encap);
  bool made = false;
  // These two run over other interfaces and need no VCC, so their code comes from the
  // configuration alone.
  if (own == DSLENCAP_LISP || own == DSLENCAP_GRE) {
    if (int err = link_netiface(iface, &made)) return err;
    iface->encap = own;
    fill_lengths(iface, false);
  } else {
    // Tested before the LAN record is linked, so this error leaves the interface unchanged.
    if (!vcc) return -EINVAL;
    if (int err = link_netiface(iface, &made)) return err;
    iface->is_mcupstream = cfg->is_mcupstream ? 1 : 0;
    if (iface->is_mcupstream) vcc->mcupstream = 1;
    // Must come before fill_lengths, which reads the encapsulation and the VLAN set here.
    dsliface_set_encap_and_vlancfg(iface, vcc);
    fill_lengths(iface, vcc->kind == KNOLT_VCC_KIND_ATM);
    if (iface->encap == DSLENCAP_PPPOE && iface->vlan) {
      iface->vlan_autodetect = cfg->pppoevlanauto ? 1 : 0;
      iface->vlan_startwithvlan = cfg->pppoevlanauto_startwithvlan ? 1 : 0;
    }
  }
  if (made) raise_record_encaplen(iface);
  const pipekind kind = choose_kind(iface, vcc);
  if (kind == pipekind::none) return -EINVAL;
  // A pipe left from an earlier attach is reused with its callbacks. For the IP, LISP and GRE
  // kinds the setup runs again, while a PPP pipe is left as it is.
  if (!iface->pipe) {
    datapipe* dp = nullptr;
    switch (kind) {
      case pipekind::ppp: dp = dsliface_setup_ppp(iface); break;
      case pipekind::ip: dp = setup_ipatm_pipe(iface->number, iface); break;
      case pipekind::lisp: dp = setup_lisp_pipe(iface->number, iface); break;
      case pipekind::gre: dp = setup_gre_pipe(iface->number, iface); break;
      case pipekind::none: break;
    }
    if (!dp) return -EINVAL;
    // The hook and its context are set here only for the kinds without PPP, whose received frames
    // go straight into the pipe.
    if (kind != pipekind::ppp) {
      iface->recv_hook = pipe_receive;
      iface->recv_ctx = dp;
    }
    dsliface_wire_pipe(iface, dp);
  } else {
    switch (kind) {
      case pipekind::ip: setup_ipatm_pipe(iface->number, iface); break;
      case pipekind::lisp: setup_lisp_pipe(iface->number, iface); break;
      case pipekind::gre: setup_gre_pipe(iface->number, iface); break;
      default: break;
    }
  }
  if (vcc) {
    WriteLockBh guard(&vcc->receivers_lock);
    // Walks to the end of the list, so the interfaces of a VCC stand in the order they were
    // attached.
    dslinterface** link = &vcc->receivers;
    while (*link) link = &(*link)->next_on_vcc;
    // The link must be null before the interface is published below, or a reader without the lock
    // could run on through an old pointer.
    RCU_INIT_POINTER(iface->next_on_vcc, nullptr);
    iface->vcc = vcc;
    // The receive paths walk the list without the lock.
    rcu_assign_pointer(*link, iface);
  }
  u32 a, b;
  const char* name;
  vcc_words(vcc, &a, &b, &name);
  if (dslenv->dslcb_attached) dslenv->dslcb_attached(iface, a, b, iface->encap, iface->linkhdrlen, iface->vlan, name);
  if (dslenv->dslcb_encap_update)
    dslenv->dslcb_encap_update(iface, a, b, iface->encap, iface->linkhdrlen, iface->vlan, name);
  return 0;
}

// Returns 0 when no IGMP is needed. When the interface is both multicast upstream and RIP
// receiver, IGMP is wanted without a filter. With only one of the two, a filter on the RIP group
// is set up.
int dsliface_need_igmp(dslinterface* iface) {
  if (!iface->pipe) return 0;
  const u32 up = iface->config->is_mcupstream ? 1 : 0;
  const u32 rip = iface->config->ripv2receiver_enabled ? 1 : 0;
  if (up && rip) return 1;
  if (!up && !rip) return 0;
  // For RIP alone the filter is a white list holding just the group. For multicast upstream alone
  // it is the opposite kind, with the same group in it.
  dp_igmpflt_set_white(iface->pipe, !up);
  dp_igmpflt_add_group(iface->pipe, cpu_to_be32(0xE0000009u));
  return 1;
}

// Completes the attach: internal address, tunnel, routes and their switching. A failure to add one
// family's routes makes the result -1 but does not stop the rest.
int dslinterface_finish_setup(dslinterface* iface) {
  datapipe* dp = iface ? iface->pipe : nullptr;
  netiface* n = iface ? iface->netiface : nullptr;
  if (!dp || !n || !n->pipe) {
    // The flag is set even on this failure, because dslinterface_detach_vcc does nothing without
    // it and the VCC would stay linked.
    if (iface) dsliface_set_flag(iface, DSLIFACE_F_ATTACHED);
    return -1;
  }
  const dslifaceconfig* cfg = iface->config;
  int rc = 0;
  dp_set_internal_ipaddr(dp, n->ipaddr);
  if (iface->encap == DSLENCAP_GRE) open_gre_tunnel(iface);
  if (dp_ip4_enabled(dp)) {
    // A nonzero result means failure. Bit 1 of routes_added records IPv4 routes and bit 2 IPv6
    // routes.
    if (dsliface_add_ipv4_routes(iface, n->pipe)) rc = -1;
    else iface->routes_added |= 1;
    // The first case that fits decides. An automatic, enabled interface that is neither internet
    // nor LISP, not connected and set to route only when connected gets 0, and without that
    // setting 1. An internet interface with the setting gets 0 without a look at the connection.
    u32 on;
    if (!iface->route_control_automatic) on = 1;
    else if (iface->internet) on = iface->enabled_ipv4 && !cfg->only_route_when_connected;
    else if (iface->is_lisp && lispglob.neid4) on = 1;
    else if (!iface->enabled_ipv4) on = 0;
    else on = dsliface_connected(iface, 0) || !cfg->only_route_when_connected;
    dslinterface_set_ipv4_routing(iface, on);
    // A LISP interface gets its default route with the fixed weight 100. One that is also the
    // internet interface is left to the next line, so only one default route is added.
    if (iface->is_lisp && lispglob.neid4 && !iface->internet) dp_iproute_default_route(n->pipe, dp, 1, 100);
    if (iface->internet) dp_iproute_default_route(n->pipe, dp, 1, iface->iproute_weight);
  }
  if (dp_ip6_enabled(dp)) {
    // Local-only as the IPv4 routes are: a set always local-only would
    // never take the LAN's forwarded packets by their source.
    if (dp_ip6_route_add_routes(n->pipe, dp, u32(cfg->dproutes_only_for_local), iface->internet || iface->is_lisp,
                                iface->tcclassset_dynamic, iface, send_to_dslinterface))
      rc = -1;
    else
      iface->routes_added |= 2;
    u32 on;
    if (!iface->route_control_automatic) on = 1;
    else on = iface->enabled_ipv6 && (dsliface_connected(iface, 1) || !cfg->only_route_when_connected);
    // This reads bit 2 of routes_added, so it has to come after the routes were added above.
    dslinterface_set_ipv6_routing(iface, on);
  }
  dsliface_set_flag(iface, DSLIFACE_F_ATTACHED);
  return rc;
}

// Switches the handling for the whole VCC on behalf of one interface. With A and B on it: A off
// makes the call, B off does not, A on does not because B is still off, and B on makes the call
// again.
void dsliface_pa_pidchange(dslinterface* iface, bool off) {
  knolt_vcc* vcc = iface->vcc;
  if (!vcc) return;
  bool call = false;
  {
    // The flags of the VCC's interfaces are kept under its list's lock, so
    // that the first to switch off and the last to switch on agree.
    WriteLockBh guard(&vcc->receivers_lock);
    // A repeated request changes nothing, so the device is not called twice for one change.
    if (bool(iface->pa_pidchange_off) == off) return;
    iface->pa_pidchange_off = off;
    call = true;
    for (const dslinterface* o = vcc->receivers; o; o = o->next_on_vcc)
      if (o != iface && o->pa_pidchange_off) call = false;
  }
  // The device is called only after the lock has been released.
  if (call) tez_pa_dev_set_vlan_pidchange(&vcc->pa_dev, off ? 0 : 1);
}

void dsliface_unlink_vcc(dslinterface* iface) {
  knolt_vcc* vcc = iface->vcc;
  if (!vcc) return;
  // A connection still up when its VCC goes gives the handling back here.
  dsliface_pa_pidchange(iface, false);
  WriteLockBh guard(&vcc->receivers_lock);
  // The interface keeps its own link: a receive path may still walk
  // through it (the list is walked under RCU).
  for (dslinterface** link = &vcc->receivers; *link; link = &(*link)->next_on_vcc)
    if (*link == iface) {
      rcu_assign_pointer(*link, iface->next_on_vcc);
      break;
    }
  iface->vcc = nullptr;
}

void dslinterface_detach_vcc(dslinterface* iface) {
  if (!iface) return;
  // Testing and clearing in one step makes a second detach return without effect.
  if (!dsliface_test_and_clear_flag(iface, DSLIFACE_F_ATTACHED)) return;
  // An interface without a VCC, such as LISP or GRE, only has its flag cleared.
  if (!iface->vcc) return;
  dsliface_unlink_vcc(iface);
  dslinterface_remove_from_route_datapipe(iface);
  if (dslenv->dslcb_detached) dslenv->dslcb_detached(iface);
}

// Puts an Ethernet header in front of an IP packet. On -1 the packet is not freed and stays with
// the caller.
int dsliface_push_ether_header(datapipe* dp, sk_buff* skb) {
  // The type comes from the version nibble, so 0x60 gives IPv6 and 0x45 IPv4, as does an empty
  // packet. It must be read before the push, which moves data to the new header.
  const u16 type = skb->len && (skb->data[0] >> 4) == 6 ? ETH_P_IPV6 : ETH_P_IP;
  // The room is enlarged only when fewer than 14 bytes are free. The allocation is atomic because
  // the send road may not sleep.
  if (skb_headroom(skb) < ETH_HLEN && pskb_expand_head(skb, ETH_HLEN, 0, GFP_ATOMIC)) return -1;
  u8 mac[6];
  dp_get_macaddr(dp, mac);
  u8* eth = skb_push(skb, ETH_HLEN);
  // Without a gateway an LTE modem takes any unicast address; the ARP
  // module at the device end fills the others.
  if (dp->lte_hack && !be32_to_cpu(dp_get_gateway(dp))) {
    memcpy(eth, mac, 6);
    // Sets the locally administered bit, so a pipe address that starts with 00 gives a destination
    // that starts with 02 and differs from the source.
    eth[0] |= 0x02;
  } else {
    memset(eth, 0, 6);
  }
  memcpy(eth + 6, mac, 6);
  put_be16(eth + 12, type);
  skb_reset_mac_header(skb);
  return 0;
}

// Takes ownership of the packet: each road hands it on or frees it when something it needs is
// absent. PPP needs the VCC and the session, the IP codes the VCC and the pipe.
void send_to_dslinterface(void* owner_arg, sk_buff* skb) {
  dslinterface* iface = static_cast<dslinterface*>(owner_arg);
  // Read once, so a packet stays on one road even if the encapsulation is updated meanwhile.
  const u32 encap = iface->encap;
  if (is_ppp(encap)) {
    if (!iface->vcc || !iface->ppp) {
      kfree_skb(skb);
      return;
    }
    kskbtrace_send(iface->trace_hi, skb);
    PPPDP_send_packet(iface->ppp, skb);
    return;
  }
  // Has to stand before the is_ip test, which also accepts RBE and would send the packet without
  // its Ethernet header.
  if (encap == DSLENCAP_RBE) {
    datapipe* dp = iface->pipe;
    if (!iface->vcc || !dp) {
      kfree_skb(skb);
      return;
    }
    kskbtrace_send(iface->trace_hi, skb);
    if (dsliface_push_ether_header(dp, skb)) {
      kfree_skb(skb);
      return;
    }
    dp_snd_packet(dp, skb);
    return;
  }
  if (is_ip(encap) || encap == DSLENCAP_LISP || encap == DSLENCAP_GRE) {
    // LISP and GRE need only the pipe, since they can be attached without a VCC.
    if ((is_ip(encap) && !iface->vcc) || !iface->pipe) {
      kfree_skb(skb);
      return;
    }
    kskbtrace_send(iface->trace_hi, skb);
    dp_snd_packet(iface->pipe, skb);
    return;
  }
  bugmsg("dslinterface_send: illegal encap %d", int(encap));
}

// Sends into the LAN record's own pipe and not the interface's. The packet is consumed either way.
void dslinterface_send_ip_packet(netiface* rec, sk_buff* skb) {
  if (rec && rec->pipe) dp_snd_packet(rec->pipe, skb);
  else kfree_skb(skb);
}

void dslinterface_send_ipv6_packet(netiface* rec, sk_buff* skb) { dslinterface_send_ip_packet(rec, skb); }

namespace {

// One family's routes through the interface on the routing pipe, and the
// report of what the routing pipe made of it.
int set_routing_of(dslinterface* iface, u32 on, int (*enable)(datapipe*, datapipe*, u32), u32 dslinterface::*state,
                   void (*const dslifaceenv::*report)(dslinterface*, u32)) {
  // The routes are held on the pipe of the LAN record, so both that pipe and the interface's must
  // exist. This is the only case that returns -1.
  datapipe* rdp = iface->netiface ? iface->netiface->pipe : nullptr;
  if (!rdp || !iface->pipe) return -1;
  // The state is on only when the routing pipe accepted it. A refusal is stored and reported as 0,
  // and the function still returns 0.
  iface->*state = enable(rdp, iface->pipe, on) == 0 ? on : 0;
  (dslenv->*report)(iface, iface->*state);
  return 0;
}

}  // namespace

// Switches both families. The IPv6 result is not looked at, since it fails only for the same
// absent pipes that already stopped the IPv4 call.
int _dslinterface_set_routing(dslinterface* iface, u32 on, u32 flush) {
  if (dslinterface_set_ipv4_routing(iface, on)) return -1;
  dslinterface_set_ipv6_routing(iface, on);
  // The pipe is known to exist here because the IPv4 call succeeded. It is flushed only when
  // routing goes off.
  if (!on && flush) dp_flush(iface->pipe);
  return 0;
}

int dslinterface_set_routing(dslinterface* iface, u32 flag) { return _dslinterface_set_routing(iface, flag, 1); }

int dslinterface_set_ipv4_routing(dslinterface* iface, u32 on) {
  return set_routing_of(iface, on, dp_iproute_routes_enable, &dslinterface::route_enabled_ipv4,
                        &dslifaceenv::dslcb_iproute_routes_enabled);
}

namespace {
// A pipe without an IPv6 route set (no IPv6) has nothing to switch: the
// routing would name the set missing each time.
int no_ip6_set(datapipe*, datapipe*, u32) { return -1; }
}  // namespace

int dslinterface_set_ipv6_routing(dslinterface* iface, u32 on) {
  // Bit 2 is set by dslinterface_finish_setup once the IPv6 routes were added, so before that a
  // request to switch on is answered with 0.
  return set_routing_of(iface, on, iface->routes_added & 2 ? dp_ip6_route_routes_enable : no_ip6_set,
                        &dslinterface::route_enabled_ipv6, &dslifaceenv::dslcb_ip6_route_routes_enabled);
}
