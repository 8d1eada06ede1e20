// The VPN associations of a pipe as the datapipe framework reads them. The
// per-pipe lists with their traffic selectors come with the routing
// decision; until then a pipe's `vpninfo` (null: none; nothing but tests
// sets it) is one association that matches every packet.
#include "datapipe/datapipe.h"
#include "vpn/ipsecassoc.h"

ipsecassoc* packet_vpninfo_v4_find_assoc(void* vpninfo, u8 protocol, be32 saddr, be32 daddr, u16 sport, u16 dport,
                                         be32* matched_saddr) {
  (void)protocol;
  (void)saddr;
  (void)daddr;
  (void)sport;
  (void)dport;
  (void)matched_saddr;
  return static_cast<ipsecassoc*>(vpninfo);
}

ipsecassoc* vpninfo_v4_next_matching_assoc(void* vpninfo, ipsecassoc* prev) {
  return prev ? nullptr : static_cast<ipsecassoc*>(vpninfo);
}

u32 ipsecassoc_tunnel_kind(const ipsecassoc* assoc) { return assoc ? assoc->tunnel_kind : 0; }

be32 ipsecassoc_virtual_addr(const ipsecassoc* assoc) { return assoc ? assoc->local_inner4 : be32{}; }
