// IPv6 neighbour discovery's send slot on an Ethernet pipe: a packet to a
// known destination (its next hop the default router, reachable), with 1k
// and 100k destinations sent to before (the cache keeps at most its bound
// of them, the most recent). The baseline is a module in the same slot
// finding the destination in a std::unordered_map and writing the same 14
// bytes (the router's MAC, the pipe's, 0x86DD). Both get the packet with a
// zero destination MAC, as the host hands it, straight into the slot, with
// bottom halves off. A benchmark fails on any allocation per packet.
// The plain rows send to one destination again and again (a flow: the slot
// answers from the processor's copy of its last lock-free send); the
// Rotating rows send to the last 1000 destinations in turn, so every packet
// walks its chain.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "datapipe/datapipe.h"
#include "datapipe/dpenv_standalone.h"
#include "datapipe/dphelper.h"
#include "datapipe/skbsupport.h"
#include "ipv6/ip6_ndisc.h"
#include "ipv6/ipv6_ops.h"
#include "platform/slab.h"
#include "platform/spinlock.h"
#include "support/ctimer.h"

namespace {

const u8 kOwnMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const u8 kRouterMac[6] = {0x02, 0xaa, 0, 0, 0, 0x01};
const u8 kRouter[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const u8 kOwnLL[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

struct Key {
  u64 hi, lo;
  bool operator==(const Key& o) const { return hi == o.hi && lo == o.lo; }
};
struct KeyHash {
  size_t operator()(const Key& k) const { return std::hash<u64>()(k.hi ^ (k.lo * 0x9E3779B97F4A7C15ull)); }
};
std::unordered_map<Key, const u8*, KeyHash> g_map;

Key key_of(const u8* a) {
  Key k;
  memcpy(&k.hi, a, 8);
  memcpy(&k.lo, a + 8, 8);
  return k;
}

void map_snd(dpmod* m, sk_buff* s) {
  auto it = g_map.find(key_of(s->data + 14 + 24));
  if (it == g_map.end()) return dpmod_snd_packet_drop(m, s, 1);
  memcpy(s->data, it->second, 6);
  memcpy(s->data + 6, m->dp->macaddr, 6);
  put_be16(s->data + 12, 0x86DD);
  dpmod_snd_packet(m, s);
}
dp_module_struct map_module = {.name = "ip6mappass", .ctxsize = 0, .flags = DP_MODFLAG_IPV6, .snd_packet = map_snd};
// The same with the lookup under the instance lock: what one hosted
// bottom-half lock section costs on its own.
void map_locked_snd(dpmod* m, sk_buff* s) {
  spin_lock_bh(&m->lock);
  auto it = g_map.find(key_of(s->data + 14 + 24));
  const u8* mac = it == g_map.end() ? nullptr : it->second;
  spin_unlock_bh(&m->lock);
  if (!mac) return dpmod_snd_packet_drop(m, s, 1);
  memcpy(s->data, mac, 6);
  memcpy(s->data + 6, m->dp->macaddr, 6);
  put_be16(s->data + 12, 0x86DD);
  dpmod_snd_packet(m, s);
}
dp_module_struct map_locked_module = {
    .name = "ip6mappasslocked", .ctxsize = 0, .flags = DP_MODFLAG_IPV6, .snd_packet = map_locked_snd};

bool g_keep = false;
void owner_packet(void*, sk_buff* s) {
  if (!g_keep) kfree_skb(s);
}
void owner_drop(void*, sk_buff* s, u32) { kfree_skb(s); }
void owner_filtered(void*, sk_buff*) {}

void start_env() {
  static bool started = false;
  if (started) return;
  if (ctimer_kernel_init() != 0) std::abort();
  dpstandalone::start(dpstandalone::quiet);
  if (dpenv_register_module(&map_module) < 0 || dpenv_register_module(&map_locked_module) < 0) std::abort();
  started = true;
}

void dest(u32 i, u8* a) {
  static const u8 kNet[4] = {0x20, 0x01, 0x0d, 0xb9};
  memset(a, 0, 16);
  memcpy(a, kNet, 4);
  put_be32(a + 4, i);
  a[15] = 1;
}

sk_buff* packet_to(const u8* dst) {
  sk_buff* s = skb_alloc(14 + 40 + 16);
  memset(s->data, 0, 14 + 40 + 16);
  put_be16(s->data + 12, 0x86DD);
  u8* ip = s->data + 14;
  put_be32(ip, 0x60000000u);
  put_be16(ip + 4, 16);
  ip[6] = 17;
  ip[7] = 64;
  ip[8] = 0x20;
  ip[9] = 0x01;
  memcpy(ip + 24, dst, 16);
  return s;
}

void run(benchmark::State& state, const char* name, u32 spread) {
  start_env();
  datapipe* dp = dp_create(DP_PKTTYPE_ETHER, 0, nullptr, owner_packet, owner_drop, owner_filtered, nullptr,
                           owner_packet, owner_drop, owner_filtered);
  if (!dp || dp_add_module(dp, name) < 0 || dp_create_complete(dp) < 0) std::abort();
  dp_set_macaddr(dp, kOwnMac);
  dp_set_ipv6_linklocal(dp, kOwnLL, kRouter);
  dp_set_ip6opt(dp, DP_IP6OPT_LL_USABLE, true);
  dp_ip6_set_mode(dp, 2);
  dpmod* mod = dp_module_get(dp, name);
  const bool nd = !strcmp(name, "ip6_ndisc");
  const u32 n = u32(state.range(0));
  if (nd) {
    ip6_ndisc_ctx* c = ip6_ndisc_ctx_of(dp);
    ip6_neighbour* nb = neighbour_add(c, kRouter, NEIGH_ADD_OWN, nullptr);
    {
      SpinLockBh g(c->lock);
      memcpy(nb->mac, kRouterMac, 6);
      neighbour_set_state(nb, NUD_REACHABLE);
    }
    if (ip6_router* r = router_add(c, kRouter, nb, 1)) router_put(r);
    neighbour_put(nb);
  }
  u8 a[16];
  for (u32 i = 0; i < n; i++) {
    dest(i, a);
    if (nd)
      mod->desc->snd_packet(mod, packet_to(a));
    else
      g_map[key_of(a)] = kRouterMac;
  }
  std::vector<sk_buff*> pkts;
  for (u32 i = n - spread; i < n; i++) {
    dest(i, a);
    pkts.push_back(packet_to(a));
  }
  g_keep = true;
  const u64 before = platform::alloc_total_count();
  local_bh_disable();
  size_t k = 0;
  for (auto _ : state) {
    sk_buff* s = pkts[k];
    k = k + 1 == pkts.size() ? 0 : k + 1;
    memset(s->data, 0, 6);
    mod->desc->snd_packet(mod, s);
  }
  local_bh_enable();
  const u64 allocs = platform::alloc_total_count() - before;
  state.counters["allocs/pkt"] = benchmark::Counter(double(allocs) / double(state.iterations() ? state.iterations() : 1));
  state.SetItemsProcessed(int64_t(state.iterations()));
  if (allocs) state.SkipWithError("the path allocated");
  for (size_t i = 0; i < pkts.size() && i < size_t(state.iterations()); i++)
    if (memcmp(pkts[i]->data, kRouterMac, 6) != 0) state.SkipWithError("not resolved");
  g_keep = false;
  for (sk_buff* s : pkts) kfree_skb(s);
  g_map.clear();
  dp_destroy(dp);
}

void BM_Ip6Ndisc_Snd_KnownDestination(benchmark::State& state) { run(state, "ip6_ndisc", 1); }
BENCHMARK(BM_Ip6Ndisc_Snd_KnownDestination)->Arg(1000)->Arg(100000);
void BM_Baseline_UnorderedMap(benchmark::State& state) { run(state, "ip6mappass", 1); }
BENCHMARK(BM_Baseline_UnorderedMap)->Arg(1000)->Arg(100000);
void BM_Baseline_UnorderedMapLocked(benchmark::State& state) { run(state, "ip6mappasslocked", 1); }
BENCHMARK(BM_Baseline_UnorderedMapLocked)->Arg(1000);
void BM_Ip6Ndisc_Snd_KnownDestination_Rotating(benchmark::State& state) { run(state, "ip6_ndisc", 1000); }
BENCHMARK(BM_Ip6Ndisc_Snd_KnownDestination_Rotating)->Arg(1000)->Arg(100000);
void BM_Baseline_UnorderedMap_Rotating(benchmark::State& state) { run(state, "ip6mappass", 1000); }
BENCHMARK(BM_Baseline_UnorderedMap_Rotating)->Arg(1000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
