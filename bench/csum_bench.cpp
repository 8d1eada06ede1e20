// The Internet checksum of 20 (a header), 64, 576 and 1500 bytes: our
// dp_csum_partial beside the same sum by an outside packet framework,
// DPDK's rte_raw_cksum (Debian's libdpdk-dev, header only), built with
// the same compiler and flags in the same run. Both sides sum the bytes
// and fold to 16 bits; neither complements. The anchor is measured only
// when its header is installed (KNOLT_HAVE_DPDK); our code takes nothing
// from it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "datapipe/dphelper.h"

#ifdef KNOLT_HAVE_DPDK
#include <rte_ip.h>
#endif

namespace {

std::vector<u8> bytes(size_t n) {
  std::vector<u8> v(n + 8);
  for (size_t i = 0; i < v.size(); i++) v[i] = u8(i * 131 + 7);
  return v;
}

// Both sides start at the same offset into the buffer: the packet's IP
// header sits 14 bytes behind an Ethernet frame's start, so not aligned.
constexpr size_t kOffset = 14 % 8;

void BM_Csum_Ours(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  const auto v = bytes(n);
  const u8* p = v.data() + kOffset;
  for (auto _ : state) {
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(dp_csum_fold(dp_csum_partial(p, n, 0)));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_Csum_Ours)->Arg(20)->Arg(64)->Arg(576)->Arg(1500);

#ifdef KNOLT_HAVE_DPDK
void BM_Csum_DpdkAnchor(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  const auto v = bytes(n);
  const u8* p = v.data() + kOffset;
  // The same sum: DPDK's is in host word order, ours big-endian.
  const u16 ours = dp_csum_fold(dp_csum_partial(p, n, 0));
  const u16 theirs = rte_raw_cksum(p, n);
  if (ours != swab16(theirs) && ours != theirs) std::abort();
  for (auto _ : state) {
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(rte_raw_cksum(p, n));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_Csum_DpdkAnchor)->Arg(20)->Arg(64)->Arg(576)->Arg(1500);
#endif

}  // namespace

BENCHMARK_MAIN();
