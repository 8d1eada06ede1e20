// The receive validity check of IPv4 TCP packets of 64, 576 and 1500 bytes
// (header checks, IP header checksum and the TCP checksum over the whole
// segment), through the raw check and through the module's entry on a
// packet. Baseline, in the same run: memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "datapipe/datapipe.h"
#include "datapipe/dpenv_standalone.h"
#include "datapipe/dphelper.h"
#include "datapipe/ipcheck.h"
#include "datapipe/skbsupport.h"
#include "platform/slab.h"

namespace {

u16 csum(const u8* p, size_t n, u32 sum = 0) { return u16(~dp_csum_fold(dp_csum_partial(p, n, sum))); }

// A valid IPv4 TCP packet of `len` bytes (timestamps option, payload).
std::vector<u8> tcp_packet(size_t len) {
  std::vector<u8> p(len);
  p[0] = 0x45;
  put_be16(&p[2], u16(len));
  p[8] = 64;
  p[9] = 6;
  put_be32(&p[12], 0x0A000002);
  put_be32(&p[16], 0xC6336407);
  put_be16(&p[10], csum(p.data(), 20));
  u8* t = &p[20];
  put_be16(t, 40000);
  put_be16(t + 2, 443);
  t[12] = 8 << 4;  // 32 bytes: NOP, NOP, timestamps
  t[13] = 0x10;
  t[20] = 1;
  t[21] = 1;
  t[22] = 8;
  t[23] = 10;
  for (size_t i = 52; i < len; i++) p[i] = u8(i * 7);
  const u32 seg = u32(len - 20);
  put_be16(t + 16, csum(t, seg, dp_csum_partial(&p[12], 8, 6 + seg)));
  return p;
}

void BM_Memcpy(benchmark::State& state) {
  const auto p = tcp_packet(size_t(state.range(0)));
  std::vector<u8> dst(p.size());
  for (auto _ : state) {
    memcpy(dst.data(), p.data(), p.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.size()));
}

void BM_CheckRaw(benchmark::State& state) {
  const auto p = tcp_packet(size_t(state.range(0)));
  ipcheck_result r;
  if (ipcheck_ipv4(p.data(), u32(p.size()), 0, &r) != 0) std::abort();
  for (auto _ : state) {
    benchmark::DoNotOptimize(ipcheck_ipv4(p.data(), u32(p.size()), 0, &r));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.size()));
}

// The module's work on a packet: the checks and their side effects
// (headers located, protocol noted).
void out(void*, sk_buff* s) { kfree_skb(s); }
void drop(void*, sk_buff*, u32) { std::abort(); }

void BM_CheckPacket(benchmark::State& state) {
  static datapipe* dp = [] {
    dpstandalone::start(dpstandalone::quiet);
    datapipe* d = dp_create(DP_PKTTYPE_RAWIP, 0, nullptr, out, drop, nullptr, nullptr, out, drop, nullptr);
    if (!d || dp_add_module(d, "ipcheckinput") || dp_create_complete(d)) std::abort();
    return d;
  }();
  const auto p = tcp_packet(size_t(state.range(0)));
  sk_buff* skb = skb_alloc(unsigned(p.size()));
  memcpy(skb->data, p.data(), p.size());
  dpmod* mod = dp->ipv4chain.head;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ipcheck_packet(mod, skb));
    benchmark::ClobberMemory();
  }
  kfree_skb(skb);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.size()));
}

}  // namespace

BENCHMARK(BM_Memcpy)->Arg(64)->Arg(576)->Arg(1500);
BENCHMARK(BM_CheckRaw)->Arg(64)->Arg(576)->Arg(1500);
BENCHMARK(BM_CheckPacket)->Arg(64)->Arg(576)->Arg(1500);
BENCHMARK_MAIN();
