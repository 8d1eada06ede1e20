#include "platform/time.h"

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/printk.h"
#include "platform/rcu.h"
#include "platform/sched.h"
#include "platform/slab.h"
#include "platform/smp.h"

namespace platform {
std::atomic<u32> jiffies_now{INITIAL_JIFFIES};
}

namespace {

constexpr u64 kNsPerJiffy = NSEC_PER_SEC / HZ;
// The monotonic clock starts above zero, like a kernel that has been up a
// little while; the wall clock at 2026-03-01 00:00:00 UTC.
constexpr u64 kMonoStartNs = 10 * NSEC_PER_SEC;
constexpr u64 kWallStartNs = 1772323200ull * NSEC_PER_SEC;
// Soft-queue rounds per loop pass: an item that queues itself again runs at
// most this often before the loop moves on (the kernel restarts softirq
// processing a bounded number of times too).
constexpr int kMaxSoftRounds = 10;

std::atomic<u64> mono_ns{kMonoStartNs};
std::atomic<s64> wall_offset_ns{s64(kWallStartNs) - s64(kMonoStartNs)};
// 64-bit jiffies count since start; the 32-bit value is INITIAL_JIFFIES + it.
std::atomic<u64> jiffies64{0};

std::recursive_mutex loop_mutex;  // one runner of the loop at a time

// Timer base: pending timers ordered by (due jiffy, arming order). Jiffies
// below base_clk have been reached by the loop: a timer due there runs on
// the next pass, and arming for such a jiffy means the next one.
std::mutex base_mutex;
std::condition_variable base_cv;
using TimerQueue = std::multimap<std::pair<u64, u64>, timer_list*>;
TimerQueue pending;
// Nodes of timers that left the queue, kept for the next arming: a timer
// that re-arms itself from its callback (a periodic one, every tick) would
// otherwise cost an allocation and a free each time. At most kSpareNodes.
constexpr size_t kSpareNodes = 64;
TimerQueue::node_type spare_nodes[kSpareNodes];
size_t spare_count = 0;
u64 next_seq = 1;
u64 base_clk = 1;
const timer_list* running_timer = nullptr;
const task_struct* timer_runner = nullptr;

// Soft queues: tasklets in a queue per processor (the one that scheduled
// them), work items (process context) in one queue; both in queueing
// order, with one sequence over all of them: seq bounds a round, and the
// loop takes the oldest tasklet of every queue first, so that a run of the
// loop sees them in the order they were scheduled.
template <typename T>
struct Queued {
  T* item;
  u64 seq;
};
std::atomic<u64> soft_seq{1};
u64 next_soft_seq() { return soft_seq.fetch_add(1, std::memory_order_relaxed); }

// A processor's tasklets, and whether a thread of the host (a wire's
// reader) owns its softirq work: the loop leaves an owned processor's
// queue to its owners. `kicked`: an owner has been woken for work queued
// since its last run.
struct alignas(64) SoftCpu {
  std::mutex mu;
  std::deque<Queued<tasklet_struct>> q;
  std::atomic<int> owners{0};
  std::atomic<bool> kicked{false};
};
SoftCpu soft_cpu[NR_CPUS];

// The owners of each processor, for their wake calls (under owner_mutex).
struct SoftOwner {
  void (*wake)(void*);
  void* ctx;
};
std::mutex owner_mutex;
std::vector<SoftOwner> soft_owners[NR_CPUS];
thread_local int owned_cpu = -1;
thread_local void* owned_ctx = nullptr;
std::atomic<unsigned> next_owned_cpu{0};
thread_local const tasklet_struct* running_tasklet = nullptr;

std::mutex soft_mutex;  // the work queue, and who runs a work item
std::condition_variable soft_cv;
std::deque<Queued<work_struct>> works;
const void* running_soft = nullptr;
const task_struct* soft_runner = nullptr;

// Wakes the real-time driver early: soft work nobody else runs was queued.
void rt_kick();

u64 now_j64() { return jiffies64.load(std::memory_order_relaxed); }
u32 j32(u64 j) { return INITIAL_JIFFIES + u32(j); }

// Takes the entry out of the queue, its node kept for a later arming.
void unqueue_locked(TimerQueue::iterator it) {
  TimerQueue::node_type node = pending.extract(it);
  if (spare_count < kSpareNodes) spare_nodes[spare_count++] = std::move(node);
}

void erase_locked(timer_list* t) {
  auto it = pending.find({t->due64, t->seq});
  while (it != pending.end() && it->second != t) ++it;
  if (it != pending.end()) unqueue_locked(it);
  t->pending = false;
}

void arm_locked(timer_list* t, u32 expires) {
  if (!t->callback && !t->function) panic("timer %p armed without a function\n", static_cast<void*>(t));
  if (t->pending) erase_locked(t);
  t->expires = expires;
  u64 now = now_j64();
  s32 delta = s32(expires - j32(now));
  u64 due = delta <= 0 ? now : now + u64(delta);
  t->due64 = due < base_clk ? base_clk : due;
  t->seq = next_seq++;
  t->pending = true;
  if (spare_count) {
    TimerQueue::node_type node = std::move(spare_nodes[--spare_count]);
    node.key() = {t->due64, t->seq};
    node.mapped() = t;
    pending.insert(std::move(node));
  } else {
    pending.emplace(std::make_pair(t->due64, t->seq), t);
  }
}

// Runs every timer due at a jiffy the clock has reached, in expiry order,
// tick by tick.
u64 run_timers() {
  u64 ran = 0;
  std::unique_lock<std::mutex> g(base_mutex);
  for (;;) {
    if (!pending.empty() && pending.begin()->first.first < base_clk) {
      timer_list* t = pending.begin()->second;
      unqueue_locked(pending.begin());
      t->pending = false;
      running_timer = t;
      timer_runner = get_current();
      auto cb = t->callback;
      auto fn = t->function;
      unsigned long data = t->data;
      g.unlock();
      {
        platform::SoftirqScope soft;
        if (cb) {
          cb(t);
        } else {
          fn(data);
        }
      }
      // The callback may have freed the timer: only the base is touched.
      g.lock();
      running_timer = nullptr;
      timer_runner = nullptr;
      base_cv.notify_all();
      ran++;
      continue;
    }
    u64 now = now_j64();
    if (base_clk > now) break;
    // Next tick, or straight to the next due jiffy when nothing is due
    // before it.
    u64 next = pending.empty() ? now + 1 : pending.begin()->first.first + 1;
    base_clk = next < now + 1 ? (next > base_clk ? next : base_clk + 1) : now + 1;
  }
  return ran;
}

template <typename T>
bool take_front(std::deque<Queued<T>>& q, u64 limit, T** out) {
  if (q.empty() || q.front().seq >= limit) return false;
  *out = q.front().item;
  q.pop_front();
  return true;
}

// Takes the oldest tasklet of `cpu`'s queue scheduled before `limit` and
// runs it. A disabled one, or one that still runs on another thread (it
// was scheduled again while it ran), goes back to the end of the queue for
// a later round. 0: nothing left before the limit; 1: one ran; 2: one was
// put back.
int run_one_tasklet(SoftCpu& sc, u64 limit) {
  tasklet_struct* t = nullptr;
  {
    std::lock_guard<std::mutex> g(sc.mu);
    if (!take_front(sc.q, limit, &t)) return 0;
    if (t->disabled.load() || (t->state.load() & 2)) {
      // Stays scheduled until it is enabled again (or its run ends).
      sc.q.push_back({t, next_soft_seq()});
      return 2;
    }
    t->state.fetch_or(2);
    t->state.fetch_and(~1);
  }
  running_tasklet = t;
  {
    platform::SoftirqScope soft;
    t->func(t->data);
  }
  running_tasklet = nullptr;
  t->state.fetch_and(~2);
  return 1;
}

u64 front_seq(SoftCpu& sc) {
  std::lock_guard<std::mutex> g(sc.mu);
  return sc.q.empty() ? UINT64_MAX : sc.q.front().seq;
}

bool owned(unsigned cpu) { return soft_cpu[cpu].owners.load(std::memory_order_acquire) > 0; }

// The queue of the processor nobody owns whose oldest tasklet is the
// oldest of all, before `limit` (-1: none).
int oldest_unowned(u64 limit) {
  int best = -1;
  u64 best_seq = limit;
  for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
    if (owned(cpu)) continue;
    u64 seq = front_seq(soft_cpu[cpu]);
    if (seq < best_seq) {
      best_seq = seq;
      best = int(cpu);
    }
  }
  return best;
}

bool unowned_tasklets_left() {
  for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
    if (!owned(cpu) && front_seq(soft_cpu[cpu]) != UINT64_MAX) return true;
  return false;
}

// Runs tasklets of the processors nobody owns, then work items, in rounds:
// what is queued during a round runs in the next one.
u64 run_soft() {
  u64 ran = 0;
  for (int round = 0; round < kMaxSoftRounds; round++) {
    u64 ran_before = ran;
    ran += platform::rcu_process_callbacks();
    const u64 limit = soft_seq.load();
    for (;;) {
      int cpu = oldest_unowned(limit);
      if (cpu >= 0) {
        if (run_one_tasklet(soft_cpu[cpu], limit) == 1) ran++;
        continue;
      }
      work_struct* w = nullptr;
      {
        std::lock_guard<std::mutex> g(soft_mutex);
        if (!take_front(works, limit, &w)) break;
        running_soft = w;
        soft_runner = get_current();
        w->state.fetch_and(~1);
      }
      // May free or requeue itself: not touched afterwards.
      w->func(w);
      {
        std::lock_guard<std::mutex> g(soft_mutex);
        running_soft = nullptr;
        soft_runner = nullptr;
      }
      soft_cv.notify_all();
      ran++;
    }
    if (ran == ran_before) break;
  }
  return ran;
}

// Waits until the tasklet `t` does not run on another thread.
void wait_tasklet_idle(const tasklet_struct* t, const char* what) {
  if (running_tasklet == t) panic("%s: called from the item's own function\n", what);
  while (t->state.load() & 2) std::this_thread::yield();
}

// Waits until the soft item `p` is not running on another thread.
void wait_soft_idle(const void* p, const char* what) {
  std::unique_lock<std::mutex> g(soft_mutex);
  while (running_soft == p) {
    if (soft_runner == get_current()) panic("%s: called from the item's own function\n", what);
    soft_cv.wait(g);
  }
}

void set_mono(u64 ns) {
  mono_ns.store(ns, std::memory_order_relaxed);
  u64 j = (ns - kMonoStartNs) / kNsPerJiffy;
  jiffies64.store(j, std::memory_order_relaxed);
  platform::jiffies_now.store(j32(j), std::memory_order_relaxed);
}

u64 advance_locked(u64 ms) {
  u64 target = ktime_get_ns() + ms * NSEC_PER_MSEC;
  u64 ran = run_timers() + run_soft();
  for (;;) {
    // Ticks with nothing to run are skipped: straight to the jiffy of the
    // next timer (each callback still sees its own jiffy).
    u64 next_j = now_j64() + 1;
    bool soft_left;
    {
      std::lock_guard<std::mutex> s(soft_mutex);
      soft_left = !works.empty();
    }
    soft_left = soft_left || unowned_tasklets_left();
    if (!soft_left) {
      std::lock_guard<std::mutex> b(base_mutex);
      u64 due = pending.empty() ? UINT64_MAX : pending.begin()->first.first;
      if (due > next_j) next_j = due;
    }
    u64 max_j = (target - kMonoStartNs) / kNsPerJiffy;
    if (next_j > max_j) break;
    u64 next_tick = kMonoStartNs + next_j * kNsPerJiffy;
    set_mono(next_tick);
    ran += run_timers();
    ran += run_soft();
  }
  // A wait inside a work item may have moved the clock past the target
  // already: it never goes back.
  if (target > ktime_get_ns()) set_mono(target);
  return ran;
}

std::mutex rt_mutex;
std::atomic<bool> rt_stop{false};
std::atomic<bool> rt_running{false};
std::thread rt_thread;
// The driver sleeps a millisecond at most; soft work for it cuts that short.
std::mutex rt_wait_mutex;
std::condition_variable rt_cv;
std::atomic<bool> rt_kicked{false};

void rt_kick() {
  if (!rt_running.load(std::memory_order_relaxed) || rt_kicked.exchange(true)) return;
  std::lock_guard<std::mutex> g(rt_wait_mutex);
  rt_cv.notify_one();
}

}  // namespace

u64 get_jiffies_64() { return u64(INITIAL_JIFFIES) + now_j64(); }

u64 ktime_get_ns() { return mono_ns.load(std::memory_order_relaxed); }
u64 ktime_get_raw_ns() { return ktime_get_ns(); }
u64 ktime_get_real_ns() { return u64(s64(ktime_get_ns()) + wall_offset_ns.load()); }
s64 ktime_get_seconds() { return s64(ktime_get_ns() / NSEC_PER_SEC); }
s64 ktime_get_real_seconds() { return s64(ktime_get_real_ns() / NSEC_PER_SEC); }
static void ns_to_ts(u64 ns, timespec64* ts) {
  ts->tv_sec = s64(ns / NSEC_PER_SEC);
  ts->tv_nsec = long(ns % NSEC_PER_SEC);
}
void getrawmonotonic64(timespec64* ts) { ns_to_ts(ktime_get_raw_ns(), ts); }
void ktime_get_ts64(timespec64* ts) { ns_to_ts(ktime_get_ns(), ts); }
void ktime_get_real_ts64(timespec64* ts) { ns_to_ts(ktime_get_real_ns(), ts); }
void do_gettimeofday(timeval_k* tv) {
  u64 ns = ktime_get_real_ns();
  tv->tv_sec = s64(ns / NSEC_PER_SEC);
  tv->tv_usec = long((ns % NSEC_PER_SEC) / 1000);
}

void init_timer(timer_list* t) {
  t->pending = false;
  t->running_on.store(nullptr);
}

void setup_timer(timer_list* t, void (*fn)(unsigned long), unsigned long data) {
  init_timer(t);
  t->function = fn;
  t->data = data;
  t->callback = nullptr;
}

void timer_setup(timer_list* t, void (*fn)(timer_list*), unsigned) {
  init_timer(t);
  t->callback = fn;
  t->function = nullptr;
}

void add_timer(timer_list* t) {
  std::lock_guard<std::mutex> g(base_mutex);
  if (t->pending) panic("add_timer: timer already pending\n");
  arm_locked(t, t->expires);
}

int mod_timer(timer_list* t, u32 expires) {
  std::lock_guard<std::mutex> g(base_mutex);
  int was = t->pending;
  arm_locked(t, expires);
  return was;
}

int del_timer(timer_list* t) {
  std::lock_guard<std::mutex> g(base_mutex);
  int was = t->pending;
  if (was) erase_locked(t);
  return was;
}

int del_timer_sync(timer_list* t) {
  std::unique_lock<std::mutex> g(base_mutex);
  for (;;) {
    if (running_timer == t) {
      // The loop runner runs one callback at a time: waiting for our own
      // would never end (on the target it deadlocks as well).
      if (timer_runner == get_current()) panic("del_timer_sync: called from the timer's own callback\n");
      base_cv.wait(g);
      continue;
    }
    // The callback may have armed it again while we waited: delete that too.
    int was = t->pending;
    if (was) erase_locked(t);
    return was;
  }
}

int timer_pending(const timer_list* t) {
  std::lock_guard<std::mutex> g(base_mutex);
  return t->pending;
}

void tasklet_init(tasklet_struct* t, void (*fn)(unsigned long), unsigned long data) {
  t->func = fn;
  t->data = data;
  t->state.store(0);
  t->disabled.store(0);
}

namespace {

void wake_owner(unsigned cpu) {
  std::lock_guard<std::mutex> g(owner_mutex);
  if (!soft_owners[cpu].empty()) {
    const SoftOwner& o = soft_owners[cpu].front();
    o.wake(o.ctx);
  } else {
    rt_kick();
  }
}

// Work queued on `cpu`: its owners run it after their read batch, or the
// loop when nobody owns it. An owner that queues on its own processor runs
// the work itself; anyone else wakes one owner (once until it runs).
void soft_queued(unsigned cpu) {
  SoftCpu& sc = soft_cpu[cpu];
  if (!owned(cpu)) {
    rt_kick();
    return;
  }
  if (owned_cpu == int(cpu) || sc.kicked.exchange(true)) return;
  wake_owner(cpu);
}

void schedule_on(tasklet_struct* t, bool hi) {
  const unsigned cpu = smp_processor_id();
  SoftCpu& sc = soft_cpu[cpu];
  {
    std::lock_guard<std::mutex> g(sc.mu);
    if (t->state.fetch_or(1) & 1) return;
    if (hi)
      sc.q.push_front({t, 0});
    else
      sc.q.push_back({t, next_soft_seq()});
  }
  soft_queued(cpu);
}

}  // namespace

void tasklet_schedule(tasklet_struct* t) { schedule_on(t, false); }

void tasklet_hi_schedule(tasklet_struct* t) { schedule_on(t, true); }

void tasklet_kill(tasklet_struct* t) {
  for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
    SoftCpu& sc = soft_cpu[cpu];
    std::lock_guard<std::mutex> g(sc.mu);
    for (auto it = sc.q.begin(); it != sc.q.end();) {
      if (it->item == t) it = sc.q.erase(it); else ++it;
    }
  }
  t->state.fetch_and(~1);
  wait_tasklet_idle(t, "tasklet_kill");
}

void tasklet_disable(tasklet_struct* t) {
  t->disabled.fetch_add(1);
  wait_tasklet_idle(t, "tasklet_disable");
}
void tasklet_enable(tasklet_struct* t) { t->disabled.fetch_sub(1); }

void INIT_WORK(work_struct* w, void (*fn)(work_struct*)) {
  w->func = fn;
  w->state.store(0);
}

static void delayed_work_timer(timer_list* t) {
  delayed_work* dw = container_of(t, delayed_work, timer);
  std::lock_guard<std::mutex> g(soft_mutex);
  works.push_back({&dw->work, next_soft_seq()});
}

void INIT_DELAYED_WORK(delayed_work* w, void (*fn)(work_struct*)) {
  INIT_WORK(&w->work, fn);
  timer_setup(&w->timer, delayed_work_timer, 0);
}

bool schedule_work(work_struct* w) {
  {
    std::lock_guard<std::mutex> g(soft_mutex);
    if (w->state.fetch_or(1) & 1) return false;
    works.push_back({w, next_soft_seq()});
  }
  rt_kick();
  return true;
}

bool schedule_delayed_work(delayed_work* w, u32 delay) {
  {
    std::lock_guard<std::mutex> g(soft_mutex);
    if (w->work.state.fetch_or(1) & 1) return false;
    if (delay == 0) {
      works.push_back({&w->work, next_soft_seq()});
      return true;
    }
  }
  mod_timer(&w->timer, jiffies + delay);
  return true;
}

static bool unqueue_work(work_struct* w) {
  std::lock_guard<std::mutex> g(soft_mutex);
  bool was = false;
  for (auto it = works.begin(); it != works.end();) {
    if (it->item == w) {
      it = works.erase(it);
      was = true;
    } else {
      ++it;
    }
  }
  w->state.fetch_and(~1);
  return was;
}

bool cancel_work_sync(work_struct* w) {
  bool was = unqueue_work(w);
  wait_soft_idle(w, "cancel_work_sync");
  return was;
}

bool cancel_delayed_work(delayed_work* w) {
  bool was = del_timer(&w->timer);
  return unqueue_work(&w->work) || was;
}

bool cancel_delayed_work_sync(delayed_work* w) {
  bool was = del_timer_sync(&w->timer);
  return cancel_work_sync(&w->work) || was;
}

bool mod_delayed_work_on_system(delayed_work* w, u32 delay) {
  bool was = cancel_delayed_work(w);
  schedule_delayed_work(w, delay);
  return was;
}

namespace {
workqueue_struct system_wq_struct = {"events"};
}
workqueue_struct* system_wq = &system_wq_struct;

workqueue_struct* alloc_workqueue(const char* name, unsigned, int) {
  auto* wq = static_cast<workqueue_struct*>(kzalloc(sizeof(workqueue_struct), GFP_KERNEL));
  if (wq) snprintf(wq->name, sizeof wq->name, "%s", name ? name : "");
  return wq;
}
bool queue_work(workqueue_struct*, work_struct* w) { return schedule_work(w); }
bool queue_delayed_work(workqueue_struct*, delayed_work* w, u32 delay) {
  return schedule_delayed_work(w, delay);
}
bool mod_delayed_work(workqueue_struct*, delayed_work* w, u32 delay) {
  return mod_delayed_work_on_system(w, delay);
}
void flush_workqueue(workqueue_struct*) { flush_scheduled_work(); }
void destroy_workqueue(workqueue_struct* wq) {
  if (!wq) return;
  flush_scheduled_work();
  if (wq != system_wq) kfree(wq);
}

void flush_scheduled_work() {
  might_sleep();
  std::lock_guard<std::recursive_mutex> g(loop_mutex);
  run_soft();
}

namespace platform {

u64 advance(u64 ms) {
  std::lock_guard<std::recursive_mutex> g(loop_mutex);
  return advance_locked(ms);
}

u64 run_pending() {
  std::lock_guard<std::recursive_mutex> g(loop_mutex);
  return run_timers() + run_soft();
}

u64 poll_loop() {
  if (rt_running.load()) return 0;
  std::unique_lock<std::recursive_mutex> g(loop_mutex, std::try_to_lock);
  if (!g.owns_lock()) return 0;
  return run_timers() + run_soft();
}

u64 idle_advance(u64 max_ms) {
  if (rt_running.load()) return 0;
  std::unique_lock<std::recursive_mutex> g(loop_mutex, std::try_to_lock);
  if (!g.owns_lock()) return 0;
  u64 ms = next_timer_ms();
  if (ms > max_ms) ms = max_ms;
  if (ms == 0) return 0;
  advance_locked(ms);
  return ms;
}

u64 next_timer_ms() {
  std::lock_guard<std::mutex> g(base_mutex);
  if (pending.empty()) return UINT64_MAX;
  u64 due = pending.begin()->first.first;
  u64 due_ns = kMonoStartNs + due * kNsPerJiffy;
  u64 now = ktime_get_ns();
  return due_ns <= now ? 0 : (due_ns - now + NSEC_PER_MSEC - 1) / NSEC_PER_MSEC;
}

size_t timers_pending_count() {
  std::lock_guard<std::mutex> g(base_mutex);
  return pending.size();
}

void clock_reset() {
  std::lock_guard<std::recursive_mutex> g(loop_mutex);
  std::lock_guard<std::mutex> b(base_mutex);
  if (!pending.empty()) panic("clock_reset: %zu timers still pending\n", pending.size());
  set_mono(kMonoStartNs);
  base_clk = 1;
  wall_offset_ns.store(s64(kWallStartNs) - s64(kMonoStartNs));
}

void set_wall_clock_ns(u64 ns) { wall_offset_ns.store(s64(ns) - s64(ktime_get_ns())); }

size_t loop_discard_all() {
  std::lock_guard<std::recursive_mutex> g(loop_mutex);
  size_t n = 0;
  {
    std::lock_guard<std::mutex> b(base_mutex);
    n += pending.size();
    // Their memory may be gone: do not touch the timers themselves.
    pending.clear();
  }
  n += rcu_discard_callbacks();
  for (SoftCpu& sc : soft_cpu) {
    std::lock_guard<std::mutex> g(sc.mu);
    n += sc.q.size();
    sc.q.clear();
  }
  std::lock_guard<std::mutex> s(soft_mutex);
  n += works.size();
  works.clear();
  return n;
}

void realtime_start() {
  std::lock_guard<std::mutex> g(rt_mutex);
  if (rt_thread.joinable()) return;
  rt_stop.store(false);
  rt_running.store(true);
  rt_thread = std::thread([] {
    auto last = std::chrono::steady_clock::now();
    u64 carry_us = 0;
    while (!rt_stop.load()) {
      {
        std::unique_lock<std::mutex> g(rt_wait_mutex);
        rt_cv.wait_for(g, std::chrono::milliseconds(1), [] { return rt_kicked.load(); });
      }
      rt_kicked.store(false);
      auto now = std::chrono::steady_clock::now();
      carry_us += u64(std::chrono::duration_cast<std::chrono::microseconds>(now - last).count());
      last = now;
      u64 ms = carry_us / 1000;
      carry_us %= 1000;
      advance(ms);
    }
  });
}

void realtime_stop() {
  std::lock_guard<std::mutex> g(rt_mutex);
  if (!rt_thread.joinable()) return;
  rt_stop.store(true);
  rt_thread.join();
  rt_running.store(false);
}

bool realtime_running() { return rt_running.load(); }

unsigned softirq_pick_cpu() { return next_owned_cpu.fetch_add(1) % NR_CPUS; }

void softirq_own_cpu(unsigned cpu, void (*wake)(void*), void* ctx) {
  if (cpu >= NR_CPUS) panic("softirq_own_cpu: cpu %u out of range\n", cpu);
  if (owned_cpu >= 0) panic("softirq_own_cpu: the thread owns processor %d already\n", owned_cpu);
  {
    std::lock_guard<std::mutex> g(owner_mutex);
    soft_owners[cpu].push_back({wake, ctx});
  }
  soft_cpu[cpu].owners.fetch_add(1, std::memory_order_acq_rel);
  owned_cpu = int(cpu);
  owned_ctx = ctx;
  prefer_cpu(cpu);
}

void softirq_disown_cpu() {
  if (owned_cpu < 0) return;
  const unsigned cpu = unsigned(owned_cpu);
  void* const ctx = owned_ctx;
  owned_cpu = -1;
  owned_ctx = nullptr;
  {
    std::lock_guard<std::mutex> g(owner_mutex);
    auto& v = soft_owners[cpu];
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it->ctx == ctx) {
        v.erase(it);
        break;
      }
    }
  }
  // What is left there goes to the remaining owners, or to the loop.
  if (soft_cpu[cpu].owners.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    rt_kick();
  } else if (front_seq(soft_cpu[cpu]) != UINT64_MAX) {
    wake_owner(cpu);
  }
}

bool softirq_run_local() {
  if (owned_cpu >= 0) prefer_cpu(unsigned(owned_cpu));
  SoftirqScope soft;
  const unsigned cpu = unsigned(held_cpu());
  SoftCpu& sc = soft_cpu[cpu];
  sc.kicked.store(false);
  for (int round = 0; round < kMaxSoftRounds; round++) {
    const u64 limit = soft_seq.load();
    int ran = 0, r;
    while ((r = run_one_tasklet(sc, limit)) != 0) ran += r == 1;
    if (!ran) break;
  }
  bool left = front_seq(sc) != UINT64_MAX;
  // Held elsewhere, the own processor's work waits for the next call.
  if (owned_cpu >= 0 && unsigned(owned_cpu) != cpu) left = left || front_seq(soft_cpu[owned_cpu]) != UINT64_MAX;
  return left;
}

}  // namespace platform
