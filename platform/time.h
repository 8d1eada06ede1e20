// Time of the hosted kernel. One virtual clock drives the raw monotonic
// clock, the wall clock and 32-bit wrapping jiffies at HZ 250. Tests move it
// with platform::advance(); the host program runs a real-time driver that
// follows the wall clock. Kernel timers, tasklets and the system work queue
// run from the same loop.
#pragma once

#include <atomic>
#include <cstddef>
#include <type_traits>

#include "platform/types.h"

#define HZ 250
#define MSEC_PER_SEC 1000L
#define USEC_PER_SEC 1000000L
#define NSEC_PER_SEC 1000000000LL
#define NSEC_PER_MSEC 1000000L
#define NSEC_PER_USEC 1000L
// Like Linux, jiffies start five minutes before their 32-bit wrap.
#define INITIAL_JIFFIES ((u32)(-300 * HZ))

namespace platform {
extern std::atomic<u32> jiffies_now;
}
#define jiffies (platform::jiffies_now.load(std::memory_order_relaxed))
u64 get_jiffies_64();

#define time_after(a, b) ((s32)((u32)(b) - (u32)(a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((s32)((u32)(a) - (u32)(b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
#define time_in_range(a, b, c) (time_after_eq(a, b) && time_before_eq(a, c))

// The longest timeout a timer can take (the target's 32-bit long).
#define MAX_JIFFY_OFFSET ((u32)((0x7fffffffu >> 1) - 1))
#define MAX_SCHEDULE_TIMEOUT 0x7fffffffL
// Rounds up; a value that does not fit a signed int saturates, as on the
// target.
inline u32 msecs_to_jiffies(u32 ms) {
  if (s32(ms) < 0) return MAX_JIFFY_OFFSET;
  return ms / (1000 / HZ) + (ms % (1000 / HZ) != 0);
}
inline u32 jiffies_to_msecs(u32 j) { return j * (1000 / HZ); }
inline u64 jiffies_to_usecs(u32 j) { return u64(j) * (USEC_PER_SEC / HZ); }
inline u32 usecs_to_jiffies(u64 us) { return u32((us + (USEC_PER_SEC / HZ) - 1) / (USEC_PER_SEC / HZ)); }

struct timespec64 {
  s64 tv_sec;
  long tv_nsec;
};
struct timeval_k {
  s64 tv_sec;
  long tv_usec;
};

// Monotonic, raw monotonic (same clock here) and wall time.
u64 ktime_get_ns();
u64 ktime_get_raw_ns();
u64 ktime_get_real_ns();
s64 ktime_get_seconds();
s64 ktime_get_real_seconds();
void getrawmonotonic64(timespec64* ts);
void ktime_get_ts64(timespec64* ts);
void ktime_get_real_ts64(timespec64* ts);
void do_gettimeofday(timeval_k* tv);

// Kernel timers (4.9 style with an unsigned long datum, or the newer style
// that passes the timer itself). Callbacks run in softirq context on the
// thread that runs the loop (advance(), a wait, the real-time driver), one
// at a time. A timer armed for a jiffy that has already been reached fires
// at the next tick, never within the tick that is running.
struct timer_list {
  u32 expires = 0;
  void (*function)(unsigned long) = nullptr;
  unsigned long data = 0;
  void (*callback)(timer_list*) = nullptr;
  // Platform bookkeeping.
  u64 due64 = 0;
  u64 seq = 0;
  bool pending = false;
  std::atomic<void*> running_on{nullptr};  // unused; kept for layout
};
void init_timer(timer_list* t);
void setup_timer(timer_list* t, void (*fn)(unsigned long), unsigned long data);
void timer_setup(timer_list* t, void (*fn)(timer_list*), unsigned flags);
void add_timer(timer_list* t);
int mod_timer(timer_list* t, u32 expires);
int del_timer(timer_list* t);
// Also waits for a callback of the timer that runs on another thread; a
// timer's own callback may not call it (stops with a diagnostic).
int del_timer_sync(timer_list* t);
int timer_pending(const timer_list* t);
#define from_timer(var, timer, field) container_of(timer, decltype(*var), field)

#ifndef container_of
#define container_of(ptr, type, member) \
  reinterpret_cast<std::remove_reference_t<type>*>(reinterpret_cast<char*>(ptr) - offsetof(std::remove_reference_t<type>, member))
#endif

// Tasklets: run in softirq context, once per schedule, on the processor
// that scheduled them: from the loop, or by the processor's owner (below).
// A tasklet scheduled again while it runs runs again in a later round,
// never on two threads at once.
struct tasklet_struct {
  void (*func)(unsigned long) = nullptr;
  unsigned long data = 0;
  std::atomic<int> state{0};  // bit 0 scheduled, bit 1 running
  std::atomic<int> disabled{0};
};
void tasklet_init(tasklet_struct* t, void (*fn)(unsigned long), unsigned long data);
void tasklet_schedule(tasklet_struct* t);
void tasklet_hi_schedule(tasklet_struct* t);
void tasklet_kill(tasklet_struct* t);
void tasklet_disable(tasklet_struct* t);
void tasklet_enable(tasklet_struct* t);

// The system work queue: items run in process context from the loop. An
// item may free itself or queue itself again from its function.
struct work_struct {
  void (*func)(work_struct*) = nullptr;
  std::atomic<int> state{0};  // bit 0 queued, bit 1 running
};
struct delayed_work {
  work_struct work;
  timer_list timer;
};
void INIT_WORK(work_struct* w, void (*fn)(work_struct*));
void INIT_DELAYED_WORK(delayed_work* w, void (*fn)(work_struct*));
bool schedule_work(work_struct* w);
bool schedule_delayed_work(delayed_work* w, u32 delay_jiffies);
bool cancel_work_sync(work_struct* w);
bool cancel_delayed_work(delayed_work* w);
bool cancel_delayed_work_sync(delayed_work* w);
void flush_scheduled_work();
#define to_delayed_work(w) container_of(w, delayed_work, work)
// Re-arms a pending delayed work (or queues it); true when it was pending.
bool mod_delayed_work_on_system(delayed_work* w, u32 delay_jiffies);

// Work queues of their own: here every queue feeds the one system queue, in
// order; a queue is an allocation (the leak check sees one not destroyed).
struct workqueue_struct {
  char name[32];
};
extern workqueue_struct* system_wq;
workqueue_struct* alloc_workqueue(const char* name, unsigned flags, int max_active);
#define create_workqueue(name) alloc_workqueue((name), 0, 1)
#define create_singlethread_workqueue(name) alloc_workqueue((name), 0, 1)
bool queue_work(workqueue_struct* wq, work_struct* w);
bool queue_delayed_work(workqueue_struct* wq, delayed_work* w, u32 delay_jiffies);
bool mod_delayed_work(workqueue_struct* wq, delayed_work* w, u32 delay_jiffies);
void flush_workqueue(workqueue_struct* wq);
// Runs what is queued, then frees the queue.
void destroy_workqueue(workqueue_struct* wq);

namespace platform {

// Virtual time: advance the clock by `ms` milliseconds, firing every timer
// that falls due in expiry order at jiffy granularity, with tasklets and
// work items run after each tick. Returns the number of callbacks run.
// Tests may call it from a callback (a callback that takes time) or with a
// lock held (time passes while an owner holds it).
u64 advance(u64 ms);
// Runs pending tasklets and work items (and timers of jiffies already
// reached) without moving the clock.
u64 run_pending();
// Milliseconds until the next pending timer (UINT64_MAX when none).
u64 next_timer_ms();
size_t timers_pending_count();

// Resets the clock to its start values (tests; no timer may be pending).
void clock_reset();
// Sets the wall clock (ns since 1970).
void set_wall_clock_ns(u64 ns);

// The real-time driver: a thread that moves the virtual clock with the
// wall clock and runs the loop. Used by the host program.
void realtime_start();
void realtime_stop();
bool realtime_running();

// For waits in virtual time (wait.cpp): run what is pending, or move the
// clock to the next timer (at most max_ms ahead). Both do nothing and
// return 0 while the real-time driver runs or another thread holds the
// loop. idle_advance returns the milliseconds the clock moved.
u64 poll_loop();
u64 idle_advance(u64 max_ms);

// Softirq work where the packet arrived. A host thread that reads packets
// (a wire's reader) owns a processor: after each read batch it runs the
// softirq work queued there (NAPI polls, tasklets, the transmit queue) by
// softirq_run_local, and the loop leaves that processor's tasklets to it.
// Work another thread queues there calls wake(ctx) once until the owner's
// next run; several threads may own one processor (the first is woken).
// softirq_pick_cpu spreads owners over the processors, round robin.
unsigned softirq_pick_cpu();
void softirq_own_cpu(unsigned cpu, void (*wake)(void*), void* ctx);
// The calling thread's ownership ends; what is queued there goes to the
// other owners, or to the loop.
void softirq_disown_cpu();
// Runs, in softirq context, the tasklets queued on the processor the
// calling thread takes (its own when free). True when work is left there
// (a disabled tasklet, one still running elsewhere, or more rounds than a
// run takes): the caller comes back soon without waiting for a wake.
bool softirq_run_local();

// Forgets every pending timer, tasklet and work item (the test fixture's
// clean-up after a test that left some; their memory may be gone).
// Returns how many there were.
size_t loop_discard_all();

}  // namespace platform
