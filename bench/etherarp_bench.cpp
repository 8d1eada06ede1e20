// ARP on its packet path, beside a
// pass-only module at the same position whose one slot does the same
// fixed work and hands the packet on.
//
// etherarp: a packet to a reachable next hop through the send slot, with
// 1, 100 and 1000 entries in the table; also with the next hop changing on
// every packet. Baseline: a module at the device
// end writing the same Ethernet header (a fixed destination, the pipe's
// MAC, type 0x0800). Both get the packet with a zero destination, as the
// host hands it, with bottom halves off, as every packet path runs (the
// hosted runtime's receive and transmit roads switch them off around a
// packet). No allocation per packet: a benchmark fails on any.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

#include "datapipe/datapipe.h"
#include "datapipe/dpenv_standalone.h"
#include "datapipe/skbsupport.h"
#include "ipv4/etherarp.h"
#include "platform/slab.h"
#include "platform/spinlock.h"
#include "support/ctimer.h"

namespace {

const u8 kMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const u8 kPeer[6] = {0x02, 0xaa, 0, 0, 0, 0x01};
constexpr u32 kOwn = 0x0A000002;  // 10.0.0.2/16
constexpr u32 kFirst = 0x0A000100;

bool g_keep = false;
u64 delivered;
// Reached through the pipe's function pointer, so nothing here can be
// optimised away. No DoNotOptimize(s): g++ 12 with ASan and UBSan's null
// or alignment check, at -O1 and up, makes an ASan frame slot for a
// parameter so bound and never stores the parameter into it; the kfree_skb
// below then got stale stack (tools/gcc12_asan_param_repro.cpp).
void owner_packet(void*, sk_buff* s) {
  ++delivered;
  if (!g_keep) kfree_skb(s);
}
void owner_drop(void*, sk_buff* s, u32) { kfree_skb(s); }
void owner_filtered(void*, sk_buff*) {}

void pass_ether_snd(dpmod* m, sk_buff* s) {
  memcpy(s->data, kPeer, 6);
  memcpy(s->data + 6, m->dp->macaddr, 6);
  put_be16(s->data + 12, 0x0800);
  dpmod_snd_packet(m, s);
}
dp_module_struct pass_ether = {
    .name = "etherpass", .ctxsize = 0, .flags = DP_MODFLAG_IPV4, .snd_packet = pass_ether_snd};
// The same under the instance lock, as the module takes it around its
// lookup: shows what the hosted bottom-half lock costs on its own.
void pass_ether_locked_snd(dpmod* m, sk_buff* s) {
  spin_lock_bh(&m->lock);
  memcpy(s->data, kPeer, 6);
  memcpy(s->data + 6, m->dp->macaddr, 6);
  put_be16(s->data + 12, 0x0800);
  spin_unlock_bh(&m->lock);
  dpmod_snd_packet(m, s);
}
dp_module_struct pass_ether_locked = {
    .name = "etherpasslocked", .ctxsize = 0, .flags = DP_MODFLAG_IPV4, .snd_packet = pass_ether_locked_snd};

struct Env {
  Env() {
    if (ctimer_kernel_init() < 0) std::abort();
    dpstandalone::start(dpstandalone::line, dpstandalone::quiet);
    dpenv_register_module(&pass_ether);
    dpenv_register_module(&pass_ether_locked);
  }
};

datapipe* make_pipe(const char* module) {
  static Env env;
  datapipe* dp = dp_create(DP_PKTTYPE_ETHER, 0, nullptr, owner_packet, owner_drop, owner_filtered, nullptr,
                           owner_packet, owner_drop, owner_filtered);
  if (dp_add_module(dp, module) < 0 || dp_create_complete(dp) < 0) std::abort();
  dp_set_macaddr(dp, kMac);
  dp_set_snd_ipaddr(dp, cpu_to_be32(kOwn));
  dp_set_netmask(dp, cpu_to_be32(0xFFFF0000));
  return dp;
}

sk_buff* ipv4_packet(u32 dst) {
  sk_buff* s = skb_alloc(14 + 64);
  memset(s->data, 0, 14 + 64);
  put_be16(s->data + 12, 0x0800);
  u8* ip = s->data + 14;
  ip[0] = 0x45;
  put_be16(ip + 2, 64);
  ip[9] = 17;
  put_be32(ip + 12, 0xC0A80002);
  put_be32(ip + 16, dst);
  return s;
}

sk_buff* reply(u32 from) {
  sk_buff* s = skb_alloc(42);
  u8* p = s->data;
  memcpy(p, kMac, 6);
  memcpy(p + 6, kPeer, 6);
  put_be16(p + 12, 0x0806);
  put_be16(p + 14, 1);
  put_be16(p + 16, 0x0800);
  p[18] = 6;
  p[19] = 4;
  put_be16(p + 20, 2);
  memcpy(p + 22, kPeer, 6);
  put_be32(p + 28, from);
  memcpy(p + 32, kMac, 6);
  put_be32(p + 38, kOwn);
  return s;
}

void report(benchmark::State& state, u64 allocs) {
  state.SetItemsProcessed(state.iterations());
  state.counters["ns_per_pkt"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_pkt"] = double(allocs) / double(state.iterations() ? state.iterations() : 1);
  if (allocs) state.SkipWithError("the send path allocated");
}

// `rotate`: each packet to the next of the next hops in turn, so that no
// processor's copy of its last one serves (the lookup in the table).
void reachable(benchmark::State& state, bool rotate) {
  datapipe* dp = make_pipe("etherarp");
  dpmod* mod = dp_module_get(dp, "etherarp");
  const u32 n = u32(state.range(0));
  for (u32 i = 0; i < n; i++) {
    mod->desc->snd_packet(mod, ipv4_packet(kFirst + i));
    mod->desc->rcv_packet(mod, reply(kFirst + i));
  }
  // The last next hop made: at the end of its chain.
  sk_buff* s = ipv4_packet(kFirst + n - 1);
  g_keep = true;
  u32 next = 0;
  const u64 before = platform::alloc_total_count();
  local_bh_disable();
  for (auto _ : state) {
    memset(s->data, 0, 6);
    if (rotate) {
      put_be32(s->data + 14 + 16, kFirst + next);
      next = next + 1 == n ? 0 : next + 1;
    }
    mod->desc->snd_packet(mod, s);
  }
  local_bh_enable();
  report(state, platform::alloc_total_count() - before);
  if (memcmp(s->data, kPeer, 6) != 0) state.SkipWithError("not resolved");
  g_keep = false;
  kfree_skb(s);
  dp_destroy(dp);
}
void BM_Etherarp_Snd_Reachable(benchmark::State& state) { reachable(state, false); }
BENCHMARK(BM_Etherarp_Snd_Reachable)->Arg(1)->Arg(100)->Arg(1000);
void BM_Etherarp_Snd_ReachableRotating(benchmark::State& state) { reachable(state, true); }
BENCHMARK(BM_Etherarp_Snd_ReachableRotating)->Arg(100)->Arg(1000);

void baseline(benchmark::State& state, const char* name) {
  datapipe* dp = make_pipe(name);
  dpmod* mod = dp_module_get(dp, name);
  sk_buff* s = ipv4_packet(kFirst);
  g_keep = true;
  const u64 before = platform::alloc_total_count();
  local_bh_disable();
  for (auto _ : state) {
    memset(s->data, 0, 6);
    mod->desc->snd_packet(mod, s);
  }
  local_bh_enable();
  report(state, platform::alloc_total_count() - before);
  g_keep = false;
  kfree_skb(s);
  dp_destroy(dp);
}
void BM_Baseline_EtherHeader(benchmark::State& state) { baseline(state, "etherpass"); }
BENCHMARK(BM_Baseline_EtherHeader)->Arg(1)->Arg(100)->Arg(1000);
void BM_Baseline_EtherHeaderLocked(benchmark::State& state) { baseline(state, "etherpasslocked"); }
BENCHMARK(BM_Baseline_EtherHeaderLocked)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
