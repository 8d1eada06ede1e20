// The URL filter: its global state and device (what the module core calls)
// and the per-instance entry points of the two per-user firewalls.
#pragma once

#include "platform/skbuff.h"
#include "platform/types.h"

struct dpmod;

int http_filter_global_init();
void http_filter_global_exit();

// One filter per per-user firewall module instance.
struct http_filter;
// A new instance for the owning module instance (0 IPv4, 1 IPv6), or null.
http_filter* http_filter_init(dpmod* owner, int ipv6);
void http_filter_exit(http_filter* filter);
void http_filter_set_local_proxy_ipv6(const u8* addr);

// Client side, send direction: 1 the caller sends the packet on, 0 the
// filter took it. The filter may be null (none could be made): 1.
int http_filter_IPv4_packet_from_client(http_filter* filter, sk_buff* skb, const u8* iph, u32 flags);
int http_filter_IPv6_packet_from_client(http_filter* filter, sk_buff* skb, const u8* ip6h, u32 flags);
int https_filter_IPv4_packet_from_client(http_filter* filter, sk_buff* skb, const u8* iph, u32 flags);
int https_filter_IPv6_packet_from_client(http_filter* filter, sk_buff* skb, const u8* ip6h, u32 flags);
int http_filter_quic_packet_from_client(http_filter* filter, u32 flags, sk_buff* skb, const u8* udph);
// Server side, receive direction: non-zero the caller frees the packet, 0
// it passes on.
int http_filter_IPv4_packet_from_server(http_filter* filter, sk_buff* skb, const u8* iph);
int http_filter_IPv6_packet_from_server(http_filter* filter, sk_buff* skb, const u8* ip6h);
// The local proxy's packets towards a diverted client, rewritten in place:
// 0.
int http_filter_hijacked_tcp_connection(http_filter* filter, sk_buff* skb, u8* iph, u8* tcph);
int http_filter_hijacked_ipv6_tcp_connection(http_filter* filter, sk_buff* skb, u8* ip6h, u8* tcph);
