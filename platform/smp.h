// Simulated processors. A thread holds one of NR_CPUS processors for the
// whole of every section the kernel would not preempt (softirq, bottom
// halves or interrupts off, a spin lock held, preemption off, an RCU read
// section), and no two threads hold the same one at once: "on this
// processor" means "not concurrently", as on the target, and per-CPU data
// used inside such sections needs no other guard. A thread that enters one
// while every processor is taken waits for one. Outside them a thread is
// preemptible process context: it holds no processor, and
// smp_processor_id() gives the one it last ran on. Per-CPU variables are
// arrays indexed by the processor number.
#pragma once

#include "platform/sched.h"
#include "platform/types.h"

#define NR_CPUS 4

namespace platform {
// The processor the calling thread takes first when it is free (default:
// the one it last ran on, 0 at first). For tests that must see a given
// number; it cannot move a thread inside a non-preemptible section.
void prefer_cpu(unsigned cpu);
// Waits until every non-preemptible section that runs on any processor at
// the call has ended (the grace period of rcu.h). The caller must be in
// preemptible process context.
void wait_for_running_sections();
// True when no section that ran at `snapshot` time still runs; the snapshot
// comes from sections_snapshot().
struct SectionsSnapshot {
  u64 epoch[NR_CPUS];
};
SectionsSnapshot sections_snapshot();
bool sections_passed(const SectionsSnapshot& s);
// The processor the calling thread holds, or -1 outside every
// non-preemptible section (preemptible context holds none, and data of
// "its" processor may be in use by another thread). Platform-internal:
// module code asks preemptible() and smp_processor_id() instead.
inline int held_cpu() { return current_context().cpu - 1; }
// The processor a preemptible thread ran on last.
unsigned last_processor();
}  // namespace platform

// The kernel's questions, inline: packet paths ask them per frame.
// True outside every non-preemptible section (softirq, bottom halves or
// interrupts off, a spin lock held, preemption off, an RCU read section):
// there "this processor's" data is not the caller's own.
inline bool preemptible() { return platform::current_context().cpu == 0; }
// The caller's processor. Inside a non-preemptible section it stays the
// caller's until the section ends (per-processor data needs no other
// guard there); outside one it is only the processor it last ran on.
inline unsigned smp_processor_id() {
  const int c = platform::current_context().cpu;
  return c ? unsigned(c - 1) : platform::last_processor();
}
inline unsigned raw_smp_processor_id() { return smp_processor_id(); }
inline unsigned num_possible_cpus() { return NR_CPUS; }
#define for_each_possible_cpu(cpu) for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)

// Spin-wait hint: lets the processor (here: the host) run something else
// for a moment.
void cpu_relax();

void preempt_disable();
void preempt_enable();
void preempt_enable_no_resched();

// Per-CPU variable: DEFINE_PER_CPU(type, name); per_cpu(name, cpu);
// this_cpu_ptr(&name); get_cpu_var(name) / put_cpu_var(name).
template <typename T>
struct per_cpu_var {
  T v[NR_CPUS];
};
#define DEFINE_PER_CPU(type, name) per_cpu_var<type> name
#define DECLARE_PER_CPU(type, name) extern per_cpu_var<type> name
#define per_cpu(name, cpu) ((name).v[(cpu)])
#define per_cpu_ptr(ptr, cpu) (&(ptr)->v[(cpu)])
#define this_cpu_ptr(ptr) (&(ptr)->v[smp_processor_id()])
#define get_cpu_var(name) (*({ preempt_disable(); &(name).v[smp_processor_id()]; }))
#define put_cpu_var(name) preempt_enable()
