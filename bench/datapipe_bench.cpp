// Packets through a datapipe of 1, 5 and 20 pass-through modules in each
// direction, beside a baseline in the same run.
//
// The pipe: dp_snd_packet/dp_rcv_packet do the entry (control block reset,
// header offsets unset, the flow check, the chain chosen by the IP version,
// network header and protocol set), then every module is called through
// its slot and hands the packet on with dpmod_snd_packet/dpmod_rcv_packet,
// the last to the owner's function.
//
// The baseline does the same entry work, written out, and then calls as
// many stages through function pointers from an array (the stage does
// nothing: passing on is the loop's), then the owner's function through
// its pointer: what a framework that calls each stage through a pointer
// must do, nothing more. Neither side has a clobber per stage.
//
// Per-hop cost: (time at 20 - time at 1) / 19 on each side. The pass path
// must allocate nothing: each benchmark reports its allocations per
// packet and fails when there are any.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

#include "datapipe/datapipe.h"
#include "datapipe/dpenv_standalone.h"
#include "datapipe/skbsupport.h"
#include "platform/slab.h"

namespace {

constexpr int kMaxModules = 20;

// ---------------------------------------------------------------------------
// The pipe.

void pass_snd(dpmod* m, sk_buff* s) { dpmod_snd_packet(m, s); }
void pass_rcv(dpmod* m, sk_buff* s) { dpmod_rcv_packet(m, s); }

char names[kMaxModules][16];
dp_module_struct descs[kMaxModules];

u64 delivered;
void owner_packet(void*, sk_buff* s) {
  ++delivered;
  benchmark::DoNotOptimize(s);
}
void owner_drop(void*, sk_buff*, u32) { std::abort(); }
void owner_filtered(void*, sk_buff*) {}

struct Env {
  Env() {
    dpstandalone::start();
    for (int i = 0; i < kMaxModules; ++i) {
      snprintf(names[i], sizeof names[i], "pass%d", i);
      descs[i] = dp_module_struct{.name = names[i],
                                  .ctxsize = 0,
                                  .flags = DP_MODFLAG_IPV4,
                                  .snd_packet = pass_snd,
                                  .rcv_packet = pass_rcv};
      dpenv_register_module(&descs[i]);
    }
  }
};

datapipe* make_pipe(int modules) {
  static Env env;
  datapipe* dp = dp_create(DP_PKTTYPE_RAWIP, 0, nullptr, owner_packet, owner_drop, owner_filtered, nullptr,
                           owner_packet, owner_drop, owner_filtered);
  for (int i = 0; i < modules; ++i)
    if (dp_add_module(dp, names[i]) < 0) std::abort();
  if (dp_create_complete(dp) < 0) std::abort();
  return dp;
}

sk_buff* ipv4_packet() {
  sk_buff* s = skb_alloc(64);
  memset(s->data, 0, 64);
  s->data[0] = 0x45;
  put_be16(s->data + 2, 64);
  s->data[9] = 17;
  return s;
}

void report(benchmark::State& state, u64 allocs) {
  state.SetItemsProcessed(state.iterations());
  state.counters["ns_per_pkt"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_pkt"] = double(allocs) / double(state.iterations() ? state.iterations() : 1);
  if (allocs) state.SkipWithError("the pass path allocated");
}

void BM_Datapipe_Snd(benchmark::State& state) {
  datapipe* dp = make_pipe(int(state.range(0)));
  sk_buff* s = ipv4_packet();
  const u64 before = platform::alloc_total_count();
  for (auto _ : state) dp_snd_packet(dp, s);
  report(state, platform::alloc_total_count() - before);
  kfree_skb(s);
  dp_destroy(dp);
}
BENCHMARK(BM_Datapipe_Snd)->Arg(1)->Arg(5)->Arg(20);

void BM_Datapipe_Rcv(benchmark::State& state) {
  datapipe* dp = make_pipe(int(state.range(0)));
  sk_buff* s = ipv4_packet();
  const u64 before = platform::alloc_total_count();
  for (auto _ : state) dp_rcv_packet(dp, s);
  report(state, platform::alloc_total_count() - before);
  kfree_skb(s);
  dp_destroy(dp);
}
BENCHMARK(BM_Datapipe_Rcv)->Arg(1)->Arg(5)->Arg(20);

// ---------------------------------------------------------------------------
// Baseline.

typedef void (*stage_fn)(void* ctx, sk_buff* s);
__attribute__((noinline)) void stage(void*, sk_buff*) {}

struct Baseline {
  stage_fn v4[kMaxModules];
  stage_fn v6[kMaxModules];
  int n;
  void* ctx;
  void (*out)(void*, sk_buff*);
  void (*drop)(void*, sk_buff*, u32);
};

// The pipe's entry work on a raw-IP pipe, as dp_snd_packet does it.
inline stage_fn* baseline_entry(Baseline* b, sk_buff* s, bool snd) {
  dp_packet_cb* cb = DP_PACKET_CB(s);
  const u32 producer = cb->producer;
  const u8 flags = u8(cb->flags & ~DP_CB_REWRITTEN);
  const u16 kept = snd ? cb->kept : 0;
  memset(s->cb, 0, sizeof(dp_packet_cb));
  cb->producer = producer;
  cb->flags = flags;
  cb->kept = kept;
  s->network_header = DP_HDR_UNSET;
  s->transport_header = DP_HDR_UNSET;
  if (s->gct) std::abort();  // no flow in this benchmark; the pipe tests the same word
  if (s->len < 1) return nullptr;
  skb_reset_network_header(s);
  const u8 version = s->data[0] >> 4;
  if (version == 4) {
    s->protocol = cpu_to_be16(0x0800);
    return b->v4;
  }
  if (version == 6) {
    s->protocol = cpu_to_be16(0x86DD);
    return b->v6;
  }
  return nullptr;
}

// The stage count and context are read once, as a framework that knows
// its stage array does not change under it would; each stage's pointer is
// read before its call.
template <bool kSnd>
__attribute__((noinline)) void baseline_pass(Baseline* b, sk_buff* s) {
  stage_fn* fns = baseline_entry(b, s, kSnd);
  void* const ctx = b->ctx;
  if (!fns) return b->drop(ctx, s, DP_DROP_NO_CHAIN);
  const int n = b->n;
  for (int i = 0; i < n; ++i) fns[i](ctx, s);
  b->out(ctx, s);
}

template <bool kSnd>
void baseline(benchmark::State& state) {
  Baseline b{};
  b.n = int(state.range(0));
  for (int i = 0; i < kMaxModules; ++i) b.v4[i] = b.v6[i] = stage;
  b.out = owner_packet;
  b.drop = owner_drop;
  sk_buff* s = ipv4_packet();
  const u64 before = platform::alloc_total_count();
  for (auto _ : state) baseline_pass<kSnd>(&b, s);
  report(state, platform::alloc_total_count() - before);
  kfree_skb(s);
}

void BM_Baseline_Snd(benchmark::State& state) { baseline<true>(state); }
void BM_Baseline_Rcv(benchmark::State& state) { baseline<false>(state); }
BENCHMARK(BM_Baseline_Snd)->Arg(1)->Arg(5)->Arg(20);
BENCHMARK(BM_Baseline_Rcv)->Arg(1)->Arg(5)->Arg(20);

}  // namespace

BENCHMARK_MAIN();
