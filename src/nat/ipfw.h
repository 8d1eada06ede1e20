// What the IPv4 filter modules share: a bounds-checked view of a packet's
// IPv4 and transport headers, the firewall match of a pipe's set with the
// environment's log function, the policy applied to a packet, and the
// fragment-query answers of a filter.
#pragma once

#include <cstddef>

#include "datapipe/datapipe.h"
#include "rules/ipaccess.h"

// The IPv4 header of a packet in an instance's chain (located from the data
// start plus the instance's link header length when not yet recorded), with
// the bytes present from it, cut at the datagram's total length.
struct ip4view {
  const u8* ip;
  size_t len;     // bytes of the datagram present from the IPv4 header on
  size_t hl;      // header length
  u8 protocol;
  u16 fragoff;    // in 8-byte units
  bool more;      // more fragments follow
  const u8* l4;   // transport header; only with fragoff 0
  size_t l4len;   // bytes present from it (0 for later fragments)

  // The 4 port bytes of TCP or UDP, present in a first fragment or a whole
  // packet.
  bool has_ports() const { return (protocol == 6 || protocol == 17) && fragoff == 0 && l4len >= 4; }
  u16 sport() const { return u16(l4[0] << 8 | l4[1]); }
  u16 dport() const { return u16(l4[2] << 8 | l4[3]); }
  u32 saddr_host() const { return u32(ip[12]) << 24 | u32(ip[13]) << 16 | u32(ip[14]) << 8 | ip[15]; }
  u32 daddr_host() const { return u32(ip[16]) << 24 | u32(ip[17]) << 16 | u32(ip[18]) << 8 | ip[19]; }
};
// False when the bytes present hold no whole IPv4 header.
bool ip4view_of(dpmod* mod, sk_buff* skb, ip4view* v);

// The matcher's log callback for the environment's firewall log function
// (argument: the pipe), or none when no function is installed.
ipaccess_logfunc ipfw_logfunc();

// First set, then (when no rule of the first decided) the second; neither:
// 0 (disabled).
u32 ipfw_policy(ipaccessset* first, ipaccessset* second, dpmod* mod, sk_buff* skb, const ipfragid* frag,
                ipaccess_connquery query);

// A policy applied to a packet (or fragment) in the send or receive
// direction: 0 and 1 pass it on, 3 rejects it, 2 and anything else drop it
// by firewall.
void ipfw_apply_snd(dpmod* mod, sk_buff* skb, ipfragid* frag, u32 policy);
void ipfw_apply_rcv(dpmod* mod, sk_buff* skb, ipfragid* frag, u32 policy);

// A first fragment's answer for a policy: 3 rejects the datagram (4), 2 or
// more drops it (5); below 2 it is undecided (0) and the next module is
// asked.
int ipfw_first_fragment_answer(u32 policy);
// A later fragment waits for its first: the next module's pass (or no
// answer) becomes 1.
inline int ipfw_later_fragment_answer(int next) {
  return next == IPFRAG_UNDECIDED || next == IPFRAG_PASS ? IPFRAG_WAIT : next;
}
