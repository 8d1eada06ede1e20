// Token bucket: a number of events per number of seconds with a burst.
// Tokens are milliseconds of the 32-bit millisecond clock.
#pragma once

#include "platform/spinlock.h"
#include "platform/types.h"
#include "support/ctimer.h"

// The bucket is named like its check function, as in C: name the type
// `struct cratelimit` where the function is in scope.
struct cratelimit {
  s32 cost;      // tokens per event (ms)
  s32 capacity;  // most tokens held (ms)
  s32 tokens;    // tokens at the last update
  u32 last;      // ctimer_elapsed(1000) at the last update
};

// 0, or -1 (bucket unchanged) when events, seconds or burst is 0.
int cratelimit_setup(struct cratelimit* b, u32 events, u32 seconds, u32 burst);
// 1 allowed (cost taken), 0 refused.
int cratelimit(struct cratelimit* b);
// As cratelimit; a refusal with handle and callback arms a timer (moved
// only earlier) for the moment the cost will be there.
int cratelimit_with_timer(struct cratelimit* b, ctimer** handle, ctimer_cb callback, void* arg);

// A bucket set up at compile time, full from the start.
#define CRATELIMIT_INIT(events, seconds, burst) \
  {s32((seconds) * 1000 / (events)), s32((seconds) * (burst) * 1000 / (events)), s32((seconds) * (burst) * 1000 / (events)), 0}

// The limiter of a log line that packets can trigger: lines beyond the
// rate are only counted; the next line let through reports how many were
// left out. Safe from any context (its own spin lock, bottom halves off).
struct cmsglimit {
  spinlock_t lock;
  struct cratelimit bucket;
  u32 suppressed;
};
#define CMSGLIMIT_INIT(name, events, seconds, burst) {{{0}, #name}, CRATELIMIT_INIT(events, seconds, burst), 0}

// 1: print the line; *suppressed is then the count of lines refused since
// the last one let through. 0: refused (and counted).
int cmsglimit_allow(struct cmsglimit* l, u32* suppressed);
