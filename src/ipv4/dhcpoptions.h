// The DHCPv4 message and option codec.
//
// Parsing turns the option areas of a received BOOTP/DHCP message into a
// table indexed by option code (a repeated code is concatenated, option 52
// is followed into file and sname); building writes the option area of an
// outgoing message from a list of configured option records, in a fixed
// priority order and within the 305 bytes an option field of 312 bytes
// leaves after cookie and end.
//
// The codec keeps no state: every call names a `dhcp_env` (allocator,
// deallocator, error print and the name that starts its messages). Nothing
// here locks; the caller owns its table and its option list.
#pragma once

#include <array>
#include <cstddef>

#include "config/schemas/dhcpoptions.h"
#include "platform/types.h"

// BOOTP message layout.
constexpr u32 DHCP_SNAME_OFFSET = 44;
constexpr u32 DHCP_SNAME_LEN = 64;
constexpr u32 DHCP_FILE_OFFSET = 108;
constexpr u32 DHCP_FILE_LEN = 128;
constexpr u32 DHCP_HEADER_LEN = 236;  // the fixed header, up to the cookie
constexpr u32 DHCP_COOKIE_OFFSET = 236;
constexpr u32 DHCP_OPTIONS_OFFSET = 240;
constexpr u8 DHCP_COOKIE[4] = {99, 130, 83, 99};

// Building: an option field of 312 bytes; the options with their headers
// take at most 305 of them (cookie and end option stand beside them).
constexpr u32 DHCP_MAIN_SIZE = 312;
constexpr u32 DHCP_OPTION_BUDGET = DHCP_MAIN_SIZE - 7;
// The most `dhcp_cons_options` writes into a message: header, cookie,
// options, end option.
constexpr u32 DHCP_CONS_MAX_LEN = DHCP_OPTIONS_OFFSET + DHCP_OPTION_BUDGET + 1;
constexpr u32 DHCP_CONS_WORKBUF_SIZE = 4096;
constexpr u32 DHCP_CONS_PRIOLIST_SIZE = 300;

constexpr u8 DHCP_OPTION_PAD = 0;
constexpr u8 DHCP_OPTION_OVERLOAD = 52;
constexpr u8 DHCP_OPTION_END = 255;

struct dhcp_env {
  const char* name;  // first word of every message
  void* (*malloc)(size_t size);
  void (*free)(void* block);
  void (*errmsg)(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
};

// The environments of the DHCPv4 client and server: the datapipe
// environment's allocator and error print.
extern const dhcp_env dhcpc_dhcp_env;
extern const dhcp_env dhcpd_dhcp_env;

// One parsed option: `len` bytes at `val`, followed by a NUL that `len`
// does not count. An entry without value (null) is an absent option; one
// with a value and length 0 was present and empty.
struct dhcp_parsed_option {
  u32 len;
  u8* val;
};
struct dhcp_parsed_options {
  dhcp_parsed_option opt[256];
};

// The header fields the matches can test. `cmp` gets the field's bytes
// and returns 0 when they match the pattern.
typedef int (*dhcp_hdr_cmpfunc)(const u8* field, u32 size, const char* pattern);
struct dhcp_hdr_field {
  const char* name;
  u8 size;
  u8 offset;
  dhcp_hdr_cmpfunc cmp;
};
constexpr int DHCP_HDR_NFIELDS = 14;
extern const dhcp_hdr_field dhcp_hdr_desc[DHCP_HDR_NFIELDS];

// Per option code its format ("t..." text, "I" one address, ...).
struct dhcp_option_format {
  const char* format;
  u8 code;
};
extern const std::array<dhcp_option_format, 256> dhcp_options;

// The order in which the builder tries the options after 53, 54, 51, 56.
constexpr u32 DHCP_DEFAULT_PRIORITY_LEN = 250;
extern const std::array<u8, DHCP_DEFAULT_PRIORITY_LEN> dhcp_option_default_priority_list;

// Clears the table (without freeing), then parses the options area and,
// when option 52 asks for it, file and then sname. 0, or -1: message under
// 240 bytes or wrong cookie (table empty), a truncated option or a failed
// allocation (the entries filled so far stay for dhcp_free_options).
int dhcp_parse_options(const dhcp_env* env, const u8* msg, u32 len, dhcp_parsed_options* table);
// Parses one option area into the table, concatenating with entries
// already there. 0, or -1 as above.
int dhcp_parse_option_buffer(const dhcp_env* env, const u8* buf, u32 len, dhcp_parsed_options* table);
// Frees every value and clears every entry.
void dhcp_free_options(const dhcp_env* env, dhcp_parsed_options* table);

// Writes cookie, options and end option into `msg` (whose fixed header the
// caller fills; at least DHCP_CONS_MAX_LEN bytes) and returns the length
// to send, or 0 when the working memory could not be had (nothing
// written). With `terminate` set, text options carry a trailing NUL.
u32 dhcp_cons_options(const dhcp_env* env, u8* msg, const dhcpoptions* list, int terminate);

// Sets one entry to a copy of `len` bytes (a NUL after them, as parsed
// values have) or frees it; codes 1 to 255. 0, or -1 for another code or a
// failed allocation (the entry is then left without value).
int dhcp_set_option(const dhcp_env* env, dhcp_parsed_options* table, int code, u32 len, const void* data);
int dhcp_free_option(const dhcp_env* env, dhcp_parsed_options* table, int code);
