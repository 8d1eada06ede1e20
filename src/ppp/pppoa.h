// PPP over ATM: no discovery, the link exists with the VCC. Frames go out
// through the core's frame sender, which adds the VCC's encapsulation.
#pragma once

#include "ppp/ppplib.h"

// The driver table the engine is started with; its first slot sends one
// PPP frame on the transport (the DSL interface owning the VCC).
struct atmdsl_driver {
  int (*send_frame)(uintptr_t transport, sk_buff* skb);
};

constexpr int PPPOA_NCHANNELS = 16;

struct pppoachannel {
  const channel_engine* engine;
  s8 channel;  // PPP channel, -1 none
  void* owner;
  uintptr_t transport;
  channel_connected_fn connected;
  channel_failed_fn failed;
  channel_closed_fn closed;
  u32 inuse;
};

extern const channel_engine pppoachannel_engine;
extern pppoachannel pppoachannels[PPPOA_NCHANNELS];

// A frame the core received on a VCC: to the PPP channel of that transport
// (0), or freed (-1).
int pppoachannel_receive(uintptr_t transport, sk_buff* skb);
