// The latency device's packet-path step, a finished flow's sample, against
// the usual alternative: the same credit count and sample list behind a
// bottom-half spin lock. Both take the credit, allocate the sample
// atomically, fill it with the device's own function and put it at the
// head of the list; every 1024 samples both sides empty the list (as the
// second's tick would). With 1 and 4 threads, since finished flows are
// reported on every processor at once.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "core/klatd.h"
#include "datapipe/datapipe.h"
#include "datapipe/dpflow.h"
#include "ipv6/ip6_ct_table.h"
#include "platform/slab.h"
#include "platform/spinlock.h"

namespace {

constexpr int kDrainEvery = 1024;

struct Fixture {
  std::unique_ptr<datapipe> dp = std::make_unique<datapipe>();
  ct_extern e6{};
  datapipe_flow flow{};
  Fixture() {
    dp->ifacenr = 3;
    e6.internal_addr[0] = 0xfd;
    flow.ipversion = 6;
    flow.connentry = &e6;
    flow.lan_latency = 123456;
    flow.wan_latency = 654321;
  }
};

void free_list(klatd_sample* s) {
  while (s) {
    klatd_sample* n = s->next;
    kfree(s);
    s = n;
  }
}

// ---------------------------------------------------------------------------
// Baseline: the list and the credits under one lock.

struct LockedSamples {
  spinlock_t lock;
  klatd_sample* head = nullptr;
  int credits = 0;
};
LockedSamples locked;

void locked_sample(datapipe* dp, datapipe_flow* flow) {
  spin_lock_bh(&locked.lock);
  if (locked.credits <= 0) {
    spin_unlock_bh(&locked.lock);
    return;
  }
  locked.credits--;
  spin_unlock_bh(&locked.lock);
  auto* s = static_cast<klatd_sample*>(kmalloc(sizeof(klatd_sample), GFP_ATOMIC));
  if (!s) {
    spin_lock_bh(&locked.lock);
    locked.credits++;
    spin_unlock_bh(&locked.lock);
    return;
  }
  klatd_fill_sample(s, dp, flow);
  spin_lock_bh(&locked.lock);
  s->next = locked.head;
  locked.head = s;
  spin_unlock_bh(&locked.lock);
}

void locked_drain() {
  spin_lock_bh(&locked.lock);
  klatd_sample* list = locked.head;
  locked.head = nullptr;
  spin_unlock_bh(&locked.lock);
  int n = 0;
  for (klatd_sample* s = list; s; s = s->next) n++;
  free_list(list);
  spin_lock_bh(&locked.lock);
  locked.credits += n;
  spin_unlock_bh(&locked.lock);
}

void BM_LockedList(benchmark::State& state) {
  Fixture fx;
  if (state.thread_index() == 0) {
    spin_lock_init(&locked.lock);
    locked.credits = 1 << 30;
  }
  int i = 0;
  for (auto _ : state) {
    locked_sample(fx.dp.get(), &fx.flow);
    if (++i == kDrainEvery) {
      locked_drain();
      i = 0;
    }
  }
  if (state.thread_index() == 0) locked_drain();
  state.SetItemsProcessed(state.iterations());
}

// ---------------------------------------------------------------------------
// The device's own: compare-and-swap on the credits and the list head.

void klatd_drain() {
  klatd_sample* list = __atomic_exchange_n(&klatd.samples, nullptr, __ATOMIC_ACQUIRE);
  int n = 0;
  for (klatd_sample* s = list; s; s = s->next) n++;
  free_list(list);
  __atomic_add_fetch(&klatd.credits, n, __ATOMIC_ACQ_REL);
}

void BM_Klatd(benchmark::State& state) {
  Fixture fx;
  if (state.thread_index() == 0) __atomic_store_n(&klatd.credits, 1 << 30, __ATOMIC_RELEASE);
  int i = 0;
  for (auto _ : state) {
    klatd_flowlatency_cb(fx.dp.get(), nullptr, &fx.flow);
    if (++i == kDrainEvery) {
      klatd_drain();
      i = 0;
    }
  }
  if (state.thread_index() == 0) klatd_drain();
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_LockedList)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Klatd)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
