// Names of IP protocols for log lines and /proc views.
#pragma once

#include "platform/types.h"

// "IP" for 255, the protocol's name when it has one, else "P<number>".
// The texts live in a small ring of buffers, so that several fit one
// message.
const char* ipproto2str(unsigned protocol);
