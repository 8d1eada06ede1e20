// Softwire arithmetic (MAP-E, MAP-T, lw4o6, 464XLAT): mapping rules with
// their EA bits, PSID and port sets, the address information a rule yields
// for a prefix or a peer, IPv4-embedded IPv6 addresses, and the learned
// records with their delayed freeing.
//
// Records are built by the DHCPv6 client and handed to the IPv6 control,
// which installs them in the pipe. Packet paths only read an installed
// record; a replaced or removed MAP set or NAT64 prefix stays intact for 5 s
// (its own one-shot timer) before it is freed, far longer than any packet
// path section that could still hold it. The lookups below allocate nothing
// and log only an illegal IPv4-embedding prefix length (rate-limited).
#pragma once

#include "datapipe/datapipe.h"
#include "ipv6/s46_portrestriction.h"
#include "support/ctimer.h"
#include "support/xxxmsg.h"

// Address types of s46_addrinfo.
enum : u32 {
  S46_ADDR_PUBLIC = 0,
  S46_ADDR_PREFIX = 1,
  S46_ADDR_UNIQ = 2,
  S46_ADDR_SHARED = 3,
};

// NAT64 prefix sources, in the order of preference.
enum : u32 {
  S46_PREF64_PCP = 0,
  S46_PREF64_RA = 1,
  S46_PREF64_DNS = 2,
};

// One MAP rule: n IPv6 prefix bits, r IPv4 prefix bits, o EA bits, PSID
// offset a; derived p = 32 - r, k = o - p, m = 16 - a - k, s = 64 - n - o.
struct s46_mapping_rule {
  s46_mapping_rule* next;
  u8 ipv6_prefix[16];
  be32 ipv4_prefix;
  u8 ipv6_prefix_len;  // n as received
  u8 ipv4_prefix_len;  // r as received
  u8 ea_len;           // o as received
  u8 psid_offset;      // a (6 when the option had no port parameters)
  u8 fmr;              // forwarding mapping rule flag
  be32 ipv4_mask;
  u8 n, r, k, m;
  u32 sharing_ratio;    // 2^k
  u32 start_port;       // 2^(16-a); 0 with a = 0 (no excluded range)
  u32 ports_per_user;   // (2^16 - start_port) / 2^k
  u32 ports_per_range;  // 2^m when k > 0, else ports per user
  u8 p, o, s;
};

struct s46_map_t_rules {
  u8 meshmode;
  s46_mapping_rule* bmr;  // the basic mapping rule, set when installed
  s46_mapping_rule* rules;
  u8 dmr_prefix[16];
  u8 dmr_prefix_len;
  ctimer* timer;  // delayed free
};

struct s46_map_e_rules {
  u8 meshmode;
  s46_mapping_rule* bmr;
  s46_mapping_rule* rules;
  u32 nbrs;
  u8 (*brs)[16];  // border relays, from the environment's allocator
  ctimer* timer;
};

struct s46_lw4o6_config {
  be32 ipv4_addr;
  u8 ipv6_prefix_len;
  u8 ipv6_prefix[16];
  u8 psid_offset;
  u8 psid_len;
  u16 psid;
  u32 nbrs;
  u8 (*brs)[16];
  ctimer* timer;  // delayed free
};

struct s46_pref64 {
  s46_pref64* next;
  u8 prefix[16];
  u8 length;
  u32 lifetime;  // seconds
  u32 source;    // S46_PREF64_*
  ctimer* timer;  // expiry, then the delayed free
};
static_assert(sizeof(void*) != 4 || sizeof(s46_pref64) == 36);

struct s46_addrinfo {
  u32 type;  // S46_ADDR_*
  be32 ipv4_addr;
  u8 ipv4_prefix_len;
  u8 psid_offset;
  u8 psid_len;
  u16 psid;
  u8 ipv6_addr[16];
};

// Copies `count` bits, most significant first (bit 0 is the top bit of
// byte 0).
void uint8p_copy_bits(u8* dst, u32 dbit, const u8* src, u32 sbit, u32 count);

s46_mapping_rule* s46_mapping_rule_alloc();
void s46_mapping_rule_free(s46_mapping_rule* rule);
// 0, or -1 (the rule untouched) when the lengths are out of range, the EA
// bits do not cover the IPv4 suffix or run beyond 64 prefix bits, or offset
// and PSID leave no port bit.
int s46_mapping_rule_calc(s46_mapping_rule* rule, const u8* ipv6_prefix, u8 n, be32 ipv4_prefix, u8 r, u8 o, u8 a);
void s46_mapping_rule_show_brief(const s46_mapping_rule* rule, kmod_printfunc print, void* pctx);

s46_map_t_rules* s46_map_t_rules_alloc();
s46_map_e_rules* s46_map_e_rules_alloc();
s46_lw4o6_config* s46_lw4o6_config_alloc();
void s46_map_t_rules_free(s46_map_t_rules* set);
void s46_map_e_rules_free(s46_map_e_rules* set);
void s46_lw4o6_config_free(s46_lw4o6_config* config);
void s46_map_t_rules_free_delayed(s46_map_t_rules* set);
void s46_map_e_rules_free_delayed(s46_map_e_rules* set);
// An installed binding that is replaced goes the same way: packet paths may
// still hold it.
void s46_lw4o6_config_free_delayed(s46_lw4o6_config* config);
// Appends a rule to a set's list (list order is the option order).
void s46_rule_list_append(s46_mapping_rule** head, s46_mapping_rule* rule);

const s46_mapping_rule* s46_find_basic_mapping_rule(const s46_mapping_rule* rules, const u8* prefix, u32 len);
int s46_addrinfo_calc_from_wanprefix(const s46_mapping_rule* rule, const u8* addr, u32 len, s46_addrinfo* out);
const char* s46_addrtype2str(u32 type);

// IPv4-embedded IPv6 addresses: lengths 32, 40, 48, 56, 64 and 96; any
// other is logged and taken as 64.
void s46_rfc6052_embed(const u8* prefix, u32 len, be32 ipv4, u8* out);
be32 s46_rfc6052_extract(const u8* addr, u32 len);

// The address of a peer by a rule for an IPv4 destination and port.
void s46_mapping_rule_peer_addr(const s46_mapping_rule* rule, be32 daddr, u16 port, u8* out);
// The port of an outgoing IPv4 packet (iph with avail bytes) for that
// mapping: the identification of a fragment, else the destination port
// (0 when the transport header is not there).
u16 s46_ipv4_packet_port(const u8* iph, size_t avail);

// Per-packet lookups on an IPv4 header of `avail` bytes (at least 20).
void s46_map_t_determine_ipv6_daddr(const s46_map_t_rules* set, const u8* iph, size_t avail, u8* out);
void s46_map_e_determine_ipv6_daddr(const s46_map_e_rules* set, const u8* iph, size_t avail, u8* out);
void s46_lw4o6_determine_ipv6_daddr(const s46_lw4o6_config* config, u8* out);
// 0 without a NAT64 prefix.
int s46_464xlat_determine_ipv6_daddr(const s46_464xlat_config* config, const u8* iph, size_t avail, u8* out);
void s46_464xlat_determine_ipv6_saddr(const s46_464xlat_config* config, u8* out);
int s46_map_t_determine_remote_addrinfo(const s46_map_t_rules* set, const u8* saddr, s46_addrinfo* out);
int s46_map_e_determine_remote_addrinfo(const s46_map_e_rules* set, const u8* saddr, s46_addrinfo* out);
int s46_464xlat_determine_remote_addrinfo(const s46_464xlat_config* config, const u8* saddr, s46_addrinfo* out);
int s46_map_t_determine_remote_ipv4_addr(const s46_map_t_rules* set, const u8* saddr, be32* out);
int s46_464xlat_determine_remote_ipv4_addr(const s46_464xlat_config* config, const u8* saddr, be32* out);
int s46_map_t_determine_local_addrinfo(const s46_map_t_rules* set, const u8* daddr, s46_addrinfo* out);
int s46_map_t_determine_local_ipv4_addr(const s46_map_t_rules* set, const u8* daddr, be32* out);
int s46_464xlat_determine_local_ipv4_addr(const s46_464xlat_config* config, const u8* daddr, be32* out);
int s46_lw4o6_remote_is_borderrelay(const s46_lw4o6_config* config, const u8* saddr);

// NAT64 prefixes of the pipe's 464XLAT configuration (dp->s46.xlat).
int s46_464xlat_config_got_pref64(datapipe* dp, const u8* prefix, u8 length, u32 lifetime, u32 source);
void s46_464xlat_config_free_delayed(s46_464xlat_config* config);

// The control, told that a NAT64 prefix expired.
void dp_ip6_464xlat_prefix_gone(datapipe* dp);

// The pipe's softwire and AFTR addresses, written by the control (one
// writer at a time, inside its section) and read whole by packet paths.
// A null address clears it (and the softwire address's validity).
void dp_softwire_set_addr(datapipe* dp, const u8* addr);
void dp_softwire_set_aftr(datapipe* dp, const u8* aftr);
// 1 and the AFTR copied into out when it is not all zero.
int dp_softwire_read_aftr(const datapipe* dp, u8* out);
// 1 when the pipe has an AFTR and it is `addr` (packet paths).
int dp_softwire_is_aftr(const datapipe* dp, const u8* addr);
