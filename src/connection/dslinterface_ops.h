// The DSL interface operations the core calls beside creation, binding and
// the packet roads (dslinterface.h).
#pragma once

#include "connection/dsliface.h"

// Declares the control side of a DSL interface: connecting and disconnecting each address family,
// storing addressing and IPv6 transition settings, and handling routes and layer-wide options.
// Per-interface calls take the dslinterface record, and many setters act on its datapipe, so their
// int result also tells whether a pipe was there to take the setting. The nolt_ functions take no
// interface and concern the layer as a whole. The structs named first are passed by pointer, so
// forward declarations are enough and their definitions need not be included.
struct dslifaceroute;
struct ip6_forwardrule;
struct lispcfg;

void dsliface_enable_default_route(dslinterface* iface, u32 flag);
void dsliface_flush_sessions(dslinterface* iface);
void dsliface_set_dns_query_notify_enable(dslinterface* iface, u32 on);
int dsliface_set_forcehandling(dslinterface* iface, u32 flag);
void dsliface_update_encap_and_vlancfg(dslinterface* iface, u32 encap, const u8 vlan[16]);
int dslinterface_connect(dslinterface* iface);
void dslinterface_connect_ipv4(dslinterface* iface);
void dslinterface_connect_ipv6(dslinterface* iface);
// Succeeds with 0 or gives -1 when the interface has no datapipe; a caller that configures a PPP
// interface must expect the latter.
int dslinterface_del_ipv6_firewall_rule(dslinterface* iface, const char* target);
void dslinterface_disable_ondemand(dslinterface* iface, u32 flag);
int dslinterface_disable_routing_no_flush(dslinterface* iface);
int dslinterface_disconnect(dslinterface* iface);
void dslinterface_disconnect_ipv4(dslinterface* iface);
void dslinterface_disconnect_ipv6(dslinterface* iface);
int dslinterface_finish_setup(dslinterface* iface);
u32 dslinterface_get_act_inactivity(dslinterface* iface);
// Both buffers must hold 16 bytes. They are cleared even when the result is -1, so the caller
// never reads stale bytes from them.
int dslinterface_get_ip6info(dslinterface* iface, u8 global[16], u8 remote[16]);
// Any output pointer may be null when the caller does not want that value. Without a datapipe only
// dhcp is written and the result is still 0, so the caller should preset the other variables
// before the call.
int dslinterface_get_ipinfo(dslinterface* iface, be32* addr, be32* mask, be32* masq, be32* gw, u16* mtu, be32* dns1,
                            be32* dns2, be32* ntp1, be32* ntp2, u32* dhcp);
void dslinterface_ip6_name_change_begin(dslinterface* iface, const char* name);
int dslinterface_ip6_name_add_ip6_addr(dslinterface* iface, const char* name, const u8 addr[16]);
void dslinterface_ip6_name_change_commit(dslinterface* iface, const char* name);
int dslinterface_is_connected(dslinterface* iface);
int dslinterface_is_disconnected(dslinterface* iface);
int dslinterface_no_464xlat_prefix_via_dns(dslinterface* iface);
int dslinterface_set_464xlat_prefix(dslinterface* iface, const u8 prefix[16], u32 len, u32 lifetime);
int dslinterface_set_4to6_use_gw_as_pcpserver(dslinterface* iface, u32 flag);
// aftr and aftrname are alternatives: one may be null, but a call with neither is refused with -1
// even when a pipe exists.
int dslinterface_set_4to6static_params(dslinterface* iface, const u8* aftr, const char* aftrname);
int dslinterface_set_6rd_params(dslinterface* iface, be32 relay, const u8 prefix[16], u32 prefixlen, u32 masklen);
int dslinterface_set_6to4static_params(dslinterface* iface, be32 relay, const u8 local[16], const u8 remote[16],
                                       const u8 prefix[16], u32 prefixlen);
int dslinterface_set_aftr(dslinterface* iface, const u8 aftr[16]);
void dslinterface_set_automatic_reconnect(dslinterface* iface, int flag);
int dslinterface_set_dhcpv6c_params(dslinterface* iface, u32 use_len, u32 len, u32 rapid);
int dslinterface_set_dhcpv6c_request_softwire(dslinterface* iface, u32 flag);
int dslinterface_set_dhcpv6c_request_aftrfqdn(dslinterface* iface, u32 flag);
int dslinterface_set_enable(dslinterface* iface, u32 value);
int dslinterface_set_ifid_for_unnumbered(dslinterface* iface, const u8 ifid[16]);
void dslinterface_set_inactivity_timeout(dslinterface* iface, u32 seconds);
int dslinterface_set_ip6_static_params(dslinterface* iface, const u8 prefix[16], u32 len, u32 use_first,
                                       const u8 wanprefix[16], u32 ifid_auto, const u8 ifid[16], const u8 dns1[16],
                                       const u8 dns2[16]);
int dslinterface_set_ip6_static_prefix(dslinterface* iface, const u8 prefix[16], u32 len);
int dslinterface_set_ipv6_firewall_rule(dslinterface* iface, const char* target, const u8 addr[16],
                                        const ip6_forwardrule* rules);
void dslinterface_set_linklocal(dslinterface* iface, const u8* addr);
void dslinterface_set_modem_flags(dslinterface* iface, u32 flags);
void dslinterface_set_redial_params(dslinterface* iface, const int values[8]);
// Stores the flag in the record and then tells the core through its upcall, so the core's handler
// can run before this call returns.
int dslinterface_set_route_control_automatic(dslinterface* iface, u32 flag);
int dslinterface_set_routing(dslinterface* iface, u32 flag);
// A null list is accepted as an argument. A missing pipe is reported as -3 here, not as the -1
// that most neighbouring setters use.
int dslinterface_set_static_routes(dslinterface* iface, const dslifaceroute* routes);
// Needs an existing pipe, since the setting goes straight to a module of that pipe; otherwise the
// result is -1.
int dslinterface_set_twamp_config(dslinterface* iface, u32 enabled, u16 port, u8 maxttl);
void dslinterface_set_weight(dslinterface* iface, u32 weight);
void dslinterface_showtime(dslinterface* iface, u32 showtime);
void dslinterface_switch_tcclass(dslinterface* iface, const u8 sel[128], u32 flag);
void dslinterface_sync_lost(dslinterface* iface);
void dslinterface_toggle_firewall(dslinterface* iface, u32 flag);
void dslinterface_trigger_route_report(dslinterface* iface);
void dslinterface_vlanautodetect_disable(dslinterface* iface);
// Calls fn once per route, in list order, before returning. arg is handed through unchanged, which
// lets the caller collect results in its own structure without globals.
void dslinterface_walk_routes(dslinterface* iface,
                              void (*fn)(dslinterface* iface, u32 kind, be32 net, u32 len, be32 gw, void* arg),
                              void* arg);
// The reconnect tick: dials the families of interfaces that wait for it.
// It drives the chains as a connect command does, so the caller runs it
// where the daemon's commands cannot run at the same time: the core's
// one-second timer queues a work item that calls it under knolt_mutex.
void nolt_check_reconnect();
void nolt_openport_query();
void nolt_set_boxinfo(const char* t1, const char* t2, const char* t3);
void nolt_set_ipmasqrange(u32 value);
void nolt_set_lisp_remote_priority(u32 prio, const u8 locator[16]);
void nolt_set_lisp_local_priority(u32 prio, const u8 locator[16]);
void nolt_set_lisp_per_packet(u32 flag);
void nolt_set_lispcfg(const lispcfg* cfg);
void nolt_set_rtpstate(u32 state);
void nolt_setup_complete();
void nolt_update_debugflags();
