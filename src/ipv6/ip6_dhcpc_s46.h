// The DHCPv6 softwire options (RFC 7598 MAP-E, MAP-T and lw4o6 containers,
// RFC 8026 priority) as the client parses them from a REPLY, and the
// handlers that turn a parsed container into the rule set or binding the
// IPv6 control installs.
//
// Every parser takes the pipe's name for its messages and an option with
// the bytes it may occupy (`room`, from the option's first byte): a
// sub-option reaching beyond its container fails the container. A failed
// check logs its reason and the whole container is none.
#pragma once

#include "datapipe/datapipe.h"

struct ip6_dhcpc_context;
struct s46_mapping_rule;

struct s46_portparams {
  u8 offset;    // 0..15
  u8 psid_len;  // 0..16, offset + psid_len <= 16
  u16 psid;     // right-aligned
};

struct s46_rule {
  s46_rule* next;
  u32 fmr;
  u8 ea_len;       // <= 48
  u8 prefix4_len;  // <= 32
  u8 prefix4[4];
  u32 prefix6_len;  // <= 128
  u8 prefix6[16];   // zero beyond the received bytes
  s46_portparams* portparams;
};

struct s46_br {
  s46_br* next;
  u8 addr[16];
};

struct s46_dmr {
  u8 prefix_len;
  u8 prefix[16];
};

struct s46_v4v6bind {
  u8 ipv4[4];
  u8 prefix_len;  // <= 128
  u8 prefix[16];
  s46_portparams* portparams;
};

struct s46_map_e {
  s46_rule* rules;  // message order
  s46_br* brs;      // message order
};
struct s46_map_t {
  s46_rule* rules;
  s46_dmr* dmr;
};
struct s46_lw4o6 {
  s46_v4v6bind* bind;
  s46_br* brs;
};

s46_map_e* s46_parse_map_e(const char* name, const u8* opt, size_t room);
s46_map_t* s46_parse_map_t(const char* name, const u8* opt, size_t room);
s46_lw4o6* s46_parse_lw4o6(const char* name, const u8* opt, size_t room);
void s46_free_map_e(s46_map_e** place);
void s46_free_map_t(s46_map_t** place);
void s46_free_lw4o6(s46_lw4o6** place);

s46_rule* s46_parse_rule(const char* name, const u8* opt, size_t room);
s46_br* s46_parse_borderrelay(const char* name, const u8* opt, size_t room);
s46_portparams* s46_parse_portparams(const char* name, const u8* opt, size_t room);
void s46_free_rule(s46_rule* rule);

// A mapping rule from a parsed one (PSID offset 6 without port
// parameters), or null after "alloc failed" or "calc failed".
s46_mapping_rule* s46_rule_to_s46_mapping_rule(dpmod* mod, const s46_rule* rule);

// 1 taken by the IPv6 control, 0 no such container (the control is told to
// remove that softwire), -1 failed. They call the control: outside the
// client's section. `prefix_learned`: a delegated prefix was learned.
int dhcpc_handle_map_t(dpmod* mod, const s46_map_t* t, u32 prefix_learned);
int dhcpc_handle_map_e(dpmod* mod, const s46_map_e* e, u32 prefix_learned);
int dhcpc_handle_lw4o6(dpmod* mod, const s46_lw4o6* lw);

// On a REPLY (inside the section): keeps the first top-level priority
// option and the parse results of the first container of each kind.
struct dhcpv6_option_table;
void dhcpc_keep_s46(ip6_dhcpc_context* c, const dhcpv6_option_table* t, const u8* msg, size_t len);
// Frees what a REPLY kept and the choice did not take.
void dhcpc_release_s46(ip6_dhcpc_context* c);
// On entering bound with the softwire wish: the choice among the kept
// containers and the AFTR name, queued to run outside the section.
void dhcpc_choose_softwire(ip6_dhcpc_context* c);
