#include "platform/smp.h"

#include <cstdio>

#include "platform/printk.h"
#include "platform/sched.h"

namespace {
thread_local unsigned this_cpu = 0;
thread_local task_struct this_task;
}  // namespace

namespace platform {

void set_current_cpu(unsigned cpu) {
  if (cpu >= NR_CPUS) panic("set_current_cpu: cpu %u out of range\n", cpu);
  this_cpu = cpu;
}

Context& current_context() {
  thread_local Context ctx{};
  return ctx;
}

void lock_acquired(const void* lock, const char* kind) {
  Context& c = current_context();
  if (c.nheld < Context::kMaxHeld) {
    c.held[c.nheld] = lock;
    c.held_kind[c.nheld] = kind;
  }
  c.nheld++;
  c.spin_held++;
}

void lock_released(const void* lock, const char* kind) {
  Context& c = current_context();
  if (c.spin_held <= 0 || c.nheld <= 0) panic("%s: release of %p, which this thread does not hold\n", kind, lock);
  // Locks need not be released in order; drop the innermost entry for it.
  int n = c.nheld < Context::kMaxHeld ? c.nheld : Context::kMaxHeld;
  int i = n - 1;
  while (i >= 0 && c.held[i] != lock) i--;
  if (i < 0 && c.nheld <= Context::kMaxHeld) {
    panic("%s: release of %p, which this thread does not hold\n", kind, lock);
  }
  if (i >= 0) {
    for (int j = i; j + 1 < n; j++) {
      c.held[j] = c.held[j + 1];
      c.held_kind[j] = c.held_kind[j + 1];
    }
  }
  c.nheld--;
  c.spin_held--;
}

bool lock_held_by_me(const void* lock) {
  Context& c = current_context();
  int n = c.nheld < Context::kMaxHeld ? c.nheld : Context::kMaxHeld;
  for (int i = 0; i < n; i++)
    if (c.held[i] == lock) return true;
  return false;
}

void might_sleep_check(const char* what, const char* file, int line) {
  Context& c = current_context();
  if (c.spin_held || c.softirq || c.bh_disabled || c.irq_disabled || c.preempt) {
    char held[512];
    size_t used = 0;
    held[0] = 0;
    int n = c.nheld < Context::kMaxHeld ? c.nheld : Context::kMaxHeld;
    for (int i = 0; i < n && used + 1 < sizeof held; i++) {
      int k = snprintf(held + used, sizeof held - used, " %s %p", c.held_kind[i], c.held[i]);
      if (k < 0) break;
      used += size_t(k) < sizeof held - used ? size_t(k) : sizeof held - used - 1;
    }
    panic("BUG: sleeping function called from invalid context: %s at %s:%d "
          "(spin locks held %d, softirq %d, bh disabled %d, irq disabled %d, preempt %d)%s%s\n",
          what, file, line, c.spin_held, c.softirq, c.bh_disabled, c.irq_disabled, c.preempt,
          n ? "; holding:" : "", held);
  }
}

void clear_signal(task_struct* task) { (task ? task : &this_task)->sigpending.store(0); }

}  // namespace platform

unsigned smp_processor_id() { return this_cpu; }

void preempt_disable() { platform::current_context().preempt++; }
void preempt_enable() {
  if (--platform::current_context().preempt < 0) panic("preempt_enable: not disabled\n");
}
void preempt_enable_no_resched() { preempt_enable(); }

bool in_softirq() {
  auto& c = platform::current_context();
  return c.softirq > 0 || c.bh_disabled > 0;
}
bool in_interrupt() { return in_softirq() || platform::current_context().irq_disabled > 0; }
bool in_atomic() {
  auto& c = platform::current_context();
  return in_interrupt() || c.spin_held > 0 || c.preempt > 0;
}
void local_bh_disable() { platform::current_context().bh_disabled++; }
void local_bh_enable() {
  if (--platform::current_context().bh_disabled < 0) panic("local_bh_enable: bottom halves were not disabled\n");
}
void cond_resched() { might_sleep(); }

task_struct* get_current() { return &this_task; }
int signal_pending(task_struct* task) { return (task ? task : &this_task)->sigpending.load() != 0; }
