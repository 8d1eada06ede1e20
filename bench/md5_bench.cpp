// MD5 over a CHAP-sized input (identifier, secret, 16-byte challenge) and
// over a full frame, beside mbedTLS's MD5 doing the same work.
#include <benchmark/benchmark.h>
#include <mbedtls/md5.h>

#include <vector>

#include "vpn/md5.h"

namespace {

void run_ours(benchmark::State& state) {
  std::vector<u8> in(size_t(state.range(0)), 0x5A);
  u8 d[16];
  for (auto _ : state) {
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, in.data(), in.size());
    MD5Final(d, &ctx);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(run_ours)->Name("BM_Md5")->Arg(29)->Arg(1500);

void run_mbedtls(benchmark::State& state) {
  std::vector<unsigned char> in(size_t(state.range(0)), 0x5A);
  unsigned char d[16];
  for (auto _ : state) {
    mbedtls_md5_context ctx;
    mbedtls_md5_init(&ctx);
    mbedtls_md5_starts_ret(&ctx);
    mbedtls_md5_update_ret(&ctx, in.data(), in.size());
    mbedtls_md5_finish_ret(&ctx, d);
    mbedtls_md5_free(&ctx);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(run_mbedtls)->Name("BM_Baseline_MbedtlsMd5")->Arg(29)->Arg(1500);

}  // namespace

BENCHMARK_MAIN();
