#include "host/knoltcmds.h"

namespace knoltcmds {

// "knolt": VCC slots, sync groups and bridges. A VLAN parameter is
// vlanencap, tagtype, vlanid, vlanprio, tos. ipbridge_setup's cfg is the
// address of an ipbridgeconfig (dev ioctl with --cfg builds one); a chat
// script is its lines in hex, each ending in a NUL byte.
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
    {"sync_showtime", 0x80044115, Form::record, "u32:$sync_group u32:$showtime u32:$with_pppoefw u32:$flags"},
    {"sync_lost", 0x80044116, Form::record, "u32:$sync_group pad:12"},
    {"set_mac", 0x8010413C, Form::record, "s32:$iface mac:$dst mac:$src"},
    {"get_adsltxbytes", 0x80044145, Form::value, nullptr},
    {"set_chatscript", 0x80084164, Form::record, "u32:$vcc u32:$len hex:$script"},
    {"set_bridge_lp_mode", 0x80044173, Form::record, "u32:$mode"},
    {"add_qos_bridge", 0x80304174, Form::record,
     "u16:$bridge u16:$vcc " KNOLT_VLAN("vlan") " u32:$vlanrange u32:$firstvlan u32:$lastvlan u32:$third "
     "u32:$portmask u16:$vcc1 u16:$vcc2 u32:$value"},
    {"set_manual_addresses", 0x80184186, Form::record,
     "u16:$iface pad:2 ip4:$addr ip4:$netmask ip4:$gateway ip4:$dns1 ip4:$dns2"},
    {"get_sync_counters", 0x813041A7, Form::record, "u32:$sync_group pad:300"},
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
