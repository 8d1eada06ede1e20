// The FTP gateway ("ftp", TCP 21): the data connections that PORT, EPRT and
// the 227 and 229 replies announce pass the NAT as children of the control
// connection's entry, with the announced endpoint rewritten to the public
// one where the peer must reach it.
#pragma once

#include <cstddef>

#include "platform/skbuff.h"
#include "platform/types.h"

struct ipmasqentry;
struct masqapp;

// Flags of the control entry: a passive-mode command went out (the LAN
// side asked) / came in (the WAN side asked); each cleared once the reply
// it waits for opened its data entry.
enum : u32 {
  FTP_F_LAN_PASSIVE = 0x10000000,
  FTP_F_WAN_PASSIVE = 0x20000000,
};

// The first keyword of a segment (227, 229, PASV, EPSV, PORT, EPRT; PASV
// and EPSV in any case) and the bytes left from it; with none, the last
// two bytes (*n = 2), or `p` itself when fewer than three are there.
const char* skip_till_PASV_EPSV_PORT_EPRT_227_229(const char* p, size_t* n);

// Six decimal numbers h1,..,h4,p1,p2, none signed, above 255 or empty,
// all inside [text, end): the position after the sixth, or `end` when
// malformed (the sixth must end before `end`).
const char* ftp_parse_ip_and_port(const char* text, const char* end, be32* addr, u16* port);
// The extended form behind EPRT's first delimiter `d` ("1" or "2", d,
// address, d, port, d): the position of the closing delimiter, or `end`
// when malformed. Family 2 comes back as ::ffff:a.b.c.d, family 10 as the
// address; the port is at most 65535.
const char* ftp_parse_eprt(const char* text, const char* end, char d, int* family, u8 addr6[16], u16* port);

int masqapp_ftp_masq(masqapp* app, ipmasqentry* e, sk_buff** skb);
int masqapp_ftp_demasq(masqapp* app, ipmasqentry* e, sk_buff** skb);

// A held child of `control` that lets `peer` reach iaddr:iport, or none.
ipmasqentry* ftp_open_port_incoming(ipmasqentry* control, u8 protocol, be32 peer, be32 iaddr, u16 iport,
                                    sk_buff** skb, u32 clear);
// A held child for the control's internal host to reach raddr:rport from
// any port, or none.
ipmasqentry* ftp_open_port_outgoing(ipmasqentry* control, u8 protocol, be32 raddr, u16 rport, sk_buff** skb,
                                    u32 clear);

extern masqapp masqapp_ftp_struct;
extern masqapp* const masqapp_ftp_desc;
