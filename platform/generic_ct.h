// The platform's generic connection tracking, hosted: reference-counted
// handles that tie a module's connection entry to the packet accelerator's
// sessions. The first word of a handle points to its owner's record (null
// once the owner let go); the accelerator reports sessions through the
// owner's operations table. This stand-in records what happens so tests
// can look; it accelerates nothing, and sessions are reported only when a
// test says so (generic_ct_report_session_*).
#pragma once

#include "platform/skbuff.h"
#include "platform/slab.h"
#include "platform/spinlock.h"
#include "platform/types.h"

struct generic_ct;

// Slot 0 is unused; 1 a session was added, 2 one was removed.
struct generic_ct_ops {
  void (*unused)(generic_ct* ct);
  void (*session_add)(generic_ct* ct, int direction, unsigned long session);
  void (*session_del)(generic_ct* ct, int direction, unsigned long session);
};

struct generic_ct {
  void* owner;  // the owner's record; null once the owner is gone
  const generic_ct_ops* ops;
  atomic_t refcnt;
};

// A handle with one reference, or null when memory is short.
generic_ct* generic_ct_create(void* owner, const generic_ct_ops* ops, gfp_t gfp);
void generic_ct_get(generic_ct* ct);
// Drops a reference; the last one destroys the handle (generic_ct_destroy).
void generic_ct_put(generic_ct* ct);
void generic_ct_destroy(generic_ct* ct);
// Tells the accelerator that the handle's sessions must be rebuilt (what 1:
// the packets' control-block value changed). Counted for tests.
void generic_ct_raise_exception(generic_ct* ct, int what);

// The reference a packet carries (null: none). Setting takes over the
// caller's reference; clones and copies take one of their own, and freeing
// the packet drops it.
inline generic_ct* skb_generic_ct(const sk_buff* skb) { return skb->gct; }
void skb_set_generic_ct(sk_buff* skb, generic_ct* ct);
// Drops the packet's reference and clears it.
void skb_release_generic_ct(sk_buff* skb);

// What the accelerator would report from its own contexts.
void generic_ct_report_session_add(generic_ct* ct, int direction, unsigned long session);
void generic_ct_report_session_del(generic_ct* ct, int direction, unsigned long session);

namespace platform::generic_ct_stats {
u64 created();
u64 destroyed();
u64 live();
u64 exceptions();
}  // namespace platform::generic_ct_stats
