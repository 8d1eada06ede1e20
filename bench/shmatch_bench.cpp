// Shell-pattern matching on its hard inputs, at text x pattern sizes from
// 64 x 64 to 4 KiB x 4 KiB; "per_cell" is the time divided by text length x
// pattern length, which stays flat (or falls) when the work is bounded by
// their product:
//   Stars     a text of 0xFF bytes against "*\xFF*\xFF...*\xFE": every star
//             could take any run of the text, and nothing matches in the end
//             (the recursive rule tried every placement of the stars here);
//   LongTail  the same text against "*\xFF\xFF...\xFF\xFE": one star, then a
//             tail that fails only at its last character, retried at every
//             text position (the worst case of the bounded matcher);
// each beside glibc's fnmatch(3) on the same text and pattern (FNM_NOESCAPE
// off, no flags: the same "*", "?", "\" and literals; it also knows bracket
// expressions, which these patterns do not contain).
#include <benchmark/benchmark.h>
#include <fnmatch.h>

#include <string>

#include "support/shmatch.h"

namespace {

std::string stars_pattern(size_t len) {
  std::string p;
  while (p.size() + 4 <= len) p += "*\xFF";
  return p + "*\xFE";
}

std::string long_tail_pattern(size_t len) {
  std::string p(len, '\xFF');
  p.front() = '*';
  p.back() = '\xFE';
  return p;
}

template <bool kGlibc>
void run(benchmark::State& state, const std::string& pat) {
  const std::string text(size_t(state.range(0)), '\xFF');
  for (auto _ : state) {
    int r = kGlibc ? fnmatch(pat.c_str(), text.c_str(), 0) == 0 : shmatch(text.c_str(), pat.c_str());
    benchmark::DoNotOptimize(r);
  }
  state.counters["per_cell"] = benchmark::Counter(double(state.iterations()) * double(text.size()) * double(pat.size()),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

template <bool kGlibc>
void Stars(benchmark::State& state) {
  run<kGlibc>(state, stars_pattern(size_t(state.range(1))));
}

template <bool kGlibc>
void LongTail(benchmark::State& state) {
  run<kGlibc>(state, long_tail_pattern(size_t(state.range(1))));
}

void sizes(benchmark::internal::Benchmark* b) {
  for (long n : {64, 256, 1024, 4096}) b->Args({n, n});
  b->Args({1024, 64})->Args({64, 1024});
}

BENCHMARK(Stars<false>)->Name("Stars/shmatch")->Apply(sizes);
BENCHMARK(Stars<true>)->Name("Stars/fnmatch")->Apply(sizes);
BENCHMARK(LongTail<false>)->Name("LongTail/shmatch")->Apply(sizes);
BENCHMARK(LongTail<true>)->Name("LongTail/fnmatch")->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
