// QoS classification of the core's paths: nqos_local_classify and
// nqos_wan_classify on 64-byte IPv4 and IPv6 packets with 0, 10, 100 and
// 500 configured rules, the started copy's tree beside the same rules as a
// flat first-match list. The flat list is put in the tree's place in the
// active copy, so that both sides run the same entry, the same description
// build and the same calls; only the set's search differs.
//
// Rules are groupable as QoS configurations list services: per server
// host a run of five port rules ("ip.daddr 10.0.0.7 udp.dport 5003";
// IPv6: "ip.version 6 udp.dport 5003", the tree groups those by port).
// The packet hits the last rule. "dyn" puts 0, 50 or 256 dynamic rules
// (RTP rules of other ports) in the -dyn set walked first. Classification
// must allocate nothing: each benchmark fails when it does.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "datapipe/dpenv_standalone.h"
#include "platform/skbuff.h"
#include "platform/slab.h"
#include "qos/nqos.h"
#include "support/ctimer.h"

namespace {

struct Env {
  Env() {
    dpstandalone::start(dpstandalone::quiet);
    if (ctimer_init() || nqos_init()) std::abort();
  }
};

std::string rule(bool v6, int i) {
  const std::string port = " udp.dport " + std::to_string(5000 + i % 5);
  if (v6) return "ip.version 6 ip.proto udp udp.dport " + std::to_string(5000 + i);
  return "ip.daddr 10.0." + std::to_string(i / 5 / 200) + "." + std::to_string(1 + i / 5 % 200) + port;
}

void run(benchmark::State& state, bool wan, bool flat) {
  static Env env;
  const bool v6 = state.range(0) == 6;
  const int n = int(state.range(1));
  const int ndyn = int(state.range(2));
  nqos_free_all();
  nqos_set_result(1, 0x20, -1, 2, -1, 0xFFFF, 0xFFFF);
  for (int i = 0; i < n; i++)
    if (nqos_add_classifer(wan ? 2 : 4, rule(v6, i).c_str(), 1)) std::abort();
  nqos_prepare_start();
  nqos_start();
  nqos_setgroup& g = nqosglob.copies[nqosglob.active].groups[wan ? NQOS_WAN : NQOS_LOCAL];
  // The flat list: the same rules, in the tree's place.
  tez_clfy_set tree = g.opt, list{};
  if (flat) {
    for (int i = 0; i < n; i++) {
      tez_clfy* r = nullptr;
      if (tez_clfy_parse(rule(v6, i).c_str(), &r)) std::abort();
      r->classvalue = 1;
      tez_clfy_add_tail(&list, r);
    }
    g.opt.first = list.first;
    g.opt.packed = nullptr;
  }
  for (int i = 0; i < ndyn; i++) {
    tez_clfy* r = nullptr;
    const std::string t = "ip.proto udp udp.sport " + std::to_string(30000 + i);
    if (tez_clfy_parse(t.c_str(), &r)) std::abort();
    r->classvalue = 3;
    tez_clfy_add_head(&g.dyn, r);
  }
  // 64 bytes from the network header.
  const int last = n ? n - 1 : 0;
  sk_buff* skb = alloc_skb(128, GFP_ATOMIC);
  skb_reserve(skb, 32);
  u8* p = skb_put(skb, 64);
  memset(p, 0, 64);
  u8* udp;
  if (v6) {
    p[0] = 0x60;
    put_be16(p + 4, 24);
    p[6] = 17;
    p[7] = 64;
    p[8] = 0x20;
    p[39] = 1;
    udp = p + 40;
  } else {
    p[0] = 0x45;
    put_be16(p + 2, 64);
    p[8] = 64;
    p[9] = 17;
    put_be32(p + 12, 0xC0A8B202);
    put_be32(p + 16, 0x0A000000u | u32(last / 5 / 200) << 8 | u32(1 + last / 5 % 200));
    udp = p + 20;
  }
  put_be16(udp, 40000);
  put_be16(udp + 2, u16(v6 ? 5000 + last : 5000 + last % 5));
  skb_reset_network_header(skb);
  skb->protocol = cpu_to_be16(v6 ? 0x86DD : 0x0800);
  const u16 type = v6 ? 0x86DD : 0x0800;
  auto once = [&] {
    skb->tc_index = 0;
    return wan ? nqos_wan_classify(skb, nullptr, type, 0, p) : int(nqos_local_classify(skb));
  };
  local_bh_disable();
  once();
  if (skb->tc_index != (n ? 0x8100 : 0x8000)) state.SkipWithError("unexpected class");
  const u64 before = platform::alloc_total_count();
  for (auto _ : state) {
    int rc = once();
    benchmark::DoNotOptimize(rc);
  }
  local_bh_enable();
  const u64 allocs = platform::alloc_total_count() - before;
  state.counters["allocs_per_packet"] = double(allocs) / double(state.iterations() ? state.iterations() : 1);
  if (allocs) state.SkipWithError("classification allocated");
  kfree_skb(skb);
  while (tez_clfy* r = g.dyn.first) tez_clfy_del_and_free(&g.dyn, r);
  if (flat) {
    g.opt = tree;
    tez_clfy_del_and_free_all(&list);
  }
  nqos_free_all();
}

void BM_Local_Tree(benchmark::State& s) { run(s, false, false); }
void BM_Local_Flat(benchmark::State& s) { run(s, false, true); }
void BM_Wan_Tree(benchmark::State& s) { run(s, true, false); }
void BM_Wan_Flat(benchmark::State& s) { run(s, true, true); }

void args(benchmark::internal::Benchmark* b) {
  for (int family : {4, 6})
    for (int n : {0, 10, 100, 500}) b->Args({family, n, 0});
  for (int family : {4, 6})
    for (int dyn : {50, 256}) b->Args({family, 100, dyn});
  b->ArgNames({"ip", "rules", "dyn"});
}

BENCHMARK(BM_Local_Flat)->Apply(args);
BENCHMARK(BM_Local_Tree)->Apply(args);
BENCHMARK(BM_Wan_Flat)->Apply(args);
BENCHMARK(BM_Wan_Tree)->Apply(args);

}  // namespace

BENCHMARK_MAIN();
