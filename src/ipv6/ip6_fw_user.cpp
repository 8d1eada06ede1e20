// Datapipe module descriptor of this subsystem: ip6_fw_user.
// Applies the access set of the sending LAN client's profile to the IPv6
// packets it sends towards the Internet, lets the router answer redirected
// web requests of tagged, tag-19 and blocked clients, and hands HTTP, HTTPS
// and QUIC of filtered clients to the URL filter; web servers' answers pass
// the filter in receive direction. The state and its publishing are the
// IPv4 per-user firewall's (nat/ipfw_user.h), kept in the pipe's own area.
#include <cstring>

#include "core/knolt_services.h"
#include "ipv6/ipv6_ops.h"
#include "nat/ipfw_user.h"
#include "rules/ipaccess.h"
#include "urlfilter/http_filter.h"

namespace {

// The user manager's IPv6 slots (the lookup is shared with IPv4).
enum : unsigned {
  USERMAN6_TAGGED_PRESENT = 5,  // asked by the IPv4 module; here its presence
  USERMAN6_BLOCKED_ANSWER_SECOND = 6,
  USERMAN6_BLOCKED_ANSWER = 7,
  USERMAN6_TAGGED_ANSWER = 9,
  USERMAN6_RESTRICTED_ANSWER = 11,
};
constexpr u8 kTcp = 6, kUdp = 17, kIcmpv6 = 58;

ipfw_user_ctx* ctx_of(dpmod* mod) { return mod->dp->ip6_fw_user; }
http_filter* filter_of(dpmod* mod) { return ctx_of(mod) ? ctx_of(mod)->urlfilter : nullptr; }

// What the slots read of a packet: its IPv6 header and upper-layer header,
// located (and recorded) past hop-by-hop and destination options.
struct view6 {
  u8* ip = nullptr;
  u8 proto = 0;
  const u8* l4 = nullptr;
  u32 l4len = 0;
  bool has_ports() const { return (proto == kTcp || proto == kUdp) && l4len >= 4; }
  u16 sport() const { return get_be16(l4); }
  u16 dport() const { return get_be16(l4 + 2); }
  bool tcp_to(u16 port) const { return proto == kTcp && has_ports() && dport() == port; }
  bool udp_to(u16 port) const { return proto == kUdp && has_ports() && dport() == port; }
  bool http_request() const { return tcp_to(80) || tcp_to(3128) || tcp_to(8080); }
  bool http_reply() const {
    if (proto != kTcp || !has_ports()) return false;
    const u16 p = sport();
    return p == 80 || p == 3128 || p == 8080;
  }
};

bool view_of(dpmod* mod, sk_buff* skb, view6* v) {
  const int off = dpmod_locate_transport(mod, skb, &v->proto);
  if (off < 0) return false;
  v->ip = skb_network_header(skb);
  v->l4 = skb->data + off;
  v->l4len = skb->len > u32(off) ? skb->len - u32(off) : 0;
  return true;
}

bool unique_local(const u8* a) { return (a[0] & 0xFE) == 0xFC; }

using lookup = ipfw_user_client;

// The set of the packet's client (`*set` with lookup::set), with the
// lookup's filter flags and second flag; `ip` null when the packet has no
// readable header.
lookup get_access_set(dpmod* mod, sk_buff* skb, const u8* ip, ipaccessset** set, u32* flags, u32* second) {
  *set = nullptr;
  *flags = *second = 0;
  const u32 vpn = mod->dp->vpntype;
  // Unique local destinations of a VPN pipe are the VPN's own networks.
  if ((vpn == 1 || vpn == 2) && ip && unique_local(ip + 24)) return lookup::none;
  return ipfw_user_lookup(ctx_of(mod), skb, set, flags, second);
}

// The URL filter's turn: false when it took the packet.
bool url_filter_passes(dpmod* mod, sk_buff* skb, const view6& v, u32 flags) {
  if (!flags) return true;
  http_filter* f = filter_of(mod);
  if (!f) return true;
  if (flags & USERMAN_FILTER_HTTPS) {
    if (v.tcp_to(443)) return https_filter_IPv6_packet_from_client(f, skb, v.ip, flags) != 0;
    if (v.udp_to(443)) return http_filter_quic_packet_from_client(f, flags, skb, v.l4) != 0;
  }
  if (dp_skb_userkey(skb) != 0 && v.http_request()) return http_filter_IPv6_packet_from_client(f, skb, v.ip, flags) != 0;
  return true;
}

void ip6_fw_user_snd_packet(dpmod* mod, sk_buff* skb) {
  if (DP_PACKET_CB(skb)->flags & DP_CB_INJECTED) return dpmod_snd_packet(mod, skb);
  view6 v;
  // A packet without a readable header meets only the set, whose matcher
  // denies it.
  const bool ok = view_of(mod, skb, &v);
  const u16 tag = dp_skb_userkey(skb);
  const knolt_userman_table* t = knolt_userman_callbacks();
  auto has = [t](unsigned slot) { return knolt_userman_slot<knolt_userman_fn>(t, slot) != nullptr; };

  if (tag != 0 && tag != USERMAN_KEY_RESTRICTED && has(USERMAN6_TAGGED_PRESENT) && has(USERMAN6_TAGGED_ANSWER) &&
      ok && v.tcp_to(80) && ipfw_user_answered(mod, skb, v.ip, USERMAN6_TAGGED_ANSWER))
    return;
  if (tag == USERMAN_KEY_RESTRICTED) {
    if (ok && v.tcp_to(80) && ipfw_user_answered(mod, skb, v.ip, USERMAN6_RESTRICTED_ANSWER)) return;
    const bool pass = ok && (v.proto == kIcmpv6 || v.udp_to(53) || v.tcp_to(53));
    if (!pass) return dpmod_snd_packet_drop(mod, skb, DP_DROP_BY_FIREWALL);
  }

  ipaccessset* set;
  u32 flags, second;
  switch (get_access_set(mod, skb, ok ? v.ip : nullptr, &set, &flags, &second)) {
    case lookup::blocked:
      if (ok && v.http_request() && has(USERMAN6_BLOCKED_ANSWER_SECOND) && has(USERMAN6_BLOCKED_ANSWER) &&
          ipfw_user_answered(mod, skb, v.ip, second ? USERMAN6_BLOCKED_ANSWER_SECOND : USERMAN6_BLOCKED_ANSWER))
        return;
      return dpmod_snd_packet_reject(mod, skb);
    case lookup::set:
      if (!ipfw_user_accepts(mod, skb, ip6_access_match(set, skb, 0, mod, nullptr))) return;
      break;
    case lookup::none:
      break;
  }
  if (!ok || url_filter_passes(mod, skb, v, flags)) dpmod_snd_packet(mod, skb);
}

// The rules are not evaluated on fragments: a client with a set loses them.
void ip6_fw_user_snd_frag(dpmod* mod, sk_buff* skb, ipfragid* frag) {
  if (DP_PACKET_CB(skb)->flags & DP_CB_INJECTED) return dpmod_snd_frag(mod, skb, frag);
  view6 v;
  const bool ok = view_of(mod, skb, &v);
  ipaccessset* set;
  u32 flags, second;
  switch (get_access_set(mod, skb, ok ? v.ip : nullptr, &set, &flags, &second)) {
    case lookup::none:
      return dpmod_snd_frag(mod, skb, frag);
    case lookup::blocked:
      return dpmod_snd_packet_reject(mod, skb);
    case lookup::set:
      return dpmod_snd_packet_drop(mod, skb, DP_DROP_BY_FIREWALL);
  }
}

int ip6_fw_user_snd_fragquery(dpmod* mod, sk_buff* skb, ipfragid* frag) { return dpmod_snd_fragquery(mod, skb, frag); }

void ip6_fw_user_rcv_packet(dpmod* mod, sk_buff* skb) {
  view6 v;
  if (view_of(mod, skb, &v) && v.http_reply() && http_filter_IPv6_packet_from_server(filter_of(mod), skb, v.ip))
    return kfree_skb(skb);
  dpmod_rcv_packet(mod, skb);
}

int ip6_fw_user_attach(dpmod* mod) { return ipfw_user_area_attach(mod, &mod->dp->ip6_fw_user, 1); }
void ip6_fw_user_detach(dpmod* mod) { ipfw_user_area_detach(mod, &mod->dp->ip6_fw_user); }

dp_module_struct ip6_fw_user_module = {
    .name = "ip6_fw_user",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV6,
    .modclass = nullptr,
    .attach = ip6_fw_user_attach,
    .detach = ip6_fw_user_detach,
    .flush = nullptr,
    .snd_packet = ip6_fw_user_snd_packet,
    .snd_frag = ip6_fw_user_snd_frag,
    .snd_fragquery = ip6_fw_user_snd_fragquery,
    .rcv_packet = ip6_fw_user_rcv_packet,
};

dpmod* module_of(datapipe* dp) {
  dpmod* mod = dp ? dp_module_get(dp, "ip6_fw_user") : nullptr;
  return mod && ctx_of(mod) ? mod : nullptr;
}

}  // namespace

dp_module_struct* ip6_fw_user_module_desc = &ip6_fw_user_module;

int dp_set_ip6_fw_user_access_sets(datapipe* dp, u32 count, const dp_user_access_set* sets) {
  dpmod* mod = module_of(dp);
  return mod ? ipfw_user_area_install(mod, ctx_of(mod), count, sets) : -1;
}

int ip6_fw_user_installed(datapipe* dp, u32* count, const dp_user_access_set** sets) {
  dpmod* mod = module_of(dp);
  return mod ? ipfw_user_area_installed(ctx_of(mod), count, sets) : -1;
}

int dp_ip6_fw_user_hijacked_tcp_connection(datapipe* dp, sk_buff* skb, u8* ip6h, u8* tcph) {
  dpmod* mod = module_of(dp);
  http_filter* f = mod ? filter_of(mod) : nullptr;
  return f ? http_filter_hijacked_ipv6_tcp_connection(f, skb, ip6h, tcph) : 0;
}

// One address for the whole system: the pipe only names the caller.
void dp_ip6_fw_user_set_local_proxy_ipv6(datapipe*, const u8* addr) {
  if (addr) http_filter_set_local_proxy_ipv6(addr);
}
