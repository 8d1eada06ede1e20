// Service-group counters. The counter lock guards the two lists and bundle
// creation only: counting and reading one counter take no lock, so a total
// read while packets are counted may be a packet behind.
#include "qos/tezsgc.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/slab.h"
#include "platform/spinlock.h"
#include "platform/tez_pa.h"

namespace {

DEFINE_SPINLOCK(tezsgc_lock);
kmem_cache* sgc_cache;
tezsgc* counters_head;
tezsgc* counters_tail;
tezsgc_bundle* bundles_head;
tezsgc_bundle* bundles_tail;

template <typename T>
void append(T*& head, T*& tail, T* x) {
  x->next = nullptr;
  x->prev = tail;
  if (tail) tail->next = x;
  else head = x;
  tail = x;
}

template <typename T>
void unlink(T*& head, T*& tail, T* x) {
  if (x->prev) x->prev->next = x->next;
  else head = x->next;
  if (x->next) x->next->prev = x->prev;
  else tail = x->prev;
  x->next = x->prev = nullptr;
}

// The adjustment takes its magnitude off per packet; 64-bit, wrapping.
u64 adjusted(u64 bytes, u64 packets, s16 adjust) {
  const u64 mag = adjust < 0 ? u64(-int(adjust)) : u64(adjust);
  return bytes - mag * packets;
}

void add_totals(const tezsgc* sgc, tezsgc_value* v) {
  tez_pa_sg_stats st{};
  if (tez_pa_sg_get_stats(sgc->groupid, &st) == 0) {
    v->packets += st.packets;
    v->bytes += adjusted(st.bytes, st.packets, sgc->accel_adjust);
  }
  const u64 packets = __atomic_load_n(&sgc->packets, __ATOMIC_RELAXED);
  const u64 bytes = __atomic_load_n(&sgc->bytes, __ATOMIC_RELAXED);
  v->packets += packets;
  v->bytes += adjusted(bytes, packets, sgc->slow_adjust);
}

void release(tezsgc* sgc) {
  tez_pa_sg_free(sgc->groupid);
  tezsgc_bundle* gone = nullptr;
  {
    SpinLockBh guard(&tezsgc_lock);
    unlink(counters_head, counters_tail, sgc);
    if (tezsgc_bundle* b = sgc->bundle) {
      if (__atomic_sub_fetch(&b->refcnt, 1, __ATOMIC_ACQ_REL) == 0) {
        unlink(bundles_head, bundles_tail, b);
        gone = b;
      }
    }
  }
  kfree(gone);
  kmem_cache_free(sgc_cache, sgc);
}

}  // namespace

int tezsgc_init() {
  sgc_cache = kmem_cache_create("tezsgc", sizeof(tezsgc), 0, 0, nullptr);
  if (!sgc_cache) return -1;
  counters_head = counters_tail = nullptr;
  bundles_head = bundles_tail = nullptr;
  return 0;
}

void tezsgc_exit() {
  while (counters_head) release(counters_head);
  kmem_cache_destroy(sgc_cache);
  sgc_cache = nullptr;
}

tezsgc* tezsgc_alloc_printf(const char* fmt, ...) {
  if (!sgc_cache) return nullptr;
  auto* sgc = static_cast<tezsgc*>(kmem_cache_zalloc(sgc_cache, GFP_ATOMIC));
  if (!sgc) return nullptr;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(sgc->name, sizeof sgc->name, fmt, ap);
  va_end(ap);
  sgc->groupid = tez_pa_sg_alloc_old();
  if (!sgc->groupid) {
    kmem_cache_free(sgc_cache, sgc);
    return nullptr;
  }
  SpinLockBh guard(&tezsgc_lock);
  append(counters_head, counters_tail, sgc);
  return sgc;
}

void tezsgc_free(tezsgc* sgc) {
  if (sgc) release(sgc);
}

int tezsgc_assign_bundle(tezsgc* sgc, const char* bundle) {
  if (sgc->bundle) return -17;
  // Allocated before the lock: the lock is a spin lock.
  auto* fresh = static_cast<tezsgc_bundle*>(kzalloc(sizeof(tezsgc_bundle), GFP_ATOMIC));
  {
    SpinLockBh guard(&tezsgc_lock);
    tezsgc_bundle* b = bundles_head;
    while (b && strcmp(b->name, bundle)) b = b->next;
    if (b) {
      __atomic_add_fetch(&b->refcnt, 1, __ATOMIC_ACQ_REL);
    } else {
      if (!fresh) return -12;
      snprintf(fresh->name, sizeof fresh->name, "%s", bundle);
      fresh->refcnt = 1;
      append(bundles_head, bundles_tail, fresh);
      b = fresh;
      fresh = nullptr;
    }
    sgc->bundle = b;
  }
  kfree(fresh);
  return 0;
}

u16 tezsgc_get_groupid(const tezsgc* sgc) { return sgc->groupid; }

void tezsgc_set_slow_per_packet_adjust(tezsgc* sgc, s16 bytes) { sgc->slow_adjust = bytes; }
void tezsgc_set_accel_per_packet_adjust(tezsgc* sgc, s16 bytes) { sgc->accel_adjust = bytes; }

int tezsgc_set_count_egress_bytes(tezsgc* sgc, u32 flag) {
  if (flag & 1) sgc->flags |= TEZSGC_F_EGRESS;
  else sgc->flags &= u16(~TEZSGC_F_EGRESS);
  return tez_pa_sg_set_count_egress(sgc->groupid, flag & 1);
}

void tezsgc_set_no_rrd(tezsgc* sgc, u32 flag) {
  if (flag) sgc->flags |= TEZSGC_F_NO_RRD;
  else sgc->flags &= u16(~TEZSGC_F_NO_RRD);
}

void tezsgc_count_skb(tezsgc* sgc, sk_buff* skb) {
  if (!sgc) return;
  // Several processors may count into one counter at once.
  __atomic_add_fetch(&sgc->packets, 1, __ATOMIC_RELAXED);
  __atomic_add_fetch(&sgc->bytes, skb->len, __ATOMIC_RELAXED);
  tez_pa_sg_mark_skb(skb, sgc->groupid);
}

void tezsgc_get_value(const tezsgc* sgc, tezsgc_value* out) {
  *out = {};
  if (sgc) add_totals(sgc, out);
}

void tezsgc_add_values(tezsgc* const* sgcs, tezsgc_value* values, unsigned count) {
  for (unsigned i = 0; i < count; i++)
    if (sgcs[i]) add_totals(sgcs[i], &values[i]);
}

const tezsgc_bundle* tezsgc_find_bundle(const char* name) {
  SpinLockBh guard(&tezsgc_lock);
  for (tezsgc_bundle* b = bundles_head; b; b = b->next)
    if (name && !strcmp(b->name, name)) return b;
  return nullptr;
}
