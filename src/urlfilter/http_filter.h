// The URL filter: its global state and device (what the module core calls)
// and the per-instance entry points of the per-user firewalls.
#pragma once

#include "platform/skbuff.h"
#include "platform/types.h"

struct dpmod;

int http_filter_global_init();
void http_filter_global_exit();

// One filter per pipe of a per-user firewall.
struct http_filter;
// A new instance for the owning module instance, or null.
http_filter* http_filter_init(dpmod* owner, int ipv6);
void http_filter_exit(http_filter* filter);
// 0: the filter took the packet (held or consumed); else the caller goes
// on with it. The filter may be null (none could be made).
int http_filter_IPv4_packet_from_client(http_filter* filter, sk_buff* skb, const u8* iph, u32 flags);
int https_filter_IPv4_packet_from_client(http_filter* filter, sk_buff* skb, const u8* iph, u32 flags);
int http_filter_quic_packet_from_client(http_filter* filter, u32 flags, sk_buff* skb, const u8* udph);
// Non-zero: the caller frees the packet; 0: it passes on.
int http_filter_IPv4_packet_from_server(http_filter* filter, sk_buff* skb, const u8* iph);
int http_filter_hijacked_tcp_connection(http_filter* filter, u32 w0, u32 w1, u32 w2);
