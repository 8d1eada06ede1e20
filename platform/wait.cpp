/*
 * Puts host threads to sleep on wait queues and builds counting completions and msleep from the
 * same loop. Waits meet in wait_until_at, which tests the condition, runs pending work through
 * poll_loop, sleeps a short slice and, after an idle spell, pushes virtual time on. A waker makes
 * its condition true first and then calls wake_up, whose counter tells a sleeper that something
 * changed. Completions keep their count under the queue's own mutex.
 */
#include "platform/wait.h"

#include <chrono>
#include <mutex>
#include <new>

#include "platform/printk.h"
#include "platform/time.h"

namespace {
// How long a virtual-time waiter sleeps between looks, and how long nothing
// must have happened before it moves the clock itself.
constexpr auto kPollSlice = std::chrono::milliseconds(2);
constexpr auto kIdleBeforeDrive = std::chrono::milliseconds(10);
}  // namespace

wait_queue_head_t::wait_queue_head_t() = default;
wait_queue_head_t::~wait_queue_head_t() = default;

void init_waitqueue_head(wait_queue_head_t* q) {
  // Raw allocator memory holds no live objects, so the members are built in place; doing this to a
  // queue with waiters would replace a mutex in use.
  new (&q->m) std::mutex;
  new (&q->cv) std::condition_variable;
  new (&q->wakeups) std::atomic<u64>(0);
}

void wake_up(wait_queue_head_t* q) {
  {
    std::lock_guard<std::mutex> g(q->m);
    // Counting under the mutex closes the gap in which a waiter has tested the counter but has not
    // yet gone to sleep.
    q->wakeups++;
  }
  q->cv.notify_all();
}
void wake_up_interruptible(wait_queue_head_t* q) { wake_up(q); }
void wake_up_all(wait_queue_head_t* q) { wake_up(q); }

namespace platform {

// Waiters look at their task's signal at least every kPollSlice, so setting
// the flag is all an injection needs.
void inject_signal(task_struct* task) { (task ? task : get_current())->sigpending.store(1); }

int wait_until_at(wait_queue_head_t* q, bool interruptible, u32 timeout_j, bool (*cond)(void*),
                  void* arg, const char* file, int line, u32* remaining) {
  might_sleep_check("wait", file, line);
  u64 start = get_jiffies_64();
  u64 deadline = start + timeout_j;
  auto idle_since = std::chrono::steady_clock::now();
  for (;;) {
    // Read before the condition: a wake-up between the two is not lost.
    u64 seen = q->wakeups.load();
    if (cond(arg)) {
      if (remaining) {
        // With 25 jiffies allowed and none used this reports 25; a condition that turns true at or
        // after the deadline still reports 1, since 0 would read as a timeout.
        u64 now = get_jiffies_64();
        *remaining = timeout_j == 0 ? 0 : (now >= deadline ? 1 : u32(deadline - now));
      }
      return 0;
    }
    if (interruptible && signal_pending(current)) return -ERESTARTSYS;
    u64 now = get_jiffies_64();
    if (timeout_j && now >= deadline) return -ETIME;
    // Work that ran may have changed the condition, so it is tested again before any sleep.
    if (poll_loop() > 0) {
      idle_since = std::chrono::steady_clock::now();
      continue;
    }
    bool woken;
    {
      std::unique_lock<std::mutex> g(q->m);
      woken = q->cv.wait_for(g, kPollSlice, [&] { return q->wakeups.load() != seen; });
    }
    auto t = std::chrono::steady_clock::now();
    if (woken) {
      idle_since = t;
      continue;
    }
    if (t - idle_since < kIdleBeforeDrive) continue;
    // Nothing happened for a while: let virtual time move to the next timer
    // or to our own deadline.
    u64 max_ms = UINT64_MAX;
    if (timeout_j) {
      u64 deadline_ns_left = (deadline - now) * (NSEC_PER_SEC / HZ);
      // Rounded up to whole milliseconds: a remainder of 1 ns still asks for 1 ms, so the clock
      // can reach the deadline.
      max_ms = (deadline_ns_left + NSEC_PER_MSEC - 1) / NSEC_PER_MSEC;
    }
    if (idle_advance(max_ms) > 0) idle_since = std::chrono::steady_clock::now();
  }
}

int wait_until(wait_queue_head_t* q, bool interruptible, u32 timeout_j, bool (*cond)(void*),
               void* arg) {
  return wait_until_at(q, interruptible, timeout_j, cond, arg, __FILE__, __LINE__, nullptr);
}

}  // namespace platform

void poll_wait(struct file*, wait_queue_head_t* q, poll_table* pt) {
  if (!pt || !q) return;
  for (int i = 0; i < pt->count; i++)
    if (pt->queues[i] == q) return;
  if (pt->count < int(sizeof pt->queues / sizeof pt->queues[0])) pt->queues[pt->count++] = q;
}

namespace {
// A count at this value means done for good: complete and take_done leave it alone until the
// completion is initialised again.
constexpr unsigned kDoneAll = ~0u;
}

void init_completion(completion* c) {
  init_waitqueue_head(&c->wait);
  c->done = 0;
}

void reinit_completion(completion* c) {
  std::lock_guard<std::mutex> g(c->wait.m);
  c->done = 0;
}

void complete(completion* c) {
  {
    std::lock_guard<std::mutex> g(c->wait.m);
    if (c->done != kDoneAll) c->done++;
  }
  wake_up(&c->wait);
}

void complete_all(completion* c) {
  {
    std::lock_guard<std::mutex> g(c->wait.m);
    c->done = kDoneAll;
  }
  wake_up(&c->wait);
}

// Serves as the wait condition and also changes state: a true result uses up one complete. Of two
// waiters woken by one complete, the first to get the mutex goes on and the other sleeps again. It
// locks the queue's mutex itself, so the caller must not hold it.
static bool take_done(completion* c) {
  std::lock_guard<std::mutex> g(c->wait.m);
  if (c->done == 0) return false;
  if (c->done != kDoneAll) c->done--;
  return true;
}

void wait_for_completion(completion* c) {
  platform::wait_until_fn_at(&c->wait, false, 0, [c] { return take_done(c); }, __FILE__, __LINE__,
                             nullptr);
}

unsigned long wait_for_completion_timeout(completion* c, unsigned long timeout_j) {
  long r = platform::wait_event_timeout_fn(&c->wait, false, long(timeout_j),
                                           [c] { return take_done(c); }, __FILE__, __LINE__);
  return r > 0 ? static_cast<unsigned long>(r) : 0;
}

int wait_for_completion_interruptible(completion* c) {
  return platform::wait_until_fn_at(&c->wait, true, 0, [c] { return take_done(c); }, __FILE__,
                                    __LINE__, nullptr);
}

bool try_wait_for_completion(completion* c) { return take_done(c); }

bool completion_done(completion* c) {
  std::lock_guard<std::mutex> g(c->wait.m);
  return c->done != 0;
}

void msleep(unsigned ms) {
  if (!ms) return;
  wait_queue_head_t q;
  // Nobody wakes this queue: the wait ends with its timeout.
  platform::wait_event_timeout_fn(&q, false, long(msecs_to_jiffies(ms)), [] { return false; }, __FILE__, __LINE__);
}
