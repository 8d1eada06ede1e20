// tez_clfy_set_execute over QoS-like rule sets of 50, 100 and 200 rules:
// the decision tree beside the same rules as a flat list (the source set,
// whose search is the plain first-match scan), in one run and through the
// same entry with the same packet and description. "PackedFlat" is the
// flat list laid out as the tree is (small fixed nodes side by side), so
// that the tree's gain from grouping shows apart from that of the layout.
//
// "grouped": per LAN device a quarter of the set, per server host of it a
// run of five port rules ("dev eth1 ip.daddr 10.0.1.7 udp.dport 5061"), as
// QoS sets list their services; the templates put them under device and
// host nodes. "mixed": device, protocol and host change from rule to rule,
// so no run can be grouped: what the tree costs where it cannot help.
// Packets: "late" hits the last rule, "miss" none. The class field is
// cleared before each call (both sides), else the packet counts as
// classified. Classification must allocate nothing: each benchmark reports
// its allocations per packet and fails when there are any.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "datapipe/datapipe.h"
#include "datapipe/dpenv_standalone.h"
#include "datapipe/skbsupport.h"
#include "platform/slab.h"
#include "rules/tez_clfy.h"

namespace {

const char* const kDevs[] = {"eth0", "eth1", "eth2", "wlan0"};

int dev_index(const char* name) {
  for (int i = 0; i < 4; ++i)
    if (strcmp(name, kDevs[i]) == 0) return 10 + i;
  return -1;
}
const tez_clfy_devops devops = {dev_index, nullptr, nullptr};

struct Env {
  Env() {
    dpstandalone::start();
    tez_clfy_set_devops(&devops);
  }
};
Env& env() {
  static Env e;
  return e;
}

struct Target {
  int dev;
  u32 host;
  u8 proto;
  u16 port;
};

std::vector<std::string> rules(bool grouped, int n, Target* last) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    Target t;
    if (grouped) {
      t.dev = i * 4 / n;
      t.host = u32(i / 5);
      t.proto = (i / 5) % 2 ? 17 : 6;
      t.port = u16(5000 + i % 5);
    } else {
      t.dev = i % 4;
      t.host = u32(i);
      t.proto = i % 3 == 0 ? 6 : 17;
      t.port = u16(5000 + i % 7);
    }
    out.push_back(std::string("dev ") + kDevs[t.dev] + " ip.daddr 10.0." + std::to_string(t.host / 200) + "." +
                  std::to_string(1 + t.host % 200) + (t.proto == 6 ? " tcp" : " udp") + ".dport " +
                  std::to_string(t.port));
    *last = t;
  }
  return out;
}

enum Form { kFlat, kPackedFlat, kTree };

void run(benchmark::State& state, bool grouped, Form form) {
  const bool tree = form == kTree;
  env();
  const int n = int(state.range(0));
  const bool miss = state.range(1);
  Target last{};
  tez_clfy_set src{}, opt{};
  int cls = 1;
  for (const std::string& t : rules(grouped, n, &last)) {
    tez_clfy* r = nullptr;
    if (tez_clfy_parse(t.c_str(), &r) != 0) std::abort();
    r->classvalue = u16(cls++ % 100);
    tez_clfy_add_tail(&src, r);
  }
  if (tree && tez_clfy_set_optim(&src, &opt) != 0) std::abort();
  if (form == kPackedFlat && tez_clfy_testing::pack(&src) != 0) std::abort();
  tez_clfy_set* set = tree ? &opt : &src;

  const unsigned l4 = last.proto == 6 ? 20 : 8;
  sk_buff* skb = skb_alloc(20 + l4);
  u8* p = skb->data;
  memset(p, 0, 20 + l4);
  p[0] = 0x45;
  put_be16(p + 2, u16(20 + l4));
  p[8] = 64;
  p[9] = last.proto;
  put_be32(p + 12, 0xC0A8B202);
  put_be32(p + 16, miss ? 0x0B000001u : 0x0A000000u | (last.host / 200) << 8 | (1 + last.host % 200));
  put_be16(p + 20, 40000);
  put_be16(p + 22, last.port);
  if (last.proto == 6) p[32] = 5 << 4;
  const u8 mac[14] = {2, 0, 0, 0, 0, 1, 2, 0x11, 0x22, 0x33, 0x44, 0x55, 0x08, 0x00};
  const tez_clfy_pktinfo pi = {0, 10 + last.dev, mac, 0x0800, 0, p, 20 + l4};

  tez_clfy_skb_class(skb) = 0;
  tez_clfy_set_execute(set, skb, &pi);
  const u16 want = miss ? 0x8000 : u16(0x8000 | ((n % 100) & 0x7f) << 8);
  if (tez_clfy_skb_class(skb) != want) state.SkipWithError("unexpected class");
  const u64 before = platform::alloc_total_count();
  for (auto _ : state) {
    tez_clfy_skb_class(skb) = 0;
    int rc = tez_clfy_set_execute(set, skb, &pi);
    benchmark::DoNotOptimize(rc);
  }
  const u64 allocs = platform::alloc_total_count() - before;
  state.counters["allocs_per_packet"] = double(allocs) / double(state.iterations() ? state.iterations() : 1);
  if (allocs) state.SkipWithError("classification allocated");
  kfree_skb(skb);
  tez_clfy_del_and_free_all(&opt);
  tez_clfy_del_and_free_all(&src);
}

void BM_Grouped_Tree(benchmark::State& s) { run(s, true, kTree); }
void BM_Grouped_Flat(benchmark::State& s) { run(s, true, kFlat); }
void BM_Grouped_PackedFlat(benchmark::State& s) { run(s, true, kPackedFlat); }
void BM_Mixed_Tree(benchmark::State& s) { run(s, false, kTree); }
void BM_Mixed_Flat(benchmark::State& s) { run(s, false, kFlat); }
void BM_Mixed_PackedFlat(benchmark::State& s) { run(s, false, kPackedFlat); }

void args(benchmark::internal::Benchmark* b) {
  for (int n : {50, 100, 200})
    for (int miss : {0, 1}) b->Args({n, miss});
  b->ArgNames({"rules", "miss"});
}

BENCHMARK(BM_Grouped_Flat)->Apply(args);
BENCHMARK(BM_Grouped_PackedFlat)->Apply(args);
BENCHMARK(BM_Grouped_Tree)->Apply(args);
BENCHMARK(BM_Mixed_Flat)->Apply(args);
BENCHMARK(BM_Mixed_PackedFlat)->Apply(args);
BENCHMARK(BM_Mixed_Tree)->Apply(args);

}  // namespace

BENCHMARK_MAIN();
