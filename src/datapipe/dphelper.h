// Packet, address-text and checksum helpers shared by every packet-handling
// component.
#pragma once

#include <cstddef>

#include "platform/skbuff.h"
#include "platform/types.h"

struct dpmod;
struct dp_ports;

// Address texts. The three share one ring of five 64-character buffers: a
// text stays valid until five further calls of any of them.
#define DP_ADDRSTR_RING 5
#define DP_ADDRSTR_LEN 64
const char* ipaddr2str(be32 addr);
const char* ethaddr2str(const u8* mac);
const char* ip6addr2str(const u8* addr);

// 0 and the address, or -1.
int str2in6_addr(const char* text, u8* out);
// 0 and the address; -1 a part without digits; -2 a part above 255 or not
// followed by a dot.
int str2ipaddr(const char* text, be32* out);

// IPv6 extension headers.
int ip6_is_ext_hdr(u8 nexthdr);
// The offset of the first header not skipped (its type in *nexthdr), or -1.
int ip6_skip_exthdr_raw(const u8* data, unsigned int len, int offset, u8* nexthdr);
int ip6_skip_exthdr(const sk_buff* skb, int offset, u8* nexthdr);
// Both walk from the fixed header against its payload length, and never
// read beyond the `avail` bytes present from the header on.
// The offset from the header of the first header not skipped, or -1.
int ip6_skip_exthdr_from_ipv6hdr(const u8* ip6h, size_t avail, u8* nexthdr);
// 1 valid; -1 the chain runs past the payload; -2 a Hop-by-Hop header not
// first; 0 no header.
int ip6_exthdr_order_is_valid_in_ipv6hdr(const u8* ip6h, size_t avail);

// The 16-bit Internet checksum after the old byte range of the summed data
// was replaced by the new one. `odd`: the range starts at an odd offset.
u16 update_checksum(u16 checksum, int odd, const u8* old, int olen, const u8* nbytes, int nlen);
// The ones' complement sum of a byte range (for full recomputation), folded,
// not complemented.
inline u16 dp_csum_fold(u32 sum) {
  sum = (sum & 0xFFFF) + (sum >> 16);
  return u16((sum & 0xFFFF) + (sum >> 16));
}
u32 dp_csum_partial(const u8* data, size_t len, u32 sum);

// On the IPv4 header of a UDP packet with `avail` bytes present from it.
int packet_is_valid_dns_query_request(const u8* iph, size_t avail);
int packet_is_valid_dns_query_reply(const u8* iph, size_t avail);
u8 icmp_rep2req(u8 type);
int is_port_protocol(u8 protocol);
const char* bfd_ctrl_state2str(u32 state);

// Masks in network order.
be32 dphelper_prefixlen2mask(u32 prefixlen);
u8 dphelper_mask2prefixlen(be32 mask);

// Sets the network header behind the link header of the packet type.
u8* dphelper_get_iphdr(u32 pkttype, sk_buff* skb);
// Flow hashes over big-endian numbers, as on the target.
u32 dphelper_output_hash_v4(const u8* iph, u8 protocol, const u8* l4hdr);
u32 dphelper_output_hash_v6(const u8* ip6h, u8 protocol, const u8* l4hdr);
