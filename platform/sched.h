// Execution context of the calling thread: process, softirq (bottom half
// disabled or running), spin locks held. A call that may sleep made where
// sleeping is not allowed stops the process with a clear diagnostic, as a
// kernel with might_sleep checks would.
#pragma once

#include <atomic>
// The kernel's `current` is a macro; the standard library has members of
// that name (reverse_iterator::current), so its headers come first.
#include <iterator>

#include "platform/types.h"

namespace platform {

struct Context {
  int softirq;      // >0: running a softirq (timer, tasklet, receive path)
  int bh_disabled;  // local_bh_disable depth (spin_lock_bh counts here)
  int irq_disabled; // local_irq_save depth
  int spin_held;    // spin locks (and read/write locks) held
  int preempt;      // preempt_disable depth
  int rcu_read;     // rcu_read_lock depth
  // Non-preemptible nesting: while above 0 the thread holds the simulated
  // processor `cpu` and no other thread runs on it.
  int atomic_depth;
  int cpu;          // held processor + 1 (0: none)
  // The spin and read-write locks the thread holds, innermost last (the
  // first kMaxHeld; deeper nesting is only counted).
  static constexpr int kMaxHeld = 16;
  const void* held[kMaxHeld];
  const char* held_kind[kMaxHeld];
  int nheld;
};

// The calling thread's context. It is constant-initialised, so reaching
// it is one thread-local access, not a call: every lock and RCU primitive
// of the packet paths takes it.
extern thread_local constinit Context current_context_tls;
inline Context& current_context() { return current_context_tls; }

// Held-lock bookkeeping of the lock primitives (spinlock.cpp).
void lock_acquired(const void* lock, const char* kind);
void lock_released(const void* lock, const char* kind);
bool lock_held_by_me(const void* lock);

// Entry and exit of a section the kernel would not preempt (softirq, bottom
// halves or interrupts off, a spin lock held, preemption off, an RCU read
// section). The outermost entry takes a simulated processor for the thread,
// waiting while all are taken; the outermost exit gives it back. Process
// context outside such sections holds none: like a preemptible task it may
// run anywhere, and smp_processor_id() there is only the last processor.
// The outermost entry's and exit's work (smp.cpp).
void atomic_take_processor(Context& c);
void atomic_give_processor(Context& c);
inline void atomic_enter() {
  Context& c = current_context();
  if (c.atomic_depth++ == 0) atomic_take_processor(c);
}
inline void atomic_exit() {
  Context& c = current_context();
  if (c.atomic_depth <= 1) {
    atomic_give_processor(c);
    return;
  }
  --c.atomic_depth;
}
// Drops whatever the calling thread still holds (the test fixture's reset
// after a test that ended inside a section).
void context_reset();

// Marks the calling thread as running in softirq context for the scope.
struct SoftirqScope {
  SoftirqScope() {
    atomic_enter();
    current_context().softirq++;
  }
  ~SoftirqScope() {
    current_context().softirq--;
    atomic_exit();
  }
  SoftirqScope(const SoftirqScope&) = delete;
  SoftirqScope& operator=(const SoftirqScope&) = delete;
};

// Aborts with `what` when the calling thread may not sleep now.
void might_sleep_check(const char* what, const char* file, int line);

}  // namespace platform

#define might_sleep() platform::might_sleep_check("might_sleep", __FILE__, __LINE__)

bool in_softirq();
bool in_interrupt();
bool in_atomic();
void local_bh_disable();
void local_bh_enable();
void cond_resched();

// The simulated task of a thread. Tests inject signals into another
// thread's task; a blocked interruptible wait then returns early.
struct task_struct {
  std::atomic<int> sigpending{0};
  int pid = 0;
  char comm[16] = {};
};
task_struct* get_current();
#define current get_current()
int signal_pending(task_struct* task);

namespace platform {
// Makes a signal pending for `task` (null: the calling thread) and wakes
// every interruptible wait so it can see it.
void inject_signal(task_struct* task = nullptr);
void clear_signal(task_struct* task = nullptr);
}  // namespace platform
