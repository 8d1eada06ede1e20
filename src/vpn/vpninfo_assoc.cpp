// Stand-ins for the VPN associations of a pipe as the datapipe framework
// reads them, until the VPN layer is built: no pipe has associations yet.
#include "datapipe/datapipe.h"

ipsecassoc* packet_vpninfo_v4_find_assoc(void* vpninfo, u8 protocol, be32 saddr, be32 daddr, u16 sport, u16 dport,
                                         be32* matched_saddr) {
  (void)vpninfo;
  (void)protocol;
  (void)saddr;
  (void)daddr;
  (void)sport;
  (void)dport;
  (void)matched_saddr;
  return nullptr;
}

ipsecassoc* vpninfo_v4_next_matching_assoc(void* vpninfo, ipsecassoc* prev) {
  (void)vpninfo;
  (void)prev;
  return nullptr;
}

u32 ipsecassoc_tunnel_kind(const ipsecassoc* assoc) {
  (void)assoc;
  return 0;
}

be32 ipsecassoc_virtual_addr(const ipsecassoc* assoc) {
  (void)assoc;
  return be32{};
}
