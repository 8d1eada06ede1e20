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
    {"pppoefw_nactive", 0x80044119, Form::value, nullptr},
    {"set_igmp_params", 0x800C4138, Form::record, "u32:$version u32:$robustness u32:$query_interval"},
    {"set_igmp_features", 0x800C413E, Form::record,
     "u8:$use_tos u8:$tos u8:$ssm pad:1 u32:$use_filterflags u32:$filterflags"},
    {"get_adsltxbytes", 0x80044145, Form::value, nullptr},
    {"pppoefw_vlan", 0x80104148, Form::record, KNOLT_VLAN("vlan")},
    {"set_debug", 0x80444149, Form::record, "text64:$name u32:$value"},
    {"set_ipmasqrange", 0x80044150, Form::value, nullptr},
    {"set_global_flags", 0x80044153, Form::value, nullptr},
    {"set_special_ifaces", 0x80104155, Form::record, "u32:$ipv4 u32:$ipv6 u32:$ipsec u32:$wireguard"},
    {"disable_tcpfastforward", 0x8004415E, Form::value, nullptr},
    {"set_chatscript", 0x80084164, Form::record, "u32:$vcc u32:$len hex:$script"},
    {"set_bridge_lp_mode", 0x80044173, Form::record, "u32:$mode"},
    {"add_qos_bridge", 0x80304174, Form::record,
     "u16:$bridge u16:$vcc " KNOLT_VLAN("vlan") " u32:$vlanrange u32:$firstvlan u32:$lastvlan u32:$third "
     "u32:$portmask u16:$vcc1 u16:$vcc2 u32:$value"},
    {"set_lispcfg", 0x80044187, Form::record, "ptr:$cfg"},
    {"set_lisp_priority", 0x80184188, Form::record, "u32:$local u32:$priority ip6:$locator"},
    {"set_lisp_per_packet", 0x80044189, Form::value, nullptr},
    {"reserved_138", 0x801C418A, Form::record, "pad:28"},
    {"reserved_139", 0x801C418B, Form::record, "pad:28"},
    {"set_hotspots", 0x804C418E, Form::value, nullptr},
    {"set_hotspot_gre_servers", 0x8104418F, Form::record, "text256:$server ptr:$addrs"},
    {"use_first_matching_route", 0x80044190, Form::value, nullptr},
    {"openport_query", 0x80044193, Form::value, nullptr},
    {"set_ingress_shaping", 0x80044194, Form::value, nullptr},
    {"set_lan_priorization", 0x80044195, Form::value, nullptr},
    {"set_guestnet", 0x80204195, Form::record, "u32:$family ip4:$ipaddr ip4:$netmask ip6:$prefix u32:$prefixlen"},
    {"set_pppoe_auth_msg", 0x80044196, Form::value, nullptr},
    {"get_sync_counters", 0x813041A7, Form::record, "u32:$sync_group pad:300"},
    {"set_prefixtab", 0x800841A9, Form::record, "u8:$maker pad:3 ptr:$table"},
    {"set_ipdsttab", 0x801841AB, Form::record, "text16:$name u32:$add ptr:$addrs"},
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

// klatd's commands go to minor 1: minor 0 is the reader's.
const Device devices[] = {
    {"knolt", 0, commands},
    {"ktezcounterd", 0, ktezcounterd_commands},
    {"klatd", 1, klatd_commands},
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
    f[s.substr(at + 1, end - at - 1)] = type == "mac" ? "00:00:00:00:00:00"
                                        : type == "ip4" ? "0.0.0.0"
                                        : type == "ip6" ? "::"
                                                        : "0";
  }
  return f;
}

}  // namespace knoltcmds
