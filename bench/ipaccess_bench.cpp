// ipaccess_match over generated firewall-like sets of 10, 100 and 1000
// rules: the optimised set beside the same set unoptimised, whose search is
// the plain first-match scan, in one run and through the same entry
// (ipaccess_match with the same packet, module and arguments).
//
// "grouped": per server host a run of permits for its TCP or UDP ports,
// closed by a deny of everything else to that host, as firewall sets are
// written; the optimiser puts each run under a node testing protocol and
// host. "flat": permits and denies alternate, so no run can be grouped; it
// shows what the optimisation costs where it cannot help.
// Packets: "early" hits the first rule written, "late" the last, "miss"
// none (default policy). Matching must allocate nothing: each benchmark
// reports its allocations per match and fails when there are any.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "datapipe/datapipe.h"
#include "datapipe/dpenv_standalone.h"
#include "datapipe/skbsupport.h"
#include "platform/slab.h"
#include "rules/ipaccess.h"

namespace {

constexpr int kPortsPerHost = 4;

std::string host(int h) { return "10.0." + std::to_string(h / 250) + "." + std::to_string(1 + h % 250); }
u32 host_addr(int h) { return 0x0A000000u | u32(h / 250) << 8 | u32(1 + h % 250); }

// The rule texts of a set of about n rules; `last` gets the host, protocol
// and port of the last rule written.
std::vector<std::string> rules(bool grouped, int n, int* last_host, u8* last_proto, u16* last_port) {
  std::vector<std::string> out;
  if (grouped) {
    for (int h = 0; int(out.size()) < n; ++h) {
      const bool udp = h % 3 == 2;
      for (int p = 0; p < kPortsPerHost && int(out.size()) < n; ++p) {
        out.push_back(std::string("permit ") + (udp ? "udp" : "tcp") + " any host " + host(h) + " eq " +
                      std::to_string(1000 + p));
        *last_host = h;
        *last_proto = udp ? 17 : 6;
        *last_port = u16(1000 + p);
      }
      if (int(out.size()) < n) out.push_back("deny ip any host " + host(h));
    }
    // The last rule written must be a permit that a packet can reach.
  } else {
    for (int i = 0; i < n; ++i) {
      const bool udp = i % 2;
      out.push_back(std::string(udp ? "deny udp" : "permit tcp") + " any host " + host(i) + " eq " +
                    std::to_string(2000 + i % 7));
      *last_host = i;
      *last_proto = udp ? 17 : 6;
      *last_port = u16(2000 + i % 7);
    }
  }
  return out;
}

ipaccessset* build(const std::vector<std::string>& texts, bool optimise) {
  ipaccessset* s = ipaccess_create_set("bench", IPACCESS_DENY, 0, 1);
  if (!s) std::abort();
  for (const std::string& t : texts) {
    ipaccessrule* r = ipaccess_alloc_rule();
    if (!r || ipaccess_parse(r, t.c_str()) != 0) std::abort();
    r->family = IPACCESS_FAMILY_V4;
    if (ipaccess_add_rulestruct(s, r) != 0) std::abort();
  }
  if (optimise) ipaccess_optim_set(s);
  return s;
}

sk_buff* packet(u8 proto, u32 dst, u16 dport) {
  const unsigned l4 = proto == 6 ? 20 : 8;
  sk_buff* skb = skb_alloc(20 + l4);
  if (!skb) std::abort();
  u8* p = skb->data;
  memset(p, 0, 20 + l4);
  p[0] = 0x45;
  put_be16(p + 2, u16(20 + l4));
  p[8] = 64;
  p[9] = proto;
  put_be32(p + 12, 0xC0000207);
  put_be32(p + 16, dst);
  put_be16(p + 20, 40000);
  put_be16(p + 22, dport);
  if (proto == 6) {
    p[32] = 5 << 4;
    p[33] = 0x10;
  } else {
    put_be16(p + 24, 8);
  }
  skb->network_header = 0xFFFF;
  return skb;
}

enum Which { kEarly = 0, kLate = 1, kMiss = 2 };

void run(benchmark::State& state, bool grouped, bool optimise) {
  dpstandalone::start();
  const int n = int(state.range(0));
  const Which which = Which(state.range(1));
  int lh = 0;
  u8 lp = 6;
  u16 lport = 0;
  const std::vector<std::string> texts = rules(grouped, n, &lh, &lp, &lport);
  ipaccessset* s = build(texts, optimise);
  sk_buff* skb = which == kEarly  ? packet(6, host_addr(0), grouped ? 1000 : 2000)
                 : which == kLate ? packet(lp, host_addr(lh), lport)
                                  : packet(6, 0xC0A80001, 80);
  dpmod mod{};
  const u32 want = which == kMiss ? IPACCESS_DENY : (grouped || lp == 6 || which == kEarly) ? IPACCESS_PERMIT : IPACCESS_DENY;
  int matched = 0;
  if (ipaccess_match(s, 0, skb, nullptr, nullptr, nullptr, nullptr, &mod, &matched) != want ||
      matched != (which == kMiss ? 0 : 1))
    state.SkipWithError("unexpected verdict");
  const u64 before = platform::alloc_total_count();
  for (auto _ : state) {
    u32 v = ipaccess_match(s, 0, skb, nullptr, nullptr, nullptr, nullptr, &mod, &matched);
    benchmark::DoNotOptimize(v);
  }
  const u64 allocs = platform::alloc_total_count() - before;
  state.counters["allocs_per_match"] = double(allocs) / double(state.iterations() ? state.iterations() : 1);
  if (allocs) state.SkipWithError("the match allocated");
  kfree_skb(skb);
  ipaccess_destroy_set(s);
}

void BM_Grouped_Optimised(benchmark::State& s) { run(s, true, true); }
void BM_Grouped_Linear(benchmark::State& s) { run(s, true, false); }
void BM_Flat_Optimised(benchmark::State& s) { run(s, false, true); }
void BM_Flat_Linear(benchmark::State& s) { run(s, false, false); }

void args(benchmark::internal::Benchmark* b) {
  for (int n : {10, 100, 1000})
    for (int w : {kEarly, kLate, kMiss}) b->Args({n, w});
  b->ArgNames({"rules", "hit"});
}

BENCHMARK(BM_Grouped_Linear)->Apply(args);
BENCHMARK(BM_Grouped_Optimised)->Apply(args);
BENCHMARK(BM_Flat_Linear)->Apply(args);
BENCHMARK(BM_Flat_Optimised)->Apply(args);

}  // namespace

BENCHMARK_MAIN();
