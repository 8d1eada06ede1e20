// What each command of the devices' tables does, in a line, and which
// records its pointer fields take: `knoltctl DEVICE help [NAME]`. A row the
// help table does not know yet is listed without its line.
#include "host/knoltcmds.h"

namespace knoltcmds {

// The records: FIELD=SCHEMA.record (blank-separated) for configuration
// records --cfg reads, or a single FIELD=:TEXT for a record --rec lays out.
const Help help[] = {
    {"knolt", "vcc_attach_pppoesock", "attach a PPPoE socket on network device dev to slot vcc", nullptr},
    {"knolt", "vcc_attach_ethdev", "attach an Ethernet or raw-IP network device (ifindex) to slot vcc", nullptr},
    {"knolt", "vcc_detach", "detach whatever is attached to slot vcc", nullptr},
    {"knolt", "vcc_alloc", "claim a free slot (the answer is its number, 0..15)", nullptr},
    {"knolt", "vcc_free", "free slot vcc", nullptr},
    {"knolt", "ipbridge_setup", "build the IP bridge on slot vcc", "cfg=QN4CFG.ipbridgeconfig"},
    {"knolt", "ipbridge_unsetup", "take the IP bridge down", nullptr},
    {"knolt", "reserved_9", "withdrawn", nullptr},
    {"knolt", "pppoefw_config", "keep (value: address of a pppoefwconfig) or drop (0) the pass-through configuration",
     "value=QN4CFG.pppoefwconfig"},
    {"knolt", "pppoefw_start", "start PPPoE pass-through over slot value", nullptr},
    {"knolt", "pppoefw_stop", "stop PPPoE pass-through", nullptr},
    {"knolt", "set_productinfo", "set one product text of the datapipe environment", nullptr},
    {"knolt", "set_boxinfo", "set the box's three identity texts", nullptr},
    {"knolt", "sync_showtime", "a sync group came up (showtime)", nullptr},
    {"knolt", "sync_lost", "a sync group went down", nullptr},
    {"knolt", "setup", "create the LAN-facing devices", "lan=QN4CFG.ifaceconfig srv=QN4CFG.servercfg"},
    {"knolt", "reset", "tear down everything the daemon set up", nullptr},
    {"knolt", "pppoefw_nactive", "count the active pass-through sessions", nullptr},
    {"knolt", "iface_detach_vcc", "unbind interface value from its slot", nullptr},
    {"knolt", "iface_attach_vcc", "bind slot vcc (-1: none) to interface iface", nullptr},
    {"knolt", "iface_create", "create DSL interface iface from its records",
     "cfg=QN4CFG.dslifaceconfig lan=QN4CFG.ifaceconfig srv=QN4CFG.servercfg ppp=PPPCFG.pppcfg_target"},
    {"knolt", "iface_destroy", "destroy interface value", nullptr},
    {"knolt", "connect", "connect interface value", nullptr},
    {"knolt", "disconnect", "disconnect interface value", nullptr},
    {"knolt", "is_connected", "1 when interface value is connected, else 0", nullptr},
    {"knolt", "is_disconnected", "1 when interface value is disconnected, else 0", nullptr},
    {"knolt", "set_wantmtu", "set the IPv4 and IPv6 MTUs the interface asks for", nullptr},
    {"knolt", "set_mtu", "set the MTU of one IP version (4 or 6) of the interface", nullptr},
    {"knolt", "set_l0mtu", "set the MTU of the interface's link layer", nullptr},
    {"knolt", "connect_ipversion", "connect (action 1) or disconnect (0) one IP version (4 or 6) of the interface",
     nullptr},
    {"knolt", "set_connect_block", "block (1) or allow (0) the interface's connects", nullptr},
    {"knolt", "set_idle_timeout", "disconnect the interface after seconds without traffic (0: never)", nullptr},
    {"knolt", "get_inactivity", "seconds interface value has been inactive", nullptr},
    {"knolt", "set_auto_reconnect", "switch the interface's automatic reconnect", nullptr},
    {"knolt", "routing_on", "route through interface value", nullptr},
    {"knolt", "routing_off", "stop routing through interface value (and flush its routes)", nullptr},
    {"knolt", "routing_off_noflush", "stop routing through interface value, keeping its routes", nullptr},
    {"knolt", "set_weight", "set the interface's weight among the default routes", nullptr},
    {"knolt", "set_linklocal", "set the interface's IPv6 link-local address", nullptr},
    {"knolt", "route_control_auto_on", "let interface value control its routes itself", nullptr},
    {"knolt", "route_control_auto_off", "leave interface value's routes to the daemon", nullptr},
    {"knolt", "finish_setup", "finish the set-up of interface value", nullptr},
    {"knolt", "get_ipinfo", "read the interface's IPv4 parameters (address, gateway, MTU, DNS, NTP)", nullptr},
    {"knolt", "get_ip6info", "read the interface's IPv6 address and prefix", nullptr},
    {"knolt", "delete_pa_nodes", "unregister every interface's accelerator node", nullptr},
    {"knolt", "set_igmp_params", "set the IGMP version, robustness and query interval upstream", nullptr},
    {"knolt", "ondemand_off", "keep interface value from dialling on demand", nullptr},
    {"knolt", "ondemand_on", "let interface value dial on demand", nullptr},
    {"knolt", "get_counters", "read the interface's counter block into buffer", "buffer=:112 bytes, --rec @b=pad:112"},
    {"knolt", "set_mac", "set the interface's MACs, for untagged (mac1) and VLAN-tagged (mac2) operation", nullptr},
    {"knolt", "set_encap_vlan", "change the interface's encapsulation and VLAN parameter", nullptr},
    {"knolt", "set_igmp_features", "set the LAN IGMP proxies' TOS, SSM and filter flags", nullptr},
    {"knolt", "ip6fw_rule_set", "install a forward rule set for a LAN host", nullptr},
    {"knolt", "ip6fw_rule_del", "remove the named forward target", nullptr},
    {"knolt", "ip6_name", "update the address list of a named forward target", nullptr},
    {"knolt", "get_adsltxbytes", "read the bytes sent on the DSL line", nullptr},
    {"knolt", "dhcp_inform", "send a DHCP INFORM on interface value", nullptr},
    {"knolt", "dhcp_inform_abort", "abort interface value's DHCP INFORM", nullptr},
    {"knolt", "pppoefw_vlan", "change the pass-through's VLAN parameter", nullptr},
    {"knolt", "set_debug", "switch a debug facility by name", nullptr},
    {"knolt", "set_ipmasqrange", "set the masquerading port range of datapipes made later", nullptr},
    {"knolt", "set_global_flags", "set the connection layer's global flags word", nullptr},
    {"knolt", "set_special_ifaces", "name the special interfaces (IPv4, IPv6, IPsec, WireGuard)", nullptr},
    {"knolt", "disable_tcpfastforward", "switch TCP fast forwarding off", nullptr},
    {"knolt", "set_chatscript", "install the chat script of the serial line on slot vcc", nullptr},
    {"knolt", "set_enable", "enable the interface: bit 0 IPv4, bit 1 IPv6, 0 disables", nullptr},
    {"knolt", "disable", "disable interface value", nullptr},
    {"knolt", "set_forcehandling", "force handling in the interface's IPv4 and IPv6 routing", nullptr},
    {"knolt", "set_6rd", "set the interface's 6rd relay and prefix", nullptr},
    {"knolt", "set_6to4static", "set the interface's static 6in4 tunnel", nullptr},
    {"knolt", "set_4to6static", "set static DS-Lite: the AFTR's address when not all zero, else its name", nullptr},
    {"knolt", "set_4to6_gw_pcpserver", "let DS-Lite use the gateway as PCP server", nullptr},
    {"knolt", "set_ip6static", "set the interface's static IPv6 parameters", nullptr},
    {"knolt", "set_aftr", "set an AFTR learnt outside the pipe", nullptr},
    {"knolt", "set_dhcpv6c_params", "set the DHCPv6 client's prefix length and rapid commit", nullptr},
    {"knolt", "set_464xlat_prefix", "set (or with length and lifetime 0 clear) the 464XLAT prefix", nullptr},
    {"knolt", "set_ip6static_prefix", "set the interface's static IPv6 prefix", nullptr},
    {"knolt", "set_ifid", "set the interface identifier of an unnumbered interface", nullptr},
    {"knolt", "set_bridge_lp_mode", "set the QoS bridges' low-priority mode", nullptr},
    {"knolt", "add_qos_bridge", "configure a QoS bridge over one slot or a bundle of two", nullptr},
    {"knolt", "netbiosfilter_on", "switch interface value's NetBIOS filters on", nullptr},
    {"knolt", "netbiosfilter_off", "switch interface value's NetBIOS filters off", nullptr},
    {"knolt", "set_static_routes", "replace the interface's static routes", "routes=:a route list record (--rec)"},
    {"knolt", "route_report", "report interface value's routes again", nullptr},
    {"knolt", "iface_showtime", "showtime (up 1) or sync loss (0) of one interface", nullptr},
    {"knolt", "set_manual_addresses", "set the interface's static IPv4 address, netmask, gateway and DNS", nullptr},
    {"knolt", "set_lispcfg", "(re)configure LISP", "cfg=QN4CFG.lispcfg"},
    {"knolt", "set_lisp_priority", "set a LISP locator's priority (local 1, remote 0)", nullptr},
    {"knolt", "set_lisp_per_packet", "switch LISP per-packet balancing", nullptr},
    {"knolt", "reserved_138", "read and ignored", nullptr},
    {"knolt", "reserved_139", "read and ignored", nullptr},
    {"knolt", "request_softwire", "let the DHCPv6 client ask for the softwire options", nullptr},
    {"knolt", "set_hotspots", "rebuild the hotspot pipes (value: address of the first hotspotdevice)",
     "value=QN4CFG.hotspotdevice"},
    {"knolt", "request_aftrfqdn", "let the DHCPv6 client ask for the AFTR name", nullptr},
    {"knolt", "set_hotspot_gre_servers", "set the GRE server addresses of the hotspot pipes",
     "addrs=:an INADDRLIST (--rec)"},
    {"knolt", "use_first_matching_route", "route by the first matching route (value 1) or the best", nullptr},
    {"knolt", "openport_query", "ask the interfaces for their open ports", nullptr},
    {"knolt", "set_ingress_shaping", "switch ingress shaping", nullptr},
    {"knolt", "set_lan_priorization", "switch LAN prioritisation", nullptr},
    {"knolt", "set_guestnet", "set the guest network (family 2: IPv4 address and netmask, else IPv6 prefix)",
     nullptr},
    {"knolt", "set_pppoe_auth_msg", "set the authentication message for LAN PPPoE clients (value: its address)",
     nullptr},
    {"knolt", "set_default_route", "make the interface's default route (flag 1) or not", nullptr},
    {"knolt", "set_twamp", "configure the TWAMP-Light reflectors of interface 0", nullptr},
    {"knolt", "switch_tcclass", "switch traffic classes of the interface", nullptr},
    {"knolt", "set_redial_params", "set the interface's redial delays (-1 leaves one as it is)", nullptr},
    {"knolt", "flush_sessions", "flush the interface's accelerator sessions", nullptr},
    {"knolt", "set_modem_flags", "set the interface's modem flags", nullptr},
    {"knolt", "get_sync_counters", "read a sync group's accelerator counters", nullptr},
    {"knolt", "set_prefixtab", "install a prefix table", "table=:a prefix table record (--rec)"},
    {"knolt", "enable_dhcp", "run the DHCP client on interface value", nullptr},
    {"knolt", "set_ipdsttab", "add or delete addresses of a named classifier destination table",
     "addrs=:an INADDRLIST (--rec)"},
    {"knolt", "set_lte", "switch the interface's LTE handling", nullptr},
    {"knolt", "onlinecheck", "configure or feed the online check of an interface", nullptr},
    {"ktezcounterd", "rules", "set the counting rules (value: address of a tezcountercfg; 0 clears them)",
     "value=QN4CFG.tezcountercfg"},
    {"ktezcounterd", "macaddrs", "set up to four MAC addresses to count", nullptr},
    {"klatd", "enable", "measure the latency of interface value", nullptr},
    {"klatd", "disable", "stop measuring the latency of interface value", nullptr},
    {"knolt_user", "delete_all", "delete every rule set", nullptr},
    {"knolt_user", "add_set", "add a rule set (the answer is its handle)", "rules=:the first STRINGLIST node (--rec)"},
    {"knolt_misc", "vpn_route_check", "ask which route a VPN flow takes", nullptr},
    {"kvpnd", "config", "configure the VPN",
     "global=VPNCFG.vpnglobal conns=VPNCFG.vpnconnection rules=VPNCFG.client_access_rule"},
    {"kvpnd", "disable_all", "disable every VPN connection", nullptr},
    {"kvpnd", "enable_all", "enable every VPN connection", nullptr},
    {"kvpnd", "dns4", "set the VPN's IPv4 DNS servers", nullptr},
    {"kvpnd", "dns6", "set the VPN's IPv6 DNS servers (value: the first IP6ADDRLIST node)", nullptr},
    {"kvpnd", "endpoint", "set the address of a connection's endpoint", nullptr},
    {"kvpnd", "wg_mtu", "set the WireGuard MTU", nullptr},
    {"kvpnd", "get_mtus", "read the IPv4 and IPv6 MTUs", nullptr},
    {"kvpnd", "killswitch", "switch the kill switch of a tunnel type", nullptr},
    {"kvpnd", "ipsecbridges", "set up (value: the first ipsecbridgeconfig) or tear down (0) the IPsec bridges",
     "value=QN4CFG.ipsecbridgeconfig"},
    {"guestflt", "mode", "switch the guests-on-homenet-bridge mode", nullptr},
    {"guestflt", "mark", "begin a home-network update", nullptr},
    {"guestflt", "net4", "add an IPv4 home network", nullptr},
    {"guestflt", "net6", "add an IPv6 home network", nullptr},
    {"guestflt", "sweep", "end a home-network update, dropping the networks not given again", nullptr},
    {"knqos", "queue_major", "set the queue discipline's major number", nullptr},
    {"knqos", "free_all", "empty both configuration copies", nullptr},
    {"knqos", "appl", "define an application (sip) of a result", nullptr},
    {"knqos", "flow", "define a flow", nullptr},
    {"knqos", "forward", "give a forward index the mark of a connection", nullptr},
    {"knqos", "result", "define a result: queue, TOS, VLAN priority (-1: unset)", nullptr},
    {"knqos", "classifier", "add a classifier rule naming a result (flags 1 LAN, 2 WAN, 4 local)", nullptr},
    {"knqos", "start", "make the loaded copy the active one", nullptr},
    {"knqos", "whitelist", "set (value: the first MACADDRLIST node) or remove (0) the MAC whitelist", nullptr},
    {"knqos", "ratelimit", "add a rate limit (flags 1 LAN, 2 WAN)", nullptr},
    {"knqos", "del_forward", "delete a forward index", nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

// The layouts as the module's handlers fill them. The counter block is
// the interface's own counts (each direction: bytes, two accelerator
// byte counts, packets, multicast, broadcast), then its drop counts.
#define KNOLT_SYNCENTRY(n) " u64:packets" #n " u64:bytes" #n " u32:valid" #n " pad:4"
// Both macros build SPEC text by joining adjacent string literals. This one ends in a blank and
// KNOLT_SYNCENTRY starts with one, and that blank keeps neighbouring fields apart as separate
// tokens. The argument d must be a string literal, because it is pasted between literals, not
// stringized. One expansion lays out 8 + 8 + 4 * 4 = 32 bytes, so tx_bytes follows rx_bytes by 32.
#define KNOLT_COUNTDIR(d) \
  "u64:" d "_bytes u64:" d "_accel_bytes u32:" d "_accel2_bytes u32:" d "_packets u32:" d "_multicast u32:" d "_broadcast "
// A row's size is a literal beside its layout and is not computed from it, so a change to one
// needs the other changed by hand. For get_sync_counters the head is 4 + 8 + 4 = 16 bytes and an
// entry is 8 + 8 + 4 + 4 = 24, which gives 16 + 12 * 24 = 304. For get_ipinfo, pad:2 after the u16
// mtu brings dns1 to offset 24, and the total is 44. The extern declaration in the header gives
// this const array external linkage; without it the array would be private to this file.
const Result results[] = {
    {"knolt", "get_ipinfo", "", 44,
     "u32:iface ip4:address ip4:netmask ip4:masquerading ip4:gateway u16:mtu pad:2 ip4:dns1 ip4:dns2 ip4:ntp1 "
     "ip4:ntp2 u32:dhcp"},
    {"knolt", "get_ip6info", "", 36, "u32:iface ip6:address ip6:remote"},
    {"knolt", "get_counters", "buffer", 112,
     KNOLT_COUNTDIR("rx") KNOLT_COUNTDIR("tx") "u32:snd_filtered u32:snd_dropped u32:rcv_filtered u32:rcv_dropped "
                                              "u64:drops"},
    {"knolt", "get_sync_counters", "", 304,
     "u32:sync_group pad:8 u32:usecs" KNOLT_SYNCENTRY(0) KNOLT_SYNCENTRY(1) KNOLT_SYNCENTRY(2) KNOLT_SYNCENTRY(3)
         KNOLT_SYNCENTRY(4) KNOLT_SYNCENTRY(5) KNOLT_SYNCENTRY(6) KNOLT_SYNCENTRY(7) KNOLT_SYNCENTRY(8)
             KNOLT_SYNCENTRY(9) KNOLT_SYNCENTRY(10) KNOLT_SYNCENTRY(11)},
    {"kvpnd", "get_mtus", "", 4, "u16:mtu4 u16:mtu6"},
    {nullptr, nullptr, nullptr, 0, nullptr},
};
#undef KNOLT_SYNCENTRY
#undef KNOLT_COUNTDIR

// Looks a command up by device and name together, comparing text and not pointers. The first
// matching row wins, so a second row for the same command, say for another pointer field, would
// not be reached through this function.
const Result* find_result(const std::string& device, const std::string& name) {
  // The walk has no length to go by and stops at the row whose device is null. That row must stay
  // last: rows placed after it are not seen, and without it the loop would run off the array.
  for (const Result* r = results; r->device; r++)
    if (device == r->device && name == r->name) return r;
  // Null means that no readable record is listed for the command, which is the case for any
  // command that only sets something.
  return nullptr;
}

// The device has to take part in the match because names repeat between devices: "disable" is a
// row of both "knolt" and "klatd", with different meanings. Looking up "klatd" and "disable"
// passes over the "knolt" row, whose name matches but whose device does not.
const Help* find_help(const std::string& device, const std::string& name) {
  // A row before the terminator needs both device and name set, since each is compared with a
  // std::string and a null pointer there would be undefined behaviour.
  for (const Help* h = help; h->device; h++)
    if (device == h->device && name == h->name) return h;
  // A command without a line yields null, and record_of accepts that result as it is, so a caller
  // can pass it on unchecked.
  return nullptr;
}

// Reads the SPEC text a second time because fields() returns a map, which is sorted by name and
// has lost the order of the record. The scan supplies order and type, the map only the defaults.
// For set_manual_addresses this keeps iface before addr, as the test expects.
std::vector<Field> field_list(const Command& c) {
  std::vector<Field> out;
  // A value row has no layout to scan, so its one field is made up here under the fixed name
  // "value". The spec is not looked at for this form.
  if (c.form == Form::value) {
    out.push_back({"value", "u32", "0"});
    return out;
  }
  // Fetched once before the scan and used only for lookups by name; its own order must not reach
  // the result.
  const std::map<std::string, std::string> defaults = fields(c);
  // A std::string must not be built from a null pointer, so a record row without a spec is treated
  // as empty text. The loop then does not run and the list comes back empty.
  const std::string s = c.spec ? c.spec : "";
  size_t at = 0;
  // Each round skips separators, cuts one token and moves past it. With "u16:$iface ip4:$addr" the
  // first round takes positions 0 to 10 and yields iface of type u16. The second skips the blank,
  // takes 11 to 20 and yields addr of type ip4. Blanks and commas both separate, in any number.
  while (at < s.size()) {
    while (at < s.size() && (s[at] == ' ' || s[at] == ',')) at++;
    // When only separators were left, at is now s.size(). The token is then empty, which substr
    // allows at that position, holds no ":$" and adds nothing.
    size_t end = at;
    while (end < s.size() && s[end] != ' ' && s[end] != ',') end++;
    const std::string tok = s.substr(at, end - at);
    // This has to come before the continue below. Otherwise a token without a field would be cut
    // again and again, and the loop would not end.
    at = end;
    // Only a token with ":$" takes its value from the command line. Padding such as "pad:4" and
    // constants take up room in the record but are not fields a user can give, so they are left
    // out of the list.
    const size_t colon = tok.find(":$");
    if (colon == std::string::npos) continue;
    // The 2 steps over both the colon and the dollar sign, so the name matches the keys of the map
    // from fields().
    const std::string name = tok.substr(colon + 2);
    auto d = defaults.find(name);
    // The type is the text before ":$". A name missing from the map falls back to "0" instead of
    // dereferencing end(). A field the SPEC uses twice is listed twice, once per place in the
    // record.
    out.push_back({name, tok.substr(0, colon), d == defaults.end() ? "0" : d->second});
  }
  return out;
}

// Finds what one field of a help row points to. The first character of the answer tells the two
// kinds apart: a colon means descriptive text, anything else a SCHEMA.record name that can be
// looked up.
std::string record_of(const Help* h, const std::string& field) {
  // A command without a help row and a row without records both answer "", the same as a field
  // that is not named.
  if (!h || !h->records) return "";
  const std::string r = h->records;
  // A record --rec lays out is described in words: the row's only entry.
  const size_t words = r.find("=:");
  // Adding 1 drops the equals sign but keeps the colon, which callers check to recognise text.
  if (words != std::string::npos) return r.substr(0, words) == field ? r.substr(words + 1) : "";
  // With the equals sign in the key, a field whose name is only the beginning of another one does
  // not match it.
  const std::string key = field + "=";
  for (size_t at = 0; at < r.size();) {
    // The last entry has no blank after it, so it runs to the end of the string.
    size_t end = r.find(' ', at);
    if (end == std::string::npos) end = r.size();
    // The comparison is made at the start of an entry, so a match inside a record name does not
    // count. For "srv" in "lan=QN4CFG.ifaceconfig srv=QN4CFG.servercfg" the first entry ends at 22
    // and fails. The second starts at 23 and ends at 43, and the 43 - 23 - 4 = 16 characters from
    // 27 on are "QN4CFG.servercfg".
    if (r.compare(at, key.size(), key) == 0) return r.substr(at + key.size(), end - at - key.size());
    // Steps over the blank. After the last entry this gives r.size() + 1, which still ends the
    // loop because the condition tests for less than.
    at = end + 1;
  }
  return "";
}

}  // namespace knoltcmds
