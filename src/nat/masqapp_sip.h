// The SIP gateway ("sip", UDP 5060): the RTP and RTCP ports an outgoing SDP
// names are opened for the peer's media, always. With the pipe's SIP
// switch on the internal endpoint in the request line, Contact, Via and
// the SDP connection, media and RTCP lines of outgoing messages also
// becomes the public one (Content-Length, UDP length and checksum
// following), and once that happened the request line, Contact and Via of
// incoming messages are turned back.
#pragma once

#include "platform/skbuff.h"
#include "platform/types.h"

struct ipmasqentry;
struct masqapp;

// What a message had rewritten (the done flags of the rewrite context).
enum : u32 {
  SIP_DONE_CONTACT_ADDR = 0x1,
  SIP_DONE_CONTACT_PORT = 0x2,
  SIP_DONE_VIA_ADDR = 0x4,
  SIP_DONE_VIA_PORT = 0x8,
  SIP_DONE_SDP_CONNECTION = 0x10,
  SIP_DONE_SDP_MEDIA = 0x20,
  SIP_DONE_SDP_RTCP = 0x40,
  SIP_DONE_CONTENT_LENGTH = 0x80,
  SIP_DONE_REQUEST_ADDR = 0x100,
  SIP_DONE_REQUEST_PORT = 0x200,
};

// Flags of the media entries, on top of the SIP entry's own 0xC0 bits (VPN,
// keep address): any remote endpoint; RTP asks for a pair of public ports.
enum : u32 {
  SIP_MEDIA_KEPT_FLAGS = 0xC0,
  SIP_MEDIA_FLAGS = 0x60000,
  SIP_RTP_FLAGS = 0x60002,
};

// The texts that replace what is found, and what changed (bytes added to
// the header part and to the SDP body).
struct masqapp_sip_rewrite {
  char addr[16];
  char port[6];
  u8 addrlen;
  u8 portlen;
  s16 header_change;
  s16 body_change;
  u32 done;
};

int masqapp_sip_bind(masqapp* app, ipmasqentry* e);
int masqapp_sip_masq(masqapp* app, ipmasqentry* e, sk_buff** skb);
int masqapp_sip_demasq(masqapp* app, ipmasqentry* e, sk_buff** skb);

extern masqapp masqapp_sip_struct;
