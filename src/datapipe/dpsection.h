// A section over one pipe's control state (the IPv6 control, the DHCPv6
// client, the softwire records): daemon calls, notifier handlers, timers and
// packet paths reach that state at once.
//
// The section is re-entrant for its holder. It is never held across a call
// that leaves the state: a call into another module, an owner callback or a
// notifier event. Those are queued in the order they are made and run, in
// that order and outside the section, as the outermost holder leaves; a call
// that enters the section again from there queues behind what is left. One
// thread at a time drains the queue, so the order holds across threads too.
//
// Lock order: the section's lock ranks last (DP_SECTION_RANK): nothing is
// taken under it, and it may be entered holding any module lock.
#pragma once

#include <cstring>
#include <type_traits>

#include "platform/sched.h"
#include "platform/spinlock.h"
#include "platform/types.h"

struct datapipe;

#define DP_SECTION_RANK 250

// Room for the arguments of one queued call (an owner callback with two
// addresses and a short text fits).
constexpr u32 kDpSectionArgs = 120;
constexpr u32 kDpSectionQueue = 64;

struct dp_section_call {
  void (*run)(datapipe* dp, const void* args);
  alignas(8) u8 args[kDpSectionArgs];
};
// A call beyond the queue's room, kept in order behind it.
struct dp_section_spill {
  dp_section_spill* next;
  dp_section_call call;
};

struct dp_section {
  spinlock_t lock;
  task_struct* holder;  // written only by the lock's holder
  u32 depth;
  bool draining;
  task_struct* drainer;  // the thread running the queue, while draining
  u32 head, count;
  u32 lost;  // calls lost when the queue was full and memory short
  dp_section_spill* spill;  // calls beyond the queue, oldest first
  dp_section_spill* spill_tail;
  dp_section_call calls[kDpSectionQueue];
};

void dp_section_init(dp_section* s);
void dp_section_enter(dp_section* s);
// Leaves; the outermost leave runs what was queued, with `dp` as their pipe.
void dp_section_leave(dp_section* s, datapipe* dp);
// True while the calling thread holds the section.
bool dp_section_held(const dp_section* s);
// Waits until nothing queued is left to run (the pipe is about to go); from
// inside a queued call it cannot wait for itself and returns.
void dp_section_flush(dp_section* s);
// Queues run(dp, args) for the outermost leave; the caller holds the section.
void dp_section_queue(dp_section* s, void (*run)(datapipe*, const void*), const void* args, u32 len);

// Typed form: run(dp, args) with a copy of args (trivially copyable).
template <typename A>
void dp_section_defer(dp_section* s, void (*run)(datapipe*, const A&), const A& args) {
  struct Call {
    void (*run)(datapipe*, const A&);
    A args;
  };
  static_assert(std::is_trivially_copyable_v<A> && sizeof(Call) <= kDpSectionArgs && alignof(Call) <= 8);
  const Call c{run, args};
  dp_section_queue(
      s, [](datapipe* dp, const void* p) {
        const Call* c = static_cast<const Call*>(p);
        c->run(dp, c->args);
      },
      &c, sizeof c);
}

struct dp_section_guard {
  dp_section_guard(dp_section* s, datapipe* dp) : s_(s), dp_(dp) { dp_section_enter(s_); }
  ~dp_section_guard() { dp_section_leave(s_, dp_); }
  dp_section_guard(const dp_section_guard&) = delete;
  dp_section_guard& operator=(const dp_section_guard&) = delete;
  dp_section* s_;
  datapipe* dp_;
};
