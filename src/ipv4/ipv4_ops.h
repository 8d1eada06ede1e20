// Owner operations of the IPv4 link and address modules (BFD echo, online
// check, RIPv2, DNS proxy and pre-connection DNS, ARP, ping, TWAMP-Light,
// IGMP send filter). The DHCPv4 client's are in dhcpc.h.
#pragma once

#include "config/schemas/bfdechocfg.h"
#include "config/schemas/onlinecheckcfg.h"
#include "datapipe/datapipe.h"

typedef void (*dp_report_cb)(datapipe* dp, void* arg, ...);

// bfdecho
int dp_bfdecho_set_config(datapipe* dp, const bfdechocfg* cfg);
int dp_bfdecho_set_status_cb(datapipe* dp, dp_report_cb fn, void* arg);
// The echo check's words as kept: enabled, ipversion, detect_mult,
// transmission_interval; false when never configured.
bool dp_bfdecho_get_config(datapipe* dp, bfdechocfg* out);

// onlinecheck
int dp_onlinecheck_dnservers_add_v4(datapipe* dp, be32 addr, u32 fallback);
int dp_onlinecheck_dnservers_add_v6(datapipe* dp, const u8* addr, u32 fallback);
int dp_onlinecheck_dnservers_commit(datapipe* dp);
int dp_onlinecheck_dnsservers_mark_old(datapipe* dp, u32 ipversion, u32 fallback);
int dp_onlinecheck_set_config(datapipe* dp, const onlinecheckcfg* cfg);
int dp_onlinecheck_set_disconnect_function(datapipe* dp, void (*fn)(datapipe* dp, void* arg), void* arg);
int dp_onlinecheck_set_status_cb(datapipe* dp, dp_report_cb fn, void* arg);

// ripv2
int dp_ripv2_receiver_disable(datapipe* dp);
int dp_ripv2_receiver_enable(datapipe* dp);
int dp_ripv2_sender_add_route(datapipe* dp, be32 network, u32 prefixlen, be32 nexthop, u16 tag, u32 metric);
int dp_ripv2_sender_auth_md5(datapipe* dp, u32 keyid, const char* key);
int dp_ripv2_sender_auth_none(datapipe* dp);
int dp_ripv2_sender_auth_passwd(datapipe* dp, const char* passwd);
int dp_ripv2_set_update_timer(datapipe* dp, u32 seconds);

// dnsmasq
int dp_set_dnsmasq_masquerading(datapipe* dp, be32 masq_dns1, be32 upstream_dns1, be32 masq_dns2, be32 upstream_dns2,
                                u32 flags);

// dnspreconn
// Told of each query a LAN host sends: its addresses and the decoded name
// (valid only during the call).
typedef void (*dp_dns_query_v4_cb)(be32 source, be32 destination, const char* name, void* arg);
typedef void (*dp_dns_query_v6_cb)(const u8* source, const u8* destination, const char* name, void* arg);
int dp_set_dns_filter_for_active_directory(datapipe* dp, u32 on);
int dp_set_dnspreconn_dns_query_notify_v4_cb(datapipe* dp, dp_dns_query_v4_cb fn, void* arg);
int dp_set_dnspreconn_dns_query_notify_v6_cb(datapipe* dp, dp_dns_query_v6_cb fn, void* arg);
int dp_add_static_dnsentry(datapipe* dp, const char* name, be32 addr);
int dp_set_domain_filter(datapipe* dp, const char* text);
// The kept domain filter text, or null.
const char* dp_get_domain_filter(datapipe* dp);

// etherarp: the module's state, or null without the module.
void* dp_set_etherarp_reply_for_any_local(datapipe* dp, u32 on);

// pinger: one echo request out of the pipe; exactly one result reaches
// cb(arg1, arg2, arg3, address, answering MAC (6 bytes, zero unless a reply
// came over Ethernet), result), never with a lock of the pinger held. -1:
// not started, the callback never comes.
enum pingerresult : int {
  PINGER_TIMEOUT = 0,
  PINGER_ABORT = 1,
  PINGER_GOT_REPLY = 2,
  PINGER_GOT_ERROR = 3,
};
typedef void (*dp_ping_cb)(void* arg1, void* arg2, void* arg3, be32 addr, const u8* mac, int result);
int dp_snd_ping(datapipe* dp, be32 addr, u32 timeout, dp_ping_cb cb, void* arg1, void* arg2, void* arg3);
// Every pending request to the address gets abort: 0, or -1 when none is
// pending or the pipe has no pinger.
int dp_ping_abort(datapipe* dp, be32 addr);
const char* pingerresult2str(int result);

// twamp (both reflectors)
int dp_twamp_configure(datapipe* dp, u32 enabled, u16 port, u8 max_ttl);

// pingresp: further addresses answered beside the WAN address. Add: 0, 1
// already listed, -1 out of memory; delete: 0, -1 not listed; delete all:
// the number removed.
int dp_pingresp_add_ipaddr(datapipe* dp, be32 addr);
int dp_pingresp_del_ipaddr(datapipe* dp, be32 addr);
int dp_pingresp_del_all_ipaddrs(datapipe* dp);

// igmpflt
#define IGMPFLT_MAX_GROUPS 32
int dp_igmpflt_add_group(datapipe* dp, be32 group);
int dp_igmpflt_set_white(datapipe* dp, u32 white);

// DHCP server, online-check triggers.
// 0, or -1 without the module (the callers use no result).
int dp_dhcpd_activate(datapipe* dp);
// Told of each acknowledged and each released lease (address, host name or
// "noname").
int dp_dhcpd_set_callbacks(datapipe* dp, void (*ack)(be32 addr, const char* hostname),
                           void (*release)(be32 addr, const char* hostname));
// fn(hardware address, address, client identifier, its length, host name
// or null, seconds left) for each held lease; the last result, -1 without
// the module.
int dp_walk_dhcpleases(datapipe* dp, int (*fn)(const u8* hw, be32 addr, const u8* uid, u32 uidlen,
                                               const char* hostname, u32 left));
int dp_dhcpd_set_dnsservers(datapipe* dp, be32 first, be32 second);
int dp_dhcpd_set_gateway(datapipe* dp, be32 gw);
int dp_dhcpd_set_range(datapipe* dp, be32 first, u32 count);
int dp_dhcpd_set_times(datapipe* dp, u32 deflease, u32 maxlease);
int dp_onlinecheck_reset(datapipe* dp);
int dp_onlinecheck_trigger(datapipe* dp);
