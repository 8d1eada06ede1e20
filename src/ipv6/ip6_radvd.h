// The router-advertisement sender "ip6_radvd": plays router towards the far
// end of a pipe (unsolicited advertisements at random intervals, unicast
// answers to solicitations) with the link MTU, a NAT64 prefix and the DNS
// servers. It starts disabled and nothing in the module enables it; its
// owner operations are for whoever wants it on.
//
// `mod->lock` (bottom half) guards the whole context. The advertisement
// timer is a plain timer: its callback takes the lock only while it builds
// the packet, and the timer is never armed or stopped with the lock held
// (the wheel waits for a running callback, which may be waiting for the
// lock).
#pragma once

#include "datapipe/datapipe.h"

// One DNS server of the learning lists, with the sources that reported it
// (bit n: source n, n from 0 to 31).
struct ip6_dns_learned_entry {
  ip6_dns_learned_entry* next;
  u8 addr[16];
  u32 sources;
};

// An RDNSS option's length byte counts 8-byte units (1 + 2n): it holds at
// most this many servers.
#define IP6_RADVD_RDNSS_MAX 127u

struct ip6_radvd_ctx {
  u8 enabled;
  u32 min_interval;  // s
  u32 max_interval;  // s
  u32 lifetime;      // s: router lifetime, also the RDNSS and PREF64 lifetime
  u16 mtu;           // 0: no MTU option
  u8 unicast_answer;
  u32 pref64_len;    // 0: no PREF64 option
  u8 pref64[16];
  ip6_dns_learned_entry* dns;       // the servers advertised
  u32 dns_count;
  ip6_dns_learned_entry* learning;  // the round being learned
  dpmod* mod;                       // null once detached
  u8 ready;                         // IPv6 on the pipe is ready to send
  u8 stopping;                      // detach under way: the timer is not armed again
  ctimer* timer;
};

// The learning rounds. Begin: `*learning` becomes a copy (in reverse order)
// of `cur` without the source's bit, entries left without a source
// dropped. Add: 0 the address was there and gets the bit, 1 appended, -1
// no memory. Commit: 0 both lists hold the same addresses (the learning
// list is freed), 1 the current list was replaced by the learning list.
void ip6_dns_learning_got_begin(ip6_dns_learned_entry** learning, const ip6_dns_learned_entry* cur, u32 source);
int ip6_dns_learning_add_dnsserver(ip6_dns_learned_entry** learning, u32 source, const u8* addr);
int ip6_dns_learning_got_commit(ip6_dns_learned_entry** learning, ip6_dns_learned_entry** cur);
void ip6_dns_learning_free(ip6_dns_learned_entry** list);

// Owner operations: 0, or -1 ("module ip6_radvd not attached", or a source
// beyond 31).
int dp_ip6_radvd_enable(datapipe* dp, u32 on);
int dp_ip6_radvd_set_intervals(datapipe* dp, u32 min, u32 max, u32 lifetime);
int dp_ip6_radvd_set_mtu(datapipe* dp, u16 mtu);
int dp_ip6_radvd_dns_got_begin(datapipe* dp, u32 source);
int dp_ip6_radvd_dnsserver(datapipe* dp, const u8* addr, u32 source);
int dp_ip6_radvd_dns_got_commit(datapipe* dp, u32 arg);
int dp_ip6_radvd_set_pref64(datapipe* dp, const u8* prefix, u32 prefixlen);
