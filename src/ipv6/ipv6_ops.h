// Owner operations of the IPv6 and transition modules: IPv6 control (modes,
// MTU candidates, static and DHCPv6-client parameters, AFTR), the softwire
// modules, 6to4/6rd, the IPv6 firewall's forwards and open ports, IPv6
// routing, per-user access, the DHCPv6 client's class text and IPv6 ping.
#pragma once

#include "datapipe/datapipe.h"
#include "ipv6/ip6_fw_user_standin.h"
#include "nat/ipfw_user.h"
#include "nat/iproute.h"

struct ipaccessset;


// ip6ctl
u32 dp_ip4_get_mode(datapipe* dp);
u32 dp_ip4_get_actmode(datapipe* dp);
void dp_ip4_set_mode(datapipe* dp, u32 ipv4mode);
void dp_ip4_set_actmode(datapipe* dp, u32 ipv4mode);
int dp_ip4_need_ip6(datapipe* dp);
u32 dp_ip6_get_mode(datapipe* dp);
u32 dp_ip6_get_actmode(datapipe* dp);
void dp_ip6_set_mode(datapipe* dp, u32 ipv6mode);
void dp_ip6_set_actmode(datapipe* dp, u32 ipv6mode);
int dp_ip6_mode_is_tunnel(datapipe* dp);
void dp_ip6_use_tunnel(datapipe* dp, u32 on);
int dp_ip4ctl_connect(datapipe* dp);
int dp_ip4ctl_disconnect(datapipe* dp);
int dp_ip6ctl_connect(datapipe* dp);
int dp_ip6ctl_disconnect(datapipe* dp);
int dp_ip6_dhcpv6c_params(datapipe* dp, u32 use_wanted_prefixlen, u32 wanted_prefixlen, u32 use_rapid_commit);
int dp_ip6_dhcpv6c_request_aftrfqdn(datapipe* dp, u32 on);
int dp_ip6_dhcpv6c_request_softwire(datapipe* dp, u32 on);
int dp_ip6_got_aftr(datapipe* dp, const u8* aftr);
void dp_ip6_got_no_aftr(datapipe* dp);
void dp_ip6_got_no_softwire(datapipe* dp);
int dp_ip6_has_no_aftr(datapipe* dp);
void dp_ip6ctl_reset_no_aftr(datapipe* dp);
void dp_ip6ctl_reset_no_softwire(datapipe* dp);
int dp_ip6_ifid_for_unnumbered(datapipe* dp, const u8* ifid);
void dp_ip6_set_l0mtu(datapipe* dp, u16 mtu);
void dp_ip6_set_mtu_via_pipe(datapipe* dp, u16 mtu);
void dp_ip6_set_mtu_via_ppp(datapipe* dp, u16 mtu);
// A prefix length beyond 128 is kept and shown as given and counts as 128.
int dp_ip6_static_params(datapipe* dp, const u8* prefix, u32 prefixlen, u32 wan_use_firstprefix, const u8* wan_prefix,
                         u32 wan_ifid_automatic, const u8* wan_ifid, const u8* wan_dns1, const u8* wan_dns2);
int dp_ip6_static_prefix(datapipe* dp, const u8* prefix, u32 prefixlen);
// A router-solicitation receiver's RA-needed function (null at detach):
// told the advertisement items it must see before addrconf ok.
void dpmod_ip6_register_set_ra_needed(dpmod* mod, void (*fn)(dpmod* mod, u32 items));
// The router advertisement's MTU candidate.
void dpmod_ip6_got_mtu(dpmod* mod, u32 source, u32 mtu);
// What the control asks of the softwires (their enabling): every softwire
// but DS-Lite off; 464XLAT off; 464XLAT's address from the new global one.
void ip6ctl_disable_softwires_but_dslite(datapipe* dp);
void ip6ctl_disable_464xlat(datapipe* dp);
void ip6ctl_update_464xlat_addr(datapipe* dp);
// The no-AFTR fallback from a sink's source (report: tell the owner).
void dpmod_ip6_got_no_aftr(dpmod* mod, u32 source, u32 report);

// ip4to6
int dp_4to6_use_gateway_as_pcpserver(datapipe* dp, u32 on);
int dp_4to6_use_ds_lite_only(datapipe* dp, u32 on);
void dpmod_ip4to6_connect(dpmod* ctl);
void dpmod_ip4to6_disconnect(dpmod* ctl);
int dp_4to6_use_static(datapipe* dp, const u8* aftr);
int dp_4to6_use_staticfqdn(datapipe* dp, const char* aftr_name);
int dp_ip6_got_464xlat_prefix(datapipe* dp, const u8* pref64, u8 length, u32 lifetime);

// ip6_6to4
int dp_ip6_6to4_use_anycast_pop(datapipe* dp);
void dpmod_ip6_6to4_connect(dpmod* ctl);
void dpmod_ip6_6to4_disconnect(dpmod* ctl);
int dp_ip6_6to4_use_6rd(datapipe* dp, be32 border_relay, const u8* prefix, u8 prefixlen, u8 ipv4_masklen);
int dp_ip6_6to4_use_6to4static(datapipe* dp, be32 relay, const u8* local, const u8* remote, const u8* prefix,
                               u8 prefixlen);

// ip6_ct: forward rule sets (ip6_forwardrule: a head and counted 28-byte
// port rules, see rules/ipproto.h).
struct ip6_forwardrule;
// (LAN address, its use count after the change, incoming flag, argument).
typedef void (*dp_ip6_src_report_cb)(const u8* addr, u32 count, u8 incoming, void* arg);
typedef void (*dp_openport_v6_cb)(const void* notice, void* arg);
int dp_ip6_ct_forward_add_addr(datapipe* dp, const char* name, const u8* addr);
int dp_ip6_ct_forward_change_begin(datapipe* dp, const char* name);
int dp_ip6_ct_forward_change_commit(datapipe* dp, const char* name);
int dp_ip6_ct_forward_remove(datapipe* dp, const char* name);
int dp_ip6_ct_forward_set_ruleset(datapipe* dp, const char* name, const u8* addr, const ip6_forwardrule* set);
// ESP pinholes of inbound security associations with an IPv6 peer.
int dp_ip6_ct_add_espin(datapipe* dp, const u8* remote, u32 spi, const u8* local);
int dp_ip6_ct_del_espin(datapipe* dp, const u8* remote, u32 spi, const u8* local);
// The flow of the connection a packet about to enter the pipe belongs to.
datapipe_flow* dp_ip6_get_snd_flow(datapipe* dp, sk_buff* skb);
int dp_ip6_ct_set_src_address_report_cb(datapipe* dp, dp_ip6_src_report_cb fn, void* arg);
int dp_set_openport_v6_notifycb(datapipe* dp, dp_openport_v6_cb fn, void* arg);
int dp_openport_v6_query(datapipe* dp);

// ip6_route: route sets of target pipes on a routing pipe.

int dp_ip6_route_add_routes(datapipe* rdp, datapipe* target, u32 local_only, u32 internet, const u8* tcclassset,
                            void* owner, dp_route_send_fn send);
int dp_ip6_route_del_routes(datapipe* rdp, datapipe* target);
int dp_ip6_route_enable_forcehandling(datapipe* rdp, datapipe* target, u32 on);
int dp_ip6_route_routes_enable(datapipe* rdp, datapipe* target, u32 enable);
int dp_ip6_route_set_tcclassset(datapipe* rdp, datapipe* target, const u8* tcclassset);

// ip6_fw_user
int dp_set_ip6_fw_user_access_sets(datapipe* dp, u32 count, const dp_user_access_set* sets);

// ip6_dhcpc
int dp_set_ipv6_class_identifier(datapipe* dp, const char* text);
int dp_set_ipv6_dhcpc_params(datapipe* dp, u32 use_wanted_prefixlen, u32 wanted_prefixlen, u32 rapid_commit,
                             u32 request_aftrfqdn, u32 request_softwire);
int dp_ip6_dhcpc_request_ia_na(datapipe* dp, u32 on);
int dp_ip6_dhcpc_request_ia_pd(datapipe* dp, u32 on);
int dp_ip6_dhcpc_request_pd_exclude(datapipe* dp, u32 on);
int dp_ip6_dhcpc_need_ia_na(datapipe* dp, u32 on);
int dp_ip6_dhcpc_connect(datapipe* dp);
int dp_ip6_dhcpc_stop(datapipe* dp);
int dp_ip6_dhcpc_abort(datapipe* dp);
int dp_ip6_dhcpc_is_running(datapipe* dp);

// ip6_pinger
// The callback gets the pinged address and the answering MAC (all zero on
// raw IP and on a timeout), both valid during the call, and a pingerresult.
typedef void (*dp_ping6_cb)(void* arg1, void* arg2, void* arg3, const u8* addr, const u8* mac, int result);
int dp_snd_ping6(datapipe* dp, const u8* addr, u32 timeout, dp_ping6_cb cb, void* arg1, void* arg2, void* arg3);
int dp_ping6_abort(datapipe* dp, const u8* addr);

// Services of the core beside the pipe's modules.
struct datapipe_flow;
struct pcp_item_cfg;
const char* ip6ctl_mode2str(u32 mode);
const char* ip4_tunnel_type2str(u32 type);
const char* s46_pref64_source2str(u32 source);
datapipe_flow* dp_ip6_route_get_snd_flow(datapipe* dp, sk_buff* skb);
int dp_ip6_fw_user_hijacked_tcp_connection(datapipe* dp, u32 w0, u32 w1, u32 w2);
void dp_ip6_fw_user_set_local_proxy_ipv6(datapipe* dp, const u8* addr);
int dp_ip6_get_static_prefix_set(datapipe* dp);
int dp_pcp66_forward_for_internal_exists(datapipe* dp, u8 protocol, const u8* addr, u16 port);
int dp_pcp66_request(datapipe* dp, pcp_item_cfg* req);
// The IPv6 PCP server the PCP proxy forwards to (all zero: none).
int dp_pcp66_set_pcpserver(datapipe* dp, const u8* server);

// What the stand-ins answer (tests set them).
struct ipv6_standin_answers {
  int hijacked;
};
extern ipv6_standin_answers ipv6_answers;
