// The engine record the core hands out for a PPP encapsulation (upcall
// get_pppengine): the channel engine and the receive function that takes
// the frames of the VCC.
#pragma once

#include "platform/skbuff.h"

struct channel_engine;

struct pppengine {
  int usecount;
  void* initparam;
  const channel_engine* engine;
  int (*receive)(void* ctx, sk_buff* skb);  // takes the frame in every case
};
