// The H.323 gateways: "h323" (TCP 1720) translates the call-signalling
// address of SETUP and prepares the H.245 connection a CONNECT announces,
// binding "h245" to it; "h245" opens the channels the LAN terminal
// announces and shows their public endpoints. Both find their addresses
// by pattern in the binary encoding, every pattern inside the payload.
#pragma once

#include "platform/types.h"

struct ipmasqentry;
struct masqapp;

enum : u8 { H323_SETUP = 5, H323_CONNECT = 7 };

// The H.225.0 data of the user-user element of the Q.931 message in
// [start, end) (after an optional TPKT header), its message type in
// *type; none when the message or an element does not fit.
const u8* h323_finduudata(const u8* start, const u8* end, u8* type);
// The first place after `start` where addr and port stand, 6 bytes in
// network order, inside [start, end); none.
const u8* h323_find_addr_and_port(const u8* start, const u8* end, be32 addr, u16 port);
// Where `addr` stands in the first H.245 address (H.225.0 protocol
// identifier of version 2 or later, a 0, address, port) inside
// [start, end); none.
const u8* h323_find_h245addr(const u8* start, const u8* end, be32 addr);

extern masqapp masqapp_h323_struct;
extern masqapp masqapp_h245_struct;
