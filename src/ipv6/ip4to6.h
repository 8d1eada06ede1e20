// The IPv4-over-IPv6 modules ("ip4to6" in the IPv4 chain, "ip6_4to6" in the
// IPv6 chain) and their one shared state per pipe (dp->s46.ip4to6).
//
// The control (ip6ctl, its softwire enabling) and the connection layer
// configure the state; packet paths read the tunnel type, the active kind,
// activation, MTU and MSS as relaxed atomic words while the control changes
// them, and the addresses through the pipe's sequence-counted copies
// (ipv6/s46_rules.h). The modules take no lock of their own.
#pragma once

#include "datapipe/datapipe.h"

enum : u32 {
  IP4TO6_OFF = 0,
  IP4TO6_STATIC_AFTRADDR = 1,
  IP4TO6_STATIC_AFTRFQDN = 2,
  IP4TO6_DS_LITE = 3,
  IP4TO6_DS_LITE_ONLY = 4,
  IP4TO6_MAP_T = 5,
  IP4TO6_MAP_E = 6,
  IP4TO6_LW4O6 = 7,
  IP4TO6_464XLAT = 8,
};
// Active kinds.
enum : u32 {
  IP4TO6_KIND_DS_LITE = 0,
  IP4TO6_KIND_MAP_T = 1,
  IP4TO6_KIND_MAP_E = 2,
  IP4TO6_KIND_LW4O6 = 3,
  IP4TO6_KIND_464XLAT = 4,
};

struct ip4to6_state {
  dpmod* mod4;  // null while detached
  dpmod* mod6;
  u32 tunnel_type;  // IP4TO6_*; relaxed atomic
  u32 kind;         // IP4TO6_KIND_*; relaxed atomic
  u32 activated;    // relaxed atomic
  u8 aftr[16];      // configured AFTR
  char aftr_name[128];
  be32 local_ip;  // B4 address
  be32 gateway;   // AFTR's IPv4 address
  u16 mss;        // relaxed atomic
  u16 mtu;        // relaxed atomic
  u32 gw_as_pcpserver;
};

const char* ip4to6_kind2str(u32 kind);

// Encapsulation (ip4to6_encap.cpp). The send half takes a DS-Lite, MAP-E or
// lw4o6 packet of the IPv4 instance onto the IPv6 chain; the receive half an
// IPv6 packet of the IPv6 instance addressed to the softwire, checks its
// peer and hands the inner IPv4 packet to the IPv4 chain, passes it on, or
// drops it.
void ip4to6_snd_packet_encap(dpmod* mod, sk_buff* skb);
void ip6_4to6_rcv_packet_encap(dpmod* mod, sk_buff* skb, ipfragid* frag);
// The same once the receive path has found the inner header at `off` and
// read the active kind.
void ip6_4to6_rcv_encap_at(dpmod* mod, sk_buff* skb, ipfragid* frag, u32 kind, u32 off);
// Strips `hl` bytes of outer headers in front of a checked IPv4 packet.
void ip6_4to6_rcv_packet_do_decapsulation(dpmod* mod, sk_buff* skb, u32 hl);
// Where the inner IPv4 header starts behind an IPv6 header of `avail`
// bytes: 40 for next header 4, behind a Destination Options header holding
// only one Tunnel Encapsulation Limit and padding; -1 for anything else.
int ip4to6_encap_inner_offset(const u8* ip6, size_t avail);

// Translation (ip4to6_xlat.cpp) for MAP-T and 464XLAT. The send entry
// takes an IPv4 packet of the IPv4 instance (after the MSS clamp), answers
// source routes and TTL 1, gives a checksum-less UDP datagram its sum and
// cuts to the softwire MTU; the low half translates one packet or piece
// into IPv6 and sends it into the IPv6 chain. The receive entry takes an
// IPv6 packet of the IPv6 instance addressed to the softwire.
struct s46_addrinfo;
void ip4to6_snd_packet_xlat(dpmod* mod, sk_buff* skb);
void ip4to6_snd_packet_xlat_low(dpmod* mod, sk_buff* skb);
void ip6_4to6_rcv_packet_xlat(dpmod* mod, sk_buff* skb);
// Translates with the remote's address information and the local IPv4
// address (the new source and destination).
void ip6_4to6_rcv_packet_do_xlat(dpmod* mod, sk_buff* skb, const s46_addrinfo* remote, be32 local);
// An IPv4 header for the IPv6 header at ip6h whose upper layer (or
// fragment header, next header 44) starts at `upper`, with `end` the end
// of the data there: the data behind a fragment header (else `upper`), or
// null when the data ends too early.
const u8* ip4to6_ipv6h2iph(const u8* ip6h, const u8* upper, u8 nexthdr, const u8* end, u8* iph, be32 saddr,
                           be32 daddr);
// Where the upper layer (or a fragment header) starts behind the
// Hop-by-Hop, Routing and Destination Options headers of the `avail` bytes
// at ip6h, its type in *nh; -1 when one is cut.
int ip4to6_upper_offset(const u8* ip6h, size_t avail, u8* nh);
// The 8-byte ICMP header maps: 1 informational, 2 error (an inner packet
// follows), 0 discarded. The pipe gives the MTUs for packet too big.
int ip4to6_icmpv62icmp(datapipe* dp, const u8* icmp6, u8* out);
int ip4to6_icmp2icmpv6(const u8* icmp, u8* out, u32 mtu6, u32 rcvmtu);
// RFC 7915's parameter-problem pointer maps; -1 without translation.
int ip4to6_ptr_4to6(u32 ptr);
int ip4to6_ptr_6to4(u32 ptr);
// 1 when the header's options hold a loose or strict source route.
int ipoptions_has_source_route(const u8* iph);

int dp_4to6_use_ds_lite(datapipe* dp);
int dp_4to6_use_map_t(datapipe* dp);
int dp_4to6_use_map_e(datapipe* dp);
int dp_4to6_use_lw4o6(datapipe* dp);
int dp_4to6_use_464xlat(datapipe* dp);
void dpmod_4to6_set_learned_aftr(dpmod* mod, const u8* aftr);
void dpmod_4to6_set_learned_aftrfqdn(dpmod* mod, const char* name);
void dpmod_4to6_deactivate(dpmod* mod);
u16 dpmod_4to6_get_mtu(dpmod* mod);
int dpmod_ds_lite_active(dpmod* mod);
int dpmod_map_e_active(dpmod* mod);
int dpmod_lw4o6_active(dpmod* mod);
int dpmod_464xlat_active(dpmod* mod);

// The control's side that the modules call (ip6ctl_softwire.cpp).
void dpmod_ip4_using_aftr(dpmod* mod, const u8* aftr);
void dpmod_ip6_got_aftr_fqdn(dpmod* mod, u32 source, const char* name);
int dpmod_ip6_aftr_learned(dpmod* mod);
void dpmod_ip6_got_dslite_mtu(dpmod* mod, u16 mtu);
// The DHCPv6 client's softwire results: 0, the record now the pipe's; -1,
// it stays the caller's (null: that softwire off).
struct s46_map_t_rules;
struct s46_map_e_rules;
struct s46_lw4o6_config;
int dpmod_ip6_got_map_t_config(dpmod* mod, s46_map_t_rules* set);
int dpmod_ip6_got_map_e_config(dpmod* mod, s46_map_e_rules* set);
int dpmod_ip6_got_lw4o6_config(dpmod* mod, s46_lw4o6_config* config);
void dpmod_ip6_got_no_softwire(dpmod* mod);
int dp_ip6_has_no_softwire(datapipe* dp);
