#include "platform/smp.h"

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

void might_sleep_check(const char* what, const char* file, int line) {
  Context& c = current_context();
  if (c.spin_held || c.softirq || c.bh_disabled || c.irq_disabled || c.preempt) {
    panic("BUG: sleeping function called from invalid context: %s at %s:%d "
          "(spin locks held %d, softirq %d, bh disabled %d, irq disabled %d, preempt %d)\n",
          what, file, line, c.spin_held, c.softirq, c.bh_disabled, c.irq_disabled, c.preempt);
  }
}

void inject_signal(task_struct* task);
void clear_signal(task_struct* task) { (task ? task : &this_task)->sigpending.store(0); }

}  // namespace platform

unsigned smp_processor_id() { return this_cpu; }

void preempt_disable() { platform::current_context().preempt++; }
void preempt_enable() { platform::current_context().preempt--; }
void preempt_enable_no_resched() { platform::current_context().preempt--; }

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
void local_bh_enable() { platform::current_context().bh_disabled--; }
void cond_resched() { might_sleep(); }

task_struct* get_current() { return &this_task; }
int signal_pending(task_struct* task) { return (task ? task : &this_task)->sigpending.load() != 0; }
