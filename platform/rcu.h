// Read-copy-update. A reader's section is one the kernel would not preempt,
// like a softirq, a bottom-half-disabled or spin-locked section (see
// smp.h): a grace period ends when every such section that was running on
// any processor at its start has ended. An updater unlinks an object with
// rcu_assign_pointer, waits with synchronize_rcu (or synchronize_net, the
// same here) or hands it to call_rcu, and only then frees it.
#pragma once

#include "platform/sched.h"
#include "platform/types.h"

// Inline: the packet paths enter a read section per frame.
inline void rcu_read_lock() {
  platform::atomic_enter();
  platform::current_context().rcu_read++;
}
namespace platform {
[[noreturn]] void rcu_read_unlock_unbalanced();
}
inline void rcu_read_unlock() {
  if (--platform::current_context().rcu_read < 0) platform::rcu_read_unlock_unbalanced();
  platform::atomic_exit();
}
// Readers that run with bottom halves off.
void rcu_read_lock_bh();
void rcu_read_unlock_bh();

// Returns once every non-preemptible section (softirq, bottom halves or
// interrupts off, spin lock held, RCU read section) running on any thread
// at the call has ended. It sleeps: called from inside such a section it
// stops with the sleeping-in-atomic-context diagnostic.
void synchronize_rcu();
void synchronize_net();

// Deferred free: `func` runs in softirq context from the kernel loop once a
// grace period has passed after the call. Safe from any context.
struct rcu_head {
  rcu_head* next = nullptr;
  void (*func)(rcu_head*) = nullptr;
};
void call_rcu(rcu_head* head, void (*func)(rcu_head*));
// Waits for a grace period, then runs every callback queued before the
// call (module exit: nothing of its own may still be queued).
void rcu_barrier();

// Publication and subscription of an RCU-protected pointer: the reader sees
// the pointed-to object as it was when the pointer was published.
#define rcu_dereference(p) (__atomic_load_n(&(p), __ATOMIC_ACQUIRE))
#define rcu_dereference_bh(p) rcu_dereference(p)
#define rcu_dereference_protected(p, cond) (__atomic_load_n(&(p), __ATOMIC_RELAXED))
#define rcu_access_pointer(p) (__atomic_load_n(&(p), __ATOMIC_RELAXED))
#define rcu_assign_pointer(p, v) (__atomic_store_n(&(p), (v), __ATOMIC_RELEASE))
#define RCU_INIT_POINTER(p, v) (__atomic_store_n(&(p), (v), __ATOMIC_RELAXED))

namespace platform {
// Runs the callbacks whose grace period has passed (the kernel loop).
// Returns how many ran.
u64 rcu_process_callbacks();
// Forgets queued callbacks (the test fixture's clean-up); returns how many.
size_t rcu_discard_callbacks();
}  // namespace platform
