// Text forms of timers and of the wheel for /proc files.
//
// What is printed is copied under the wheel lock first and printed after
// it is released: no timer can be freed under the walk, and the print
// function may sleep (a /proc buffer grows as the text does).
#include <cstdio>
#include <cstring>

#include "platform/slab.h"
#include "support/ctimer.h"
#include "support/xxxmsg.h"

namespace {

// Turns a timer or a whole wheel context into text through a caller-supplied print function. The
// single-timer calls copy the fields into a timer_snap and format from that copy, so the pointers
// in it are printed and never followed. The wheel dump works in two stages: one copy of the
// statistics and slot counts, then, if asked, a separate copy of the timers of each non-empty
// slot. The later copies can therefore differ from the counts printed just above them.
constexpr const char* kSeparator = "-------------------------------\n";

struct msecval {
  long secs;
  long msecs;
};

// Splits milliseconds for the "%ld.%03ld" format: 2500 becomes 2 and 500, printed as 2.500.
msecval msec2ctimeval(s64 ms) { return {long(ms / 1000), long(ms % 1000)}; }

// One timer as the dumps show it, copied under the wheel lock.
struct timer_snap {
  const void* addr;
  int kind;
  msecval left;
  long isecs;
  long imsecs;
  void* callback;
  void* arg1;
  void* arg2;
  void* arg3;
  u32 flags;
  const void* owner;
};

// Expiry minus now; a negative millisecond part borrows a second, so an
// overdue timer shows a negative second count.
void snap_of(const ctimer* t, timer_snap* s) {
  timespec64 ts;
  getrawmonotonic64(&ts);
  long secs = long(t->expiry_secs) - long(ts.tv_sec);
  long ms = long(t->expiry_msecs) - long(ts.tv_nsec / NSEC_PER_MSEC);
  // One borrow is enough while both millisecond parts lie in 0 to 999. Expiry 5.100 at time 3.400
  // gives 2 and -300, which becomes 1.700.
  if (ms < 0) {
    ms += 1000;
    secs--;
  }
  *s = {t,
        t->kind,
        {secs, ms},
        long(t->interval_secs),
        long(t->interval_msecs),
        reinterpret_cast<void*>(t->callback),
        t->arg1,
        t->arg2,
        t->arg3,
        t->flags,
        t->owner_handle};
}

// The timer in a handle, copied under the lock; false when there is none.
bool snap_handle(ctimer** handle, timer_snap* s) {
  SpinLockBh g(&ctimer_lock);
  // The handle is read inside the lock too, so the timer it names cannot go away between the read
  // and the copy. A null handle pointer and an empty handle give the same answer.
  const ctimer* t = handle ? *handle : nullptr;
  if (!t) return false;
  snap_of(t, s);
  return true;
}

// The words carry their own padding, and show_one puts the times straight after them. An unknown
// kind yields an empty string.
const char* kind_name(int kind) {
  switch (kind) {
    case CTIMER_KIND_CTIMER: return " ctimer  ";
    case CTIMER_KIND_DPTIMER: return " dptimer ";
    case CTIMER_KIND_LOCKED: return " ctimerlocked ";
    default: return "";
  }
}

void show_flags(const timer_snap& t, kmod_printfunc print, void* pctx) {
  static constexpr struct {
    u32 bit;
    const char* word;
  } words[] = {
      {CTIMER_FLAG_PERIODIC, " periodic"},
      {CTIMER_DELETE, " delete"},
      {CTIMER_RESTART, " restart"},
      {CTIMER_WAITING_FOR_RESTART, " waiting-for-restart"},
      {CTIMER_UNSETUP_WAITING, " unsetup-waiting"},
  };
  // Words come out in table order, one for each bit set, so a periodic timer with a pending
  // restart shows " periodic restart".
  for (const auto& w : words)
    if (t.flags & w.bit) print(pctx, "%s", w.word);
}

void show_times(const timer_snap& t, kmod_printfunc print, void* pctx) {
  // Time left, then interval. The %03ld keeps leading zeros: 2 ms prints as 0.002, not 0.2.
  print(pctx, "%ld.%03ld/%ld.%03ld", t.left.secs, t.left.msecs, t.isecs, t.imsecs);
}

void show_one(const timer_snap& t, kmod_printfunc print, void* pctx) {
  print(pctx, "%p: %s", t.addr, kind_name(t.kind));
  show_times(t, print, pctx);
  // These kinds print all three arguments even when null; an unknown kind prints no argument list
  // at all.
  if (t.kind == CTIMER_KIND_DPTIMER || t.kind == CTIMER_KIND_LOCKED) {
    print(pctx, " %p(%p,%p,%p)", t.callback, t.arg1, t.arg2, t.arg3);
  } else if (t.kind == CTIMER_KIND_CTIMER) {
    print(pctx, " %p(%p", t.callback, t.arg1);
    // One non-null argument brings out both, so the position tells which of them is null.
    if (t.arg2 || t.arg3) print(pctx, " ,%p,%p", t.arg2, t.arg3);
    print(pctx, ")");
  }
  print(pctx, " [%ps]", t.callback);
  show_flags(t, print, pctx);
  if (t.owner) print(pctx, " ref %p", t.owner);
  print(pctx, "\n");
}

void stat_u(kmod_printfunc print, void* pctx, const char* label, unsigned long v) {
  // The width 31 is the length of the longest label, "# unsetup_unsetup_wait_detected", which
  // keeps the colons in one column.
  print(pctx, "%-31s: %lu\n", label, v);
}

void stat_t(kmod_printfunc print, void* pctx, const char* label, s64 ms) {
  msecval v = msec2ctimeval(ms);
  print(pctx, "%-31s: %ld.%03ld\n", label, v.secs, v.msecs);
}

}  // namespace

void ctimer_show_timer(ctimer** handle, kmod_printfunc print, void* pctx) {
  timer_snap t;
  if (!snap_handle(handle, &t)) {
    print(pctx, "timer deleted\n");
    return;
  }
  show_one(t, print, pctx);
}

void ctimer_show_timer_brief(ctimer** handle, kmod_printfunc print, void* pctx) {
  timer_snap t;
  if (!snap_handle(handle, &t)) {
    print(pctx, "not running\n");
    return;
  }
  show_times(t, print, pctx);
  show_flags(t, print, pctx);
  print(pctx, "\n");
}

void ctimer_show_timediff_secs(long diff, kmod_printfunc print, void* pctx) {
  if (diff == 0) {
    print(pctx, "now");
    return;
  }
  bool past = diff > 0;
  // Negating in unsigned arithmetic stays defined even for the smallest long, whose positive value
  // does not fit in a long.
  unsigned long d = past ? static_cast<unsigned long>(diff) : 0ul - static_cast<unsigned long>(diff);
  // Each unit is cut off, not rounded: 3599 gives 59 mins, 86399 gives 23 hours.
  if (d < 60)
    print(pctx, past ? "%lu secs ago" : "in %lu secs", d);
  else if (d < 3600)
    print(pctx, past ? "%lu mins ago" : "in %lu mins", d / 60);
  else if (d < 86400)
    print(pctx, past ? "%lu hours ago" : "in %lu hours", d / 3600);
  else
    print(pctx, past ? "%lu days ago" : "in %lu days", d / 86400);
}

namespace {

// The timers of one slot, as many as one allocation holds.
void show_slot_timers(ctimer_context* ctx, unsigned w, unsigned s, kmod_printfunc print,
                      void* pctx) {
  u32 count;
  {
    SpinLockBh g(&ctimer_lock);
    count = ctx->slots[w][s].count;
  }
  // The count sizes the buffer and is capped so that the request never exceeds KMALLOC_MAX_SIZE;
  // timers past the cap are not listed.
  size_t n = count < KMALLOC_MAX_SIZE / sizeof(timer_snap) ? count : KMALLOC_MAX_SIZE / sizeof(timer_snap);
  if (n == 0) return;
  auto* snaps = static_cast<timer_snap*>(kmalloc(n * sizeof(timer_snap), GFP_ATOMIC));
  if (!snaps) {
    errmsg("malloc(%zu) failed", n * sizeof(timer_snap));
    return;
  }
  size_t got = 0;
  {
    SpinLockBh g(&ctimer_lock);
    // The lock was dropped for the allocation, so the slot may have grown or shrunk since. The
    // bound on got protects the buffer, and only the got entries actually filled are printed.
    for (const ctimer* t = ctx->slots[w][s].head; t && got < n; t = t->next) snap_of(t, &snaps[got++]);
  }
  for (size_t i = 0; i < got; i++) {
    print(pctx, "   ");
    show_one(snaps[i], print, pctx);
  }
  kfree(snaps);
}

}  // namespace

void _ctimer_internal_show(ctimer_context* ctx, kmod_printfunc print, void* pctx, int with_timers) {
  // A null context means the global wheel.
  if (!ctx) ctx = &ctimer_global_context;
  ctimer_stats st;
  u64 wheel_time;
  u64 bitmap[CTIMER_WHEELS];
  u32 counts[CTIMER_WHEELS][CTIMER_SLOTS];
  u32 timer_count;
  {
    // Everything is taken in one hold of the lock, so totals, bitmaps and slot counts belong to
    // the same moment.
    SpinLockBh g(&ctimer_lock);
    st = ctx->stats;
    wheel_time = ctx->wheel_time;
    timer_count = ctx->timer_count;
    for (unsigned w = 0; w < CTIMER_WHEELS; w++) {
      bitmap[w] = ctx->bitmap[w];
      for (unsigned s = 0; s < CTIMER_SLOTS; s++) counts[w][s] = ctx->slots[w][s].count;
    }
  }
  timespec64 ts;
  getrawmonotonic64(&ts);

  print(pctx, "%-31s: %s\n", "implementation", "timewheel");
  print(pctx, "%-31s: %d/%d\n", "wheel/slots", CTIMER_WHEELS, CTIMER_SLOTS);
  stat_t(print, pctx, "wheel time", s64(wheel_time));
  stat_t(print, pctx, "time", s64(ts.tv_sec) * 1000 + ts.tv_nsec / NSEC_PER_MSEC);
  print(pctx, "%s", kSeparator);
  stat_t(print, pctx, "timediff min", st.lateness_min);
  // Before the first callout the average and sigma print as zero, which avoids a division by zero.
  stat_t(print, pctx, "timediff avg", st.callouts ? st.lateness_sum / s64(st.callouts) : 0);
  stat_t(print, pctx, "timediff sigma",
         st.callouts ? s64(sqrt_u64(st.lateness_sumsq / st.callouts)) : 0);
  stat_t(print, pctx, "timediff max", st.lateness_max);
  stat_u(print, pctx, "# callouts", st.callouts);
  stat_u(print, pctx, "# flagged for requeue", st.flagged_for_requeue);
  stat_u(print, pctx, "# requeued", st.requeued);
  print(pctx, "%s", kSeparator);
  stat_u(print, pctx, "# busy", st.busy);
  stat_u(print, pctx, "# canceled", st.canceled);
  stat_u(print, pctx, "# notcalled", st.notcalled);
  stat_u(print, pctx, "max execute", st.max_execute);
  stat_u(print, pctx, "max wheel move", st.max_wheel_move);
  stat_u(print, pctx, "max slot length", st.max_slot_length);
  stat_u(print, pctx, "max timer", st.max_timer);
  stat_u(print, pctx, "# timer", timer_count);
  print(pctx, "%s", kSeparator);
  stat_u(print, pctx, "# setup_wait", st.setup_wait);
  stat_u(print, pctx, "# unsetup_wait", st.unsetup_wait);
  stat_u(print, pctx, "# setup_restart_wait_detected", st.setup_found_restart_waiting);
  stat_u(print, pctx, "# setup_unsetup_wait_detected", st.setup_found_unsetup_waiting);
  stat_u(print, pctx, "# unsetup_restart_wait_detected", st.unsetup_found_restart_waiting);
  stat_u(print, pctx, "# unsetup_unsetup_wait_detected", st.unsetup_found_unsetup_waiting);
  print(pctx, "%s", kSeparator);

  for (unsigned w = 0; w < CTIMER_WHEELS; w++) {
    // Wheels above 0 show the slot before the one their time bits name. At wheel time 8192, with 6
    // slot bits, wheel 2 has 8192 >> 12 = 2 and shows slot 1. At time 0 the unsigned subtraction
    // wraps and gives slot 63.
    unsigned cur = unsigned(((wheel_time >> (CTIMER_SLOT_BITS * w)) - (w >= 1 ? 1 : 0)) % 64);
    print(pctx, "%u: 0x%0llx slot %u\n", w, static_cast<unsigned long long>(bitmap[w]), cur);
    for (unsigned i = 0; i < CTIMER_SLOTS; i++) {
      // Starts at the current slot and wraps round: from 62 the order is 62, 63, 0, 1 and on to
      // 61.
      unsigned s = (cur + i) % CTIMER_SLOTS;
      if (!counts[w][s]) continue;
      print(pctx, " %u/%u: %lu timer\n", w, s, static_cast<unsigned long>(counts[w][s]));
      if (with_timers) show_slot_timers(ctx, w, s, print, pctx);
    }
  }
}

void ctimer_internal_show(ctimer_context* ctx, kmod_printfunc print, void* pctx) {
  _ctimer_internal_show(ctx, print, pctx, 1);
}

void ctimer_internal_overview(ctimer_context* ctx, kmod_printfunc print, void* pctx) {
  _ctimer_internal_show(ctx, print, pctx, 0);
}
