// Stand-ins for the VPN associations of a pipe as the datapipe framework
// reads them, until the VPN layer is built: a pipe has associations only
// when a test hangs a `vpninfo_standin` on it.
#include "vpn/vpninfo_assoc.h"

#include "datapipe/datapipe.h"

namespace {
// The record is the association: nothing else is behind the pointer.
ipsecassoc* as_assoc(void* vpninfo) { return static_cast<ipsecassoc*>(vpninfo); }
const vpninfo_standin* as_record(const ipsecassoc* a) { return reinterpret_cast<const vpninfo_standin*>(a); }
}  // namespace

ipsecassoc* packet_vpninfo_v4_find_assoc(void* vpninfo, u8 protocol, be32 saddr, be32 daddr, u16 sport, u16 dport,
                                         be32* matched_saddr) {
  (void)protocol;
  (void)daddr;
  (void)sport;
  (void)dport;
  (void)saddr;
  (void)matched_saddr;
  return as_assoc(vpninfo);
}

ipsecassoc* vpninfo_v4_next_matching_assoc(void* vpninfo, ipsecassoc* prev) {
  return prev ? nullptr : as_assoc(vpninfo);
}

u32 ipsecassoc_tunnel_kind(const ipsecassoc* assoc) { return assoc ? as_record(assoc)->tunnel_kind : 0; }

be32 ipsecassoc_virtual_addr(const ipsecassoc* assoc) { return assoc ? as_record(assoc)->virtual_addr : be32{}; }
