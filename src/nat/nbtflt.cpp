// Datapipe module descriptor of this subsystem: nbtflt.
// Keeps NetBIOS and SMB of the LAN from leaving through the pipe (send
// direction only): everything to or from the NetBIOS ports with the
// NetBIOS filter on, browser announcements with the browse filter on. A VPN
// connection that allows NetBIOS lets it through.
#include "nat/nbtflt.h"

#include <cstring>

#include "config/schemas/vpncfg.h"
#include "nat/ipfw.h"
#include "vpn/ipsecassoc.h"

namespace {

bool netbios_port(u16 p) { return p == 135 || p == 137 || p == 138 || p == 139 || p == 445; }
bool browse_port(u16 p) { return p == 137 || p == 138; }

// The NetBIOS datagram's source name: length 32, the first-level encoding
// of the browse name, a zero byte.
constexpr char kBrowseName[] = "\x20" "ABACFPFPENFDECFCEPFHFDEFFPFPACAB";
static_assert(sizeof kBrowseName == 34);
constexpr size_t kSourceNameAt = 22;
// The mailslot name of an SMB browse datagram, with its zero.
constexpr char kMailslot[] = "\\MAILSLOT\\BROWSE";
static_assert(sizeof kMailslot == 17);
constexpr size_t kMailslotAt = 159;

u32 switch_of(const u32& sw) { return __atomic_load_n(&sw, __ATOMIC_RELAXED); }

bool filtering(const datapipe* dp) { return switch_of(dp->netbiosfilter) || switch_of(dp->netbiosbrowsefilter); }

// The VPN connection that matches before NAT lets NetBIOS through.
bool vpn_allows(dpmod* mod, sk_buff* skb, ipfragid* frag) {
  const vpnconnection* c = ipsec_matching_connection_premasq(mod, skb, frag);
  return c && c->dont_filter_netbios;
}

}  // namespace

int is_netbios(dpmod* mod, sk_buff* skb) {
  ip4view v;
  if (!ip4view_of(mod, skb, &v) || !v.has_ports()) return 0;
  return netbios_port(v.sport()) || netbios_port(v.dport());
}

int is_netbiosbrowse(dpmod* mod, sk_buff* skb) {
  ip4view v;
  if (!ip4view_of(mod, skb, &v) || !v.has_ports()) return 0;
  if (!browse_port(v.sport()) && !browse_port(v.dport())) return 0;
  // Only bytes the packet holds are compared.
  if (v.l4len >= kSourceNameAt + sizeof kBrowseName && !memcmp(v.l4 + kSourceNameAt, kBrowseName, sizeof kBrowseName))
    return 1;
  if (v.l4len < 176 || v.l4len >= 276) return 0;
  if (memcmp(v.l4 + kMailslotAt, kMailslot, sizeof kMailslot)) return 0;
  // The first two after an address change pass: a host announcing itself
  // once is no flood. Several processors count at once.
  const u32 n = __atomic_add_fetch(&mod->dp->netbiosbrowse_state, 1, __ATOMIC_RELAXED);
  return n >= 3;
}

namespace {

void nbtflt_ipaddrs_changed(dpmod* mod) { __atomic_store_n(&mod->dp->netbiosbrowse_state, 0, __ATOMIC_RELAXED); }

int nbtflt_attach(dpmod* mod) { return dpmod_register_notifier(mod, DP_IPV4_ADDR_CHANGED, nbtflt_ipaddrs_changed); }

void nbtflt_snd_packet(dpmod* mod, sk_buff* skb) {
  datapipe* dp = mod->dp;
  if (!filtering(dp) || !is_netbios(mod, skb) || vpn_allows(mod, skb, nullptr)) return dpmod_snd_packet(mod, skb);
  if (switch_of(dp->netbiosfilter) || (switch_of(dp->netbiosbrowsefilter) && is_netbiosbrowse(mod, skb)))
    return dpmod_snd_packet_drop(mod, skb, DP_DROP_BY_NETBIOS_FILTER);
  dpmod_snd_packet(mod, skb);
}

void nbtflt_snd_frag(dpmod* mod, sk_buff* skb, ipfragid* frag) {
  if (!switch_of(mod->dp->netbiosfilter) || !is_netbios(mod, skb) || vpn_allows(mod, skb, frag))
    return dpmod_snd_frag(mod, skb, frag);
  dpmod_snd_packet_drop(mod, skb, DP_DROP_BY_NETBIOS_FILTER);
}

int nbtflt_snd_fragquery(dpmod* mod, sk_buff* skb, ipfragid* frag) {
  if (!filtering(mod->dp)) return dpmod_snd_fragquery(mod, skb, frag);
  ip4view v;
  if (ip4view_of(mod, skb, &v) && v.fragoff) return ipfw_later_fragment_answer(dpmod_snd_fragquery(mod, skb, frag));
  // Every browse frame is a NetBIOS packet.
  if (is_netbios(mod, skb)) return IPFRAG_DROP;
  return dpmod_snd_fragquery(mod, skb, frag);
}

dp_module_struct nbtflt_struct = {
    .name = "nbtflt",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = nullptr,
    .attach = nbtflt_attach,
    .detach = nullptr,
    .flush = nullptr,
    .snd_packet = nbtflt_snd_packet,
    .snd_frag = nbtflt_snd_frag,
    .snd_fragquery = nbtflt_snd_fragquery,
};

}  // namespace

dp_module_struct* nbtflt_module_desc = &nbtflt_struct;
