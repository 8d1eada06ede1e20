// Services of the core for other components: the user manager's hooks and
// calls, QoS's source-address lookup and DNS-notify switch, the guest
// filter's PCP checks, the PCP request handler, the per-user firewall sets
// of all Internet interfaces, the VPN route check, the Internet MTUs and
// the PPPoE ether-driver operations "dsliface".
#pragma once

#include <cstddef>

#include "connection/dsliface.h"
#include "platform/types.h"

struct pcp_item_cfg;
struct dp_user_access_set;
struct pppoe_etherdriver;

// The user manager's 14 callbacks. Slots are typed by their callers; the
// manager puts a function of the caller's type into each slot it fills.
#define KNOLT_USERMAN_SLOTS 14
typedef void (*knolt_userman_fn)();
struct knolt_userman_table {
  knolt_userman_fn slot[KNOLT_USERMAN_SLOTS];
};
// Slot 1: the bytes of a sent packet from its network header on, by the
// packet's 16-bit tag.
typedef void (*knolt_userman_bytes_fn)(u16 tag, u32 bytes);
#define KNOLT_USERMAN_BYTES 1
// Slot 12: a new IPv4 connection (the connection's word at byte 16).
typedef void (*knolt_userman_newconn_fn)(u32 word);
// Slot 13: a source address report of the IPv6 Internet interface.
typedef void (*knolt_userman_srcaddr6_fn)(const u8* addr, u32 value, u32 flag);
#define KNOLT_USERMAN_NEWCONN 12
#define KNOLT_USERMAN_SRCADDR6 13

// The table in use, or null before the first registration. Readers load it
// once per use and call only filled slots.
const knolt_userman_table* knolt_userman_callbacks();
template <typename F>
inline F knolt_userman_slot(const knolt_userman_table* t, unsigned slot) {
  return t && slot < KNOLT_USERMAN_SLOTS ? reinterpret_cast<F>(t->slot[slot]) : nullptr;
}

// Exported to the user manager.
void knolt_userman_register(const knolt_userman_fn table[KNOLT_USERMAN_SLOTS]);
int knolt_userman_hijacked_tcp_connection(sk_buff* skb, u8* iph, u8* tcph);
int knolt_userman_hijacked_ipv6_tcp_connection(sk_buff* skb, u8* ip6h, u8* tcph);
void knolt_userman_set_local_proxy_ipv6(const u8 addr[16]);
void knolt_flush_internet_sessions();

// Installed by the start-up steps.
int knolt_get_saddr_and_port(u8 protocol, be32 addr, u16 port, be32* out_addr, u16* out_port);
void knolt_set_dns_query_notify_enable(int on);
int knolt_pcp44_forward_for_internal_exits(u32 protocol, be32 addr, u16 port);
int knolt_pcp66_forward_for_internal_exits(u32 nexthdr, const u8* addr, u16 port);
int pcp_request_handler(pcp_item_cfg* req);
extern const pppoe_etherdriver atmdsl;
void dsl_get_mac_addr(void* iface, u8 mac[6]);
int dsl_get_lastsids_enabled(void* iface);
int dsl_add_or_update_client_session(void* iface, const u8* hostuniq, u32 len, u16 session, const u8* peer,
                                     const u8* own);
int dsl_remove_client_session(void* iface, const u8* hostuniq, u32 len, u16 session, const u8* peer);

// Called by the user and misc devices. Internet pipes made later take the
// table too: give (0, null) before the table goes.
void set_user_ipfw_access_for_all_internet(u32 count, const dp_user_access_set* table);
// The misc device's route-check record, in its native form.
struct knolt_vpn_route_check {
  u32 sfamily;  // 2, 10 or 0
  u8 saddr[16];  // IPv4 in the first 4 bytes; all zero: the pipe's own
  u32 dfamily;
  u8 daddr[16];
  u16 sport;
  u16 dport;
};
static_assert(sizeof(knolt_vpn_route_check) == 44);
// 2 without interface or pipe; else the VPN routing's answer, 0 for
// families that do not fit.
int knolt_vpn_tcpconn_route_check(dslinterface* iface, const knolt_vpn_route_check* rec);

// The smallest IPv4 send MTU and IPv6 MTU over the pipes of all Internet
// interfaces; interfaces that report 0 do not count, so a result is 0 only
// when every one reports 0.
void knolt_internet_mtus(u16* mtu4, u16* mtu6);

// The Internet interfaces the daemon declared (null: none or no pipe).
dslinterface* knolt_ipv4_internet_iface();
dslinterface* knolt_ipv6_internet_iface();

// The start-up rows of this file's services.
void knolt_services_global_init();
int knolt_nqos_init();
int knolt_guestflt_init();
int knolt_pcp_init();
void knolt_pcp_exit();
int knolt_etherdriver_init();
void knolt_etherdriver_exit();
