// The DHCPv6 wire format: message layout, the option table of a received
// message (one list head per code 0..255), the length rule of every code,
// the parse of IA_NA, IA_PD, IA Address and IA Prefix contents into the same
// table, and small helpers over flat option areas.
//
// The codec keeps no state. A descriptor points into the message it was
// parsed from and is valid only as long as that message; the table owns the
// descriptors, not the options. Every read is bounded by the area the
// caller gave: an option that would end beyond it is a coding error, and a
// nested area is the enclosing option's data, never more.
#pragma once

#include <cstddef>

#include "platform/types.h"

struct dpmod;

// Message types.
enum : u8 {
  DHCPV6_SOLICIT = 1,
  DHCPV6_ADVERTISE = 2,
  DHCPV6_REQUEST = 3,
  DHCPV6_RENEW = 5,
  DHCPV6_REBIND = 6,
  DHCPV6_REPLY = 7,
  DHCPV6_RELEASE = 8,
  DHCPV6_RECONFIGURE = 10,
  DHCPV6_INFORMATION_REQUEST = 11,
};
constexpr u32 DHCPV6_HDR_LEN = 4;  // type, 24-bit transaction id

// Option codes the client builds or reads.
enum : u16 {
  D6O_CLIENTID = 1,
  D6O_SERVERID = 2,
  D6O_IA_NA = 3,
  D6O_IAADDR = 5,
  D6O_ORO = 6,
  D6O_ELAPSED_TIME = 8,
  D6O_STATUS_CODE = 13,
  D6O_RAPID_COMMIT = 14,
  D6O_VENDOR_CLASS = 16,
  D6O_VENDOR_OPTS = 17,
  D6O_RECONF_MSG = 19,
  D6O_RECONF_ACCEPT = 20,
  D6O_DNS_SERVERS = 23,
  D6O_IA_PD = 25,
  D6O_IAPREFIX = 26,
  D6O_SNTP_SERVERS = 31,
  D6O_INFORMATION_REFRESH_TIME = 32,
  D6O_NTP_SERVER = 56,
  D6O_AFTR_NAME = 64,
  D6O_PD_EXCLUDE = 67,
  D6O_SOL_MAX_RT = 82,
  D6O_INF_MAX_RT = 83,
  D6O_PCP_SERVER = 86,
  D6O_S46_CONT_MAPE = 94,
  D6O_S46_CONT_MAPT = 95,
  D6O_S46_CONT_LW = 96,
  D6O_S46_PRIORITY = 111,
  D6O_DSLITE_MTU = 235,
};

// Status codes.
enum : u16 {
  D6STATUS_SUCCESS = 0,
  D6STATUS_UNSPECFAIL = 1,
  D6STATUS_NOADDRSAVAIL = 2,
  D6STATUS_NOBINDING = 3,
  D6STATUS_NOTONLINK = 4,
  D6STATUS_USEMULTICAST = 5,
  D6STATUS_NOPREFIXAVAIL = 6,
};

constexpr u32 DHCPV6_OPTIONS = 256;

struct dhcpv6_option_desc {
  dhcpv6_option_desc* next;    // the next descriptor of the same code
  const u8* option;            // the option's header inside the message
  dhcpv6_option_desc* parent;  // the enclosing IA option; null at top level
  u32 ignored;
};

struct dhcpv6_option_table {
  dhcpv6_option_desc* head[DHCPV6_OPTIONS];
};

inline u16 dhcpv6_option_code(const u8* opt) { return get_be16(opt); }
inline u16 dhcpv6_option_len(const u8* opt) { return get_be16(opt + 2); }
inline const u8* dhcpv6_option_data(const u8* opt) { return opt + 4; }

// 1 when the data length suits the code, 0 when too short; a code without
// a rule is acceptable and logged as unknown.
int dhcpv6_option_length_ok(dpmod* mod, u32 code, unsigned long len);

// 0 when the area was consumed exactly, -1 on a coding error (descriptors
// made before it stay in the table).
int dhcpv6_parse_options(dpmod* mod, const u8* start, size_t len, dhcpv6_option_desc* parent,
                         dhcpv6_option_table* table);
// Parses the contents of every IA option of one code's list. 0; -1 for an
// empty list or one without an option; -2 when another code is met.
int dhcpv6_parse_option_desc_options(dpmod* mod, dhcpv6_option_desc* first, dhcpv6_option_table* table,
                                     u8 msgtype);
// 1 when a Status Code with that code has `parent` as its parent, 0 when
// none, -1 without a parent.
int status_code_exists_for_parent_option(u16 code, const dhcpv6_option_desc* parent,
                                         const dhcpv6_option_table* table);
void free_option_descs(dpmod* mod, dhcpv6_option_table* table);

// Flat areas.
const u8* find_option(dpmod* mod, u16 code, const u8* start, const u8* end);
int option_eq(const u8* a, const u8* b);
u8* save_option(dpmod* mod, const u8* option);
