// Access rule sets: ordered firewall-style rules ("permit tcp any host
// 192.168.10.1 eq 80"), first match wins, with their text language and the
// optimiser that folds a set into a shallow tree. A set is built and
// optimised by its owner, then only read: the engine takes no lock.
#pragma once

#include <cstddef>

#include "platform/skbuff.h"
#include "platform/types.h"
#include "rules/ipproto.h"

struct dpmod;
struct ipfragid;
struct ipmasqentry;
struct ipaccessrule;

// Policies.
enum : u32 {
  IPACCESS_DISABLED = 0,
  IPACCESS_PERMIT = 1,
  IPACCESS_DENY = 2,
  IPACCESS_REJECT = 3,
};

// Port operators (ICMP rules: the source port is the type, the destination
// port the code).
enum : u32 {
  IPACCESS_OP_NONE = 0,
  IPACCESS_OP_EQ = 1,
  IPACCESS_OP_NE = 2,
  IPACCESS_OP_LT = 3,
  IPACCESS_OP_LE = 4,
  IPACCESS_OP_GT = 5,
  IPACCESS_OP_GE = 6,
  IPACCESS_OP_RANGE = 7,
};

enum : u32 { IPACCESS_TCP_NONE = 0, IPACCESS_TCP_CONNECT = 1, IPACCESS_TCP_ESTABLISHED = 2 };

enum : u32 {
  IPACCESS_CONN_NORMAL = 0,
  IPACCESS_CONN_OUTGOING = 1,
  IPACCESS_CONN_OUTGOING_RELATED = 2,
  IPACCESS_CONN_INCOMING = 3,
  IPACCESS_CONN_INCOMING_RELATED = 4,
  IPACCESS_CONN_EXISTS = 5,
};

enum : u32 { IPACCESS_LOG_NONE = 0, IPACCESS_LOG_SHORT = 1, IPACCESS_LOG_LONG = 2, IPACCESS_LOG_ALERT = 3 };

// Check flags: what a rule tests.
enum : u32 {
  IPACCESS_CHECK_IPV6 = 1,
  IPACCESS_CHECK_PROTO = 2,
  IPACCESS_CHECK_SRC = 4,
  IPACCESS_CHECK_DST = 8,
  IPACCESS_CHECK_CONN = 16,
  IPACCESS_CHECK_SPORT = 32,
  IPACCESS_CHECK_DPORT = 64,
  IPACCESS_CHECK_TCPFLAG = 128,
  // Any of these makes a match read ports and TCP flags.
  IPACCESS_CHECK_L4 = 16 | 32 | 64 | 128,
};

// Families.
enum : u8 { IPACCESS_FAMILY_BOTH = 0, IPACCESS_FAMILY_V4 = 2, IPACCESS_FAMILY_V6 = 10 };

struct ipaccessrule {
  ipaccessrule* next;   // next in its list, or among its siblings
  ipaccessrule* child;  // first rule below a group node
  struct ipaccessset* set;
  char* text;  // owned copy, or none
  u32 policy;
  u8 protocol;  // 255 any
  u8 family;
  u8 src_plen;  // IPv6 prefix lengths, 0 any
  u8 dst_plen;
  u8 src6[16];
  u8 dst6[16];
  u32 src;  // IPv4: numeric value of the dotted quad
  u32 srcmask;
  u32 srcop;
  u16 srcport_lo, srcport_hi;
  u32 dst;
  u32 dstmask;
  u32 dstop;
  u16 dstport_lo, dstport_hi;
  u32 tcpflag;
  u32 connflag;
  u32 logging;
  u32 seq;
  u32 checkflags;
  u32 catchall;
};

struct ipaccesslist {
  ipaccessrule* head;
  ipaccessrule* tail;
  s32 count;
  u32 checkflags;  // OR over the rules added
};

// Links a rule in at the tail; no count, flags or numbering change.
inline void ipaccesslist_link_tail(ipaccesslist* l, ipaccessrule* r) {
  r->next = nullptr;
  if (l->tail)
    l->tail->next = r;
  else
    l->head = r;
  l->tail = r;
}

struct ipaccessset {
  char* name;
  u32 level;      // 0 low, 1 high
  u32 direction;  // 0 none, 1 input, 2 output
  u32 defpolicy;
  ipaccesslist ipv4;
  ipaccesslist ipv6;
};

// log(argument, IPv4 or IPv6 header, set, rule, policy); result ignored.
typedef int (*ipaccess_logfunc)(void* arg, const u8* iph, ipaccessset* set, ipaccessrule* rule, u32 policy);
// query(module, protocol, source, source port, destination, destination
// port): a held NAT entry, or none.
typedef ipmasqentry* (*ipaccess_connquery)(dpmod* mod, u8 protocol, be32 saddr, u16 sport, be32 daddr,
                                           u16 dport);

// The same over the IPv6 firewall's connections (addresses of 16 bytes): a
// held connection, or none.
struct ct_extern;
typedef ct_extern* (*ip6access_connquery)(dpmod* mod, u8 protocol, const u8* saddr, u16 sport, const u8* daddr,
                                          u16 dport);

// The caches "ipaccessset" and "ipaccessrule": 0 or -1.
int ipaccess_init();
void ipaccess_exit();

ipaccessset* ipaccess_create_set(const char* name, u32 defpolicy, u32 level, u32 direction);
// Both lists, children first, the name and the set; null: nothing.
void ipaccess_destroy_set(ipaccessset* set);
ipaccessrule* ipaccess_alloc_rule();
// The rule and its text copy, not its children.
void ipaccess_destroy_rule(ipaccessrule* rule);

// One port condition as the rule language defines ranges: a range with
// high 0 is eq low (none for low 0), ends swap when reversed, 0..limit is
// none, 0..high le, equal ends eq, ..limit ge; values clamp to limit.
void ipaccess_norm_port(u32 limit, u32* op, u16* lo, u16* hi);
// Normalises a rule: port ranges, clamps, masked addresses, check flags.
void ipaccess_optim_rulestruct(ipaccessrule* rule);
// The set takes the rule (a rule of both families is split). 0; -1 when
// the rule could not be added whole (it is freed or half of it is lost).
int ipaccess_add_rulestruct(ipaccessset* set, ipaccessrule* rule);
int ipaccess_prepend_rulestruct(ipaccessset* set, ipaccessrule* rule);

int ipaccess_add_rule(ipaccessset* set, const char* text, u32 policy, u8 protocol, be32 src, be32 srcmask,
                      u32 srcop, u16 srclo, u16 srchi, be32 dst, be32 dstmask, u32 dstop, u16 dstlo, u16 dsthi,
                      u32 tcpflag, u32 connflag, u32 logging);
int ipaccess_prepend_rule(ipaccessset* set, const char* text, u32 policy, u8 protocol, be32 src, be32 srcmask,
                          u32 srcop, u16 srclo, u16 srchi, be32 dst, be32 dstmask, u32 dstop, u16 dstlo,
                          u16 dsthi, u32 tcpflag, u32 connflag, u32 logging);
int ipaccess_add_rule6(ipaccessset* set, const char* text, u32 policy, u8 protocol, const u8 src[16],
                       u8 srcplen, u32 srcop, u16 srclo, u16 srchi, const u8 dst[16], u8 dstplen, u32 dstop,
                       u16 dstlo, u16 dsthi, u32 tcpflag, u32 connflag, u32 logging);
int ipaccess_prepend_rule6(ipaccessset* set, const char* text, u32 policy, u8 protocol, const u8 src[16],
                           u8 srcplen, u32 srcop, u16 srclo, u16 srchi, const u8 dst[16], u8 dstplen, u32 dstop,
                           u16 dstlo, u16 dsthi, u32 tcpflag, u32 connflag, u32 logging);

// Packet matches: the policy (0..3); *matched 1 when a rule decided.
u32 ipaccess_match(ipaccessset* set, int reverse, sk_buff* skb, const ipfragid* frag, ipaccess_logfunc log,
                   void* logarg, ipaccess_connquery query, dpmod* mod, int* matched);
u32 ip6access_match(ipaccessset* set, int reverse, sk_buff* skb, const ipfragid* frag, ipaccess_logfunc log,
                    void* logarg, ip6access_connquery query, dpmod* mod, int* matched);
// The per-user IPv6 access module's match (no logging, no connections).
u32 ip6_access_match(ipaccessset* set, sk_buff* skb, u32 unused, dpmod* mod, int* matched);
// A connection described by values; rules with connection conditions
// never match here.
u32 ipaccess_simple_match(const ipaccessset* set, u8 protocol, be32 src, be32 dst, u16 sport, u16 dport,
                          int notestablished, int notconnect, int skipcatchall);
u32 ip6access_simple_match(const ipaccessset* set, u8 protocol, const u8 src[16], const u8 dst[16], u16 sport,
                           u16 dport, int notestablished, int notconnect, int skipcatchall);

// The first matching rule at or after `r`, searching group nodes.
const ipaccessrule* find_rule(const ipaccessrule* r, u8 protocol, u32 src, u32 dst, u16 sport, u16 dport,
                              int notestablished, int notconnect, int skipcatchall, const ipmasqentry* entry);
const ipaccessrule* find_rule6(const ipaccessrule* r, u8 protocol, const u8 src[16], const u8 dst[16], u16 sport,
                               u16 dport, int notestablished, int notconnect, int skipcatchall);

// 1 when the list of the rule's family holds an equal top-level rule of
// the same policy (the rule is normalised first).
int ipaccess_rule_exist(const ipaccessset* set, ipaccessrule* rule);
// 1 when the set holds "permit ip any 0.0.0.0 0.0.0.0" (ipv6: "permit ip
// any ::/0").
int ipacesssset_match_any_packet(const ipaccessset* set, int ipv6);

void dpmod_procfs_show_set(dpmod* mod, int (*printer)(void*, const char*, ...), void* file,
                           const ipaccessset* set);
void dpmod_procfs_show_rules(dpmod* mod, int (*printer)(void*, const char*, ...), void* file,
                             const ipaccessrule* rules, int depth);

// Optimisation.
void ipaccess_optim_set(ipaccessset* set);
// Field mask: 1 family, 2 protocol, 4 source, 8 destination, 16 connection,
// 32 source port, 64 destination port, 128 TCP flag.
int rule_cmp(const ipaccessrule* a, const ipaccessrule* b, u32 mask);
// Shell sort (gaps 1, 4, 13, 40, ...).
void ssort(void* base, size_t count, size_t size, int (*cmp)(const void*, const void*));

// ---------------------------------------------------------------------------
// Text language.

// 0, or a negative code (-1 text too long ... -17 unknown logging level).
int ipaccess_parse(ipaccessrule* rule, const char* text);
// The rule as one line (static text, valid until the next few calls).
const char* ipaccess_string(const ipaccessrule* rule);

int ipaccesspolicy_parse(u32* value, const char* word);
int ipaccessoperator_parse(u32* value, const char* word);
int ipaccesstcpflag_parse(u32* value, const char* word);
int ipaccessconnectionflag_parse(u32* value, const char* word);
int ipaccesslogging_parse(u32* value, const char* word);
const char* ipaccesspolicy_string(u32 value);
const char* ipaccessoperator_string(u32 value);
const char* ipaccesstcpflag_string(u32 value);
const char* ipaccessconnectionflag_string(u32 value);
const char* ipaccesslogging_string(u32 value);
const char* ipaccessdirection_string(u32 value);

// Numeric IPv4 address (first octet most significant): 0; -1 a part
// without digits; -2 a part of 256 or more, or a bad separator.
int ipaddr_parse(u32* addr, const char* text);
// 0; -1 no digits; -2 0 or above 65535.
int ipport_parse(u16* port, const char* text);
const char* ipaddr_string(u32 addr);
