// Simulated processors: each host thread runs "on" one processor, chosen by
// the thread itself (default 0). Per-CPU variables are arrays indexed by it.
#pragma once

#include "platform/types.h"

#define NR_CPUS 4

namespace platform {
// Sets the processor the calling thread runs on (0 .. NR_CPUS-1).
void set_current_cpu(unsigned cpu);
}  // namespace platform

unsigned smp_processor_id();
inline unsigned raw_smp_processor_id() { return smp_processor_id(); }
inline unsigned num_possible_cpus() { return NR_CPUS; }
#define for_each_possible_cpu(cpu) for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)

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
