// The per-user firewall: one access set per user profile, chosen by the
// user manager for the LAN client that sent the packet, and the hand-over
// of web connections to the URL filter.
#pragma once

#include "datapipe/datapipe.h"

struct ipaccessset;

// One access set per user profile; the array and its sets stay the owner's.
struct dp_user_access_set {
  u32 id;
  ipaccessset* set;
};
// Installs the array (the owner may free the one it replaces when the call
// returns); 0, or -1 when the pipe has no ipfw_user module or memory is
// short.
int dp_set_ipfw_user_access_sets(datapipe* dp, u32 count, const dp_user_access_set* sets);
// What the pipe's module has installed: 1 configured (count and array
// given back), 0 never configured, -1 without the module.
int ipfw_user_installed(datapipe* dp, u32* count, const dp_user_access_set** sets);

// The pipe's URL filter instance while the module is attached, or null.
struct http_filter;
http_filter* ipfw_user_urlfilter(datapipe* dp);

// The state both per-user firewalls (ipfw_user, ip6_fw_user) keep in their
// pipe's area: the owner's array, installed as one record so that a packet
// never sees the count of one array with the entries of another.
struct ipfw_user_sets {
  u32 count;
  const dp_user_access_set* sets;  // the owner's
};
struct ipfw_user_ctx {
  u32 configured;
  ipfw_user_sets* cur;  // published with rcu_assign_pointer; null: none
  http_filter* urlfilter;
};
// Attach: the area in `*area`, the URL filter (ipv6: 0 or 1) and the
// "access_sets" view; -1 without memory (the pipe then filters nothing).
int ipfw_user_area_attach(dpmod* mod, ipfw_user_ctx** area, int ipv6);
// Detach: the filter and the installed record go, the owner's array stays.
void ipfw_user_area_detach(dpmod* mod, ipfw_user_ctx** area);
// Installs count and array as one record; the replaced one is freed after
// a grace period. 0, or -1 without memory.
int ipfw_user_area_install(dpmod* mod, ipfw_user_ctx* c, u32 count, const dp_user_access_set* sets);
// 1 configured (count and array given back), 0 never configured.
int ipfw_user_area_installed(ipfw_user_ctx* c, u32* count, const dp_user_access_set** sets);
// The set of a profile value (index + 1 in its low 16 bits, the entry's id
// equal to the whole value), or null.
ipaccessset* ipfw_user_area_set(ipfw_user_ctx* c, u32 profile);
// The client of a packet as the user manager's lookup (slot 0) names it,
// with its filter flags and second flag (all 0 without a lookup): no
// profile or a stale index, blocked, or the profile's set in `*set`.
enum class ipfw_user_client { none, blocked, set };
ipfw_user_client ipfw_user_lookup(ipfw_user_ctx* c, sk_buff* skb, ipaccessset** set, u32* flags, u32* second);
// A set's verdict on a packet: true accepted; else the packet is refused
// (reject) or dropped "by firewall".
bool ipfw_user_accepts(dpmod* mod, sk_buff* skb, u32 verdict);
// Offers the packet to an answer slot of the user manager (taking the
// packet's IP header); true when it became the answer, which then goes
// back towards the client.
bool ipfw_user_answered(dpmod* mod, sk_buff* skb, u8* iph, unsigned slot);

// The user key of the LAN client that sent a packet: the low 16 bits of
// the buffer's mark, where the LAN side stores it.
inline u16 dp_skb_userkey(const sk_buff* skb) { return u16(skb->mark & 0xFFFF); }

// The user manager's slots as this module calls them.
enum : unsigned {
  USERMAN_LOOKUP = 0,
  USERMAN_BLOCKED_ANSWER_SECOND = 2,
  USERMAN_BLOCKED_ANSWER = 3,
  USERMAN_HTTP_ANSWER = 5,
  USERMAN_RESTRICTED_ANSWER = 10,
};
// lookup(user key, out filter flags, out second word): 0 no profile, 1
// blocked, else the profile value.
typedef u32 (*userman_lookup_fn)(u16 key, u32* flags, u32* second);
// answer(IPv4 header): 0 or more when the packet was turned into the
// answer for the client.
typedef int (*userman_answer_fn)(u8* iph);
// The profile value of a blocked client.
#define USERMAN_BLOCKED 1u
// User keys with a meaning of their own.
#define USERMAN_KEY_18 18
#define USERMAN_KEY_RESTRICTED 19
// Filter flags: bit 0x10 enables the HTTPS and QUIC filters.
#define USERMAN_FILTER_HTTPS 0x10u
