// The services the core hands to the PPP-over-datapipe binding at start-up
// (row "pppdp"): memory, three message outputs, random numbers and the
// binding's critical section.
#pragma once

#include <cstddef>

#include "platform/spinlock.h"
#include "platform/types.h"

struct pppdp_env {
  void* (*malloc)(size_t size);  // atomic allocation; null on failure
  void (*free)(void* p);
  void (*errprint)(const char* text);
  void (*debugprint)(const char* text);
  void (*infoprint)(const char* text);
  u32 (*random)();  // 31 bits
  int (*enter_critical)();
  void (*leave_critical)();
  void* spare;
};

extern const pppdp_env pppdpenv;
// The binding's critical section (bottom-half lock).
extern spinlock_t ppp_lock;
