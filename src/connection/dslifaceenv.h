// The table of upcalls through which every DSL interface reaches the module
// core: 75 words, word 0 the drop-debug flag, words 1 to 74 the upcalls in a
// fixed order (the interface layer calls by position). Every upcall gets the
// interface first (slot 3: the LAN routing record; the multicast upcalls the
// group first; the DNS-query upcalls the pipe), then the report's values.
#pragma once

#include "platform/skbuff.h"
#include "platform/types.h"

// Fixes the binary contract between the DSL interface layer and whoever serves its upcalls: a flat
// run of pointer-sized words in which position, not name, identifies a call. A provider fills a
// dslifaceenv, and the layer then calls through it with the interface, pipe or LAN record as
// context. The records are only declared here because the table passes nothing but pointers to
// them. The numbers behind the members are the slot indexes that dslifaceenv_slot_name turns back
// into names, so member order, numbers, names and the slot count have to change together.
struct dslinterface;
struct netiface;
struct datapipe;
struct vlanparam;

// Counts word 0 as well, so valid upcall slots run from 1 to 74 and a loop over them stops below
// this value. Asking for the name of slot 75 gives null, just as slot 0 does.
#define DSLIFACEENV_SLOTS 75

// Members must keep their order: swapping two of them still compiles, yet a caller that goes by
// position would reach the wrong function.
struct dslifaceenv {
  // An int in a pointer-sized word: on a 64-bit target four bytes of padding follow, which puts
  // slot 1 at offset 8.
  int dropdebug;  // word 0: the drop-debug flag, read by the layer
  // Ownership of skb goes with the call in the test recorder, which frees it, so code run against
  // that table must not touch the frame afterwards. The same holds for slots 2 and 3.
  int (*dslcb_send_frame)(dslinterface* iface, sk_buff* skb);  // 1
  void (*dslcb_recv_ip_packet)(dslinterface* iface, sk_buff* skb);  // 2
  void (*dslcb_netiface_recv_ip_packet)(netiface* rec, sk_buff* skb);  // 3
  // 0 lets the connection go ahead; the scripted recorder uses 14 to 17 as reasons for a refusal.
  int (*dslcb_connect_check)(dslinterface* iface);  // 4
  void (*dslcb_stay_always_online)(dslinterface* iface, u32 flag);  // 5
  void (*dslcb_tr069info)(dslinterface* iface, const char* first, const char* second);  // 6
  void (*dslcb_uspinfo)(dslinterface* iface, const char* t1, const char* t2, const char* t3, const char* t4, const char* t5);  // 7
  void (*dslcb_dnsdomain)(dslinterface* iface, const char* domain);  // 8
  void (*dslcb_sipserver)(dslinterface* iface, const char* server);  // 9
  void (*dslcb_renewcb)(dslinterface* iface);  // 10
  void (*dslcb_replicate_dhcpoption)(dslinterface* iface, u32 option, const u8* data, u32 len);  // 11
  void (*dslcb_dhcpoption_zerotouch)(dslinterface* iface, const char* text);  // 12
  void (*dslcb_created)(dslinterface* iface);  // 13
  // Has the same parameter types as slot 15, so neither the compiler nor the size check notices if
  // the two are exchanged.
  void (*dslcb_attached)(dslinterface* iface, u32 vci, u32 vpi, u32 encap, u32 encaplen, const vlanparam* vlan, const char* vccname);  // 14
  void (*dslcb_encap_update)(dslinterface* iface, u32 vci, u32 vpi, u32 encap, u32 encaplen, const vlanparam* vlan, const char* vccname);  // 15
  void (*dslcb_detached)(dslinterface* iface);  // 16
  void (*dslcb_freeing)(dslinterface* iface);  // 17
  void (*dslcb_connecting)(dslinterface* iface, u32 family, sk_buff* skb);  // 18
  // Both vlan and uprefix may be null; the tests pass null for the two of them.
  void (*dslcb_connected)(dslinterface* iface, u32 encap, u32 encaplen, const vlanparam* vlan, const char* uprefix, u32 family);  // 19
  void (*dslcb_disconnected)(dslinterface* iface, u32 kind, u32 family);  // 20
  void (*dslcb_redialinfo)(dslinterface* iface, u32 seconds, u32 retries);  // 21
  void (*dslcb_iproute_routes_enabled)(dslinterface* iface, u32 on);  // 22
  void (*dslcb_ip6_route_routes_enabled)(dslinterface* iface, u32 on);  // 23
  void (*dslcb_route_control_automatic_enabled)(dslinterface* iface, u32 flag);  // 24
  void (*dslcb_routes_committed)(dslinterface* iface);  // 25
  void (*dslcb_low_error)(dslinterface* iface, u32 code, const char* text);  // 26
  // The protocol is a PPP protocol number, for example 0xC023 for PAP.
  void (*dslcb_ppp_error)(dslinterface* iface, u32 protocol, u32 alert, const char* text);  // 27
  void (*dslcb_outauth_okay)(dslinterface* iface, const char* text);  // 28
  void (*dslcb_other_error)(dslinterface* iface, u32 family, u32 errclass, u32 code, const char* text);  // 29
  void (*dslcb_attack_detected)(dslinterface* iface, u32 first, u32 second);  // 30
  // The address is in network byte order, so it needs be32_to_cpu before it is compared or printed
  // as a number.
  void (*dslcb_src_address_report_v4)(dslinterface* iface, be32 addr, u32 value, u32 flag);  // 31
  void (*dslcb_conntrack_newconnection_v4)(dslinterface* iface, const u8* conn);  // 32
  void (*dslcb_pppchan_connected)(dslinterface* iface);  // 33
  void (*dslcb_pppchan_disconnected)(dslinterface* iface);  // 34
  void (*dslcb_ip6_addrinfo)(dslinterface* iface, const u8* addr, u32 second, u32 third, u32 fourth, u8 fifth);  // 35
  void (*dslcb_ip6_gotbegin)(dslinterface* iface, u32 value);  // 36
  void (*dslcb_ip6_dnsserver)(dslinterface* iface, u32 first, const u8* server, u32 third);  // 37
  void (*dslcb_ip6_ntpserver)(dslinterface* iface, u32 first, const u8* data, u32 len);  // 38
  void (*dslcb_ip6_gotcommit)(dslinterface* iface, u32 value);  // 39
  void (*dslcb_ip6_tr069info)(dslinterface* iface, const char* first, const char* second);  // 40
  void (*dslcb_ip6_uspinfo)(dslinterface* iface, const char* t1, const char* t2, const char* t3, const char* t4, const char* t5);  // 41
  void (*dslcb_ip6_replicat_cb)(dslinterface* iface, u16 code, const u8* data, u32 len);  // 42
  void (*dslcb_ip6_dhcpoption_zerotouch)(dslinterface* iface, const char* text);  // 43
  void (*dslcb_ip6_aftr)(dslinterface* iface, const u8* addr);  // 44
  void (*dslcb_ip6_aftrfqdn)(dslinterface* iface, const char* name);  // 45
  void (*dslcb_ip6_noaftr)(dslinterface* iface);  // 46
  void (*dslcb_ip6_nosoftwire)(dslinterface* iface);  // 47
  void (*dslcb_ip4_actmode)(dslinterface* iface, u32 mode);  // 48
  void (*dslcb_ip4_port_restriction_notify)(dslinterface* iface, u8 enabled, u8 second, u8 third, u16 fourth);  // 49
  void (*dslcb_ip4_464xlat_detection_wanted)(dslinterface* iface, u8 flag);  // 50
  void (*dslcb_ip4_464xlat_prefix)(dslinterface* iface, const u8* prefix, u32 prefixlen, u32 third);  // 51
  void (*dslcb_ip4_mtu)(dslinterface* iface, u16 mtu);  // 52
  void (*dslcb_ip6_actmode)(dslinterface* iface, u32 mode);  // 53
  void (*dslcb_ip6_mtu)(dslinterface* iface, u16 mtu);  // 54
  void (*dslcb_ip6_prefix_bound)(dslinterface* iface);  // 55
  void (*dslcb_ip6_prefix_unbound)(dslinterface* iface, u32 value, const char* text);  // 56
  void (*dslcb_ip6_prefixinfo)(dslinterface* iface, u32 first, const u8* prefix, u32 third, u32 fourth, u32 fifth, const u8* addr2, u32 seventh);  // 57
  void (*dslcb_ip6_addr_learned)(dslinterface* iface, u32 value);  // 58
  void (*dslcb_src_address_report_v6)(dslinterface* iface, const u8* addr, u32 value, u32 flag);  // 59
  // May answer null, and then there is nothing to give back. Each engine obtained here is returned
  // through slot 61; two gets may yield the same pointer and still need two puts.
  void* (*dslcb_get_pppengine)(dslinterface* iface, u32 encap);  // 60
  void (*dslcb_put_pppengine)(dslinterface* iface, void* engine);  // 61
  // Group first, interface second, here and in the next two slots. A positional call that passes
  // the interface first, as for the other slots, would mix up the two.
  void (*dslcb_mc_query_from_wan_recvd)(be32 group, dslinterface* iface);  // 62
  void (*dslcb_mc_report_to_wan_added)(be32 group, dslinterface* iface);  // 63
  void (*dslcb_mc_report_to_wan_removed)(be32 group, dslinterface* iface);  // 64
  void (*dslcb_openport_v4_notify)(dslinterface* iface, const u8* notice, const char* description);  // 65
  void (*dslcb_openport_v6_notify)(dslinterface* iface, const u8* notice, const char* description);  // 66
  void (*dslcb_openport_query_complete)(dslinterface* iface);  // 67
  // The context is the pipe, not an interface, so a handler cannot treat the first argument of
  // this slot and the next as a dslinterface.
  void (*dslcb_dns_query_notify_v4_cb)(datapipe* pipe, be32 client, u32 value, const char* name);  // 68
  void (*dslcb_dns_query_notify_v6_cb)(datapipe* pipe, const u8* client, u32 value, const char* name);  // 69
  void (*dslcb_onlinecheck_status)(dslinterface* iface, u32 status);  // 70
  void (*dslcb_bfdecho_status)(dslinterface* iface, u32 first, u32 second);  // 71
  void (*dslcb_gwmac_report)(dslinterface* iface, const u8* mac, u32 source);  // 72
  void (*dslcb_usedmac_report)(dslinterface* iface, const u8* mac);  // 73
  void (*dslcb_pppoeservice_status)(dslinterface* iface, u8 first, u32 second, u32 third);  // 74
};
// Catches an added or dropped upcall: 75 words make 600 bytes with 8-byte pointers and 300 with
// 4-byte ones. It does not see a changed order, nor a second int placed beside word 0 on a 64-bit
// target, which would vanish into the padding.
static_assert(sizeof(dslifaceenv) == DSLIFACEENV_SLOTS * sizeof(void*));

// The name of slot 1..74, or null.
const char* dslifaceenv_slot_name(unsigned slot);
