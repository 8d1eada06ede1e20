// The media-server gateway ("mms", TCP 1755): a LAN player's connect
// request names its own address, transport and data port as a UTF-16 text
// ("\\a.b.c.d\TCP\port"); the gateway opens the data entry the server must
// reach and shows its public endpoint, keeping the message a whole number
// of 8-byte blocks.
#pragma once

#include "platform/skbuff.h"
#include "platform/types.h"

struct ipmasqentry;
struct masqapp;

// The fixed part of a message, little-endian fields.
enum : u32 {
  MMS_HDR_LEN = 60,          // the transport text of a connect starts here
  MMS_REP = 1,               // word at 0
  MMS_SESSION = 0xB00BFACE,  // word at 4
};
enum : u16 {
  MMS_CMD_CONNECT = 2,
  MMS_CMD_CANCEL = 0x0D,
  MMS_DIR_TO_SERVER = 3,
};
// Characters of the transport text read, at most.
#define MMS_TEXT_MAX 32

int masqapp_mms_masq(masqapp* app, ipmasqentry* e, sk_buff** skb);

extern masqapp masqapp_mms_struct;
