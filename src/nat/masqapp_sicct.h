// The SICCT gateway ("sicct", UDP, chosen by content): card terminals
// reached through a PCP port mapping on a pipe of VPN type 2 announce
// their address and port inside the BER-TLV body of their "A0" and "A1"
// messages; both are rewritten in place, the length never changes.
#pragma once

#include "platform/skbuff.h"
#include "platform/types.h"

struct ipmasqentry;
struct masqapp;

// A cursor over the message body: the bytes left from `p`.
struct sicct_cursor {
  u8* body;
  u8* p;
  u32 left;
};

// What one message is searched for and rewritten with, all in network
// order; a position none when its tag did not carry the value to find.
struct sicct_search {
  const char* tag_name;  // "A0" or "A1"
  u8* addr_pos;
  u8 addr_find[4];
  u8 addr_write[4];
  u8* port_pos;
  u8 port_find[2];
  u8 port_write[2];
};

// One tag's header (`len` 0: any length), passed, and with `skip` its
// contents too. False, with the terminal's error print, when it is not
// there as expected.
bool ipmasq_sicct_tag_check(sicct_cursor* c, u8 tag, u8 len, bool skip);
bool ipmasq_sicct_tag_skip(sicct_cursor* c, u32 len);
bool ipmasq_sicct_tag_address_search(sicct_cursor* c, sicct_search* s);
bool ipmasq_sicct_tag_port_search(sicct_cursor* c, sicct_search* s);
// The tag sequences of the two messages; false when a check failed.
bool masqapp_sicct_parse_a0(sicct_cursor* c, sicct_search* s);
bool masqapp_sicct_parse_a1(sicct_cursor* c, sicct_search* s);
// Both values written, the UDP checksum at `csum` patched for each; or the
// "NULL" report when one was not found.
void masqapp_sicct_patch(ipmasqentry* e, const sicct_cursor* c, sicct_search* s, u8* csum);

int masqapp_sicct_matching(masqapp* app, ipmasqentry* e);
int masqapp_sicct_masq(masqapp* app, ipmasqentry* e, sk_buff** skb);
int masqapp_sicct_demasq(masqapp* app, ipmasqentry* e, sk_buff** skb);

extern masqapp masqapp_sicct_struct;
