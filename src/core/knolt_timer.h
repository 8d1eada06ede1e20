// The core's one-second timer (row "timer" of the start-up table).
#pragma once

#include "support/ctimer.h"

// The timer's callback, once a second.
void Second(ctimer** handle, void* arg);

// Waits for a reconnect round that is queued or running and drops it. A
// tick queues a new one only while the LAN-facing devices exist: with
// net_attached clear first, nothing reconnects after this returns.
void knolt_reconnect_tick_stop();
