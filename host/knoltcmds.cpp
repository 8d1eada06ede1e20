#include "host/knoltcmds.h"

namespace knoltcmds {

// "knolt": VCC slots, sync groups and bridges. A VLAN parameter is
// vlanencap, tagtype, vlanid, vlanprio, tos. ipbridge_setup's cfg is the
// address of an ipbridgeconfig (dev ioctl with --cfg builds one); a chat
// script is its lines in hex, each ending in a NUL byte.
// The global commands: pppoefw_config and set_hotspots take the address of
// a pppoefwconfig or of the first hotspotdevice (dev ioctl with --cfg), as
// set_lispcfg's cfg is a lispcfg's; set_pppoe_auth_msg the address of its
// text; addrs an INADDRLIST and table a prefix table record (dev ioctl
// with --rec). onlinecheck's words follow its operation: 0 the eleven
// words of the online check settings; 1 the fallback flag in w0's top
// byte; 2 the server, IPv4 in w0 with the flag in w1's top byte, IPv6 in
// w0..w3 with the flag in w4's top byte.
// DSL interfaces: a value row's value is the interface number; setup's lan
// is the address of the first ifaceconfig of a list and srv of a
// servercfg, iface_create's cfg of a dslifaceconfig, lan, srv and ppp
// (null: none) of its other records (--cfg builds them); vcc -1 unbinds.
// mac1 and mac2 are the interface's own MACs, for untagged and for
// VLAN-tagged operation.
// Interface parameters: $iface is the interface number; get_counters'
// buffer is the address of 112 bytes for the counter block; a redial value
// of -1 leaves that setting as it is. A forward rule set's size is
// 56 + 28 x its count, its rules in hex.
#define KNOLT_VLAN(p) "s32:$" p "encap s32:$" p "tagtype u32:$" p "id u16:$" p "prio u16:$" p "tos"
const Command commands[] = {
    {"vcc_attach_pppoesock", 0x80144100, Form::record, "u32:$vcc text16:$dev"},
    {"vcc_attach_ethdev", 0x802C4100, Form::record,
     "u32:$vcc u32:$ifindex u32:$encap " KNOLT_VLAN("vlan") " " KNOLT_VLAN("outer")},
    {"vcc_detach", 0x80044101, Form::record, "u32:$vcc"},
    {"vcc_alloc", 0x801C4102, Form::record, "text16:$name u32:$encap u32:$sync_group u32:$onlinemonitor"},
    {"vcc_free", 0x80044103, Form::record, "u32:$vcc"},
    {"ipbridge_setup", 0x800C4104, Form::record, "u32:$vcc u32:$multicast ptr:$cfg"},
    {"ipbridge_unsetup", 0x80044105, Form::value, nullptr},
    {"reserved_9", 0x80944109, Form::value, nullptr},
    {"pppoefw_config", 0x80584110, Form::value, nullptr},
    {"pppoefw_start", 0x80044111, Form::value, nullptr},
    {"pppoefw_stop", 0x80044112, Form::value, nullptr},
    {"set_productinfo", 0x80244113, Form::record, "u32:$selector text32:$text"},
    {"set_boxinfo", 0x80904114, Form::record, "text16:$text1 text64:$text2 text64:$text3"},
    {"sync_showtime", 0x80044115, Form::record, "u32:$sync_group u32:$showtime u32:$with_pppoefw u32:$flags"},
    {"sync_lost", 0x80044116, Form::record, "u32:$sync_group pad:12"},
    {"setup", 0x80084117, Form::record, "ptr:$lan ptr:$srv"},
    {"reset", 0x80044118, Form::value, nullptr},
    {"pppoefw_nactive", 0x80044119, Form::value, nullptr},
    {"iface_detach_vcc", 0x80044120, Form::value, nullptr},
    {"iface_attach_vcc", 0x80084120, Form::record, "s32:$iface s32:$vcc"},
    {"iface_create", 0x802C4120, Form::record,
     "u32:$iface ptr:$cfg mac:$mac1 mac:$mac2 ptr:$lan ptr:$srv ptr:$ppp u32:$ipv6mode u32:$ipv4mode u32:$flags"},
    {"iface_destroy", 0x80044121, Form::value, nullptr},
    {"connect", 0x80044122, Form::value, nullptr},
    {"disconnect", 0x80044123, Form::value, nullptr},
    {"is_connected", 0x80044124, Form::value, nullptr},
    {"is_disconnected", 0x80044125, Form::value, nullptr},
    {"set_wantmtu", 0x80084126, Form::record, "s32:$iface u16:$mtu4 u16:$mtu6"},
    {"set_mtu", 0x80044127, Form::record, "u8:$iface u8:$version u16:$mtu"},
    {"set_l0mtu", 0x80084127, Form::record, "s32:$iface u16:$mtu pad:2"},
    {"connect_ipversion", 0x800C4127, Form::record, "s32:$iface u32:$version u32:$action"},
    {"set_connect_block", 0x80084128, Form::record, "u32:$iface u32:$block"},
    {"set_idle_timeout", 0x80084129, Form::record, "u32:$iface u32:$seconds"},
    {"get_inactivity", 0x8004412B, Form::value, nullptr},
    {"set_auto_reconnect", 0x8008412C, Form::record, "u32:$iface u32:$flag"},
    {"routing_on", 0x8004412D, Form::value, nullptr},
    {"routing_off", 0x8004412E, Form::value, nullptr},
    {"routing_off_noflush", 0x8004412F, Form::value, nullptr},
    {"set_weight", 0x80084130, Form::record, "s32:$iface u8:$weight"},
    {"set_linklocal", 0x80144131, Form::record, "s32:$iface ip6:$addr"},
    {"route_control_auto_on", 0x80044132, Form::value, nullptr},
    {"route_control_auto_off", 0x80044133, Form::value, nullptr},
    {"finish_setup", 0x80044134, Form::value, nullptr},
    {"get_ipinfo", 0xC02C4135, Form::record, "u32:$iface pad:40"},
    {"get_ip6info", 0xC0244136, Form::record, "u32:$iface pad:32"},
    {"delete_pa_nodes", 0x80044137, Form::value, nullptr},
    {"set_igmp_params", 0x800C4138, Form::record, "u32:$version u32:$robustness u32:$query_interval"},
    {"ondemand_off", 0x80044139, Form::value, nullptr},
    {"ondemand_on", 0x8004413A, Form::value, nullptr},
    {"get_counters", 0x8008413B, Form::record, "u32:$iface ptr:$buffer"},
    {"set_mac", 0x8010413C, Form::record, "s32:$iface mac:$mac1 mac:$mac2"},
    {"set_encap_vlan", 0x8018413D, Form::record, "s32:$iface u32:$encap " KNOLT_VLAN("vlan")},
    {"set_igmp_features", 0x800C413E, Form::record,
     "u8:$use_tos u8:$tos u8:$ssm pad:1 u32:$use_filterflags u32:$filterflags"},
    {"ip6fw_rule_set", 0x90544140, Form::record,
     "u32:$iface text64:$name ip6:$addr u32:$size pad:40 u16:$count pad:10 hex4040:$rules"},
    {"ip6fw_rule_del", 0x90544141, Form::record, "u32:$iface text64:$name pad:4112"},
    {"ip6_name", 0x80584142, Form::record, "u32:$iface text64:$name u32:$op ip6:$addr"},
    {"get_adsltxbytes", 0x80044145, Form::value, nullptr},
    {"dhcp_inform", 0x80044146, Form::value, nullptr},
    {"dhcp_inform_abort", 0x80044147, Form::value, nullptr},
    {"pppoefw_vlan", 0x80104148, Form::record, KNOLT_VLAN("vlan")},
    {"set_debug", 0x80444149, Form::record, "text64:$name u32:$value"},
    {"set_ipmasqrange", 0x80044150, Form::value, nullptr},
    {"set_global_flags", 0x80044153, Form::value, nullptr},
    {"set_special_ifaces", 0x80104155, Form::record, "u32:$ipv4 u32:$ipv6 u32:$ipsec u32:$wireguard"},
    {"disable_tcpfastforward", 0x8004415E, Form::value, nullptr},
    {"set_chatscript", 0x80084164, Form::record, "u32:$vcc u32:$len hex:$script"},
    {"set_enable", 0x80084165, Form::record, "s32:$iface u32:$enable"},
    {"disable", 0x80044166, Form::value, nullptr},
    {"set_forcehandling", 0x80084168, Form::record, "u32:$iface u32:$flag"},
    {"set_6rd", 0x80204169, Form::record, "u32:$iface ip4:$relay ip6:$prefix u32:$prefixlen u32:$masklen"},
    {"set_6to4static", 0x803C416A, Form::record,
     "u32:$iface ip4:$relay ip6:$local ip6:$remote ip6:$prefix u32:$prefixlen"},
    {"set_4to6static", 0x8094416B, Form::record, "u32:$iface ip6:$aftr text128:$name"},
    {"set_4to6_gw_pcpserver", 0x8008416C, Form::record, "u32:$iface u32:$flag"},
    {"set_ip6static", 0x8060416D, Form::record,
     "u32:$iface ip6:$prefix u32:$prefixlen u32:$use_first ip6:$wanprefix u32:$ifid_auto ip6:$ifid ip6:$dns1 "
     "ip6:$dns2"},
    {"set_aftr", 0x8018416E, Form::record, "u32:$iface ip6:$aftr pad:4"},
    {"set_dhcpv6c_params", 0x8010416F, Form::record, "u32:$iface u32:$use_prefixlen u32:$prefixlen u32:$rapid_commit"},
    {"set_464xlat_prefix", 0x801C4170, Form::record, "u32:$iface ip6:$prefix u32:$prefixlen u32:$lifetime"},
    {"set_ip6static_prefix", 0x80604171, Form::record, "u32:$iface ip6:$prefix u32:$prefixlen pad:72"},
    {"set_ifid", 0x80144172, Form::record, "u32:$iface ip6:$ifid"},
    {"set_bridge_lp_mode", 0x80044173, Form::record, "u32:$mode"},
    {"add_qos_bridge", 0x80304174, Form::record,
     "u16:$bridge u16:$vcc " KNOLT_VLAN("vlan") " u32:$vlanrange u32:$firstvlan u32:$lastvlan u32:$third "
     "u32:$portmask u16:$vcc1 u16:$vcc2 u32:$value"},
    {"netbiosfilter_on", 0x80044181, Form::value, nullptr},
    {"netbiosfilter_off", 0x80044182, Form::value, nullptr},
    {"set_static_routes", 0x80084183, Form::record, "u16:$iface pad:2 ptr:$routes"},
    {"route_report", 0x80044184, Form::value, nullptr},
    {"iface_showtime", 0x800C4186, Form::record, "s32:$iface u32:$up u32:$showtime"},
    {"set_manual_addresses", 0x80184186, Form::record,
     "u16:$iface pad:2 ip4:$addr ip4:$netmask ip4:$gateway ip4:$dns1 ip4:$dns2"},
    {"set_lispcfg", 0x80044187, Form::record, "ptr:$cfg"},
    {"set_lisp_priority", 0x80184188, Form::record, "u32:$local u32:$priority ip6:$locator"},
    {"set_lisp_per_packet", 0x80044189, Form::value, nullptr},
    {"reserved_138", 0x801C418A, Form::record, "pad:28"},
    {"reserved_139", 0x801C418B, Form::record, "pad:28"},
    {"request_softwire", 0x8008418D, Form::record, "u32:$iface u32:$flag"},
    {"set_hotspots", 0x804C418E, Form::value, nullptr},
    {"request_aftrfqdn", 0x8008418F, Form::record, "u32:$iface u32:$flag"},
    {"set_hotspot_gre_servers", 0x8104418F, Form::record, "text256:$server ptr:$addrs"},
    {"use_first_matching_route", 0x80044190, Form::value, nullptr},
    {"openport_query", 0x80044193, Form::value, nullptr},
    {"set_ingress_shaping", 0x80044194, Form::value, nullptr},
    {"set_lan_priorization", 0x80044195, Form::value, nullptr},
    {"set_guestnet", 0x80204195, Form::record, "u32:$family ip4:$ipaddr ip4:$netmask ip6:$prefix u32:$prefixlen"},
    {"set_pppoe_auth_msg", 0x80044196, Form::value, nullptr},
    {"set_default_route", 0x80084199, Form::record, "u32:$iface u32:$flag"},
    {"set_twamp", 0x800841A2, Form::record, "u32:$enabled u16:$port u8:$maxttl"},
    {"switch_tcclass", 0x808841A3, Form::record, "u32:$iface hex128:$classes u32:$flag"},
    {"set_redial_params", 0x802441A4, Form::record,
     "u32:$iface s32:$after_auth_failure s32:$limit s32:$after_limit_reached s32:$unused s32:$randomize "
     "s32:$after_low_error s32:$after_ppp_timeout s32:$after_ppp_error"},
    {"flush_sessions", 0x800441A5, Form::record, "u32:$iface"},
    {"set_modem_flags", 0x800841A6, Form::record, "s32:$iface u32:$flags"},
    {"get_sync_counters", 0x813041A7, Form::record, "u32:$sync_group pad:300"},
    {"set_prefixtab", 0x800841A9, Form::record, "u8:$maker pad:3 ptr:$table"},
    {"enable_dhcp", 0x800441AA, Form::value, nullptr},
    {"set_ipdsttab", 0x801841AB, Form::record, "text16:$name u32:$add ptr:$addrs"},
    {"set_lte", 0x800441AC, Form::record, "s32:$iface u8:$flag"},
    {"onlinecheck", 0x803841AD, Form::record,
     "s32:$iface u8:$family pad:3 u32:$operation u32:$w0 u32:$w1 u32:$w2 u32:$w3 u32:$w4 u32:$w5 u32:$w6 u32:$w7 "
     "u32:$w8 u32:$w9 u32:$w10"},
    {nullptr, 0, Form::value, nullptr},
};
#undef KNOLT_VLAN

// "ktezcounterd": rules take a tezcountercfg record (dev ioctl with --cfg);
// the value 0 here clears them. macaddrs carries up to four addresses.
const Command ktezcounterd_commands[] = {
    {"rules", 0x80044100, Form::value, nullptr},
    {"macaddrs", 0x80044101, Form::record,
     "u32:$mode u32:$count mac:$mac1 mac:$mac2 mac:$mac3 mac:$mac4 pad:1512"},
    {nullptr, 0, Form::value, nullptr},
};

// "klatd": the value is the interface number.
const Command klatd_commands[] = {
    {"enable", 0x80044101, Form::value, nullptr},
    {"disable", 0x80044102, Form::value, nullptr},
    {nullptr, 0, Form::value, nullptr},
};

// "knolt_user": add_set's rules is the address of the first STRINGLIST
// node of the rule texts (0: none); the answer is the set's handle.
const Command knolt_user_commands[] = {
    {"delete_all", 0x20004200, Form::value, nullptr},
    {"add_set", 0x80084201, Form::record, "u32:$permit ptr:$rules"},
    {nullptr, 0, Form::value, nullptr},
};

// "knolt_misc": families 2 (IPv4, the address in the first 4 bytes of the
// hex field), 10 or 0; a zero source address is the pipe's own.
const Command knolt_misc_commands[] = {
    {"vpn_route_check", 0x802C4405, Form::record,
     "u32:$sfamily hex16:$saddr u32:$dfamily hex16:$daddr u16:$sport u16:$dport"},
    {nullptr, 0, Form::value, nullptr},
};

// "kvpnd": config takes the addresses of a vpnglobal, the first
// vpnconnection and the first client_access_rule (dev ioctl with --cfg;
// 0: none); dns6's value is the address of the first IP6ADDRLIST node and
// ipsecbridges' of the first ipsecbridgeconfig (0 tears the bridges
// down); an endpoint's address is IPv4 in the first 4 bytes of the hex
// field; get_mtus writes the two MTUs into its record.
const Command kvpnd_commands[] = {
    {"config", 0x800C4101, Form::record, "ptr:$global ptr:$conns ptr:$rules"},
    {"disable_all", 0x80044102, Form::value, nullptr},
    {"enable_all", 0x80044103, Form::value, nullptr},
    {"dns4", 0x80044104, Form::record, "ip4:$first ip4:$second"},
    {"dns6", 0x80144105, Form::value, nullptr},
    {"endpoint", 0x841C4106, Form::record, "text1024:$name u8:$flag pad:3 u32:$family hex16:$addr u16:$port pad:2"},
    {"wg_mtu", 0x80044107, Form::value, nullptr},
    {"get_mtus", 0x80044108, Form::record, "u16:$mtu4 u16:$mtu6"},
    {"killswitch", 0x800C4109, Form::record, "u32:$tunneltype u32:$vpnproto u8:$active pad:3"},
    {"ipsecbridges", 0x80044135, Form::value, nullptr},
    {nullptr, 0, Form::value, nullptr},
};

// "guestflt": mode's value switches the guests-on-homenet-bridge mode; a
// home-network update is mark, one net4 or net6 per network, sweep.
const Command guestflt_commands[] = {
    {"mode", 0x80014101, Form::value, nullptr},
    {"mark", 0x20004102, Form::value, nullptr},
    {"net4", 0x80084103, Form::record, "ip4:$addr ip4:$mask"},
    {"net6", 0x80144104, Form::record, "ip6:$prefix u32:$len"},
    {"sweep", 0x20004105, Form::value, nullptr},
    {nullptr, 0, Form::value, nullptr},
};

// "knqos": the QoS daemon's configuration. A classifier's flags: bit 0
// LAN, 1 WAN, 2 local; a rate limit's: 0 LAN, 1 WAN. Results' -1 fields set
// nothing (bridge and fwd -1: none). forward's iface is the connection
// whose mark (iface + 32) the forward index gets. whitelist's value is the
// address of the first MACADDRLIST node, 0 removes the whitelist. The
// loading commands fill the inactive copy; start makes it the active one.
const Command knqos_commands[] = {
    {"queue_major", 0x80044170, Form::record, "u32:$major"},
    {"free_all", 0x80044171, Form::value, nullptr},
    {"appl", 0x800C4172, Form::record, "u16:$index text8:$type u16:$value"},
    {"flow", 0x80444173, Form::record, "u16:$a text64:$text u16:$b"},
    {"forward", 0x80044176, Form::record, "u16:$index s16:$iface"},
    {"result", 0x800E4177, Form::record,
     "u16:$index s16:$tos s16:$vlan_prio u16:$queue s16:$appl s16:$bridge s16:$fwd"},
    {"classifier", 0x84044178, Form::record, "u16:$flags text1024:$rule u16:$result"},
    {"start", 0x80044179, Form::value, nullptr},
    {"whitelist", 0x80044180, Form::value, nullptr},
    {"ratelimit", 0x84104197, Form::record,
     "u16:$flags text1024:$rule pad:2 u32:$packets u32:$interval u16:$early pad:2"},
    {"del_forward", 0x800441A1, Form::record, "u16:$index pad:2"},
    {nullptr, 0, Form::value, nullptr},
};

// klatd's commands go to minor 1: minor 0 is the reader's.
const Device devices[] = {
    {"knolt", 0, commands},
    {"ktezcounterd", 0, ktezcounterd_commands},
    {"kvpnd", 0, kvpnd_commands},
    {"klatd", 1, klatd_commands},
    {"knqos", 0, knqos_commands},
    {"knolt_user", 0, knolt_user_commands},
    {"knolt_misc", 0, knolt_misc_commands},
    {"guestflt", 0, guestflt_commands},
    {nullptr, 0, nullptr},
};

const Device* find_device(const std::string& name) {
  for (const Device* d = devices; d->name; d++)
    if (name == d->name) return d;
  return nullptr;
}

const Command* find(const Command* table, const std::string& name) {
  for (const Command* c = table; c->name; c++)
    if (name == c->name) return c;
  return nullptr;
}

std::map<std::string, std::string> fields(const Command& c) {
  std::map<std::string, std::string> f;
  if (c.form == Form::value) {
    f["value"] = "0";
    return f;
  }
  std::string s = c.spec ? c.spec : "";
  for (size_t at = s.find('$'); at != std::string::npos; at = s.find('$', at + 1)) {
    size_t end = at + 1;
    while (end < s.size() && (isalnum(static_cast<unsigned char>(s[end])) || s[end] == '_')) end++;
    size_t type_at = s.find_last_of(" ,", at);
    std::string type = s.substr(type_at == std::string::npos ? 0 : type_at + 1, at - (type_at + 1) - 1);
    const bool fixedhex = type.rfind("hex", 0) == 0 && type.size() > 3;
    f[s.substr(at + 1, end - at - 1)] = fixedhex       ? "00"
                                        : type == "mac" ? "00:00:00:00:00:00"
                                        : type == "ip4" ? "0.0.0.0"
                                        : type == "ip6" ? "::"
                                                        : "0";
  }
  return f;
}

}  // namespace knoltcmds
