// Result sinks of the IPv6 control: the modules that learn IPv6 parameters
// (router-advertisement receivers, the DHCPv6 client, 6to4/6rd, LISP, the
// DHCPv4 client) report here; the control decides by source and mode what
// the pipe records and what its owner hears. Each takes the reporting
// module's instance first.
#pragma once

#include "datapipe/datapipe.h"

// Sources of a report: 0 router advertisement, 1 DHCPv6, 2 6to4/6rd, 3 LISP,
// 4 the connection layer (no sink takes it); 5 and above "other".
enum ip6ctl_module : u32 {
  ip6ctl_module_addrconf = 0,
  ip6ctl_module_dhcpv6 = 1,
  ip6ctl_module_6to4 = 2,
  ip6ctl_module_lisp = 3,
  ip6ctl_module_extern = 4,
};

// Information: brackets of a batch, servers, vendor information.
void dpmod_ip6_got_begin(dpmod* mod, u32 source);
void dpmod_ip6_got_commit(dpmod* mod, u32 source);
void dpmod_ip6_got_dnsserver(dpmod* mod, u32 source, const u8* server, u32 lifetime);
void dpmod_ip6_got_ntpserver(dpmod* mod, u32 source, const char* server, u32 len);
void dpmod_ip6_got_tr069info(dpmod* mod, u32 source, const char* url, const char* provcode);
void dpmod_ip6_got_uspinfo(dpmod* mod, u32 source, const char* a, const char* b, const char* c, const char* d,
                           const char* e);
void dpmod_ip6_got_dhcpoption_zerotouch(dpmod* mod, u32 source, const char* text);
// A replicated option's code, value and length (code 0: a new round);
// the owner's answer, or 0 without a callback.
int dpmod_ip6_call_got_replicat_cb(dpmod* mod, u32 code, const u8* value, u32 len);
void dpmod_ip6_reset_exclude_prefix(dpmod* mod, u32 source);
void dpmod_ip6_got_exclude_prefix(dpmod* mod, u32 source, const u8* prefix, u32 len);

// Addresses and prefixes.
void dpmod_ip6_got_addr(dpmod* mod, u32 source, const u8* addr, u32 prefixlen, u32 valid, u32 preferred);
void dpmod_ip6_got_prefix(dpmod* mod, u32 source, const u8* prefix, u32 len, u32 valid, u32 preferred);
void dpmod_ip6_bound(dpmod* mod, u32 source);
void dpmod_ip6_unbound(dpmod* mod, u32 source, u32 code, const char* text);
void dpmod_reset_conninfos_on_reconf(dpmod* mod);

// Servers.
int dpmod_ip6_got_pcp_server(dpmod* mod, u32 count, const u8* servers);  // count 16-byte addresses
// The DHCPv4 client's: `count` servers (0: none); the first is kept.
void dpmod_ip4_got_pcp_server(dpmod* mod, u32 count, const be32* servers);
// A NAT64 prefix of a router advertisement.
int dpmod_ip6_got_pref64(dpmod* mod, const u8* prefix, u32 len, u32 lifetime, u32 source);
// Border relay, 16-byte 6rd prefix, prefix length, IPv4 mask length, as
// received in DHCPv4 option 212.
void dpmod_ipv4_got_6rd_params(dpmod* mod, be32 border_relay, const u8* prefix, u8 prefixlen, u8 masklen);
