// Wait queues and completions. Waits block the calling host thread until
// woken; interruptible waits also end when a signal is injected into the
// waiting task (noticed within a couple of milliseconds). In virtual time a
// waiter runs what is pending, and when nothing has woken it for a short
// while (10 ms of host time) it moves the clock to the next timer or to its
// own timeout: a wait never hangs on a timer nobody drives. (So a test that
// wakes a waiter from another thread should not rely on pending timers
// staying unfired meanwhile.)
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <type_traits>

#include "platform/errno.h"
#include "platform/sched.h"
#include "platform/types.h"

// Longest timeout a wait takes (about 99 days of jiffies).
#define MAX_JIFFY_OFFSET_WAIT 0x7ffffffeu

// A queue in memory from kmalloc/kzalloc is made usable by
// init_waitqueue_head (it constructs the members in place).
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
// The same, naming the caller in a might-sleep diagnostic, and reporting the
// jiffies left of the timeout (at least 1) when cond held.
int wait_until_at(wait_queue_head_t* q, bool interruptible, u32 timeout_j, bool (*cond)(void*),
                  void* arg, const char* file, int line, u32* remaining);
template <typename F>
int wait_until_fn(wait_queue_head_t* q, bool interruptible, u32 timeout_j, F&& f) {
  return wait_until(
      q, interruptible, timeout_j, [](void* a) { return (*static_cast<std::remove_reference_t<F>*>(a))(); },
      static_cast<void*>(&f));
}
template <typename F>
int wait_until_fn_at(wait_queue_head_t* q, bool interruptible, u32 timeout_j, F&& f,
                     const char* file, int line, u32* remaining) {
  return wait_until_at(
      q, interruptible, timeout_j, [](void* a) { return (*static_cast<std::remove_reference_t<F>*>(a))(); },
      static_cast<void*>(&f), file, line, remaining);
}
// The kernel's results of the timed waits: remaining jiffies (at least 1)
// when cond held, 0 on timeout, -ERESTARTSYS on a signal.
template <typename F>
long wait_event_timeout_fn(wait_queue_head_t* q, bool interruptible, long timeout_j, F&& f,
                           const char* file, int line) {
  if (timeout_j <= 0) return f() ? 1 : 0;
  u32 t = timeout_j > long(MAX_JIFFY_OFFSET_WAIT) ? u32(MAX_JIFFY_OFFSET_WAIT) : u32(timeout_j);
  u32 left = 0;
  int r = wait_until_fn_at(q, interruptible, t, f, file, line, &left);
  if (r == -ERESTARTSYS) return r;
  if (r != 0) return f() ? 1 : 0;
  return long(left);
}
}  // namespace platform

#define wait_event(q, cond)                                                                \
  ((void)platform::wait_until_fn_at(&(q), false, 0, [&]() -> bool { return (cond); }, __FILE__, \
                                    __LINE__, nullptr))
// 0 when cond holds, -ERESTARTSYS when a signal is pending.
#define wait_event_interruptible(q, cond) \
  platform::wait_until_fn_at(&(q), true, 0, [&]() -> bool { return (cond); }, __FILE__, __LINE__, nullptr)
#define wait_event_timeout(q, cond, timeout)                                                 \
  platform::wait_event_timeout_fn(&(q), false, long(timeout), [&]() -> bool { return (cond); }, \
                                  __FILE__, __LINE__)
#define wait_event_interruptible_timeout(q, cond, timeout)                                  \
  platform::wait_event_timeout_fn(&(q), true, long(timeout), [&]() -> bool { return (cond); }, \
                                  __FILE__, __LINE__)

// Poll support: the caller's table records the queue; the device server
// waits on it.
struct poll_table {
  wait_queue_head_t* queues[8] = {};
  int count = 0;
};
void poll_wait(struct file* f, wait_queue_head_t* q, poll_table* pt);
// Poll bits as the target (MIPS) numbers them: there POLLWRNORM is POLLOUT
// and the generic 0x0100 is POLLWRBAND.
#define POLLIN 0x0001
#define POLLPRI 0x0002
#define POLLOUT 0x0004
#define POLLERR 0x0008
#define POLLHUP 0x0010
#define POLLNVAL 0x0020
#define POLLRDNORM 0x0040
#define POLLRDBAND 0x0080
#define POLLWRNORM POLLOUT
#define POLLWRBAND 0x0100
#define POLLMSG 0x0400
#define POLLREMOVE 0x1000
#define POLLRDHUP 0x2000

struct completion {
  unsigned done = 0;
  wait_queue_head_t wait;
};
#define DECLARE_COMPLETION(x) completion x
void init_completion(completion* c);
void reinit_completion(completion* c);
void complete(completion* c);
void complete_all(completion* c);
void wait_for_completion(completion* c);
// Remaining jiffies (at least 1) or 0 on timeout.
unsigned long wait_for_completion_timeout(completion* c, unsigned long timeout_j);
// 0, or -ERESTARTSYS when a signal is pending.
int wait_for_completion_interruptible(completion* c);
bool try_wait_for_completion(completion* c);
bool completion_done(completion* c);

// Sleeps at least `ms` milliseconds of the kernel's clock (virtual time in
// tests, the wall clock under the real-time driver); signals do not end it.
// Not callable where sleeping is not allowed.
void msleep(unsigned ms);
