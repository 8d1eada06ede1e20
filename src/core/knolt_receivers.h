// The receive paths' walk of a slot's receiver list. Writers change the
// list under receivers_lock and publish every link with rcu_assign_pointer;
// an unlinked interface keeps its own link for a walker still on it, and
// the slot's detach waits a grace period before the interfaces go. The
// walk itself takes no lock: a frame costs no shared-line write for it.
#pragma once

#include "connection/dsliface.h"
#include "core/knolt_vcc.h"
#include "platform/rcu.h"
#include "platform/smp.h"

// Calls `visit` on each receiver in order until it returns true; returns
// that receiver, or null.
// The receive paths run with bottom halves off or in softirq context, a
// section every grace period already waits for: the walk opens a read
// section of its own only when its caller is outside every such section.
template <typename Visit>
[[gnu::always_inline]] inline dslinterface* knolt_vcc_walk_receivers(knolt_vcc* vcc, Visit visit) {
  dslinterface* found = nullptr;
  const bool own_section = preemptible();
  if (own_section) [[unlikely]]
    rcu_read_lock();
  for (dslinterface* i = rcu_dereference(vcc->receivers); i; i = rcu_dereference(i->next_on_vcc))
    if (visit(i)) {
      found = i;
      break;
    }
  if (own_section) [[unlikely]]
    rcu_read_unlock();
  return found;
}
