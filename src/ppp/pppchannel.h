// The channel engines of the PPP-over-datapipe layer (PPPoE, PPPoA, tty)
// and their receive functions, as the core's engine records name them.
#pragma once

#include "ppp/ppplib.h"
#include "ppp/pppoa.h"
#include "ppp/pppoe.h"

extern channel_engine ttychannel_engine;
