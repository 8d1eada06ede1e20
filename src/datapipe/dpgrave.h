// Deleted records that lock-free readers may still hold: a module gathers
// them under its spin lock and they are freed a grace period after their
// batch closed. One batch waits at a time (a single rcu callback is ever
// outstanding, so a flush of a whole table costs one); records deleted
// meanwhile gather for the next. The record links through its own `Next`
// member; `FreeOne` releases one record after its grace period.
#pragma once

#include "platform/rcu.h"
#include "platform/spinlock.h"

template <typename T, T* T::*Next, void (*FreeOne)(T*)>
class dp_grave {
 public:
  // Before first use; the grave must be empty (a zeroed one is).
  void init(spinlock_t* lock) {
    lock_ = lock;
    gathered_ = batch_ = nullptr;
    busy_ = false;
  }

  // The owner's lock held: `e` is unlinked from every reader's road.
  void add_nolock(T* e) {
    e->*Next = gathered_;
    gathered_ = e;
    schedule_nolock();
  }

  // Waits until every record given to the grave is freed (may sleep).
  void drain() {
    for (;;) {
      {
        SpinLockBh g(lock_);
        if (!busy_ && !gathered_) return;
        schedule_nolock();
      }
      rcu_barrier();
    }
  }

 private:
  void schedule_nolock() {
    if (busy_ || !gathered_) return;
    batch_ = gathered_;
    gathered_ = nullptr;
    busy_ = true;
    call_rcu(&head_, done);
  }

  static void done(rcu_head* h) {
    dp_grave* self = reinterpret_cast<dp_grave*>(h);  // the head is the first member
    T* batch;
    {
      SpinLockBh g(self->lock_);
      batch = self->batch_;
      self->batch_ = nullptr;
      self->busy_ = false;
      self->schedule_nolock();
    }
    while (batch) {
      T* next = batch->*Next;
      FreeOne(batch);
      batch = next;
    }
  }

  rcu_head head_;
  spinlock_t* lock_;
  T* gathered_;
  T* batch_;
  bool busy_;
};
