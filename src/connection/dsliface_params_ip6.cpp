// The IPv6 and transition settings of a DSL interface (static prefixes,
// DHCPv6 client wishes, 6rd and 6to4, DS-Lite and 464XLAT) and the IPv6
// firewall's forward targets and named address sets. Each goes to the
// owning module on the interface's pipe and answers with its result; an
// interface without pipe answers -1.
#include <cstring>

#include "connection/dslinterface.h"
#include "connection/dslinterface_ops.h"
#include "datapipe/datapipe.h"
#include "ipv6/ipv6_ops.h"
#include "platform/types.h"
#include "rules/ipproto.h"

namespace {

// A length the module keeps in a byte must fit the address it measures:
// a truncated length would set a different prefix than the daemon asked.
bool ip6_len_ok(u32 len) { return len <= 128; }

// The most a forward rule set may hold (its head and 144 rules).
constexpr u32 kSetMax = 4096;

// The module's answer on the interface's pipe; -1 without pipe.
template <typename... Args, typename... Given>
int on_pipe(dslinterface* iface, int (*fn)(datapipe*, Args...), Given... args) {
  datapipe* dp = dslinterface_get_pipe(iface);
  return dp ? fn(dp, args...) : -1;
}

}  // namespace

int dslinterface_set_6rd_params(dslinterface* iface, be32 relay, const u8 prefix[16], u32 prefixlen, u32 masklen) {
  datapipe* dp = dslinterface_get_pipe(iface);
  if (!dp || !ip6_len_ok(prefixlen) || masklen > 32) return -1;
  return dp_ip6_6to4_use_6rd(dp, relay, prefix, u8(prefixlen), u8(masklen));
}

int dslinterface_set_6to4static_params(dslinterface* iface, be32 relay, const u8 local[16], const u8 remote[16],
                                       const u8 prefix[16], u32 prefixlen) {
  datapipe* dp = dslinterface_get_pipe(iface);
  if (!dp || !ip6_len_ok(prefixlen)) return -1;
  return dp_ip6_6to4_use_6to4static(dp, relay, local, remote, prefix, u8(prefixlen));
}

int dslinterface_set_ip6_static_params(dslinterface* iface, const u8 prefix[16], u32 len, u32 use_first,
                                       const u8 wanprefix[16], u32 ifid_auto, const u8 ifid[16], const u8 dns1[16],
                                       const u8 dns2[16]) {
  datapipe* dp = dslinterface_get_pipe(iface);
  if (!dp || !ip6_len_ok(len)) return -1;
  return dp_ip6_static_params(dp, prefix, len, use_first, wanprefix, ifid_auto, ifid, dns1, dns2);
}

int dslinterface_set_ip6_static_prefix(dslinterface* iface, const u8 prefix[16], u32 len) {
  datapipe* dp = dslinterface_get_pipe(iface);
  if (!dp || !ip6_len_ok(len)) return -1;
  return dp_ip6_static_prefix(dp, prefix, len);
}

int dslinterface_set_dhcpv6c_params(dslinterface* iface, u32 use_len, u32 len, u32 rapid) {
  return on_pipe(iface, dp_ip6_dhcpv6c_params, use_len, len, rapid);
}

int dslinterface_set_dhcpv6c_request_aftrfqdn(dslinterface* iface, u32 flag) {
  return on_pipe(iface, dp_ip6_dhcpv6c_request_aftrfqdn, flag);
}

int dslinterface_set_dhcpv6c_request_softwire(dslinterface* iface, u32 flag) {
  return on_pipe(iface, dp_ip6_dhcpv6c_request_softwire, flag);
}

int dslinterface_set_ifid_for_unnumbered(dslinterface* iface, const u8 ifid[16]) {
  return on_pipe(iface, dp_ip6_ifid_for_unnumbered, ifid);
}

// A name wins over an address: the AFTR is then looked up by DNS.
int dslinterface_set_4to6static_params(dslinterface* iface, const u8* aftr, const char* aftrname) {
  datapipe* dp = dslinterface_get_pipe(iface);
  if (!dp) return -1;
  if (aftrname) return dp_4to6_use_staticfqdn(dp, aftrname);
  if (aftr) return dp_4to6_use_static(dp, aftr);
  return -1;
}

int dslinterface_set_4to6_use_gw_as_pcpserver(dslinterface* iface, u32 flag) {
  return on_pipe(iface, dp_4to6_use_gateway_as_pcpserver, flag);
}

int dslinterface_set_aftr(dslinterface* iface, const u8 aftr[16]) {
  return on_pipe(iface, dp_ip6_got_aftr, aftr);
}

int dslinterface_set_464xlat_prefix(dslinterface* iface, const u8 prefix[16], u32 len, u32 lifetime) {
  datapipe* dp = dslinterface_get_pipe(iface);
  if (!dp || !ip6_len_ok(len)) return -1;
  return dp_ip6_got_464xlat_prefix(dp, prefix, u8(len), lifetime);
}

// The prefix comes with the address configuration, not from a DNS lookup.
int dslinterface_no_464xlat_prefix_via_dns(dslinterface*) { return 0; }

int dslinterface_get_ip6info(dslinterface* iface, u8 global[16], u8 remote[16]) {
  datapipe* dp = dslinterface_get_pipe(iface);
  if (!dp) {
    memset(global, 0, 16);
    memset(remote, 0, 16);
    return -1;
  }
  dp_get_ipv6_gua(dp, global, remote);
  return 0;
}

// --- the IPv6 firewall's forward targets --------------------------------------

// The set is read as laid out, its size word checked against its count
// again: the tracking copies count rules from it.
int dslinterface_set_ipv6_firewall_rule(dslinterface* iface, const char* target, const u8 addr[16],
                                        const ip6_forwardrule* rules) {
  datapipe* dp = dslinterface_get_pipe(iface);
  if (!dp || !rules) return -1;
  const u32 size = get_be32(rules->head);
  if (size < IP6_FORWARDRULE_HEADLEN || size > kSetMax || size != ip6_forwardrule_len(rules)) return -1;
  return dp_ip6_ct_forward_set_ruleset(dp, target, addr, rules);
}

int dslinterface_del_ipv6_firewall_rule(dslinterface* iface, const char* target) {
  return on_pipe(iface, dp_ip6_ct_forward_remove, target);
}

void dslinterface_ip6_name_change_begin(dslinterface* iface, const char* name) {
  if (datapipe* dp = dslinterface_get_pipe(iface)) dp_ip6_ct_forward_change_begin(dp, name);
}

int dslinterface_ip6_name_add_ip6_addr(dslinterface* iface, const char* name, const u8 addr[16]) {
  return on_pipe(iface, dp_ip6_ct_forward_add_addr, name, addr);
}

void dslinterface_ip6_name_change_commit(dslinterface* iface, const char* name) {
  if (datapipe* dp = dslinterface_get_pipe(iface)) dp_ip6_ct_forward_change_commit(dp, name);
}
