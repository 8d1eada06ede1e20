// The module's one timer service: a hierarchical millisecond timer wheel
// (four wheels of 64 slots) driven by a single kernel timer, plus the time
// functions every component uses for timestamps.
//
// An owner keeps a `ctimer *` handle in its own record, initialised to null,
// and passes the handle's address to every operation. The wheel fills the
// handle when it creates the timer and clears it when the timer ends.
// Whoever frees a record holding a handle calls ctimer_free_internal first.
#pragma once

#include "platform/spinlock.h"
#include "platform/time.h"
#include "platform/types.h"
#include "support/xxxmsg.h"

struct ctimer;
struct ctimer_context;

// Timer kinds; fixed at creation, every later operation names the kind.
#define CTIMER_KIND_CTIMER 2  // callback(handle, arg1)
#define CTIMER_KIND_DPTIMER 3 // callback(arg1, arg2, arg3)
#define CTIMER_KIND_LOCKED 4  // int callback(arg1, arg2, arg3) under the owner's lock

// Caller flags (bits 0..2 are kept in the timer).
#define CTIMER_FLAG_PERIODIC 0x1
#define CTIMER_FLAG_KEEP 0x2
#define CTIMER_FLAG_EARLIER 0x4
#define CTIMER_CALLER_FLAGS 0x7

// State bits.
#define CTIMER_DELETE 0x1000
#define CTIMER_RESTART 0x2000
#define CTIMER_DEAD 0x4000
#define CTIMER_UNSETUP_WAITING 0x1000000
#define CTIMER_WAITING_FOR_RESTART 0x2000000

#define CTIMER_WHEELS 4
#define CTIMER_SLOTS 64
#define CTIMER_SLOT_BITS 6

// The longest interval: 365 days.
#define CTIMER_MAX_INTERVAL_SECS 31536000u

typedef void (*ctimer_func)(void);  // stored form of any callback
typedef void (*ctimer_cb)(ctimer** handle, void* arg1);
typedef void (*dptimer_cb)(void* arg1, void* arg2, void* arg3);
// Result 1: the callback released the owner's lock itself.
typedef int (*ctimer_locked_cb)(void* arg1, void* arg2, void* arg3);

struct ctimer_list {
  ctimer* head;
  ctimer* tail;
  u32 count;
};

struct ctimer {
  ctimer* next;
  ctimer* prev;
  ctimer_list* list;  // the list the timer is on, null when on none
  ctimer_context* context;
  int kind;
  s32 expiry_secs;
  s32 expiry_msecs;  // 0..999
  u32 flags;
  s32 interval_secs;
  s32 interval_msecs;
  ctimer** owner_handle;
  ctimer_func callback;
  void* arg1;
  void* arg2;
  void* arg3;
  spinlock_t* owner_lock;
};

struct ctimer_stats {
  u32 busy;
  u32 canceled;
  u32 notcalled;
  u32 max_execute;
  u32 max_timer;
  u32 max_wheel_move;
  u32 max_slot_length;
  s64 lateness_min;
  s64 lateness_max;
  s64 lateness_sum;
  u64 lateness_sumsq;
  u32 callouts;
  u32 flagged_for_requeue;
  u32 requeued;
  u32 setup_wait;
  u32 unsetup_wait;
  u32 setup_found_restart_waiting;
  u32 setup_found_unsetup_waiting;
  u32 unsetup_found_restart_waiting;
  u32 unsetup_found_unsetup_waiting;
};

struct ctimer_context {
  u32 timer_count;
  ctimer_list slots[CTIMER_WHEELS][CTIMER_SLOTS];
  u64 bitmap[CTIMER_WHEELS];
  u64 wheel_time;  // ms; 0 = not started
  ctimer_list due;
  u8 in_callouts;
  u32 callout_cpu;
  ctimer* running;
  ctimer_stats stats;
};

struct ctimer_tval {
  s64 tv_sec;
  long tv_usec;
};

// Guards every context and every timer's links, flags and parameters. Never
// held while a callback runs.
extern spinlock_t ctimer_lock;
// The context every caller uses (a null context means this one).
extern ctimer_context ctimer_global_context;

// Arming. Results: 0 new timer armed, or a pending deletion revived; 1 an
// armed timer re-armed or left alone (KEEP, EARLIER); -1 units 0, or kind 4
// without an owner lock; -2 timer dead
// or no memory; -3 the handle holds a timer of another kind.
int ctimer_setup_internal_locked(ctimer_context* ctx, ctimer** handle, int kind, int flags,
                                 u32 time, u32 units, ctimer_func callback, void* arg1,
                                 void* arg2, void* arg3, spinlock_t* owner_lock);
int ctimer_setup_internal(ctimer_context* ctx, ctimer** handle, int kind, int flags, u32 time,
                          u32 units, ctimer_func callback, void* arg1, void* arg2, void* arg3);

// Stopping. Results: 0 stopped (or freed when the running callback
// returns); 1 handle empty, or the request lost to a waiting setup or stop;
// 2 deletion already pending; -2 a cleared object; -3 kind differs; -4 the
// handle is not the one recorded in the timer.
int ctimer_unsetup_or_free_internal(ctimer** handle, int kind, int free);
int ctimer_unsetup_internal(ctimer** handle, int kind);
// For an owner about to free the record holding the handle: on return the
// wheel no longer touches the handle and the callback is not running.
int ctimer_free_internal(ctimer** handle, int kind);

int ctimer_pending_internal(ctimer** handle);
int ctimer_endtval_internal(ctimer** handle, int kind, ctimer_tval* out);
s32 ctimer_endsecs_internal(ctimer** handle, int kind);
int ctimer_lefttval_internal(ctimer** handle, int kind, ctimer_tval* out);
s32 ctimer_leftsecs_internal(ctimer** handle, int kind);

// Typed front ends of the common kinds (global context).
inline int ctimer_setup(ctimer** handle, int flags, u32 time, u32 units, ctimer_cb cb, void* arg) {
  return ctimer_setup_internal(nullptr, handle, CTIMER_KIND_CTIMER, flags, time, units,
                               reinterpret_cast<ctimer_func>(cb), arg, nullptr, nullptr);
}
inline int dptimer_setup(ctimer** handle, int flags, u32 time, u32 units, dptimer_cb cb,
                         void* arg1, void* arg2, void* arg3) {
  return ctimer_setup_internal(nullptr, handle, CTIMER_KIND_DPTIMER, flags, time, units,
                               reinterpret_cast<ctimer_func>(cb), arg1, arg2, arg3);
}
inline int ctimer_setup_lockedtimer(ctimer** handle, int flags, u32 time, u32 units,
                                    ctimer_locked_cb cb, void* arg1, void* arg2, void* arg3,
                                    spinlock_t* owner_lock) {
  return ctimer_setup_internal_locked(nullptr, handle, CTIMER_KIND_LOCKED, flags, time, units,
                                      reinterpret_cast<ctimer_func>(cb), arg1, arg2, arg3,
                                      owner_lock);
}

// Clock. Units are units per second; ctimer_elapsed takes 1 to 1000 (0 and
// above 1000 give 0), ctimer_elapsed64 only 1, 10, 100 or 1000.
u32 ctimer_elapsed(u32 units);
u32 ctimer_elapsed_not_cached(u32 units);
u64 ctimer_elapsed64(u32 units);
u32 ctimer_elapsedsecs();
const char* ctimer_resolution2shortstr(u32 units);
// Units a timer or schedule may be given in.
constexpr bool ctimer_units_valid(u32 units) {
  return units == 1 || units == 10 || units == 100 || units == 1000;
}

// Wheel internals (the caller holds ctimer_lock where noted).
void ctimer_insert_callout(ctimer_context* ctx, ctimer* t);        // locked
void ctimer_wheel_update(ctimer_context* ctx, u64 now_ms);         // locked
int ctimer_internal_calc(ctimer_context* ctx, ctimer_tval* out);   // locked
int ctimer_internal_docallouts(ctimer_context* ctx);
// The slots of each wheel that an advance from old_ms to now_ms visits, as
// bitmaps (bit s = slot s).
void ctimer_wheel_visit(u64 old_ms, u64 now_ms, u64 visit[CTIMER_WHEELS]);

// Life cycle: the step "ctimer" of the start-up table runs the kernel pair.
int ctimer_init();
int ctimer_exit();
int ctimer_kernel_init();
void ctimer_kernel_exit();

// Text dumps for /proc (the print function may sleep: nothing is printed
// under the wheel lock).
void ctimer_show_timer(ctimer** handle, kmod_printfunc print, void* pctx);
void ctimer_show_timer_brief(ctimer** handle, kmod_printfunc print, void* pctx);
void ctimer_show_timediff_secs(long diff, kmod_printfunc print, void* pctx);
void _ctimer_internal_show(ctimer_context* ctx, kmod_printfunc print, void* pctx, int with_timers);
void ctimer_internal_show(ctimer_context* ctx, kmod_printfunc print, void* pctx);
void ctimer_internal_overview(ctimer_context* ctx, kmod_printfunc print, void* pctx);
