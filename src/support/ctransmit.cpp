#include "support/ctransmit.h"

#include "platform/random.h"

namespace {

int dh_ctransmit = -1;

s32 random_part(const ctransmit_cfg* cfg) {
  u32 range = cfg->random_range;
  if (range == 0) return 0;
  u32 r;
  get_random_bytes(&r, sizeof r);
  r &= 0x7fffffffu;
  if (cfg->random_mode == 1) {
    // [1, R - 1] is empty below R = 2; no division by zero for it.
    if (range < 2) return 0;
    return s32(r % (range - 1)) + 1;
  }
  return s32(u64(r) % (2 * u64(range))) - s32(range);
}

// A timer's expiry in the schedule's units, like ctimer_elapsed.
bool expiry_in_units(ctimer** handle, u32 units, u32* out) {
  ctimer_tval tv;
  if (ctimer_endtval_internal(handle, CTIMER_KIND_CTIMER, &tv) != 0) return false;
  *out = u32(tv.tv_sec) * units + u32(tv.tv_usec / 1000) / (1000 / units);
  return true;
}

void stop_timers(ctransmit_runtime* rt, int free) {
  ctimer_unsetup_or_free_internal(&rt->rt_timer, CTIMER_KIND_CTIMER, free);
  ctimer_unsetup_or_free_internal(&rt->duration_timer, CTIMER_KIND_CTIMER, free);
  rt->cfg = nullptr;
}

}  // namespace

int ctransmit_runtime_start(void* owner, ctransmit_runtime* rt, const ctransmit_cfg* cfg,
                            ctimer_cb rt_callback, ctimer_cb timeout_callback, void* arg) {
  if (dh_ctransmit < 0) debug_gethandle_kept("ctransmit", &dh_ctransmit);
  if (!rt || !cfg || !rt_callback) return -1;
  if (cfg->maximum_duration && !timeout_callback) return -1;
  // Every later conversion divides by the units.
  if (!ctimer_units_valid(cfg->units)) return -1;
  if (rt->rt_timer) return -4;
  rt->owner = owner;
  rt->cfg = cfg;
  rt->rt_callback = rt_callback;
  rt->timeout_callback = timeout_callback;
  rt->arg = arg;
  rt->rt = s32(cfg->initial) + random_part(cfg);
  rt->retries = 0;
  rt->start = ctimer_elapsed(cfg->units);
  if (ctransmit_setup_rt_timer(rt) < 0) {
    stop_timers(rt, 0);
    return -2;
  }
  if (cfg->maximum_duration == 0) {
    ctimer_unsetup_internal(&rt->duration_timer, CTIMER_KIND_CTIMER);
    return 0;
  }
  if (ctimer_setup(&rt->duration_timer, 0, cfg->maximum_duration, cfg->units, timeout_callback,
                   arg) < 0) {
    stop_timers(rt, 0);
    return -2;
  }
  return 0;
}

int ctransmit_rt_advance(ctransmit_runtime* rt) {
  const ctransmit_cfg* cfg = rt->cfg;
  if (!cfg) bugmsg("%s: cfg not set", "ctransmit_rt_advance");
  if (cfg->maximum_count != 0 && rt->retries >= cfg->maximum_count) return 0;
  u32 next = u32(rt->rt) * cfg->multiplier;
  if (cfg->maximum != 0 && next > cfg->maximum) next = cfg->maximum;
  rt->rt = s32(next) + random_part(cfg);
  rt->retries++;
  return 1;
}

int ctransmit_setup_rt_timer(ctransmit_runtime* rt) {
  const ctransmit_cfg* cfg = rt->cfg;
  if (!cfg) bugmsg("%s: cfg not set", "ctransmit_setup_rt_timer");
  return ctimer_setup(&rt->rt_timer, 0, u32(rt->rt), cfg->units, rt->rt_callback, rt->arg);
}

void ctransmit_runtime_stop(ctransmit_runtime* rt) {
  if (rt->cfg) stop_timers(rt, 0);
}

void ctransmit_runtime_free(ctransmit_runtime* rt) {
  if (rt->cfg) stop_timers(rt, 1);
}

namespace {

// Units from now until the timer's expiry `end`; 0 once the expiry has
// passed but the timer has not run yet (the wheel runs up to 25 jiffies
// late), rather than the 32-bit wrap of a negative difference.
unsigned long units_left(ctimer** handle, u32 end, u32 now) {
  ctimer_tval left;
  if (ctimer_lefttval_internal(handle, CTIMER_KIND_CTIMER, &left) == 0 && left.tv_sec == 0 &&
      left.tv_usec == 0)
    return 0;
  return static_cast<unsigned long>(u32(end - now));
}

}  // namespace

void ctransmit_runtime_output_infotext(ctransmit_runtime* rt, kmod_printfunc print, void* pctx) {
  const ctransmit_cfg* cfg = rt->cfg;
  if (!cfg) {
    print(pctx, "not running");
    return;
  }
  const char* u = ctimer_resolution2shortstr(cfg->units);
  u32 now = ctimer_elapsed(cfg->units);
  // A retransmission timer that has fired and was not re-armed is due now.
  u32 next = now;
  expiry_in_units(&rt->rt_timer, cfg->units, &next);
  print(pctx, "rt is %ld %s, %d retries since %lu %s, next in ~%lu %s", long(rt->rt), u,
        int(rt->retries), static_cast<unsigned long>(u32(now - rt->start)), u,
        units_left(&rt->rt_timer, next, now), u);
  u32 end;
  if (expiry_in_units(&rt->duration_timer, cfg->units, &end))
    print(pctx, "(timeout in %lu %s)", units_left(&rt->duration_timer, end, now), u);
}
