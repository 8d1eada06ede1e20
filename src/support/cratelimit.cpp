#include "support/cratelimit.h"

int cratelimit_setup(struct cratelimit* b, u32 events, u32 seconds, u32 burst) {
  if (events == 0 || seconds == 0 || burst == 0) return -1;
  b->cost = s32((seconds * 1000u) / events);
  b->capacity = s32((u64(seconds * burst) * 1000u) / events);
  b->tokens = b->capacity;
  b->last = ctimer_elapsed(1000);
  return 0;
}

int cratelimit(struct cratelimit* b) { return cratelimit_with_timer(b, nullptr, nullptr, nullptr); }

int cratelimit_with_timer(struct cratelimit* b, ctimer** handle, ctimer_cb callback, void* arg) {
  u32 now = ctimer_elapsed(1000);
  // Unsigned: a wrap of the clock between the two updates counts right.
  u32 elapsed = now - b->last;
  u32 cap = u32(b->capacity);
  s32 available = s32((elapsed < cap ? elapsed : cap) + u32(b->tokens));
  if (available > b->capacity) available = b->capacity;
  if (available >= b->cost) {
    b->tokens = available - b->cost;
    b->last = now;
    return 1;
  }
  if (handle && callback)
    ctimer_setup(handle, CTIMER_FLAG_EARLIER, u32(b->cost - available), 1000, callback, arg);
  return 0;
}
