// The FTP gateway on the NAT send path, an established control flow each:
//
// Command: a 24-byte "RETR pub/archive-07.tar\r\n" segment through the NAT
// with the gateway bound (port 21; the scan finds the keyword-free text
// and leaves it), beside the same segment on an established flow to port
// 2100, which no gateway serves: the baseline is the NAT's own work on
// the segment, so the ratio is what the gateway adds to a control segment.
//
// Reply: a 90-byte multi-word reply without keyword, the same pair.
//
// Port: a PORT announcing the host's data port, rewritten in place (the
// public address has as many digits as the host's), its data entry
// found again each round; beside it the same bytes to port 2100. The
// gateway's text buffer is the one allocation per rewrite.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "datapipe/datapipe.h"
#include "datapipe/dpenv_standalone.h"
#include "datapipe/dphelper.h"
#include "nat/ipmasq.h"
#include "platform/slab.h"
#include "support/ctimer.h"

namespace {

constexpr u32 kHost = 0xC0A8B214, kRemote = 0xCB007107;
constexpr u32 kMasq = 0xC6976414;  // 198.151.100.20: as many digits as 192.168.178.20

void owner_packet(void*, sk_buff* s) { benchmark::DoNotOptimize(s); }
void owner_drop(void*, sk_buff*, u32) { std::abort(); }
void owner_filtered(void*, sk_buff*) {}

datapipe* nat_pipe() {
  static bool started = [] {
    dpstandalone::start(dpstandalone::quiet);
    if (ctimer_kernel_init() < 0) std::abort();
    return true;
  }();
  (void)started;
  datapipe* dp = dp_create(DP_PKTTYPE_RAWIP, 0, nullptr, owner_packet, owner_drop, owner_filtered, nullptr,
                           owner_packet, owner_drop, owner_filtered);
  if (!dp || dp_add_module(dp, "ipmasq") < 0 || dp_create_complete(dp) < 0) std::abort();
  dp_set_masqaddr(dp, cpu_to_be32(kMasq));
  dp_set_ipmasq_masquerading(dp);
  return dp;
}

std::vector<u8> segment(u16 dport, const std::string& text) {
  std::vector<u8> p(40 + text.size());
  p[0] = 0x45;
  put_be16(&p[2], u16(p.size()));
  p[8] = 64;
  p[9] = 6;
  put_be32(&p[12], kHost);
  put_be32(&p[16], kRemote);
  put_be16(&p[10], u16(~dp_csum_fold(dp_csum_partial(p.data(), 20, 0))));
  put_be16(&p[20], 40000);
  put_be16(&p[22], dport);
  put_be32(&p[24], 1000);
  put_be32(&p[28], 1);
  p[32] = 5 << 4;
  p[33] = 0x18;
  put_be16(&p[34], 8192);
  memcpy(&p[40], text.data(), text.size());
  const u32 len = u32(p.size() - 20);
  put_be16(&p[36], u16(~dp_csum_fold(dp_csum_partial(&p[20], len, dp_csum_partial(&p[12], 8, 0) + 6 + len))));
  return p;
}

void rounds(benchmark::State& state, u16 dport, const std::string& text) {
  datapipe* dp = nat_pipe();
  const std::vector<u8> b = segment(dport, text);
  sk_buff* s = alloc_skb(unsigned(b.size() + 64), GFP_ATOMIC);
  memcpy(skb_put(s, unsigned(b.size())), b.data(), b.size());
  dp_snd_packet(dp, s);  // the flow and, for port 21, the gateway
  if (!s->gct) std::abort();
  const u64 before = platform::alloc_total_count();
  for (auto _ : state) {
    memcpy(s->data, b.data(), b.size());
    dp_snd_packet(dp, s);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["ns_per_pkt"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_pkt"] = double(platform::alloc_total_count() - before) / double(state.iterations());
  kfree_skb(s);
  dp_destroy(dp);
}

const std::string kCommand = "RETR pub/archive-07.tar\r\n";
const std::string kReply =
    "150 Opening BINARY mode data connection for pub/archive-07.tar (104857600 bytes) now.\r\n";
const std::string kPort = "PORT 192,168,178,20,195,80\r\n";

void BM_Command_Gateway(benchmark::State& state) { rounds(state, 21, kCommand); }
void BM_Command_Baseline(benchmark::State& state) { rounds(state, 2100, kCommand); }
void BM_Reply_Gateway(benchmark::State& state) { rounds(state, 21, kReply); }
void BM_Reply_Baseline(benchmark::State& state) { rounds(state, 2100, kReply); }
void BM_Port_Gateway(benchmark::State& state) { rounds(state, 21, kPort); }
void BM_Port_Baseline(benchmark::State& state) { rounds(state, 2100, kPort); }
BENCHMARK(BM_Command_Gateway);
BENCHMARK(BM_Command_Baseline);
BENCHMARK(BM_Reply_Gateway);
BENCHMARK(BM_Reply_Baseline);
BENCHMARK(BM_Port_Gateway);
BENCHMARK(BM_Port_Baseline);

}  // namespace

BENCHMARK_MAIN();
