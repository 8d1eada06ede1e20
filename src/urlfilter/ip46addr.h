// One 16-byte address form for both IP versions, so that IPv4 and IPv6
// connections share the filter's tables: IPv6 as it is, IPv4 a.b.c.d as
// ::ffff:a.b.c.d. Equal bytes are the same address.
#pragma once

#include "platform/skbuff.h"
#include "platform/types.h"

struct IP46Addr {
  u8 a[16];
};
static_assert(sizeof(IP46Addr) == 16);

void MakeIP46AddrFromIPv4NetworkOrder(IP46Addr* out, const u8* ip4);
void MakeIP46AddrFromIPv6(IP46Addr* out, const u8* ip6);
void AssignIP46Addr(IP46Addr* out, const IP46Addr* in);
// Bytes 12 to 15, whatever the form (IPv4 instances only ask mapped ones).
int GetIPv4NetworkOrderFromIP46Addr(const IP46Addr* in, u8* ip4);
void GetIPv6FromIP46Addr(const IP46Addr* in, u8* ip6);
// 0 and the IPv4 address as a number (host order) when mapped, else -1.
int get_mappedip4(const IP46Addr* in, u32* ip4);
void SetZeroIP46Addr(IP46Addr* a);
int IsIP46AddrEqual(const IP46Addr* x, const IP46Addr* y);
int IsZeroIP46Addr(const IP46Addr* a);
int IsIPv6IP46Addr(const IP46Addr* a);
int IsMulticastIP46Addr(const IP46Addr* a);
// In the datapipe's shared rotating text buffers.
const char* IP46Addr2str(const IP46Addr* a);

// The transport header's offset from the start of an IPv6 header of `len`
// contiguous bytes, walking hop-by-hop, routing, destination-options and AH
// headers; a fragment header counts as the transport header. The last
// next-header value goes to *nexthdr. A header that does not fit in `len`
// ends the walk with -1.
int calc_ipv6_transport_header_off(const u8* ip6h, unsigned len, u8* nexthdr);
// The same over a packet whose IPv6 header starts at `nhoff` of the data,
// read even when the data are not in one piece; 0 when a header cannot be
// read.
int get_ipv6_transport_header_off(const sk_buff* skb, unsigned nhoff, u8* nexthdr);
