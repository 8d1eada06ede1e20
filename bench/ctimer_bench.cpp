// The timer wheel against a binary heap of the same timers (the usual
// alternative: an indexed min-heap, as event loops keep their timers), with
// 1k, 100k and 1M timers pending:
//   Arm    a new timer is created and armed, then stopped and freed (so the
//          number pending stays the same);
//   ReArm  a pending timer is moved to a new random expiry;
//   Fire   every timer is periodic with a random interval up to 10 s; each
//          iteration moves the clock one jiffy and runs what fell due;
//          "per_fire" is the time per fired timer.
// Both sides allocate from an object cache, take a bottom-half spin lock
// per operation and read the same clock; the wheel is driven by hand here
// (its kernel timer is not started).
#include <benchmark/benchmark.h>

#include <vector>

#include "platform/slab.h"
#include "platform/spinlock.h"
#include "platform/time.h"
#include "support/ctimer.h"

namespace {

// Small fast generator, the same draws for both sides.
struct Rng {
  u64 s = 0x2545F4914F6CDD1Dull;
  u32 next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return u32(s >> 32);
  }
  // A far expiry: 1 s .. 1 h, in ms.
  u32 far() { return 1000 + next() % (3600u * 1000u); }
  // A periodic interval: 1 ms .. 10 s.
  u32 period() { return 1 + next() % 10000u; }
};

u64 clock_ms() { return ktime_get_raw_ns() / 1000000; }

// ---------------------------------------------------------------------------
// Baseline: indexed binary min-heap.

struct HeapTimer {
  u64 expiry;
  u32 index;
  u32 interval;
  void (*cb)(HeapTimer*);
};

struct TimerHeap {
  std::vector<HeapTimer*> a;
  spinlock_t lock;
  kmem_cache* cache = nullptr;

  bool less(size_t i, size_t j) const { return a[i]->expiry < a[j]->expiry; }
  void swap(size_t i, size_t j) {
    HeapTimer* t = a[i];
    a[i] = a[j];
    a[j] = t;
    a[i]->index = u32(i);
    a[j]->index = u32(j);
  }
  void up(size_t i) {
    while (i > 0 && less(i, (i - 1) / 2)) {
      swap(i, (i - 1) / 2);
      i = (i - 1) / 2;
    }
  }
  void down(size_t i) {
    for (;;) {
      size_t l = 2 * i + 1, r = l + 1, m = i;
      if (l < a.size() && less(l, m)) m = l;
      if (r < a.size() && less(r, m)) m = r;
      if (m == i) return;
      swap(i, m);
      i = m;
    }
  }
  void insert(HeapTimer* t) {
    t->index = u32(a.size());
    a.push_back(t);
    up(t->index);
  }
  void remove(HeapTimer* t) {
    size_t i = t->index;
    size_t last = a.size() - 1;
    if (i != last) {
      swap(i, last);
      a.pop_back();
      up(i);
      down(i);
    } else {
      a.pop_back();
    }
  }
  void rearm(HeapTimer* t, u64 expiry) {
    u64 old = t->expiry;
    t->expiry = expiry;
    if (expiry < old)
      up(t->index);
    else
      down(t->index);
  }

  HeapTimer* arm(u32 ms, u32 interval, void (*cb)(HeapTimer*)) {
    auto* t = static_cast<HeapTimer*>(kmem_cache_alloc(cache, GFP_ATOMIC));
    t->interval = interval;
    t->cb = cb;
    SpinLockBh g(&lock);
    t->expiry = clock_ms() + ms;
    insert(t);
    return t;
  }
  void stop(HeapTimer* t) {
    {
      SpinLockBh g(&lock);
      remove(t);
    }
    kmem_cache_free(cache, t);
  }
  void move(HeapTimer* t, u32 ms) {
    SpinLockBh g(&lock);
    rearm(t, clock_ms() + ms);
  }
  // Runs what is due; periodic timers go back with their interval.
  u64 run() {
    u64 fired = 0;
    spin_lock_bh(&lock);
    u64 now = clock_ms();
    while (!a.empty() && a[0]->expiry <= now) {
      HeapTimer* t = a[0];
      remove(t);
      spin_unlock_bh(&lock);
      t->cb(t);
      fired++;
      spin_lock_bh(&lock);
      t->expiry = clock_ms() + t->interval;
      insert(t);
    }
    spin_unlock_bh(&lock);
    return fired;
  }
};

void heap_cb(HeapTimer* t) { benchmark::DoNotOptimize(t); }

// ---------------------------------------------------------------------------
// The populations, built once per size and kind outside the timed loops.

enum class Kind { none, far, periodic };

u64 wheel_fired;
void wheel_cb(ctimer** h, void*) {
  wheel_fired++;
  benchmark::DoNotOptimize(h);
}

struct WheelPop {
  size_t n = 0;
  Kind kind = Kind::none;
  std::vector<ctimer*> handles;

  void ensure(size_t want, Kind k) {
    if (n == want && kind == k) return;
    if (kind != Kind::none) {
      ctimer_exit();
      handles.clear();
    }
    ctimer_init();
    handles.assign(want, nullptr);
    Rng rng;
    for (auto& h : handles) {
      if (k == Kind::far)
        ctimer_setup(&h, 0, rng.far(), 1000, wheel_cb, nullptr);
      else
        ctimer_setup(&h, CTIMER_FLAG_PERIODIC, rng.period(), 1000, wheel_cb, nullptr);
    }
    n = want;
    kind = k;
  }
} wheel;

struct HeapPop {
  size_t n = 0;
  Kind kind = Kind::none;
  TimerHeap heap;
  std::vector<HeapTimer*> timers;

  void ensure(size_t want, Kind k) {
    if (n == want && kind == k) return;
    for (HeapTimer* t : timers) kmem_cache_free(heap.cache, t);
    timers.clear();
    heap.a.clear();
    if (!heap.cache) {
      spin_lock_init(&heap.lock);
      heap.cache = kmem_cache_create("heaptimer", sizeof(HeapTimer), 0, 0, nullptr);
    }
    heap.a.reserve(want + 1);
    Rng rng;
    for (size_t i = 0; i < want; i++) {
      if (k == Kind::far)
        timers.push_back(heap.arm(rng.far(), 0, heap_cb));
      else {
        u32 p = rng.period();
        timers.push_back(heap.arm(p, p, heap_cb));
      }
    }
    n = want;
    kind = k;
  }
} heap;

// ---------------------------------------------------------------------------

void BM_Wheel_Arm(benchmark::State& state) {
  wheel.ensure(size_t(state.range(0)), Kind::far);
  Rng rng;
  ctimer* h = nullptr;
  for (auto _ : state) {
    ctimer_setup(&h, 0, rng.far(), 1000, wheel_cb, nullptr);
    ctimer_unsetup_internal(&h, CTIMER_KIND_CTIMER);
  }
}

void BM_Heap_Arm(benchmark::State& state) {
  heap.ensure(size_t(state.range(0)), Kind::far);
  Rng rng;
  for (auto _ : state) {
    HeapTimer* t = heap.heap.arm(rng.far(), 0, heap_cb);
    heap.heap.stop(t);
  }
}

void BM_Wheel_ReArm(benchmark::State& state) {
  wheel.ensure(size_t(state.range(0)), Kind::far);
  Rng rng;
  size_t n = wheel.handles.size();
  for (auto _ : state) {
    ctimer** h = &wheel.handles[rng.next() % n];
    ctimer_setup(h, 0, rng.far(), 1000, wheel_cb, nullptr);
  }
}

void BM_Heap_ReArm(benchmark::State& state) {
  heap.ensure(size_t(state.range(0)), Kind::far);
  Rng rng;
  size_t n = heap.timers.size();
  for (auto _ : state) heap.heap.move(heap.timers[rng.next() % n], rng.far());
}

void BM_Wheel_Fire(benchmark::State& state) {
  wheel.ensure(size_t(state.range(0)), Kind::periodic);
  u64 before = wheel_fired;
  for (auto _ : state) {
    platform::advance(1000 / HZ);
    ctimer_internal_docallouts(nullptr);
  }
  double fired = double(wheel_fired - before);
  state.counters["fired/iter"] = fired / double(state.iterations());
  state.counters["per_fire"] = benchmark::Counter(fired, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Heap_Fire(benchmark::State& state) {
  heap.ensure(size_t(state.range(0)), Kind::periodic);
  u64 fired = 0;
  for (auto _ : state) {
    platform::advance(1000 / HZ);
    fired += heap.heap.run();
  }
  state.counters["fired/iter"] = double(fired) / double(state.iterations());
  state.counters["per_fire"] = benchmark::Counter(double(fired), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1000)->Arg(100000)->Arg(1000000);
}

BENCHMARK(BM_Wheel_Arm)->Apply(sizes);
BENCHMARK(BM_Heap_Arm)->Apply(sizes);
BENCHMARK(BM_Wheel_ReArm)->Apply(sizes);
BENCHMARK(BM_Heap_ReArm)->Apply(sizes);
BENCHMARK(BM_Wheel_Fire)->Apply(sizes)->MinTime(0.5);
BENCHMARK(BM_Heap_Fire)->Apply(sizes)->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
