// Wait queues and completions. Waits block the calling host thread until
// woken; interruptible waits also end when a signal is injected into the
// waiting task. While a thread waits in virtual time, timers that are due
// still run, so a wait never hangs on a timer nobody drives.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/errno.h"
#include "platform/sched.h"
#include "platform/types.h"

struct wait_queue_head_t {
  std::mutex m;
  std::condition_variable cv;
  std::atomic<u64> wakeups{0};
  wait_queue_head_t();
  ~wait_queue_head_t();
  wait_queue_head_t(const wait_queue_head_t&) = delete;
  wait_queue_head_t& operator=(const wait_queue_head_t&) = delete;
};
#define DECLARE_WAIT_QUEUE_HEAD(x) wait_queue_head_t x
void init_waitqueue_head(wait_queue_head_t* q);
void wake_up(wait_queue_head_t* q);
void wake_up_interruptible(wait_queue_head_t* q);
void wake_up_all(wait_queue_head_t* q);

namespace platform {
// Waits until cond() holds (0), a signal is pending (-ERESTARTSYS, when
// interruptible) or the timeout passes (timeout_j jiffies; 0 = none;
// returns -ETIME). Not callable where sleeping is not allowed.
int wait_until(wait_queue_head_t* q, bool interruptible, u32 timeout_j, bool (*cond)(void*),
               void* arg);
template <typename F>
int wait_until_fn(wait_queue_head_t* q, bool interruptible, u32 timeout_j, F&& f) {
  return wait_until(
      q, interruptible, timeout_j, [](void* a) { return (*static_cast<F*>(a))(); },
      static_cast<void*>(&f));
}
}  // namespace platform

#define wait_event(q, cond) \
  ((void)platform::wait_until_fn(&(q), false, 0, [&]() -> bool { return (cond); }))
#define wait_event_interruptible(q, cond) \
  platform::wait_until_fn(&(q), true, 0, [&]() -> bool { return (cond); })

// Poll support: the caller's table records the queue; the device server
// waits on it.
struct poll_table {
  wait_queue_head_t* queues[8] = {};
  int count = 0;
};
void poll_wait(struct file* f, wait_queue_head_t* q, poll_table* pt);
#define POLLIN 0x0001
#define POLLPRI 0x0002
#define POLLOUT 0x0004
#define POLLERR 0x0008
#define POLLHUP 0x0010
#define POLLNVAL 0x0020
#define POLLRDNORM 0x0040
#define POLLWRNORM 0x0100

struct completion {
  unsigned done = 0;
  wait_queue_head_t wait;
};
void init_completion(completion* c);
void reinit_completion(completion* c);
void complete(completion* c);
void complete_all(completion* c);
void wait_for_completion(completion* c);
// Remaining jiffies (at least 1) or 0 on timeout.
unsigned long wait_for_completion_timeout(completion* c, unsigned long timeout_j);
int wait_for_completion_interruptible(completion* c);
