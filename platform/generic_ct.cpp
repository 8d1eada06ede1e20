// The hosted generic connection tracking.
#include "platform/generic_ct.h"

#include <atomic>

#include "platform/printk.h"

namespace {
// Plain tallies that order no other memory, so relaxed additions are enough.
std::atomic<u64> g_created{0}, g_destroyed{0}, g_exceptions{0};
}

generic_ct* generic_ct_create(void* owner, const generic_ct_ops* ops, gfp_t gfp) {
  generic_ct* ct = static_cast<generic_ct*>(kzalloc(sizeof(generic_ct), gfp));
  if (!ct) return nullptr;
  ct->owner = owner;
  ct->ops = ops;
  // The single reference belongs to the caller, who gives it up with generic_ct_put or hands it to
  // a packet.
  atomic_set(&ct->refcnt, 1);
  g_created.fetch_add(1, std::memory_order_relaxed);
  return ct;
}

void generic_ct_get(generic_ct* ct) {
  if (ct) atomic_inc(&ct->refcnt);
}

void generic_ct_put(generic_ct* ct) {
  if (ct && atomic_dec_and_test(&ct->refcnt)) generic_ct_destroy(ct);
}

// Frees the handle whatever its reference count is, so a direct call is right only when no one
// else holds a reference.
void generic_ct_destroy(generic_ct* ct) {
  if (!ct) return;
  g_destroyed.fetch_add(1, std::memory_order_relaxed);
  kfree(ct);
}

void generic_ct_raise_exception(generic_ct* ct, int what) {
  (void)what;
  if (ct) g_exceptions.fetch_add(1, std::memory_order_relaxed);
}

void skb_set_generic_ct(sk_buff* skb, generic_ct* ct) {
  // The new handle is stored before the old reference is dropped. If both are the same handle with
  // two references, the packet's and the caller's, the count goes from 2 to 1 and the handle lives
  // on.
  generic_ct* old = skb->gct;
  skb->gct = ct;
  generic_ct_put(old);
}

void skb_release_generic_ct(sk_buff* skb) { skb_set_generic_ct(skb, nullptr); }

void generic_ct_report_session_add(generic_ct* ct, int direction, unsigned long session) {
  if (ct && ct->ops && ct->ops->session_add) ct->ops->session_add(ct, direction, session);
}

void generic_ct_report_session_del(generic_ct* ct, int direction, unsigned long session) {
  if (ct && ct->ops && ct->ops->session_del) ct->ops->session_del(ct, direction, session);
}

namespace platform::generic_ct_stats {
u64 created() { return g_created.load(); }
u64 destroyed() { return g_destroyed.load(); }
u64 live() { return g_created.load() - g_destroyed.load(); }
u64 exceptions() { return g_exceptions.load(); }
}  // namespace platform::generic_ct_stats
