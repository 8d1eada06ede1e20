// The PPTP gateway ("pptp", TCP 1723): follows the control connection of
// a LAN PNS or PAC message by message, shows the WAN side the public call
// ID of the LAN side and keeps the GRE entry of the current call as a child
// of the control connection's entry.
#pragma once

#include "platform/types.h"

struct ipmasqentry;
struct masqapp;

enum pptp_call_state : u32 {
  PPTP_IDLE,
  PPTP_CONNECTING,
  PPTP_ESTABLISHED,
  PPTP_DISCONNECTING,
  PPTP_INCOMING,
  PPTP_INCOMING_ACK,
};
enum pptp_pac_side : u32 { PPTP_PAC_UNKNOWN, PPTP_PAC_OUTSIDE, PPTP_PAC_INSIDE };

// The gateway's record of a control entry (28 bytes on the target).
struct pptpinfo {
  u32 call_state;
  u32 pac_side;
  u16 lan_callid;
  u16 masq_callid;
  u16 wan_callid;
  ipmasqentry* gre_child;
  u32 valid;
  u32 failed;
};

extern masqapp masqapp_pptp_struct;
