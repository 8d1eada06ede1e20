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
#include "support/kmod_procfs.h"

namespace {

// Keeps the counters and the bundles they share on two linked lists and joins each counter to a
// session group of the packet accelerator. Software packets are added to the counter's own pairs;
// a read sums these, asks the accelerator for its group and applies the per-packet adjustments
// only then, so the stored counts stay raw. The /proc views work on copies of this data.
// tezsgc_init must come before the first allocation, and tezsgc_exit releases the counters that
// are left.
DEFINE_SPINLOCK(tezsgc_lock);
kmem_cache* sgc_cache;
tezsgc* counters_head;
tezsgc* counters_tail;
tezsgc_bundle* bundles_head;
tezsgc_bundle* bundles_tail;

// The caller holds tezsgc_lock. Both links of x are overwritten, so x must not be on a list
// already.
template <typename T>
void append(T*& head, T*& tail, T* x) {
  x->next = nullptr;
  x->prev = tail;
  if (tail) tail->next = x;
  else head = x;
  tail = x;
}

// The caller holds tezsgc_lock. A missing neighbour means x is at that end, so head or tail moves
// instead; the links of x are cleared last because the steps before read them.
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
  // Widened to int before the sign is turned, since 32768 does not fit an s16. Both 8 and -8 take
  // 32 off 4 packets of 100 bytes, leaving 368.
  const u64 mag = adjust < 0 ? u64(-int(adjust)) : u64(adjust);
  return bytes - mag * packets;
}

bool accel_half(const tezsgc* sgc, tezsgc_value* v);

// The software half as counted (no adjustment).
tezsgc_value slow_half(const tezsgc* sgc) {
  // The initialiser follows the field order, bytes before packets. Each word is loaded whole, but
  // the words are not one snapshot: a packet counted meanwhile may show in one and not yet in the
  // other.
  tezsgc_value s{__atomic_load_n(&sgc->bytes, __ATOMIC_RELAXED), __atomic_load_n(&sgc->packets, __ATOMIC_RELAXED)};
  for (const auto& c : sgc->cpu) {
    s.bytes += __atomic_load_n(&c.bytes, __ATOMIC_RELAXED);
    s.packets += __atomic_load_n(&c.packets, __ATOMIC_RELAXED);
  }
  return s;
}

// Adds to what v already holds, so a caller that wants the plain total must clear it first. If the
// accelerator cannot be asked, the software half is still added.
void add_totals(const tezsgc* sgc, tezsgc_value* v) {
  tezsgc_value accel{};
  if (accel_half(sgc, &accel)) {
    v->packets += accel.packets;
    v->bytes += accel.bytes;
  }
  // The adjustment is applied once to the summed half, not per processor, which gives the same
  // result because it is linear in the packets.
  const auto [bytes, packets] = slow_half(sgc);
  v->packets += packets;
  v->bytes += adjusted(bytes, packets, sgc->slow_adjust);
}

// The accelerator's half alone; false when the query fails.
bool accel_half(const tezsgc* sgc, tezsgc_value* v) {
  tez_pa_sg_stats st{};
  // Any answer but 0 is a failure, and v is then left as the caller set it.
  if (tez_pa_sg_get_stats(sgc->groupid, &st)) return false;
  v->packets = st.packets;
  v->bytes = adjusted(st.bytes, st.packets, sgc->accel_adjust);
  return true;
}

cprocfs_dir* proc_dir;

void show_mode(void*, cprocfs_print_fn print, void* ctx) { print(ctx, "tezpa\n"); }

// The views copy what they show under the lock and print after it: the
// print function may sleep.
struct counter_view {
  char name[TEZSGC_NAME_LEN];
  char bundle[TEZSGC_NAME_LEN];
  bool has_bundle;
  u16 groupid, flags;
  s16 slow, accel;
  u64 bytes, packets;
  tezsgc_value total, pa;
};

// The counters as they are now (at most as many as there were a moment
// before); null with *n 0 when there are none or no memory.
counter_view* snapshot(size_t* n) {
  // Two passes: the allocation may sleep and so cannot happen under the spin lock. A counter
  // appended between the passes may find no room and is left out; if some were freed, *n ends
  // below count. The caller frees the array.
  size_t count = 0;
  {
    SpinLockBh guard(&tezsgc_lock);
    for (const tezsgc* c = counters_head; c; c = c->next) count++;
  }
  *n = 0;
  if (!count) return nullptr;
  auto* v = static_cast<counter_view*>(kcalloc(count, sizeof(counter_view), GFP_KERNEL));
  if (!v) return nullptr;
  SpinLockBh guard(&tezsgc_lock);
  for (const tezsgc* c = counters_head; c && *n < count; c = c->next) {
    counter_view& x = v[(*n)++];
    memcpy(x.name, c->name, sizeof x.name);
    x.has_bundle = c->bundle != nullptr;
    if (c->bundle) memcpy(x.bundle, c->bundle->name, sizeof x.bundle);
    x.groupid = c->groupid;
    x.flags = c->flags;
    x.slow = c->slow_adjust;
    x.accel = c->accel_adjust;
    const tezsgc_value slow = slow_half(c);
    x.packets = slow.packets;
    x.bytes = slow.bytes;
    // Adds onto the zeros of kcalloc. The accelerator is asked again for x.pa, so the total and
    // the accelerator's own figure can differ by traffic in between; a failed query leaves x.pa at
    // 0.
    add_totals(c, &x.total);
    accel_half(c, &x.pa);
  }
  return v;
}

void show_config(void*, cprocfs_print_fn print, void* ctx) {
  size_t n;
  counter_view* v = snapshot(&n);
  // Without an array n is 0, so the loop does not touch v, and kfree accepts null.
  for (size_t i = 0; i < n; i++)
    print(ctx, "%3hu: %-32s %s, adjust slow/accel %zd/%zd%s\n", v[i].groupid, v[i].name,
          v[i].flags & TEZSGC_F_EGRESS ? "egress" : "ingress", ssize_t(v[i].slow), ssize_t(v[i].accel),
          v[i].flags & TEZSGC_F_NO_RRD ? " (no rrd)" : "");
  kfree(v);
}

void show_bundles(void*, cprocfs_print_fn print, void* ctx) {
  struct bundle_view {
    char name[TEZSGC_NAME_LEN];
    unsigned long number;
    int refcnt;
  };
  // Counted and copied in two passes for the same reason as in snapshot, with n bounded by the
  // first count.
  size_t count = 0, n = 0;
  {
    SpinLockBh guard(&tezsgc_lock);
    for (const tezsgc_bundle* b = bundles_head; b; b = b->next) count++;
  }
  auto* v = count ? static_cast<bundle_view*>(kcalloc(count, sizeof(bundle_view), GFP_KERNEL)) : nullptr;
  if (v) {
    SpinLockBh guard(&tezsgc_lock);
    for (const tezsgc_bundle* b = bundles_head; b && n < count; b = b->next, n++) {
      memcpy(v[n].name, b->name, sizeof v[n].name);
      v[n].number = b->number;
      v[n].refcnt = __atomic_load_n(&b->refcnt, __ATOMIC_RELAXED);
    }
  }
  for (size_t i = 0; i < n; i++) print(ctx, "%s %lu (ref %d)\n", v[i].name, v[i].number, v[i].refcnt);
  kfree(v);
}

void show_values(void*, cprocfs_print_fn print, void* ctx) {
  size_t n;
  counter_view* v = snapshot(&n);
  for (size_t i = 0; i < n; i++) {
    const counter_view& c = v[i];
    // The first figure is the raw software count, the second the adjusted total of both halves, so
    // they can differ without any accelerated traffic.
    print(ctx, "%3hu: %-32s PKTS  %20llu %20llu (slow/total)%s\n", c.groupid, c.name, (unsigned long long)c.packets,
          (unsigned long long)c.total.packets, c.flags & TEZSGC_F_NO_RRD ? " no rrd" : "");
    print(ctx, "%3hu: %-32s BYTES %20llu %20llu (slow/total)\n", c.groupid, c.name, (unsigned long long)c.bytes,
          (unsigned long long)c.total.bytes);
  }
  kfree(v);
}

void show_values_one_line(void*, cprocfs_print_fn print, void* ctx) {
  size_t n;
  counter_view* v = snapshot(&n);
  for (size_t i = 0; i < n; i++) {
    const counter_view& c = v[i];
    // One packet of 100 bytes with a software adjustment of 4 prints as "1 100 1 96". The
    // separating blank is printed only with a bundle, so other lines have no blank at the end.
    print(ctx, "%s %hu %d %llu %llu %llu %llu%s%s\n", c.name, c.groupid, c.flags & TEZSGC_F_NO_RRD ? 1 : 0,
          (unsigned long long)c.packets, (unsigned long long)c.bytes, (unsigned long long)c.total.packets,
          (unsigned long long)c.total.bytes, c.has_bundle ? " " : "", c.has_bundle ? c.bundle : "");
  }
  kfree(v);
}

void show_tez_pa_values(void*, cprocfs_print_fn print, void* ctx) {
  size_t n;
  counter_view* v = snapshot(&n);
  for (size_t i = 0; i < n; i++) {
    print(ctx, "%3hu: %-32s PKTS  %20llu (TEZ PA)\n", v[i].groupid, v[i].name, (unsigned long long)v[i].pa.packets);
    print(ctx, "%3hu: %-32s BYTES %20llu (TEZ PA)\n", v[i].groupid, v[i].name, (unsigned long long)v[i].pa.bytes);
  }
  kfree(v);
}

// The caller must have stopped counting into sgc, as nothing here waits for a packet still using
// it.
void release(tezsgc* sgc) {
  tez_pa_sg_free(sgc->groupid);
  tezsgc_bundle* gone = nullptr;
  {
    SpinLockBh guard(&tezsgc_lock);
    unlink(counters_head, counters_tail, sgc);
    if (tezsgc_bundle* b = sgc->bundle) {
      // The last reference takes the bundle off the list under the same lock that
      // tezsgc_assign_bundle searches with, so no new counter can bind to a bundle about to be
      // freed.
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
  static constexpr kmod_procfs_file files[] = {
      {"mode", show_mode, nullptr},
      {"config", show_config, nullptr},
      {"bundles", show_bundles, nullptr},
      {"values", show_values, nullptr},
      {"values_one_line", show_values_one_line, nullptr},
      {"tez_pa_values", show_tez_pa_values, nullptr},
  };
  // Without a /proc root there are no files; a failure to make them fails
  // the step rather than leaving the counters unseen.
  if (kmod_procfs_add_module_files("tezsgc", files, &proc_dir) < 0) {
    kmem_cache_destroy(sgc_cache);
    sgc_cache = nullptr;
    return -1;
  }
  return 0;
}

void tezsgc_exit() {
  // The files go first, so that no new view starts while the counters are released; the cache goes
  // last, after its objects.
  if (proc_dir) cprocfs_delete_dir(proc_dir);
  proc_dir = nullptr;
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
  // A longer name is cut to 63 characters and still terminated.
  vsnprintf(sgc->name, sizeof sgc->name, fmt, ap);
  va_end(ap);
  sgc->groupid = tez_pa_sg_alloc_old();
  // Group 0 means none was available. The counter is not on the list yet, so giving back the
  // object is all the cleanup needed.
  if (!sgc->groupid) {
    kmem_cache_free(sgc_cache, sgc);
    return nullptr;
  }
  SpinLockBh guard(&tezsgc_lock);
  // Listed only when name and group are set, so a view never meets a half-built counter.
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
    // An existing bundle needs no memory, so a failed allocation matters only when the name is
    // new.
    if (b) {
      __atomic_add_fetch(&b->refcnt, 1, __ATOMIC_ACQ_REL);
    } else {
      if (!fresh) return -12;
      snprintf(fresh->name, sizeof fresh->name, "%s", bundle);
      fresh->refcnt = 1;
      append(bundles_head, bundles_tail, fresh);
      b = fresh;
      // Now owned by the list; without this the kfree below would free a bundle in use. A spare
      // that was not needed is still freed there.
      fresh = nullptr;
    }
    sgc->bundle = b;
  }
  kfree(fresh);
  return 0;
}

u16 tezsgc_get_groupid(const tezsgc* sgc) { return sgc->groupid; }

// Used when reading, so a change also applies to the packets already counted.
void tezsgc_set_slow_per_packet_adjust(tezsgc* sgc, s16 bytes) { sgc->slow_adjust = bytes; }
void tezsgc_set_accel_per_packet_adjust(tezsgc* sgc, s16 bytes) { sgc->accel_adjust = bytes; }

int tezsgc_set_count_egress_bytes(tezsgc* sgc, u32 flag) {
  // Only bit 0 counts: 3 switches egress on, 2 switches it off. The flag is changed whatever the
  // accelerator answers. In tezsgc_set_no_rrd any value but 0 switches on.
  if (flag & 1) sgc->flags |= TEZSGC_F_EGRESS;
  else sgc->flags &= u16(~TEZSGC_F_EGRESS);
  return tez_pa_sg_set_count_egress(sgc->groupid, flag & 1);
}

void tezsgc_set_no_rrd(tezsgc* sgc, u32 flag) {
  if (flag) sgc->flags |= TEZSGC_F_NO_RRD;
  else sgc->flags &= u16(~TEZSGC_F_NO_RRD);
}

void tezsgc_count_shared(tezsgc* sgc, sk_buff* skb) {
  // Several contexts may add to this pair at once, hence the atomic additions; they set no order
  // between packets and bytes.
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

// Takes no reference: the result stays valid only while some counter is bound to the bundle.
const tezsgc_bundle* tezsgc_find_bundle(const char* name) {
  SpinLockBh guard(&tezsgc_lock);
  for (tezsgc_bundle* b = bundles_head; b; b = b->next)
    if (name && !strcmp(b->name, name)) return b;
  return nullptr;
}
