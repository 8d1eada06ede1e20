// The PPP kind of the attach: a PPP interface over a datapipe with the
// channel engine the core hands out, its pipe's ends and owner callbacks.
#include <cstring>

#include "config/schemas/pppcfg.h"
#include "config/schemas/qn4cfg.h"
#include "connection/dsliface_connect.h"
#include "connection/dsliface_pipes.h"
#include "connection/netiface.h"
#include "connection/pppengine.h"
#include "datapipe/datapipe.h"
#include "nat/ipmasq_entry.h"
#include "ppp/pppdp.h"

namespace {

// The pipe callbacks are handed only the pppdpinterface and find their DSL interface through this
// userdata, so it holds good only once dsliface_setup_ppp has called PPPDP_set_userdata.
dslinterface* owner(pppdpinterface* pi) { return static_cast<dslinterface*>(PPPDP_get_userdata(pi)); }

void count_drop(u32* counter, sk_buff* skb) {
  // Drops can be counted from several contexts at once, so the add is atomic; relaxed order is
  // enough because the count orders no other memory. The packet is consumed here and the caller
  // must not touch it again.
  __atomic_fetch_add(counter, 1, __ATOMIC_RELAXED);
  kfree_skb(skb);
}

// The pipe's host end and its drops.
void rcv_packet(pppdpinterface* pi, sk_buff* skb) {
  dslinterface* iface = owner(pi);
  // Without an owner there is nobody to pass the packet to, so it is freed here instead of
  // leaking.
  if (!iface) {
    kfree_skb(skb);
    return;
  }
  dslenv->dslcb_recv_ip_packet(iface, skb);
}
void snd_packet_drop(pppdpinterface* pi, sk_buff* skb, u32) { count_drop(&owner(pi)->snd_dropped, skb); }
// A filtered packet is only told: the pipe goes on to answer it.
void snd_packet_filtered(pppdpinterface* pi, sk_buff*) {
  __atomic_fetch_add(&owner(pi)->snd_filtered, 1, __ATOMIC_RELAXED);
}
void rcv_packet_drop(pppdpinterface* pi, sk_buff* skb, u32) { count_drop(&owner(pi)->rcv_dropped, skb); }
void rcv_packet_filtered(pppdpinterface* pi, sk_buff*) {
  __atomic_fetch_add(&owner(pi)->rcv_filtered, 1, __ATOMIC_RELAXED);
}
// The owner data is set right after the allocation; nothing is wanted
// before the pipe's modules are attached.
void ppppipe_preattach(pppdpinterface*, void*) {}

void pppchan_connected(pppdpinterface* pi, int) { dslenv->dslcb_pppchan_connected(owner(pi)); }
void pppchan_disconnected(pppdpinterface* pi, int) { dslenv->dslcb_pppchan_disconnected(owner(pi)); }
void outauth_okay(pppdpinterface* pi, const char* text) { dslenv->dslcb_outauth_okay(owner(pi), text); }

void routes_committed(datapipe*, void* arg) { dslenv->dslcb_routes_committed(static_cast<dslinterface*>(arg)); }

// Frames of the VCC go to the engine, with the interface as its context.
void engine_receive(void* ctx, sk_buff* skb) {
  auto* iface = static_cast<dslinterface*>(ctx);
  static_cast<pppengine*>(iface->pppengine)->receive(iface, skb);
}

u32 ipv4_enable_of(s32 mode4) {
  // Three results, unlike the IPv6 counterpart: mode 0 gives 2, modes 2 and 5 give 1, and a mode
  // not listed, such as 1, gives 0.
  switch (mode4) {
    case 0: return 2;  // mode4_normal
    case 2:
    case 5: return 1;
    default: return 0;
  }
}

int ipv6_enable_of(s32 mode6) {
  // A mode missing from this list, such as 3, leaves IPv6 off, so a new IPv6 mode has to be
  // entered here as well.
  switch (mode6) {
    case 2: case 4: case 5: case 6: case 9: case 10: case 11: case 12: case 15: return 1;
    default: return 0;
  }
}

}  // namespace

// The block under !iface->ppp builds the PPP interface and its pipe once. The steps around it run
// on each successful call, so a repeated call reuses iface->pipe and renews the user name, the
// checks and the receive hook.
datapipe* dsliface_setup_ppp(dslinterface* iface) {
  dslifaceconfig* cfg = iface->config;
  pppcfg_target* ppp = iface->ppptarget;
  if (!ppp) return nullptr;
  ppp->mtu = cfg->mtu;
  // The engine is chosen by the encapsulation and kept on the interface even if the allocation
  // below fails, so a later call does not ask the core again.
  if (!iface->pppengine) {
    iface->pppengine = dslenv->dslcb_get_pppengine(iface, iface->encap);
    if (!iface->pppengine) return nullptr;
  }
  const pppengine* engine = static_cast<const pppengine*>(iface->pppengine);
  // Just one of the two fields is overwritten; the other keeps the value already in the PPP
  // target.
  if (cfg->stay_always_online) ppp->inactivity_timeout = 0;
  else ppp->bProviderDisconnectPrevention = 0;
  if (!iface->ppp) {
    // The target has to be complete before PPPDP_alloc_interface receives it.
    memcpy(ppp->mymac, iface->own_mac, 6);
    ppp->use_random_ifaceid = cfg->use_random_ifaceid;
    pppdpinterface* pi = PPPDP_alloc_interface(ppp, engine->engine, rcv_packet, snd_packet_drop, snd_packet_filtered,
                                               rcv_packet_drop, rcv_packet_filtered, ppppipe_preattach, nullptr);
    if (!pi) return nullptr;
    // This has to come before the callbacks can fire, since they reach the interface through
    // owner().
    PPPDP_set_userdata(pi, iface);
    iface->ppp = pi;
    PPPDP_interface_ipv4_enable(pi, ipv4_enable_of(ppp->mode4));
    PPPDP_interface_ipv6_enable(pi, ipv6_enable_of(ppp->mode6));
    PPPDP_set_callbacks_low(pi, pppchan_connected, pppchan_disconnected);
    // Only PPPoE passes a service name; the other encapsulations hand over null.
    PPPDP_set_channel_parameter(pi, iface->encap == DSLENCAP_PPPOE ? cfg->pppoe_srvname : nullptr,
                                reinterpret_cast<uintptr_t>(iface));
    datapipe* dp = PPPDP_get_datapipe(pi);
    // The release order of the RCU assignment lets a reader that follows the pointer see the pipe
    // as built up to here.
    rcu_assign_pointer(iface->pipe, dp);
    dp_setifacenr(dp, s32(iface->number));
    dp_set_macaddr(dp, iface->own_mac);
    dp_set_ipfrag_packetlimit(dp, 81, 90);
    dsliface_pipe_debug(dp);
    if (dslglob.ipmasqrange) dp_ipmasq_set_portrange(dp, dslglob.ipmasqrange);
    // Zero means no fixed address; the pipe's sending address is then left alone.
    if (be32_to_cpu(ppp->my_ipaddr)) dp_set_snd_ipaddr(dp, ppp->my_ipaddr);
    dp_set_rcv_ipaddr(dp, iface->netiface ? iface->netiface->ipaddr : be32{});
    if (cfg->no_masquerading) dp_set_ipmasq_transparent(dp);
    else dp_set_ipmasq_masquerading(dp);
    PPPDP_set_callbacks(pi, dslint_connect_allowed, dslint_connecting, dslint_connected, nullptr, nullptr, nullptr,
                        dslint_disconnected, dslint_lcpechoreplyrcvd, dslint_low_error, dslint_ppp_error, outauth_okay);
    set_dp_parameters_ip6mode(dp, cfg->noltpconfig, u32(cfg->no_firewall), ppp->mode6 != 0);
    // This must follow the parameters above: setup_dns puts its permit rules into the high output
    // set, which is installed there.
    if (iface->srvcfg) setup_dns(dp, &iface->srvcfg->dns1, &iface->srvcfg->dns2);
  }
  datapipe* dp = iface->pipe;
  init_username(iface);
  // A family that is not enabled at this moment loses its route flag; one that is already enabled
  // keeps it, which matters on a repeated call.
  if (iface->route_control_automatic && cfg->only_route_when_connected) {
    if (!iface->enabled_ipv4) iface->route_enabled_ipv4 = 0;
    if (!iface->enabled_ipv6) iface->route_enabled_ipv6 = 0;
  }
  dp_set_commit_routesfunc(dp, routes_committed, iface);
  dsliface_setup_onlinecheck(iface, dp);
  dsliface_setup_bfdecho(iface, dp);
  dslenv->dslcb_stay_always_online(iface, u32(cfg->stay_always_online));
  // Hooked up at the end because engine_receive uses iface->pppengine without checking it.
  iface->recv_hook = engine_receive;
  iface->recv_ctx = iface;
  return dp;
}
