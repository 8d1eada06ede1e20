#include "platform/smp.h"

#include <atomic>
#include <cstdio>
#include <thread>

#include "platform/printk.h"
#include "platform/sched.h"

namespace {

thread_local unsigned last_cpu = 0;
thread_local task_struct this_task;

// Who holds each processor (the holder's context, null when free) and a
// count per processor that is odd while it is held: a section that ran at
// some moment has ended once the count has moved on from its odd value.
// Each processor's pair on a cache line of its own: taking and giving one
// processor must not make the others' lines bounce.
struct alignas(64) CpuSlot {
  std::atomic<const void*> owner{nullptr};
  std::atomic<u64> epoch{0};
};
CpuSlot cpu_slot[NR_CPUS];
// Threads waiting for a processor or for sections to end sleep on `wake`,
// which each release bumps while any of them waits.
std::atomic<int> waiters{0};
std::atomic<u32> wake{0};
std::atomic<int> snapshot_barrier{0};

bool try_take(platform::Context& c, unsigned cpu) {
  const void* expected = nullptr;
  if (!cpu_slot[cpu].owner.compare_exchange_strong(expected, &c)) return false;
  cpu_slot[cpu].epoch.fetch_add(1);
  c.cpu = int(cpu) + 1;
  last_cpu = cpu;
  return true;
}

bool take_any(platform::Context& c) {
  if (try_take(c, last_cpu)) return true;
  for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
    if (cpu != last_cpu && try_take(c, cpu)) return true;
  return false;
}

// Sleeps until `done` holds, woken by each processor's release.
template <typename Done>
void sleep_until(Done done) {
  if (done()) return;
  waiters.fetch_add(1);
  for (;;) {
    u32 seen = wake.load();
    if (done()) break;
    wake.wait(seen);
  }
  waiters.fetch_sub(1);
}

void take_cpu(platform::Context& c) {
  sleep_until([&c] { return take_any(c); });
}

void give_cpu(platform::Context& c) {
  unsigned cpu = unsigned(c.cpu - 1);
  c.cpu = 0;
  cpu_slot[cpu].epoch.fetch_add(1);
  cpu_slot[cpu].owner.store(nullptr);
  if (waiters.load() > 0) {
    wake.fetch_add(1);
    wake.notify_all();
  }
}

}  // namespace

namespace platform {

void prefer_cpu(unsigned cpu) {
  if (cpu >= NR_CPUS) panic("prefer_cpu: cpu %u out of range\n", cpu);
  if (current_context().atomic_depth) panic("prefer_cpu: called inside a non-preemptible section\n");
  last_cpu = cpu;
}

void atomic_take_processor(Context& c) { take_cpu(c); }

void atomic_give_processor(Context& c) {
  if (c.atomic_depth <= 0) panic("atomic_exit: not inside a non-preemptible section\n");
  if (--c.atomic_depth == 0) give_cpu(c);
}

void context_reset() {
  Context& c = current_context();
  if (c.cpu) give_cpu(c);
  c = Context{};
}

SectionsSnapshot sections_snapshot() {
  // A full barrier (ThreadSanitizer takes no fences): the updater's unlink
  // is ordered before the look at who is inside a section.
  snapshot_barrier.fetch_add(0);
  SectionsSnapshot s;
  for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) s.epoch[cpu] = cpu_slot[cpu].epoch.load();
  return s;
}

bool sections_passed(const SectionsSnapshot& s) {
  for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
    if ((s.epoch[cpu] & 1) && cpu_slot[cpu].epoch.load() == s.epoch[cpu]) return false;
  return true;
}

void wait_for_running_sections() {
  SectionsSnapshot s = sections_snapshot();
  sleep_until([&s] { return sections_passed(s); });
}

thread_local constinit Context current_context_tls{};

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
  if (c.spin_held || c.softirq || c.bh_disabled || c.irq_disabled || c.preempt || c.rcu_read) {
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
          "(spin locks held %d, softirq %d, bh disabled %d, irq disabled %d, preempt %d, rcu %d)%s%s\n",
          what, file, line, c.spin_held, c.softirq, c.bh_disabled, c.irq_disabled, c.preempt, c.rcu_read,
          n ? "; holding:" : "", held);
  }
}

void clear_signal(task_struct* task) { (task ? task : &this_task)->sigpending.store(0); }

}  // namespace platform

unsigned platform::last_processor() { return last_cpu; }

void cpu_relax() { std::this_thread::yield(); }

void preempt_disable() {
  platform::atomic_enter();
  platform::current_context().preempt++;
}
void preempt_enable() {
  if (--platform::current_context().preempt < 0) panic("preempt_enable: not disabled\n");
  platform::atomic_exit();
}
void preempt_enable_no_resched() { preempt_enable(); }

bool in_softirq() {
  auto& c = platform::current_context();
  return c.softirq > 0 || c.bh_disabled > 0;
}
bool in_interrupt() { return in_softirq() || platform::current_context().irq_disabled > 0; }
bool in_atomic() {
  auto& c = platform::current_context();
  return in_interrupt() || c.spin_held > 0 || c.preempt > 0 || c.rcu_read > 0;
}
void local_bh_disable() {
  platform::atomic_enter();
  platform::current_context().bh_disabled++;
}
void local_bh_enable() {
  if (--platform::current_context().bh_disabled < 0) panic("local_bh_enable: bottom halves were not disabled\n");
  platform::atomic_exit();
}
void cond_resched() { might_sleep(); }

task_struct* get_current() { return &this_task; }
int signal_pending(task_struct* task) { return (task ? task : &this_task)->sigpending.load() != 0; }
