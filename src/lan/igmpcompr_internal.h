// What the IGMP proxy's state and packet halves share.
#pragma once

#include "lan/igmpcompr.h"

namespace igmpcompr_impl {

// The warning of a locked operation called without the lock; it carries on.
bool check_locked(igmpcompr* inst, const char* fn);
u32 bucket_of(be32 group);
mcgroup* group_find(igmpcompr* inst, be32 group);
bool filter_equal(const mcfilter* a, const mcfilter* b);
bool filter_is_leave(const mcfilter* f);
void queue_notify(igmpcompr* inst, be32 group, u32 state);
// After reports were applied: pending changes go upstream (compression),
// or groups nobody wants any more go (forward only).
void after_change(igmpcompr* inst);

}  // namespace igmpcompr_impl
