// The router solicitation and advertisement client of point-to-point pipes
// (PPP and raw IP, no neighbour discovery), and the PREF64 option walk that
// the neighbour discovery's advertisement receiver shares.
//
// Concurrency: the receive slot, the notifier handlers and the solicitation
// timer run in different contexts without a lock of the module; the item
// sets, counters and the started flag are relaxed atomic words. The
// instance lock only guards the message rate limiter.
#pragma once

#include "datapipe/datapipe.h"

// PREF64 prefix length by prefix length code (RFC 8781); codes 6 and 7 are
// invalid and have no entry.
#define IP6_PREF64_PLCS 6
extern const u8 plc2prefixlen[IP6_PREF64_PLCS];

// Walks an option area of `len` bytes and reports every valid PREF64
// option (type 38, length byte 2) in option order to `fn` with its 16-byte
// prefix (the 12 bytes of the option, then zeros), prefix length and
// lifetime in seconds. 0 when the walk ended normally, -1 on a malformed
// option (length byte 0, or running past the end); what was reported
// before it stands.
typedef void (*ip6_pref64_fn)(void* arg, const u8* prefix, u32 prefixlen, u32 lifetime);
int ip6_pref64_walk(const u8* opts, u32 len, ip6_pref64_fn fn, void* arg);

// The same walk reporting to the IPv6 control (`dpmod_ip6_got_pref64`,
// source "RA"); callers ignore the result.
int ip6_pref64_handle_options(dpmod* mod, const u8* opts, u32 len);
