// Vendor sub-option lookups in options 43, 124 and 125, and the DHCP
// conditions of the packet classifier ("dhcpoption", "dhcpheader"): their
// text forms and how a received message is tested against one.
//
// Every lookup reads only the bytes of the value it is given; a match
// reads only the bytes of the message it is given.
#pragma once

#include "ipv4/dhcpoptions.h"
#include "platform/types.h"

// One DHCP condition. `option` 0 tests the header field `field` (index in
// dhcp_hdr_desc); option 125 tests sub-option `field` of `enterprise`,
// option 124 the first class data of `enterprise`. The parsers leave
// `pattern` pointing into the rule text (the caller keeps its own,
// terminated copy); the match wants a terminated pattern.
struct dhcppacketmatch {
  u8 option;
  u8 field;
  u32 enterprise;
  const char* pattern;
};

// Sub-option `sub` of an option-43 value: its length, with *value replaced
// by a fresh copy (NUL after it) that the caller frees through the
// environment; 0 when absent, empty or when memory ran out (*value kept).
u32 dhcp_find_43_option(const dhcp_env* env, u8** value, u32 len, u8 sub);
// The same for sub-option `sub` of `enterprise` in an option-125 value, in
// whichever of its enterprise blocks it stands.
u32 dhcp_find_125_option(const dhcp_env* env, u8** value, u32 len, u32 enterprise, u8 sub);
// The sub-option's value as a fresh terminated text (freed through the
// environment), or null.
char* dhcp_extract_125_string(const dhcp_env* env, const dhcp_parsed_option* opt125, u32 enterprise, u8 sub);
// The first class data of an option-124 value whose first block is of
// `enterprise`: its length, with *value pointing at it inside the value;
// 0 (*value kept) unless block header and class data lie inside value and
// block.
u32 dhcp_find_124_option(u8** value, u32 len, u32 enterprise);

// The header field's name, "unknown" outside 0 to 13.
const char* dhcp_hfield2str(int index);

// The argument of "dhcpheader" (field name, blanks, pattern) and of
// "dhcpoption" (code[/enterprise/sub-option], blanks, pattern). The
// pattern's length (0 for none at the end of the text), with *end after
// it; or negative: header -1 empty text or no blank after the name, -2
// unknown name; option -2 no code or code 0, -3 a "/" after a code other
// than 124 and 125, -4 no enterprise, -5 no second "/", -6 no sub-option.
int parse_dhcpheadermatch(const char* text, const char** end, dhcppacketmatch* match);
int parse_dhcpoptionmatch(const char* text, const char** end, dhcppacketmatch* match);

// 1 when the message (`len` bytes, its options parsed into `opts`)
// satisfies the match, else 0.
int dhcp_packet_matches(const dhcp_env* env, const u8* msg, u32 len, const dhcp_parsed_options* opts,
                        const dhcppacketmatch* match);
