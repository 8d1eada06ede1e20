// The core's one-second timer (row "timer" of the start-up table).
#pragma once

#include "support/ctimer.h"

// The timer's callback, once a second.
void Second(ctimer** handle, void* arg);
