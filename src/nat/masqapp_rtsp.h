// The RTSP gateway ("rtsp", TCP 554 and 5004): a LAN client's SETUP opens
// UDP entries for the RTP and RTCP ports its Transport header names and
// shows the public ones; the server's reply gets the client's own back;
// TEARDOWN, a failed reply or the end of the connection let them go.
#pragma once

#include "platform/types.h"

struct ipmasqentry;
struct masqapp;

// One stream a SETUP asked for; the gateway's data is the first.
struct rtspinfo {
  rtspinfo* next;
  u32 nat_aware;  // the client named another destination: never rewritten
  be32 destination;
  s32 cseq;
  u16 rtp_port;
  u16 rtcp_port;  // 0: none
  ipmasqentry* rtp_child;
  ipmasqentry* rtcp_child;
};

// Flags added to a media entry (RTP; RTCP has the fixed public port).
enum : u32 {
  RTSP_RTP_FLAGS = 0x11002,
  RTSP_RTCP_FLAGS = 0x11001,
  RTSP_OPEN_FLAGS = 0x60000,
};

extern masqapp masqapp_rtsp_struct;
