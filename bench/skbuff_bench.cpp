// Socket-buffer operations and the packet-trace call on the packet path.
// Baselines: a plain copy of the same bytes (for clone and copy), and a
// call that does nothing (for the trace call of a point nobody reads).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "platform/skbuff.h"
#include "support/kmod_packettrace.h"

namespace {

// Builds the input for the clone, copy, push/pull and trace runs: skb_put extends the empty buffer
// by len bytes, and the MAC header is then set to the start of that data. It reserves no headroom
// itself, so what BM_PushPull pushes into must come from dev_alloc_skb. The caller owns the result
// and frees it after its loop.
sk_buff* frame(unsigned len) {
  sk_buff* skb = dev_alloc_skb(len);
  memset(skb_put(skb, len), 0x5A, len);
  skb_reset_mac_header(skb);
  return skb;
}

void BM_Baseline_Memcpy1500(benchmark::State& state) {
  std::vector<unsigned char> a(1500, 1), b(1500);
  for (auto _ : state) {
    memcpy(b.data(), a.data(), a.size());
    benchmark::DoNotOptimize(b.data());
    // Makes the compiler treat b's bytes as read, so the copy cannot be dropped as a dead store.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Baseline_Memcpy1500);

void BM_AllocFree(benchmark::State& state) {
  for (auto _ : state) {
    // Nothing is written into the buffer, so the time is allocation and release alone.
    sk_buff* skb = dev_alloc_skb(1500);
    benchmark::DoNotOptimize(skb);
    kfree_skb(skb);
  }
}
BENCHMARK(BM_AllocFree);

void BM_CloneFree(benchmark::State& state) {
  sk_buff* skb = frame(1500);
  for (auto _ : state) {
    sk_buff* c = skb_clone(skb, GFP_ATOMIC);
    benchmark::DoNotOptimize(c);
    // Drops only the clone; the original must survive for the next iteration.
    kfree_skb(c);
  }
  kfree_skb(skb);
}
BENCHMARK(BM_CloneFree);

void BM_CopyFree(benchmark::State& state) {
  sk_buff* skb = frame(1500);
  for (auto _ : state) {
    sk_buff* c = skb_copy(skb, GFP_ATOMIC);
    benchmark::DoNotOptimize(c);
    kfree_skb(c);
  }
  kfree_skb(skb);
}
BENCHMARK(BM_CopyFree);

void BM_PushPull(benchmark::State& state) {
  sk_buff* skb = frame(1500);
  for (auto _ : state) {
    benchmark::DoNotOptimize(skb_push(skb, 8));
    // Undoes the push, so data and length are back at their start and headroom does not shrink by
    // 8 bytes per iteration.
    benchmark::DoNotOptimize(skb_pull(skb, 8));
  }
  kfree_skb(skb);
}
BENCHMARK(BM_PushPull);

// Without noinline the call itself, which is what the baseline measures, could vanish.
__attribute__((noinline)) void no_trace(unsigned, sk_buff* skb, u16, int) {
  benchmark::DoNotOptimize(skb);
}

void BM_Baseline_EmptyCall(benchmark::State& state) {
  sk_buff* skb = frame(1500);
  for (auto _ : state) no_trace(17, skb, 1, 1);
  kfree_skb(skb);
}
BENCHMARK(BM_Baseline_EmptyCall);

void BM_PacketTraceClosedPoint(benchmark::State& state) {
  kmod_packettrace_init(KMOD_PACKETTRACE_NPOINTS);
  sk_buff* skb = frame(1500);
  // Same arguments as the empty call, so the difference between the two is the trace function's
  // own work.
  for (auto _ : state) kmod_packettrace(17, skb, 1, 1);
  kfree_skb(skb);
  kmod_packettrace_exit();
}
BENCHMARK(BM_PacketTraceClosedPoint);

}  // namespace

BENCHMARK_MAIN();
