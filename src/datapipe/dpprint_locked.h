// A /proc view of a table that packet paths change is gathered under the
// table's spin lock into memory of its own and handed to the reader's print
// after the lock: the reader's side may sleep.
#pragma once

#include "platform/procfs.h"
#include "platform/slab.h"
#include "platform/spinlock.h"

struct ipmasq_locked_text {
  char* data = nullptr;
  size_t len = 0, cap = 0;
  bool failed = false;
};
int ipmasq_locked_print(void* ctx, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// body(print, pctx) runs under `lock` (bottom halves off); its text is
// printed once the lock is released (nothing when memory ran out).
template <typename F>
void ipmasq_print_locked(spinlock_t* lock, cprocfs_print_fn print, void* pctx, F body) {
  ipmasq_locked_text t;
  {
    SpinLockBh g(lock);
    body(ipmasq_locked_print, static_cast<void*>(&t));
  }
  if (t.data && !t.failed) print(pctx, "%s", t.data);
  kfree(t.data);
}
