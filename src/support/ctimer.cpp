// The millisecond timer wheel.
//
// Four wheels of 64 slots; wheel w holds timers 64^w .. 64^(w+1) ms ahead.
// One kernel timer advances the wheel to the clock, runs what is due and
// re-arms itself for the next occupied slot, never more than 25 jiffies
// ahead, so arming a timer never has to touch the kernel timer.
#include "support/ctimer.h"

#include <cstring>

#include "platform/bitops.h"
#include "platform/slab.h"
#include "platform/smp.h"
#include "platform/wait.h"
#include "support/xxxmsg.h"

// Taken with the bottom-half variants because the kernel timer takes it in softirq context; a
// plain lock holder interrupted by that softirq on its own CPU would deadlock.
DEFINE_SPINLOCK(ctimer_lock);
ctimer_context ctimer_global_context;

namespace {

kmem_cache* ctimerglob;

// While `running` is 1 the handler re-arms itself; once it reads 0 at entry it completes
// ctimer_evt_dead instead and stops.
struct {
  timer_list timer;
  std::atomic<int> running{0};
} ctimer_ktimer;
completion ctimer_evt_dead;

int dh_ctimer = -1;
int dh_cachedtime = -1;
int dh_docallouts = -1;

// 2^24 - 1 ms, about 4 h 39 min, is the farthest distance that four wheels of 6 bits each can tell
// apart. A timer further ahead is filed as if at this distance and placed again when its slot is
// visited.
constexpr u64 kMaxChoiceDistance = (1ull << 24) - 1;
constexpr unsigned kMaxKernelTicks = 25;

// A slab constructor runs when the memory is prepared, not at each allocation. A reused object
// keeps what it held when freed, so list_unlink and free_timer must leave the links and flags
// cleared.
void ctimer_ctor(void* p) { memset(p, 0, sizeof(ctimer)); }

ctimer_context* ctx_or_global(ctimer_context* ctx) { return ctx ? ctx : &ctimer_global_context; }

struct now_t {
  s64 secs;
  s32 msecs;
  u64 ms() const { return u64(secs) * 1000 + u64(msecs); }
};

// The raw monotonic clock does not follow changes to the wall clock, so setting the date neither
// fires nor delays timers.
now_t clock_now() {
  timespec64 ts;
  getrawmonotonic64(&ts);
  return {ts.tv_sec, s32(ts.tv_nsec / NSEC_PER_MSEC)};
}

u64 expiry_ms(const ctimer* t) { return u64(s64(t->expiry_secs)) * 1000 + u64(t->expiry_msecs); }

// Interval of `time` units at `units` per second; units already checked.
void interval_of(u32 time, u32 units, s32* secs, s32* msecs) {
  // For example, time 25 at 10 units per second gives 2 s, and the remainder 5 times 100 ms gives
  // 500 ms.
  u32 s = time / units;
  if (s > CTIMER_MAX_INTERVAL_SECS) s = CTIMER_MAX_INTERVAL_SECS;
  *secs = s32(s);
  *msecs = s32((1000 / units) * (time % units));
}

// The expiry `interval` after now, milliseconds carried into seconds.
void expiry_after(const now_t& now, s32 isecs, s32 imsecs, s32* esecs, s32* emsecs) {
  // Both millisecond parts are below 1000, so at most one second is carried: 5.700 plus 2.500
  // becomes 8.200.
  s64 s = now.secs + isecs;
  s32 ms = now.msecs + imsecs;
  if (ms >= 1000) {
    s += ms / 1000;
    ms %= 1000;
  }
  *esecs = s32(s);
  *emsecs = ms;
}

void list_append(ctimer_list* l, ctimer* t) {
  // Relinking a timer that is still on a list would corrupt both lists, so every move unlinks it
  // or clears its list field first.
  if (t->list) bugmsg("ctimer: timer %p inserted while on a list", static_cast<void*>(t));
  t->next = nullptr;
  t->prev = l->tail;
  if (l->tail)
    l->tail->next = t;
  else
    l->head = t;
  l->tail = t;
  l->count++;
  t->list = l;
}

void list_unlink(ctimer_list* l, ctimer* t) {
  if (t->list != l) bugmsg("ctimer: timer %p taken from a list it is not on", static_cast<void*>(t));
  if (t->prev)
    t->prev->next = t->next;
  else
    l->head = t->next;
  if (t->next)
    t->next->prev = t->prev;
  else
    l->tail = t->prev;
  l->count--;
  t->next = t->prev = nullptr;
  t->list = nullptr;
}

// Takes a timer off whatever list it is on; a wheel slot that becomes empty
// loses its occupancy bit.
void take_off(ctimer_context* ctx, ctimer* t) {
  ctimer_list* l = t->list;
  if (!l) return;
  list_unlink(l, t);
  ctimer_list* base = &ctx->slots[0][0];
  // Only wheel slots have an occupancy bit; the due list and the local list of a callout run lie
  // outside this array. The slots are contiguous, so index 130 means wheel 2, slot 2.
  if (l >= base && l < base + CTIMER_WHEELS * CTIMER_SLOTS && l->count == 0) {
    size_t idx = size_t(l - base);
    ctx->bitmap[idx / CTIMER_SLOTS] &= ~(1ull << (idx % CTIMER_SLOTS));
  }
}

// Slot choice from the current wheel time (the expiry is already set).
void place(ctimer_context* ctx, ctimer* t) {
  u64 e = expiry_ms(t);
  s64 d = s64(e - ctx->wheel_time);
  unsigned w;
  unsigned slot;
  // A timer already due goes into the current slot. The next advance visits the slot it starts
  // from as well, so the timer is still found.
  if (d <= 0) {
    w = 0;
    slot = unsigned(ctx->wheel_time % CTIMER_SLOTS);
  } else {
    u64 dd = u64(d) > kMaxChoiceDistance ? kMaxChoiceDistance : u64(d);
    // The highest set bit selects the wheel: distances 1 to 63 give wheel 0, 64 to 4095 wheel 1,
    // 4096 to 262143 wheel 2.
    w = unsigned(fls64(dd) - 1) / CTIMER_SLOT_BITS;
    if (w >= CTIMER_WHEELS) bugmsg("ctimer: wheel index %u out of range", w);
    // Above wheel 0 the slot before the expiry's own is used, so that the timer moves down before
    // it is due. At wheel time 1000 an expiry of 1100 is 100 ms ahead, on wheel 1; 1100 >> 6 is
    // 17, so slot 16 is taken. It is emptied when the time reaches 17 * 64 = 1088, and the 12 ms
    // left put the timer on wheel 0.
    u64 g = e >> (CTIMER_SLOT_BITS * w);
    slot = unsigned((w == 0 ? g : g - 1) % CTIMER_SLOTS);
  }
  ctimer_list* l = &ctx->slots[w][slot];
  list_append(l, t);
  ctx->bitmap[w] |= 1ull << slot;
  if (l->count > ctx->stats.max_slot_length) ctx->stats.max_slot_length = l->count;
  if (ctx->timer_count > ctx->stats.max_timer) ctx->stats.max_timer = ctx->timer_count;
}

// Returns a timer object to the cache. The owner's handle is cleared when
// one is recorded. Called with the wheel lock held.
void free_timer(ctimer_context* ctx, ctimer* t) {
  // The caller has already unlinked the timer. The write to the handle pairs with the lockless
  // read in ctimer_pending_internal.
  if (t->owner_handle) WRITE_ONCE(*t->owner_handle, static_cast<ctimer*>(nullptr));
  t->owner_handle = nullptr;
  t->callback = nullptr;
  t->context = nullptr;
  t->flags = 0;
  t->owner_lock = nullptr;
  ctx->timer_count--;
  kmem_cache_free(ctimerglob, t);
}

// Together with a match on ctx->running this recognises a call made from inside the callback,
// which must not wait for its own return.
bool on_callout_cpu(const ctimer_context* ctx) {
  return ctx->in_callouts && ctx->callout_cpu == smp_processor_id();
}

// Waits until the callback of `t` has returned. Setup and stop may be
// called in softirq context under spin locks, so this spins.
void ctimer_wait_for_docallout_complete(ctimer_context* ctx, ctimer* t) {
  while (READ_ONCE(ctx->running) == t) cpu_relax();
  // The callout run clears `running` and settles the timer's fate in one hold of this lock.
  // Passing through the lock once makes the waiter return after the timer has been freed or
  // re-armed, not in between.
  spin_lock_bh(&ctimer_lock);
  spin_unlock_bh(&ctimer_lock);
}

// Cuts the link both ways: the owner sees no timer, and a later free_timer has no address left
// through which to write into the owner's record.
void clear_handle(ctimer** handle, ctimer* t) {
  WRITE_ONCE(*handle, static_cast<ctimer*>(nullptr));
  t->owner_handle = nullptr;
}

// Slots lo to hi inclusive, wrapping when lo is larger: 3 and 5 give bits 3, 4, 5, while 62 and 1
// give bits 62, 63, 0, 1. Both arguments must be at most 63.
u64 range_bits(unsigned lo, unsigned hi) {
  u64 up = ~0ull << lo;
  u64 down = ~0ull >> (63 - hi);
  return lo <= hi ? (up & down) : (up | down);
}

void max_u32(u32* stat, u32 v) {
  if (v > *stat) *stat = v;
}

void get_debug_handles() {
  if (dh_ctimer < 0) debug_gethandle_kept("ctimer", &dh_ctimer);
  if (dh_cachedtime < 0) debug_gethandle_kept("ctimer_cachedtime", &dh_cachedtime);
  if (dh_docallouts < 0) debug_gethandle_kept("ctimer_docallouts", &dh_docallouts);
}

}  // namespace

u32 ctimer_elapsed(u32 units) {
  // A unit above 1000 would make the divisor below zero.
  if (units == 0 || units > 1000) return 0;
  timespec64 ts;
  getrawmonotonic64(&ts);
  // At 10 units, 3 s and 250 ms give 30 + 250 / 100 = 32. The 32-bit result wraps, at 1000 units
  // after about 49.7 days, so times are to be compared by their unsigned difference.
  return u32(ts.tv_sec) * units + u32(ts.tv_nsec / NSEC_PER_MSEC) / (1000 / units);
}

u32 ctimer_elapsed_not_cached(u32 units) { return ctimer_elapsed(units); }

u64 ctimer_elapsed64(u32 units) {
  if (!ctimer_units_valid(units)) return 0;
  timespec64 ts;
  getrawmonotonic64(&ts);
  return u64(ts.tv_sec) * units + u64(ts.tv_nsec) / u64(NSEC_PER_SEC / units);
}

u32 ctimer_elapsedsecs() {
  timespec64 ts;
  getrawmonotonic64(&ts);
  return u32(ts.tv_sec);
}

const char* ctimer_resolution2shortstr(u32 units) {
  switch (units) {
    case 1: return "secs";
    case 10: return "dsecs";
    case 100: return "csecs";
    case 1000: return "msecs";
    default: return "?res?";
  }
}

void ctimer_insert_callout(ctimer_context* ctx, ctimer* t) {
  now_t now = clock_now();
  // The interval counts from the present, not from the previous expiry, so the lateness of a
  // periodic timer adds to its period.
  expiry_after(now, t->interval_secs, t->interval_msecs, &t->expiry_secs, &t->expiry_msecs);
  // Starting one millisecond behind the clock lets an update within this same millisecond advance
  // the wheel, so a first timer with interval 0 can come due at once.
  if (ctx->wheel_time == 0) ctx->wheel_time = now.ms() - 1;
  place(ctx, t);
}

void ctimer_wheel_visit(u64 old_ms, u64 now_ms, u64 visit[CTIMER_WHEELS]) {
  for (int w = 0; w < CTIMER_WHEELS; w++) visit[w] = 0;
  u64 d = now_ms - old_ms;
  // Both end slots are included. From 1000 to 1030 this is slot 40 round to slot 6; a move of 63
  // ms or more touches all 64.
  visit[0] = d >= 63 ? ~0ull : range_bits(unsigned(old_ms % 64), unsigned(now_ms % 64));
  for (int w = 1; w < CTIMER_WHEELS; w++) {
    // A higher wheel is looked at only when the one below visits its slot 0, which is where a new
    // slot of the higher wheel begins.
    if (!(visit[w - 1] & 1)) break;
    u64 a = old_ms >> (CTIMER_SLOT_BITS * w);
    u64 b = now_ms >> (CTIMER_SLOT_BITS * w);
    if (b - a >= 63) {
      visit[w] = ~0ull;
    } else {
      // Old 1024 and new 1025 both give 16 on wheel 1, yet slot 0 below is visited. The minimum of
      // 1 then still takes in slot 15, whose timers must move down once granule 16 has begun.
      u64 k = b - a > 1 ? b - a : 1;
      visit[w] = range_bits(unsigned((b - k) % 64), unsigned(b % 64));
    }
  }
}

void ctimer_wheel_update(ctimer_context* ctx, u64 now_ms) {
  if (ctx->wheel_time == 0) {
    ctx->wheel_time = now_ms;
    return;
  }
  if (now_ms <= ctx->wheel_time) return;
  u64 visit[CTIMER_WHEELS];
  ctimer_wheel_visit(ctx->wheel_time, now_ms, visit);
  // All visited slots are emptied before any timer is placed again: place() works from the new
  // wheel time and may choose one of these very slots.
  ctimer_list collected = {};
  for (int w = 0; w < CTIMER_WHEELS; w++) {
    u64 m = visit[w] & ctx->bitmap[w];
    while (m) {
      unsigned s = unsigned(__builtin_ctzll(m));
      m &= m - 1;
      // Spliced whole; the timers' list fields are set as they are taken
      // below, all under the lock.
      ctimer_list* l = &ctx->slots[w][s];
      if (collected.tail)
        collected.tail->next = l->head;
      else
        collected.head = l->head;
      // A set bit means a non-empty slot, so l->head is not null here. place() and take_off() keep
      // that rule.
      l->head->prev = collected.tail;
      collected.tail = l->tail;
      collected.count += l->count;
      *l = {};
      ctx->bitmap[w] &= ~(1ull << s);
    }
  }
  ctx->wheel_time = now_ms;
  max_u32(&ctx->stats.max_wheel_move, collected.count);
  for (ctimer* t = collected.head; t;) {
    // Saved first, because both list_append and place overwrite the link.
    ctimer* next = t->next;
    t->next = t->prev = nullptr;
    t->list = nullptr;
    if (expiry_ms(t) <= ctx->wheel_time)
      list_append(&ctx->due, t);
    else
      place(ctx, t);
    t = next;
  }
}

// Also advances the wheel, so due timers may move to the due list. Gives 1 with the wait until the
// next occupied slot needs a visit, 0 when work is waiting now, and -1 when no timer is armed.
int ctimer_internal_calc(ctimer_context* ctx, ctimer_tval* out) {
  ctx = ctx_or_global(ctx);
  ctimer_wheel_update(ctx, clock_now().ms());
  if (ctx->due.head) {
    *out = {0, 0};
    return 0;
  }
  bool found = false;
  u64 best = 0;
  for (int w = 0; w < CTIMER_WHEELS; w++) {
    u64 bm = ctx->bitmap[w];
    if (!bm) continue;
    unsigned shift = CTIMER_SLOT_BITS * unsigned(w);
    unsigned c = unsigned((ctx->wheel_time >> shift) % 64);
    // Rotated so that bit 0 is the current slot; the lowest set bit is then the number of slots
    // ahead. Zero is handled apart because a shift by 64 is undefined.
    u64 rotated = c ? (bm >> c) | (bm << (64 - c)) : bm;
    u64 i = u64(__builtin_ctzll(rotated));
    u64 granule = 1ull << shift;
    // Above wheel 0 a slot is due for emptying when the following one begins, hence the extra 1.
    // At time 1000, slot 16 of wheel 1 is 1 slot ahead of slot 15: 2 * 64 - 40 = 88 ms, which is
    // 1088.
    u64 dist = (i + (w >= 1 ? 1 : 0)) * granule - (ctx->wheel_time & (granule - 1));
    if (!found || dist < best) best = dist;
    found = true;
    if (best == 0) break;
  }
  if (!found) {
    *out = {1, 0};
    return -1;
  }
  if (best == 0) {
    *out = {0, 1};
    return 0;
  }
  *out = {s64(best / 1000), long((best % 1000) * 1000)};
  return 1;
}

// One lock hold covers reading the handle through arming the timer, so two setups on an empty
// handle cannot both create one. An idle timer is armed here; for one whose callback is running,
// flags leave the re-arming to the callout run.
int ctimer_setup_internal_locked(ctimer_context* ctx, ctimer** handle, int kind, int flags,
                                 u32 time, u32 units, ctimer_func callback, void* arg1,
                                 void* arg2, void* arg3, spinlock_t* owner_lock) {
  // Any rate but 0: the interval divides by it; a rate above 1000 gives
  // whole seconds only.
  if (units == 0) return -1;
  if (kind == CTIMER_KIND_LOCKED && !owner_lock) return -1;
  if (!handle) return -1;
  ctx = ctx_or_global(ctx);
  s32 isecs;
  s32 imsecs;
  interval_of(time, units, &isecs, &imsecs);

  spin_lock_bh(&ctimer_lock);
  ctimer* t = *handle;
  bool is_new = false;
  bool revived = false;
  if (!t) {
    if (!ctimerglob) bugmsg("ctimer_alloc: ctimer_init() not called");
    // Atomic, since the allocation happens under a spin lock and must not sleep.
    t = static_cast<ctimer*>(kmem_cache_alloc(ctimerglob, GFP_ATOMIC));
    if (!t) {
      spin_unlock_bh(&ctimer_lock);
      return -2;
    }
    ctx->timer_count++;
    t->flags = u32(flags) & CTIMER_CALLER_FLAGS;
    t->context = ctx;
    t->kind = kind;
    is_new = true;
  } else {
    // The callback is stored in a cast form and called according to kind, so changing the kind
    // would call it with the wrong signature.
    if (t->kind != kind) {
      spin_unlock_bh(&ctimer_lock);
      return -3;
    }
    if (flags & CTIMER_FLAG_KEEP) {
      spin_unlock_bh(&ctimer_lock);
      return 1;
    }
    if (t->flags & CTIMER_DEAD) {
      spin_unlock_bh(&ctimer_lock);
      return -2;
    }
    if (flags & CTIMER_FLAG_EARLIER) {
      s32 es;
      s32 ems;
      expiry_after(clock_now(), isecs, imsecs, &es, &ems);
      // An equal expiry also leaves the timer as it is; only a strictly earlier one re-arms it.
      if (expiry_ms(t) <= u64(s64(es)) * 1000 + u64(ems)) {
        spin_unlock_bh(&ctimer_lock);
        return 1;
      }
    }
    // An existing timer stays in the context it was created in, whichever context the caller
    // passed.
    ctx = t->context;
    if (t != ctx->running) take_off(ctx, t);
    t->flags = (t->flags & ~u32(CTIMER_CALLER_FLAGS)) | (u32(flags) & CTIMER_CALLER_FLAGS);
  }
  t->callback = callback;
  t->arg1 = arg1;
  t->arg2 = arg2;
  t->arg3 = arg3;
  t->interval_secs = isecs;
  t->interval_msecs = imsecs;
  t->owner_handle = (kind >= CTIMER_KIND_CTIMER && kind <= CTIMER_KIND_LOCKED) ? handle : nullptr;
  t->owner_lock = kind == CTIMER_KIND_LOCKED ? owner_lock : nullptr;
  if (t->flags & CTIMER_DELETE) {
    t->flags &= ~u32(CTIMER_DELETE);
    revived = true;
  }

  if (t != ctx->running) {
    ctimer_insert_callout(ctx, t);
    // Stored last, so that a lockless reader does not see the handle before the timer is armed.
    if (is_new) WRITE_ONCE(*handle, t);
    spin_unlock_bh(&ctimer_lock);
    return (is_new || revived) ? 0 : 1;
  }

  // The callback of this timer is running now.
  t->flags |= CTIMER_RESTART;
  if (on_callout_cpu(ctx)) {
    // From inside the callback: the callout run re-arms it on return.
    if (t->flags & CTIMER_WAITING_FOR_RESTART) {
      t->flags &= ~u32(CTIMER_RESTART);
      ctx->stats.setup_found_restart_waiting++;
    }
    if (t->flags & CTIMER_UNSETUP_WAITING) {
      // Another CPU is already waiting for this timer to end, and its stop wins over a re-arm from
      // the callback.
      t->flags &= ~u32(CTIMER_RESTART);
      ctx->stats.setup_found_unsetup_waiting++;
      spin_unlock_bh(&ctimer_lock);
      return 1;
    }
    spin_unlock_bh(&ctimer_lock);
    return revived ? 0 : 1;
  }
  int r;
  if (t->flags & CTIMER_UNSETUP_WAITING) {
    ctx->stats.setup_found_unsetup_waiting++;
    r = 0;
  } else {
    r = revived ? 0 : 1;
  }
  // The new parameters are already stored; this flag makes the callout run arm the timer with
  // them, even where a stop is waiting too.
  t->flags |= CTIMER_WAITING_FOR_RESTART;
  ctx->stats.setup_wait++;
  spin_unlock_bh(&ctimer_lock);
  ctimer_wait_for_docallout_complete(ctx, t);
  return r;
}

int ctimer_setup_internal(ctimer_context* ctx, ctimer** handle, int kind, int flags, u32 time,
                          u32 units, ctimer_func callback, void* arg1, void* arg2, void* arg3) {
  return ctimer_setup_internal_locked(ctx, handle, kind, flags, time, units, callback, arg1, arg2,
                                      arg3, nullptr);
}

int ctimer_unsetup_or_free_internal(ctimer** handle, int kind, int free) {
  if (!handle) return 1;
  spin_lock_bh(&ctimer_lock);
  ctimer* t = *handle;
  if (!t) {
    spin_unlock_bh(&ctimer_lock);
    return 1;
  }
  if (!t->callback || !t->context) {
    spin_unlock_bh(&ctimer_lock);
    return -2;
  }
  if (t->kind != kind) {
    spin_unlock_bh(&ctimer_lock);
    return -3;
  }
  // A handle copied to another record would pass the checks so far, but ending the timer would
  // clear the recorded handle and leave the copy dangling.
  if (t->owner_handle && t->owner_handle != handle) {
    spin_unlock_bh(&ctimer_lock);
    return -4;
  }
  ctimer_context* ctx = t->context;
  bool running = t == ctx->running;
  bool here = running && on_callout_cpu(ctx);

  // A free must leave nothing behind that could reach the owner's record:
  // from inside the callback the handle is released now, from elsewhere the
  // caller waits until the callback has returned.
  if (t->flags & (CTIMER_DELETE | CTIMER_DEAD)) {
    if (free && running) {
      t->flags |= CTIMER_DEAD;
      if (here) {
        clear_handle(handle, t);
      } else {
        spin_unlock_bh(&ctimer_lock);
        ctimer_wait_for_docallout_complete(ctx, t);
        return 2;
      }
    }
    spin_unlock_bh(&ctimer_lock);
    return 2;
  }

  if (!running) {
    clear_handle(handle, t);
    take_off(ctx, t);
    free_timer(ctx, t);
    spin_unlock_bh(&ctimer_lock);
    return 0;
  }

  // The object is in use by the callout run, so it is only marked here and freed after the
  // callback. DEAD is tested first there and therefore beats any waiting setup.
  t->flags |= CTIMER_DELETE;
  if (free) t->flags |= CTIMER_DEAD;
  t->flags &= ~u32(CTIMER_RESTART);
  int r;
  if (here) {
    if (t->flags & CTIMER_WAITING_FOR_RESTART) {
      // A setup on another CPU is waiting for the re-arm, so the deletion is withdrawn and that
      // setup prevails.
      t->flags &= ~u32(CTIMER_DELETE);
      ctx->stats.unsetup_found_restart_waiting++;
      r = 1;
    } else if (t->flags & CTIMER_UNSETUP_WAITING) {
      t->flags &= ~u32(CTIMER_DELETE);
      ctx->stats.unsetup_found_unsetup_waiting++;
      r = 1;
    } else {
      clear_handle(handle, t);
      r = 0;
    }
    // For a free, DEAD is still set and the run will release the object. The handle is cleared now
    // because the owner's record may be gone by then.
    if (free && r == 1) clear_handle(handle, t);
    spin_unlock_bh(&ctimer_lock);
    return r;
  }
  if (t->flags & (CTIMER_UNSETUP_WAITING | CTIMER_WAITING_FOR_RESTART)) {
    // Counted under the setup names, as the wheel dump shows these cases.
    if (t->flags & CTIMER_UNSETUP_WAITING)
      ctx->stats.setup_found_unsetup_waiting++;
    else
      ctx->stats.setup_found_restart_waiting++;
    spin_unlock_bh(&ctimer_lock);
    // The request loses, but a free must still not return while the
    // callback may use the record the owner frees next.
    if (free) ctimer_wait_for_docallout_complete(ctx, t);
    return 1;
  }
  // Makes the run free the timer, which also clears the handle, and makes a setup from inside the
  // callback give way.
  t->flags |= CTIMER_UNSETUP_WAITING;
  ctx->stats.unsetup_wait++;
  spin_unlock_bh(&ctimer_lock);
  ctimer_wait_for_docallout_complete(ctx, t);
  return 0;
}

int ctimer_unsetup_internal(ctimer** handle, int kind) {
  return ctimer_unsetup_or_free_internal(handle, kind, 0);
}

int ctimer_free_internal(ctimer** handle, int kind) {
  return ctimer_unsetup_or_free_internal(handle, kind, 1);
}

int ctimer_pending_internal(ctimer** handle) {
  // Lockless: the timer may end meanwhile, so it is compared, never read.
  ctimer* t = READ_ONCE(*handle);
  // A timer whose callback is running counts as not pending, even if it has been set up again
  // meanwhile.
  return t != nullptr && t != READ_ONCE(ctimer_global_context.running);
}

namespace {

// Checks shared by the expiry queries; the wheel lock is held.
int query_check(ctimer** handle, int kind, ctimer** out) {
  ctimer* t = *handle;
  if (!t) return -1;
  if (!t->callback) return -2;
  if (t->kind != kind) return -3;
  if (t->owner_handle && t->owner_handle != handle) return -4;
  *out = t;
  return 0;
}

}  // namespace

int ctimer_endtval_internal(ctimer** handle, int kind, ctimer_tval* out) {
  if (!handle) return -1;
  SpinLockBh g(&ctimer_lock);
  ctimer* t;
  int r = query_check(handle, kind, &t);
  if (r) return r;
  *out = {t->expiry_secs, long(t->expiry_msecs) * 1000};
  return 0;
}

s32 ctimer_endsecs_internal(ctimer** handle, int kind) {
  ctimer_tval tv;
  return ctimer_endtval_internal(handle, kind, &tv) == 0 ? s32(tv.tv_sec) : 0;
}

int ctimer_lefttval_internal(ctimer** handle, int kind, ctimer_tval* out) {
  if (!handle) return -1;
  SpinLockBh g(&ctimer_lock);
  ctimer* t;
  int r = query_check(handle, kind, &t);
  if (r) return r;
  now_t now = clock_now();
  s64 s = s64(t->expiry_secs) - now.secs;
  s64 ms = s64(t->expiry_msecs) - now.msecs;
  // Borrows a second: expiry 10.200 at time 8.700 gives 2 s and -500 ms, thus 1 s and 500 ms. An
  // overdue timer ends with negative seconds and reports zero.
  if (ms < 0) {
    ms += 1000;
    s--;
  }
  if (s < 0) {
    *out = {0, 0};
  } else {
    *out = {s, long(ms) * 1000};
  }
  return 0;
}

s32 ctimer_leftsecs_internal(ctimer** handle, int kind) {
  ctimer_tval tv;
  // Whole seconds only: 900 ms left gives 0, the same as a failed query.
  return ctimer_lefttval_internal(handle, kind, &tv) == 0 ? s32(tv.tv_sec) : 0;
}

int ctimer_internal_docallouts(ctimer_context* ctx) {
  ctx = ctx_or_global(ctx);
  get_debug_handles();
  spin_lock_bh(&ctimer_lock);
  // Another run is in progress, possibly further up this very call chain. Only one may own
  // `running` and callout_cpu, so this call returns without work.
  if (ctx->in_callouts) {
    ctx->stats.busy++;
    spin_unlock_bh(&ctimer_lock);
    return 0;
  }
  ctx->callout_cpu = smp_processor_id();
  ctx->in_callouts = 1;
  ctimer_wheel_update(ctx, clock_now().ms());

  ctimer_list local = {};
  // The due timers move to a local list, so one requeued during this run waits for the next
  // instead of looping here. Their list fields must follow, because a stop or setup may unlink
  // them while the lock is dropped.
  for (ctimer* t = ctx->due.head; t; t = t->next) t->list = &local;
  local = ctx->due;
  ctx->due = {};
  max_u32(&ctx->stats.max_execute, local.count);

  int taken = 0;
  // The head is read afresh each round, as timers may have left the list during the callback.
  while (ctimer* t = local.head) {
    list_unlink(&local, t);
    WRITE_ONCE(ctx->running, t);
    int kind = t->kind;
    // Copied under the lock, because a setup may replace these fields while the callback runs.
    ctimer_func cb = t->callback;
    void* a1 = t->arg1;
    void* a2 = t->arg2;
    void* a3 = t->arg3;
    ctimer** owner = t->owner_handle;
    spinlock_t* lock = t->owner_lock;

    s64 late = s64(clock_now().ms() - expiry_ms(t));
    ctimer_stats* st = &ctx->stats;
    // The first sample sets both bounds; a minimum starting at zero would hide that every call was
    // late.
    if (st->callouts == 0) {
      st->lateness_min = late;
      st->lateness_max = late;
    } else {
      if (late < st->lateness_min) st->lateness_min = late;
      if (late > st->lateness_max) st->lateness_max = late;
    }
    st->lateness_sum += late;
    st->lateness_sumsq += u64(late * late);
    st->callouts++;
    spin_unlock_bh(&ctimer_lock);

    bool deferred = false;
    if (cb) {
      switch (kind) {
        case CTIMER_KIND_CTIMER:
          reinterpret_cast<ctimer_cb>(cb)(owner, a1);
          break;
        case CTIMER_KIND_DPTIMER:
          reinterpret_cast<dptimer_cb>(cb)(a1, a2, a3);
          break;
        case CTIMER_KIND_LOCKED:
          // Only a try: a holder of the owner's lock may be spinning in
          // ctimer_wait_for_docallout_complete for this timer, and blocking here would hang both.
          if (spin_trylock_bh(lock)) {
            if (reinterpret_cast<ctimer_locked_cb>(cb)(a1, a2, a3) != 1) spin_unlock_bh(lock);
          } else {
            deferred = true;
          }
          break;
        default:
          break;
      }
    }

    spin_lock_bh(&ctimer_lock);
    WRITE_ONCE(ctx->running, static_cast<ctimer*>(nullptr));
    if (deferred) ctx->stats.flagged_for_requeue++;
    taken++;
    u32 f = t->flags;
    // The order decides between competing requests: a free first, then a waiting setup, a stop, a
    // re-arm from the callback, a requeue and last the periodic flag.
    if (f & CTIMER_DEAD) {
      free_timer(ctx, t);
    } else if (f & CTIMER_WAITING_FOR_RESTART) {
      // Drops every state bit, all of which lie at 0x1000 or above, and keeps the caller flags.
      t->flags &= 0xfff;
      ctimer_insert_callout(ctx, t);
    } else if (f & (CTIMER_UNSETUP_WAITING | CTIMER_DELETE)) {
      free_timer(ctx, t);
    } else if (f & CTIMER_RESTART) {
      t->flags &= ~u32(CTIMER_RESTART);
      ctimer_insert_callout(ctx, t);
    } else if (deferred) {
      // The expiry is left alone, so the timer is still due and is tried again in the next run.
      list_append(&ctx->due, t);
      ctx->stats.requeued++;
    } else if (f & CTIMER_FLAG_PERIODIC) {
      ctimer_insert_callout(ctx, t);
    } else {
      // A one-shot timer ends here, and the owner's handle becomes null unless it was released
      // earlier.
      free_timer(ctx, t);
    }
  }
  ctx->in_callouts = 0;
  spin_unlock_bh(&ctimer_lock);
  return taken;
}

namespace {

void ctimer_kernel_timer(timer_list*) {
  if (!ctimer_ktimer.running.load()) {
    complete(&ctimer_evt_dead);
    return;
  }
  ctimer_internal_docallouts(nullptr);
  ctimer_tval tv;
  int r;
  {
    SpinLockBh g(&ctimer_lock);
    r = ctimer_internal_calc(nullptr, &tv);
  }
  u32 ticks;
  if (r == 1) {
    u64 t = u64(tv.tv_sec) * HZ + usecs_to_jiffies(u64(tv.tv_usec));
    ticks = t < kMaxKernelTicks ? u32(t) : kMaxKernelTicks;
    if (ticks == 0) ticks = 1;
  } else if (r == 0) {
    ticks = 1;
  } else {
    // Even an empty wheel is polled, since arming does not wake the kernel timer. A short timer
    // armed just after this point may therefore run up to 25 jiffies late.
    ticks = kMaxKernelTicks;
  }
  mod_timer(&ctimer_ktimer.timer, jiffies + ticks);
  // Shutdown may have begun meanwhile: let it see the timer stop at once
  // rather than a full period later.
  if (!ctimer_ktimer.running.load()) mod_timer(&ctimer_ktimer.timer, jiffies);
}

}  // namespace

int ctimer_init() {
  debug_gethandle_kept("ctimer", &dh_ctimer);
  debug_gethandle_kept("ctimer_cachedtime", &dh_cachedtime);
  debug_gethandle_kept("ctimer_docallouts", &dh_docallouts);
  if (tez_intmath_test() != 0) bugmsg("intmath tests: FAILED.");
  if (!ctimerglob) {
    // Kept across repeated calls, so a second ctimer_init does not replace a cache that still has
    // timers in it.
    ctimerglob = kmem_cache_create("ctimer", sizeof(ctimer), 0, 0, ctimer_ctor);
    if (!ctimerglob) return -1;
  }
  return 0;
}

int ctimer_exit() {
  int freed = 0;
  {
    SpinLockBh g(&ctimer_lock);
    ctimer_context* ctx = &ctimer_global_context;
    // Timers must all go back before the cache is destroyed. The drain covers the slots and the
    // due list, so no callout run may be in progress.
    auto drain = [&](ctimer_list* l) {
      while (ctimer* t = l->head) {
        list_unlink(l, t);
        // Owners' handles are left alone: their records may be gone.
        t->owner_handle = nullptr;
        free_timer(ctx, t);
        freed++;
      }
    };
    for (auto& wheel : ctx->slots)
      for (auto& slot : wheel) drain(&slot);
    drain(&ctx->due);
    *ctx = {};
  }
  if (ctimerglob) {
    kmem_cache_destroy(ctimerglob);
    ctimerglob = nullptr;
  }
  // The flags go with the module's debug table; a later start gets them anew.
  dh_ctimer = dh_cachedtime = dh_docallouts = -1;
  return freed;
}

int ctimer_kernel_init() {
  if (ctimer_init() < 0) return -1;
  init_completion(&ctimer_evt_dead);
  // The completion and this flag are set before the timer is added, because the handler may run at
  // once and reads them.
  ctimer_ktimer.running.store(1);
  timer_setup(&ctimer_ktimer.timer, ctimer_kernel_timer, 0);
  ctimer_ktimer.timer.expires = jiffies + 1;
  add_timer(&ctimer_ktimer.timer);
  return 0;
}

void ctimer_kernel_exit() {
  ctimer_ktimer.running.store(0);
  // The timer signals its end at its next expiry; bring that forward.
  mod_timer(&ctimer_ktimer.timer, jiffies);
  wait_for_completion(&ctimer_evt_dead);
  // The handler may still be returning from complete(), so this waits for it and cancels any
  // expiry still pending before the wheel is torn down.
  del_timer_sync(&ctimer_ktimer.timer);
  ctimer_exit();
}
