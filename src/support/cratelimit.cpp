#include "support/cratelimit.h"

namespace {

// Milliseconds of tokens, worked out in 64 bits and held to what the
// bucket's signed 32-bit fields take: large rates or bursts saturate rather
// than wrap into a small or negative bucket.
s32 token_ms(u64 seconds_times, u32 events) {
  constexpr u64 kMax = 0x7FFFFFFF;
  if (seconds_times > kMax * 1000u) return s32(kMax);
  u64 ms = seconds_times * 1000u / events;
  return s32(ms < kMax ? ms : kMax);
}

}  // namespace

int cratelimit_setup(struct cratelimit* b, u32 events, u32 seconds, u32 burst) {
  if (events == 0 || seconds == 0 || burst == 0) return -1;
  b->cost = token_ms(seconds, events);
  b->capacity = token_ms(u64(seconds) * burst, events);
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
  u64 sum = u64(elapsed < cap ? elapsed : cap) + u32(b->tokens);
  s32 available = sum > cap ? b->capacity : s32(sum);
  if (available >= b->cost) {
    b->tokens = available - b->cost;
    b->last = now;
    return 1;
  }
  if (handle && callback)
    ctimer_setup(handle, CTIMER_FLAG_EARLIER, u32(b->cost - available), 1000, callback, arg);
  return 0;
}

int cmsglimit_allow(struct cmsglimit* l, u32* suppressed) {
  spin_lock_bh(&l->lock);
  const int ok = cratelimit(&l->bucket);
  if (ok) {
    *suppressed = l->suppressed;
    l->suppressed = 0;
  } else {
    l->suppressed++;
  }
  spin_unlock_bh(&l->lock);
  return ok;
}
