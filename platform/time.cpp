#include "platform/time.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/printk.h"
#include "platform/sched.h"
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

std::atomic<u64> mono_ns{kMonoStartNs};
std::atomic<s64> wall_offset_ns{s64(kWallStartNs) - s64(kMonoStartNs)};
// 64-bit jiffies count since start; the 32-bit value is INITIAL_JIFFIES + it.
std::atomic<u64> jiffies64{0};

// Timer base: pending timers ordered by (due jiffy, arming order).
std::recursive_mutex loop_mutex;  // one runner of the loop at a time
std::mutex base_mutex;
std::condition_variable base_cv;
std::multimap<std::pair<u64, u64>, timer_list*> pending;
u64 next_seq = 1;

std::mutex soft_mutex;
std::deque<tasklet_struct*> tasklets;
std::deque<work_struct*> works;

u64 now_j64() { return jiffies64.load(std::memory_order_relaxed); }

void erase_locked(timer_list* t) {
  auto it = pending.find({t->due64, t->seq});
  while (it != pending.end() && it->second != t) ++it;
  if (it != pending.end()) pending.erase(it);
  t->pending = false;
}

void arm_locked(timer_list* t, u32 expires) {
  if (t->pending) erase_locked(t);
  t->expires = expires;
  s32 delta = s32(expires - jiffies);
  u64 now = now_j64();
  t->due64 = delta <= 0 ? now : now + u64(delta);
  t->seq = next_seq++;
  t->pending = true;
  pending.emplace(std::make_pair(t->due64, t->seq), t);
}

void fire(timer_list* t) {
  platform::SoftirqScope soft;
  if (t->callback) {
    t->callback(t);
  } else if (t->function) {
    t->function(t->data);
  }
}

// Runs every timer due at or before the current jiffy.
u64 run_timers() {
  u64 ran = 0;
  for (;;) {
    timer_list* t;
    {
      std::lock_guard<std::mutex> g(base_mutex);
      if (pending.empty() || pending.begin()->first.first > now_j64()) break;
      t = pending.begin()->second;
      pending.erase(pending.begin());
      t->pending = false;
      t->running_on.store(&base_mutex);
    }
    fire(t);
    {
      std::lock_guard<std::mutex> g(base_mutex);
      t->running_on.store(nullptr);
    }
    base_cv.notify_all();
    ran++;
  }
  return ran;
}

u64 run_soft() {
  u64 ran = 0;
  for (;;) {
    tasklet_struct* t = nullptr;
    work_struct* w = nullptr;
    {
      std::lock_guard<std::mutex> g(soft_mutex);
      if (!tasklets.empty()) {
        t = tasklets.front();
        tasklets.pop_front();
      } else if (!works.empty()) {
        w = works.front();
        works.pop_front();
      } else {
        break;
      }
    }
    if (t) {
      if (t->disabled.load()) {
        std::lock_guard<std::mutex> g(soft_mutex);
        tasklets.push_back(t);
        break;
      }
      t->state.fetch_or(2);
      t->state.fetch_and(~1);
      {
        platform::SoftirqScope soft;
        t->func(t->data);
      }
      t->state.fetch_and(~2);
    } else {
      w->state.fetch_or(2);
      w->state.fetch_and(~1);
      w->func(w);
      w->state.fetch_and(~2);
    }
    base_cv.notify_all();
    ran++;
  }
  return ran;
}

void set_mono(u64 ns) {
  mono_ns.store(ns, std::memory_order_relaxed);
  u64 j = (ns - kMonoStartNs) / kNsPerJiffy;
  jiffies64.store(j, std::memory_order_relaxed);
  platform::jiffies_now.store(INITIAL_JIFFIES + u32(j), std::memory_order_relaxed);
}

std::atomic<bool> rt_stop{false};
std::thread rt_thread;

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
  int was = t->pending;
  if (was) erase_locked(t);
  // Wait for a callback running on another thread; the loop runner itself
  // may not wait for its own callback (that deadlocks on the target too).
  if (t->running_on.load() != nullptr) {
    if (loop_mutex.try_lock()) {
      // We hold the loop: the callback can only be our own caller.
      loop_mutex.unlock();
      if (t->running_on.load() != nullptr && in_softirq())
        panic("del_timer_sync: called from the timer's own callback\n");
    }
    base_cv.wait(g, [t] { return t->running_on.load() == nullptr; });
  }
  return was;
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

void tasklet_schedule(tasklet_struct* t) {
  if (t->state.fetch_or(1) & 1) return;
  std::lock_guard<std::mutex> g(soft_mutex);
  tasklets.push_back(t);
}

void tasklet_hi_schedule(tasklet_struct* t) {
  if (t->state.fetch_or(1) & 1) return;
  std::lock_guard<std::mutex> g(soft_mutex);
  tasklets.push_front(t);
}

void tasklet_kill(tasklet_struct* t) {
  {
    std::lock_guard<std::mutex> g(soft_mutex);
    for (auto it = tasklets.begin(); it != tasklets.end();) {
      if (*it == t) it = tasklets.erase(it); else ++it;
    }
  }
  t->state.fetch_and(~1);
  while (t->state.load() & 2) std::this_thread::yield();
}

void tasklet_disable(tasklet_struct* t) { t->disabled.fetch_add(1); }
void tasklet_enable(tasklet_struct* t) { t->disabled.fetch_sub(1); }

void INIT_WORK(work_struct* w, void (*fn)(work_struct*)) {
  w->func = fn;
  w->state.store(0);
}

static void delayed_work_timer(timer_list* t) {
  delayed_work* dw = container_of(t, delayed_work, timer);
  std::lock_guard<std::mutex> g(soft_mutex);
  works.push_back(&dw->work);
}

void INIT_DELAYED_WORK(delayed_work* w, void (*fn)(work_struct*)) {
  INIT_WORK(&w->work, fn);
  timer_setup(&w->timer, delayed_work_timer, 0);
}

bool schedule_work(work_struct* w) {
  if (w->state.fetch_or(1) & 1) return false;
  std::lock_guard<std::mutex> g(soft_mutex);
  works.push_back(w);
  return true;
}

bool schedule_delayed_work(delayed_work* w, u32 delay) {
  if (w->work.state.fetch_or(1) & 1) return false;
  if (delay == 0) {
    std::lock_guard<std::mutex> g(soft_mutex);
    works.push_back(&w->work);
    return true;
  }
  mod_timer(&w->timer, jiffies + delay);
  return true;
}

bool cancel_work_sync(work_struct* w) {
  bool was = false;
  {
    std::lock_guard<std::mutex> g(soft_mutex);
    for (auto it = works.begin(); it != works.end();) {
      if (*it == w) {
        it = works.erase(it);
        was = true;
      } else {
        ++it;
      }
    }
  }
  w->state.fetch_and(~1);
  while (w->state.load() & 2) std::this_thread::yield();
  return was;
}

bool cancel_delayed_work(delayed_work* w) {
  bool was = del_timer(&w->timer);
  {
    std::lock_guard<std::mutex> g(soft_mutex);
    for (auto it = works.begin(); it != works.end();) {
      if (*it == &w->work) {
        it = works.erase(it);
        was = true;
      } else {
        ++it;
      }
    }
  }
  w->work.state.fetch_and(~1);
  return was;
}

bool cancel_delayed_work_sync(delayed_work* w) {
  bool was = del_timer_sync(&w->timer);
  return cancel_work_sync(&w->work) || was;
}

void flush_scheduled_work() {
  std::lock_guard<std::recursive_mutex> g(loop_mutex);
  run_soft();
}

namespace platform {

u64 advance(u64 ms) {
  std::lock_guard<std::recursive_mutex> g(loop_mutex);
  u64 ran = run_timers() + run_soft();
  u64 target = ktime_get_ns() + ms * NSEC_PER_MSEC;
  for (;;) {
    u64 next_tick = kMonoStartNs + (now_j64() + 1) * kNsPerJiffy;
    if (next_tick > target) break;
    set_mono(next_tick);
    ran += run_timers();
    ran += run_soft();
  }
  set_mono(target);
  return ran;
}

u64 run_pending() {
  std::lock_guard<std::recursive_mutex> g(loop_mutex);
  return run_timers() + run_soft();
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
  {
    std::lock_guard<std::mutex> b(base_mutex);
    if (!pending.empty()) panic("clock_reset: %zu timers still pending\n", pending.size());
  }
  set_mono(kMonoStartNs);
  wall_offset_ns.store(s64(kWallStartNs) - s64(kMonoStartNs));
}

void set_wall_clock_ns(u64 ns) { wall_offset_ns.store(s64(ns) - s64(ktime_get_ns())); }

void realtime_start() {
  if (rt_thread.joinable()) return;
  rt_stop.store(false);
  rt_thread = std::thread([] {
    auto last = std::chrono::steady_clock::now();
    u64 carry_us = 0;
    while (!rt_stop.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
  if (!rt_thread.joinable()) return;
  rt_stop.store(true);
  rt_thread.join();
}

bool realtime_running() { return rt_thread.joinable(); }

}  // namespace platform
