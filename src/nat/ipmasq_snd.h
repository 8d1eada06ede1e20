// The NAT send path: the send slot, later fragments and the fragment
// query, keep-address entries, the connection queries, and the connection
// state, expiry and flow steps that the receive and ICMP paths share.
#pragma once

#include "nat/ipmasq_entry.h"

struct ipfragid;

inline bool ipmasq_has_ports(u8 p) {
  return p == IPM_PROTO_TCP || p == IPM_PROTO_UDP || p == IPM_PROTO_DCCP || p == IPM_PROTO_SCTP ||
         p == IPM_PROTO_UDPLITE;
}
// RFC 1624, eqn. 3: HC' = ~(~HC + ~m + m'), over the 16-bit words (both
// halves of a 32-bit value when `wide`).
inline u16 ipmasq_csum_adjust(u16 check, u32 oldv, u32 newv, bool wide) {
  u32 s = u16(~check);
  if (wide) s += u16(~(oldv >> 16)) + (newv >> 16);
  s += u16(~oldv) + (newv & 0xffff);
  s = (s & 0xffff) + (s >> 16);
  s = (s & 0xffff) + (s >> 16);
  return u16(~s);
}
// The instance's NAT state, null when the module is not the pipe's NAT.
ipmasq_state* ipmasq_nat_of(dpmod* mod);
// The IP header checksum summed again.
void ipmasq_ip_csum(u8* ip, u32 ihl);
// The entry the packet's flow names, held; none when the packet carries no
// flow of this pipe's NAT.
ipmasqentry* ipmasq_flow_entry(dpmod* mod, sk_buff* skb);

// What a packet's headers say, read once with every bound checked.
struct ipmasq_pktkey {
  u8 protocol;
  u8 fragment;  // offset or more-fragments set
  u16 ihl;      // IP header bytes
  be32 saddr, daddr;
  u16 sport, dport;
  u32 l3;       // network header offset from data
  u32 l4;       // transport header offset from data
  u32 l4len;    // transport bytes the IP total length gives
};
// 0, or -1 when the IP header cannot be read or its lengths do not hold
// (header length below 5, total length beyond the bytes present). Ports
// are those of the key table; the transport header is only checked to
// hold the port words (a first fragment or whole packet).
int ipmasq_packet_key(dpmod* mod, sk_buff* skb, ipmasq_pktkey* k);

void ipmasq_snd_packet(dpmod* mod, sk_buff* skb);
void ipmasq_snd_frag(dpmod* mod, sk_buff* skb, ipfragid* frag);
int ipmasq_snd_fragquery(dpmod* mod, sk_buff* skb, ipfragid* frag);
void ipmasq_flush(dpmod* mod);
// Renewal of the ready-to-send event: nothing to renew yet.
void ipmasq_ready_to_send(dpmod* mod);

ipmasqentry* ipmasq_backward_new(dpmod* mod, u8 protocol, be32 saddr, u16 sport, be32 daddr, u16 dport, u32 flags,
                                 sk_buff* skb);
ipmasqentry* connquery_snd_low(dpmod* mod, u8 protocol, be32 saddr, u16 sport, be32 daddr, u16 dport);
ipmasqentry* connquery_snd_high(dpmod* mod, u8 protocol, be32 saddr, u16 sport, be32 daddr, u16 dport);
ipmasqentry* connquery_rcv_low(dpmod* mod, u8 protocol, be32 saddr, u16 sport, be32 daddr, u16 dport);
ipmasqentry* connquery_rcv_high(dpmod* mod, u8 protocol, be32 saddr, u16 sport, be32 daddr, u16 dport);

enum { IPMASQ_DIR_SND = 0, IPMASQ_DIR_RCV = 1 };
// Connection state and expiry update of entry `e` for a packet travelling
// in `dir`; `l4` the transport header (TCP: at least 20 bytes).
// Without `move` the expiry is re-armed but the entry keeps its place in
// its mapping's use order.
void ipmasq_conn_update(ipmasqentry* e, int dir, const u8* l4, sk_buff* skb, bool move = true);
// The packet's destination (receive) or source (send) address and port
// become `addr` and `port`, the transport checksum adjusted as the protocol
// wants it; true when a byte changed. A whole or first-fragment packet.
bool ipmasq_rewrite(const ipmasq_pktkey& k, u8* ip, int dir, be32 addr, u16 port);
// Flow bookkeeping: the packet tied to the entry's flow; with `latency` the
// TCP handshake measurement from `tcp`, the TCP header (null for other
// protocols); later fragments skip it.
void ipmasq_flow_bookkeeping(ipmasqentry* e, int dir, sk_buff* skb, const u8* tcp, bool latency);

// CRC32c (Castagnoli) of an SCTP packet with its checksum field taken as
// zero, and the value to store in that field.
u32 sctp_start_cksum(const u8* sctp, u32 len);
u32 sctp_end_cksum(u32 crc);
// The running reflected CRC32c over more bytes.
u32 ipmasq_crc32c(u32 crc, const u8* p, u32 n);
