// The channel engines of the PPP-over-datapipe layer (PPPoE, PPPoA, tty)
// and their receive functions, as the core's engine records name them.
#pragma once

#include "ppp/ppplib.h"
#include "ppp/pppoa.h"

extern channel_engine pppoechannel_engine;
extern channel_engine ttychannel_engine;

void PPPoEReceive(void* ctx, sk_buff* skb);
