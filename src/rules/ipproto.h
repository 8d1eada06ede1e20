// Names of IP protocols, the one-line packet texts of debug traces and the
// small scalar text parsers the keyword languages share.
//
// Texts come from a ring of IPPROTO_TEXT_RING buffers of IPPROTO_TEXT_LEN
// bytes: every call that needs one takes the next, so up to nine results
// can stand in one message. The ring advances atomically, so two processors
// never take the same buffer at once; a text stays valid until eight
// further calls (from any processor) have been made.
#pragma once

#include <cstddef>

#include "platform/types.h"

#define IPPROTO_TEXT_RING 9
#define IPPROTO_TEXT_LEN 256

// The protocol-number table: IANA keywords at 0..139 ("IP" at 4, "any" at
// the registry's rows without keyword), null at 140..255.
extern const char* const ipproto_names[256];

// The next buffer of the ring.
char* ipproto_textbuf();

// "IP" for 255, "ICMPv6" for 58, "IPIP" for 94, else the table's name,
// else "P<number>" (in the ring).
const char* ipproto2str(unsigned protocol);
// Any case: "ip" 255, "ipv4" 0, "icmpv6" 58, "ipip" 94, a table name (its
// first entry), or "P" and a number below 256 (0x hex, 0 octal). 0 and the
// protocol, or -1.
int ipproto_parse(u8* protocol, const char* word);

// Packet texts. Each takes the number of bytes present from the header it
// is given and reads nothing beyond them; what is missing of a header
// gives the plain "<proto> <src> -> <dst>" form.
const char* iph2str(const u8* iph, size_t len);
const char* ip6h2str(const u8* ip6h, size_t len);
// Writes the text of a transport header (`thlen` bytes present) between
// `buf` and `end` (always terminated when there is room for it) and
// returns the end of the text.
char* protohdr2str(u8 protocol, const u8* th, size_t thlen, const char* src, const char* dst, char* buf,
                   char* end);
// "SYN", "ACK", "PSH", "FIN", "RST" of those set, joined by ","; "" when
// the flag byte is not present.
const char* tcpflags2str(const u8* tcph, size_t len);

// A LAN host's IPv6 forward rule set, in the daemon's bytes (big-endian),
// as the connection layer hands it to the IPv6 connection tracking: a
// 56-byte head (size word, exposed-host word, ping word, eight protocol
// words where protocol p is bit p % 32 of word p / 32, the port rule count
// at byte 44), then the port rules of 28 bytes each (byte 1 the protocol,
// bytes 2-3 the first port, 4-5 the last), sorted by protocol and range.
// The set is whole: its size word is 56 + 28 x count (checked where it
// comes in).
struct ip6_forwardrule {
  u8 head[56];
};
#define IP6_FORWARDRULE_HEADLEN 56
#define IP6_FORWARDRULE_RULELEN 28
// The number of port rules and the set's length in bytes.
u16 ip6_forwardrule_count(const ip6_forwardrule* set);
size_t ip6_forwardrule_len(const ip6_forwardrule* set);
const char* ip6_forwardrule2str(const ip6_forwardrule* rule);

// Scalar parsers. Each stores through `end` where its reading stopped.
// Numbers take base prefixes (0x hexadecimal, a leading 0 octal) and are
// cut to their width; -1 when no digit was read.
int parse_u8(const char* text, const char** end, u8* value);
int parse_u16(const char* text, const char** end, u16* value);
int parse_ushort(const char* text, const char** end, u16* value);
int parse_uint32(const char* text, const char** end, u32* value);
int parse_ulong(const char* text, const char** end, unsigned long* value);
// Four decimal parts joined by ".": 0; -1 a part not starting with a
// digit, -2 a part of 256 or more, -3 fewer than four parts.
int parse_ipaddr(const char* text, const char** end, be32* addr);
// [blanks][=[=]][blanks]address[blanks]["/" [blanks] length | mask]: the
// address and its mask (length 0 mask 0, above 32 or none: host mask).
int parse_prefix(const char* text, const char** end, be32* addr, be32* mask);
// [blanks][=[=]][blanks]IPv6 address["/" length]; 128 without a length.
int parse_prefix6(const char* text, const char** end, u8 addr[16], u32* prefixlen);
// Up to six (three) groups of one or two hex digits, each optionally
// followed by ":"; stops at the first other character, leaving the bytes
// not reached as they were. 0.
int parse_mac(const char* text, const char** end, u8 mac[6]);
int parse_oui(const char* text, const char** end, u8 oui[3]);
