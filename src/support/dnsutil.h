// DNS messages in wire format: names with compression pointers, big-endian
// fields and a suffix test on dotted names.
//
// Positions are byte pointers into a message. Every function that could run
// past the data takes the end of the valid area and fails rather than cross
// it. Readers return the position after what they read, writers the position
// after what they wrote; null means failure.
#pragma once

#include <cstddef>

#include "platform/types.h"

// The fixed DNS header; compression searches the message after it.
constexpr size_t DNS_HEADER_LEN = 12;
// Longest text dnsutil_getfqdn can produce for a name of 255 wire bytes with
// every byte escaped, plus its room rule (three bytes beyond the text).
constexpr size_t DNS_FQDN_TEXT_MAX = 4 * 255 + 3;

// Position after the name at `pos`; compression pointers are checked, not
// followed. A position at or beyond `end` comes back unchanged.
const u8* dnsutil_skipdnsname(const u8* msg, const u8* pos, const u8* end);

// Reads the name at `pos` into `buf` as text (labels joined by ".", a dot
// inside a label as "\.", bytes outside printable ASCII as "\ddd").
// Pointers are followed within [msg, end); without `msg` a pointer fails.
// The buffer must hold the text plus three bytes; when it cannot, the result
// is null and the buffer holds the text converted so far.
const u8* dnsutil_getfqdn(char* buf, size_t bufsize, const u8* msg, const u8* pos, const u8* end);

// Converts dotted text (taken literally: a backslash is a label byte) to a
// wire-format name at `out`. Length written, or 0.
int dnsutil_gendnsname(const char* text, u8* out, u8* end);

// Writes the name at `pos`; with `msg` it is compressed against the message
// before `pos`. Position after the name, or null.
u8* dnsutil_putfqdn(const char* text, u8* msg, u8* pos, u8* end);

// Big-endian reads; the caller has checked the room.
const u8* dnsutil_getuint16(u16* value, const u8* pos);
const u8* dnsutil_getuint32(u32* value, const u8* pos);
// Big-endian writes: null when the field would pass `end`.
u8* dnsutil_putuint16(u16 value, u8* pos, u8* end);
u8* dnsutil_putuint32(u32 value, u8* pos, u8* end);

// 1 when `name` is `domain` or ends in "." + `domain`, comparing the
// `domainlen` characters of the domain without regard to ASCII case.
int dns_is_subdomain(const char* name, const char* domain, size_t domainlen);
