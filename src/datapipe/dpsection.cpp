/*
 * Guards one state with a spin lock that its holder may enter again, and puts off calls until the
 * lock is dropped. Calls wait in a ring of fixed size, then in a heap list. The leave that brings
 * depth to zero drains both unless another thread is doing so. After init, the ring, the list and
 * depth change only under the lock.
 */
#include "datapipe/dpsection.h"

#include "datapipe/datapipe.h"
#include "platform/slab.h"

namespace {

// Read without the lock: only the running thread stores its own pointer here, so a stale value
// from another thread cannot equal current.
task_struct* holder_now(const dp_section* s) { return __atomic_load_n(&s->holder, __ATOMIC_RELAXED); }

void lock(dp_section* s) {
  spin_lock_bh(&s->lock);
  __atomic_store_n(&s->holder, current, __ATOMIC_RELAXED);
  s->depth = 1;
}

void unlock(dp_section* s) {
  __atomic_store_n(&s->holder, static_cast<task_struct*>(nullptr), __ATOMIC_RELAXED);
  s->depth = 0;
  spin_unlock_bh(&s->lock);
}

}  // namespace

void dp_section_init(dp_section* s) {
  spin_lock_init(&s->lock);
  s->lock.name = "dp_section";
  spin_lock_set_rank(&s->lock, DP_SECTION_RANK);
  s->holder = nullptr;
  s->depth = 0;
  s->draining = false;
  s->drainer = nullptr;
  s->head = s->count = s->lost = 0;
  s->spill = s->spill_tail = nullptr;
}

bool dp_section_held(const dp_section* s) { return current && holder_now(s) == current; }

void dp_section_enter(dp_section* s) {
  if (dp_section_held(s)) {
    ++s->depth;
    return;
  }
  lock(s);
}

void dp_section_leave(dp_section* s, datapipe* dp) {
  if (--s->depth) return;
  // A drainer at work looks at the ring and list again after each call, so this thread can leave
  // its calls to it.
  if (s->draining || (!s->count && !s->spill)) {
    unlock(s);
    return;
  }
  s->draining = true;
  s->drainer = current;
  while (s->count || s->spill) {
    dp_section_call c;
    dp_section_spill* done = nullptr;
    if (s->count) {
      c = s->calls[s->head];
      s->head = (s->head + 1) % kDpSectionQueue;
      --s->count;
    } else {
      done = s->spill;
      c = done->call;
      s->spill = done->next;
      if (!s->spill) s->spill_tail = nullptr;
    }
    // c is a copy because the ring slot may be refilled once the lock is dropped.
    unlock(s);
    kfree(done);
    c.run(dp, c.args);
    lock(s);
  }
  s->draining = false;
  s->drainer = nullptr;
  unlock(s);
}

void dp_section_flush(dp_section* s) {
  for (;;) {
    spin_lock_bh(&s->lock);
    const bool idle = (!s->draining && !s->count && !s->spill) || s->drainer == current;
    spin_unlock_bh(&s->lock);
    if (idle) return;
    cond_resched();
  }
}

void dp_section_queue(dp_section* s, void (*run)(datapipe*, const void*), const void* args, u32 len) {
  // One entry queues a handful of calls; only a drainer held up by many
  // entries at once fills the queue, and the rest waits behind it in order.
  dp_section_call* c;
  // The ring is closed while the list holds anything: with 64 in the ring and one spilled, a
  // drained slot must stay empty or a new call would overtake the spilled one.
  if (s->count < kDpSectionQueue && !s->spill) {
    c = &s->calls[(s->head + s->count) % kDpSectionQueue];
    ++s->count;
  } else {
    auto* n = static_cast<dp_section_spill*>(kmalloc(sizeof(dp_section_spill), GFP_ATOMIC));
    if (!n) {
      if (!s->lost++) dpenv_errmsg("dp_section: no memory, call lost");
      return;
    }
    n->next = nullptr;
    if (s->spill_tail)
      s->spill_tail->next = n;
    else
      s->spill = n;
    s->spill_tail = n;
    c = &n->call;
  }
  c->run = run;
  memcpy(c->args, args, len < kDpSectionArgs ? len : kDpSectionArgs);
}
