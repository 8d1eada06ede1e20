// Membership of IPv4 addresses in the user's prefix table: n disjoint /24
// prefixes with hit counters, looked up for addresses of which half are in
// a listed network (a fixed pseudo-random sequence). The baseline does the
// same work on native words: the same spin lock, a binary search over
// {network, mask} pairs with the same probe count, and the same saturating
// hit count; the table's own search reads big-endian bytes as they came
// from the daemon.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "core/knolt_prefixtab.h"
#include "platform/spinlock.h"
#include "platform/uaccess.h"

namespace {

u32 net_of(u32 i) { return 0x0A000000u + (i << 9); }  // every other /24: gaps miss

std::vector<be32> addresses(u32 n) {
  std::vector<be32> v(4096);
  u32 x = 12345;
  for (be32& a : v) {
    x = x * 1103515245u + 12345u;
    const u32 i = (x >> 8) % n;
    a = cpu_to_be32(net_of(i) + ((x & 1) ? 0x100u : 0u) + (x >> 24));
  }
  return v;
}

void install(u32 n) {
  std::vector<u8> rec(24 + n * 9);
  put_be32(&rec[0], u32(rec.size()));
  put_be32(&rec[4], 2);
  put_be32(&rec[8], n);
  put_be32(&rec[12], 4);
  put_be32(&rec[20], 1);
  for (u32 i = 0; i < n; i++) {
    rec[24 + i * 5] = 24;
    put_be32(&rec[25 + i * 5], net_of(i));
  }
  platform::UserSpace us;
  platform::UserSpaceScope scope(&us);
  const uptr at = us.map_data(rec.data(), u32(rec.size()));
  if (knolt_prefixtab_set_from_user(0, at) != 0) abort();
}

void Table(benchmark::State& state) {
  const u32 n = u32(state.range(0));
  knolt_prefixtab_init();
  install(n);
  const std::vector<be32> addrs = addresses(n);
  size_t k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(knolt_prefixtab_is_in_v4(addrs[k]));
    k = (k + 1) & 4095;
  }
  knolt_prefixtab_exit();
}

struct NativeEntry {
  u32 net, mask;
};
DEFINE_SPINLOCK(native_lock);

// Out of line, as the table's lookup is a call into the module.
__attribute__((noinline)) int native_is_in(const std::vector<NativeEntry>& tab, std::vector<u32>& hits, be32 addr) {
  const u32 a = be32_to_cpu(addr);
  SpinLockBh g(&native_lock);
  long lo = 0, hi = long(tab.size()) - 1;
  while (lo <= hi) {
    const long mid = lo + (hi - lo) / 2;
    const u32 m = a & tab[size_t(mid)].mask;
    if (m == tab[size_t(mid)].net) {
      if (hits[size_t(mid)] != 0xFFFFFFFFu) hits[size_t(mid)]++;
      return 1;
    }
    if (m < tab[size_t(mid)].net)
      hi = mid - 1;
    else
      lo = mid + 1;
  }
  return 0;
}

void Baseline(benchmark::State& state) {
  const u32 n = u32(state.range(0));
  std::vector<NativeEntry> tab(n);
  std::vector<u32> hits(n);
  for (u32 i = 0; i < n; i++) tab[i] = {net_of(i), 0xFFFFFF00u};
  const std::vector<be32> addrs = addresses(n);
  size_t k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(native_is_in(tab, hits, addrs[k]));
    k = (k + 1) & 4095;
  }
  benchmark::DoNotOptimize(hits.data());
}

}  // namespace

BENCHMARK(Table)->Arg(16)->Arg(256)->Arg(2048);
BENCHMARK(Baseline)->Arg(16)->Arg(256)->Arg(2048);
BENCHMARK_MAIN();
