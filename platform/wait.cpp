#include "platform/wait.h"

#include <chrono>
#include <mutex>
#include <set>

#include "platform/printk.h"
#include "platform/time.h"

namespace {
// Every live wait queue, so a signal can wake the one its task sleeps on.
std::mutex registry_mutex;
std::set<wait_queue_head_t*>& registry() {
  static std::set<wait_queue_head_t*> r;
  return r;
}
}  // namespace

wait_queue_head_t::wait_queue_head_t() {
  std::lock_guard<std::mutex> g(registry_mutex);
  registry().insert(this);
}

wait_queue_head_t::~wait_queue_head_t() {
  std::lock_guard<std::mutex> g(registry_mutex);
  registry().erase(this);
}

void init_waitqueue_head(wait_queue_head_t*) {}

void wake_up(wait_queue_head_t* q) {
  {
    std::lock_guard<std::mutex> g(q->m);
    q->wakeups++;
  }
  q->cv.notify_all();
}
void wake_up_interruptible(wait_queue_head_t* q) { wake_up(q); }
void wake_up_all(wait_queue_head_t* q) { wake_up(q); }

namespace platform {

void inject_signal(task_struct* task) {
  (task ? task : get_current())->sigpending.store(1);
  std::lock_guard<std::mutex> g(registry_mutex);
  for (auto* q : registry()) wake_up(q);
}

int wait_until(wait_queue_head_t* q, bool interruptible, u32 timeout_j, bool (*cond)(void*),
               void* arg) {
  might_sleep_check("wait", __FILE__, __LINE__);
  u32 start = jiffies;
  for (;;) {
    if (cond(arg)) return 0;
    if (interruptible && signal_pending(current)) return -ERESTARTSYS;
    if (timeout_j && !time_before(jiffies, start + timeout_j)) return -ETIME;
    {
      std::unique_lock<std::mutex> g(q->m);
      u64 seen = q->wakeups.load();
      q->cv.wait_for(g, std::chrono::milliseconds(2), [&] { return q->wakeups.load() != seen; });
    }
    // Let due timers run so a waiter in virtual time is not stuck on them.
    if (!realtime_running()) run_pending();
  }
}

}  // namespace platform

void poll_wait(struct file*, wait_queue_head_t* q, poll_table* pt) {
  if (!pt || !q) return;
  for (int i = 0; i < pt->count; i++)
    if (pt->queues[i] == q) return;
  if (pt->count < int(sizeof pt->queues / sizeof pt->queues[0])) pt->queues[pt->count++] = q;
}

void init_completion(completion* c) { c->done = 0; }
void reinit_completion(completion* c) { c->done = 0; }

void complete(completion* c) {
  {
    std::lock_guard<std::mutex> g(c->wait.m);
    c->done++;
  }
  wake_up(&c->wait);
}

void complete_all(completion* c) {
  {
    std::lock_guard<std::mutex> g(c->wait.m);
    c->done = ~0u / 2;
  }
  wake_up(&c->wait);
}

static bool take_done(completion* c) {
  std::lock_guard<std::mutex> g(c->wait.m);
  if (c->done == 0) return false;
  if (c->done != ~0u / 2) c->done--;
  return true;
}

void wait_for_completion(completion* c) {
  platform::wait_until_fn(&c->wait, false, 0, [c] { return take_done(c); });
}

unsigned long wait_for_completion_timeout(completion* c, unsigned long timeout_j) {
  u32 start = jiffies;
  int r = platform::wait_until_fn(&c->wait, false, u32(timeout_j), [c] { return take_done(c); });
  if (r != 0) return 0;
  u32 used = jiffies - start;
  return used >= timeout_j ? 1 : timeout_j - used;
}

int wait_for_completion_interruptible(completion* c) {
  return platform::wait_until_fn(&c->wait, true, 0, [c] { return take_done(c); });
}
