// The IPv6 routing's choice for a LAN packet among 2 and 16 sets (all on
// the "internet" list, in interface order): by its tracked connection (the
// flow of the last set's pipe) and by its source address (inside the last
// set's delegated prefix, so every set is compared). The baseline is a
// module in the same slot looping under the instance lock over an array of
// the same targets, doing the same compares: the VPN decision asked, the
// flow's pipe, then each target's two addresses, softwire address and
// prefix. Both get the packet straight into the slot, with bottom halves
// off, and hand it to the same road. A benchmark fails on any allocation
// per packet.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "datapipe/datapipe.h"
#include "datapipe/dpenv_standalone.h"
#include "datapipe/dpflow.h"
#include "datapipe/skbsupport.h"
#include "ipv6/ip6_own.h"
#include "ipv6/ip6_xlat.h"
#include "ipv6/ipv6_ops.h"
#include "platform/generic_ct.h"
#include "platform/slab.h"
#include "platform/spinlock.h"
#include "support/ctimer.h"
#include "vpn/ipsecassoc.h"

namespace {

u64 g_routed;
void road(void*, sk_buff*) { g_routed++; }

struct entry {
  datapipe* target;
  u8 disabled;
  void* owner;
  dp_route_send_fn send;
};
std::vector<entry> g_array;

bool source_of(const datapipe* p, const u8* src) {
  static const u8 kZero[16] = {};
  if (!memcmp(src, kZero, 16)) return false;
  if (!memcmp(src, p->ipv6.gua, 16) || !memcmp(src, p->ipv6.gua2, 16)) return true;
  if (!p->ipv6.pd_prefixlen) return false;
  const u8* sw = dp_ipv6_translation_saddr(p);
  if (sw && !memcmp(src, sw, 16)) return true;
  return ip6_in_prefix(src, p->ipv6.pd_prefix, p->ipv6.pd_prefixlen);
}

void array_snd(dpmod* m, sk_buff* s) {
  const entry* hit = nullptr;
  spin_lock_bh(&m->lock);
  const u8* ip = s->data;
  if (datapipe_flow* f = dp_packet_flow(s)) {
    (void)packet_vpninfo_find(m->dp, s, nullptr, m->dp->vpnctx);
    for (const entry& e : g_array)
      if (!e.disabled && e.target == f->dp) {
        hit = &e;
        break;
      }
  } else {
    if (packet_vpninfo_find(m->dp, s, nullptr, m->dp->vpnctx) == 0)
      for (const entry& e : g_array)
        if (!e.disabled && source_of(e.target, ip + 8)) {
          hit = &e;
          break;
        }
  }
  spin_unlock_bh(&m->lock);
  if (!hit) return dpmod_snd_packet_noroute(m, s);
  hit->send(hit->owner, s);
}
dp_module_struct array_module = {.name = "ip6routearray", .ctxsize = 0, .flags = DP_MODFLAG_IPV6, .snd_packet = array_snd};

void owner_packet(void*, sk_buff* s) { kfree_skb(s); }
void owner_drop(void*, sk_buff* s, u32) { kfree_skb(s); }
void owner_filtered(void*, sk_buff*) {}

void start_env() {
  static bool started = false;
  if (started) return;
  if (ctimer_kernel_init() != 0) std::abort();
  dpstandalone::start(dpstandalone::quiet);
  if (dpenv_register_module(&array_module) < 0) std::abort();
  started = true;
}

// Target i: 2001:db8:i::1, delegated 2001:db8:i:8000::/49.
void addr_of(u32 i, u8* a, u8 last) {
  memset(a, 0, 16);
  a[0] = 0x20;
  a[1] = 0x01;
  a[2] = 0x0d;
  a[3] = 0xb8;
  put_be16(a + 4, u16(i + 1));
  a[15] = last;
}

void run(benchmark::State& state, const char* name, bool by_flow) {
  start_env();
  const u32 n = u32(state.range(0));
  datapipe* rdp = dp_create(DP_PKTTYPE_RAWIP, 0, nullptr, owner_packet, owner_drop, owner_filtered, nullptr,
                            owner_packet, owner_drop, owner_filtered);
  if (!rdp || dp_add_module(rdp, name) < 0 || dp_create_complete(rdp) < 0) std::abort();
  const bool ours = !strcmp(name, "ip6_route");
  std::vector<datapipe*> targets;
  u8 none[128] = {};
  for (u32 i = 0; i < n; i++) {
    datapipe* t = dp_create(DP_PKTTYPE_RAWIP, 0, nullptr, owner_packet, owner_drop, owner_filtered, nullptr,
                            owner_packet, owner_drop, owner_filtered);
    if (!t || dp_add_module(t, "dpstat") < 0 || dp_create_complete(t) < 0) std::abort();
    dp_setifacenr(t, s32(i + 1));
    u8 a[16];
    addr_of(i, a, 1);
    dp_set_ipv6_gua(t, a, nullptr);
    a[6] = 0x80;
    a[15] = 0;
    dp_set_ipv6_pd_prefix(t, a, 49);
    targets.push_back(t);
    if (ours) {
      if (dp_ip6_route_add_routes(rdp, t, 0, 1, none, nullptr, road) < 0) std::abort();
    } else {
      g_array.push_back({t, 0, nullptr, road});
    }
  }
  sk_buff* s = skb_alloc(40 + 16);
  memset(s->data, 0, 40 + 16);
  u8* ip = s->data;
  put_be32(ip, 0x60000000u);
  put_be16(ip + 4, 16);
  ip[6] = 17;
  ip[7] = 64;
  addr_of(n - 1, ip + 8, 0x77);
  ip[8 + 6] = 0x80;  // inside the last target's prefix
  ip[24] = 0x20;
  ip[25] = 0x01;
  ip[39] = 9;
  skb_set_network_header(s, 0);
  datapipe_flow* flow = nullptr;
  if (by_flow) {
    flow = dpmod_flow_create(dp_module_get(targets.back(), "dpstat"), 0, nullptr);
    if (!flow) std::abort();
    generic_ct_get(flow->gct);
    skb_set_generic_ct(s, flow->gct);
  }
  dpmod* mod = dp_module_get(rdp, name);
  g_routed = 0;
  const u64 before = platform::alloc_total_count();
  local_bh_disable();
  for (auto _ : state) mod->desc->snd_packet(mod, s);
  local_bh_enable();
  const u64 allocs = platform::alloc_total_count() - before;
  state.counters["allocs/pkt"] = benchmark::Counter(double(allocs) / double(state.iterations() ? state.iterations() : 1));
  state.SetItemsProcessed(int64_t(state.iterations()));
  if (allocs) state.SkipWithError("the path allocated");
  if (g_routed != u64(state.iterations())) state.SkipWithError("not routed");
  if (by_flow && !dp_packet_flow(s)) state.SkipWithError("the flow was let go");
  kfree_skb(s);
  if (flow) dpmod_flow_destroy(dp_module_get(targets.back(), "dpstat"), flow);
  g_array.clear();
  dp_destroy(rdp);
  for (datapipe* t : targets) dp_destroy(t);
}

void BM_Ip6Route_ByFlow(benchmark::State& state) { run(state, "ip6_route", true); }
BENCHMARK(BM_Ip6Route_ByFlow)->Arg(2)->Arg(16);
void BM_Baseline_ArrayByFlow(benchmark::State& state) { run(state, "ip6routearray", true); }
BENCHMARK(BM_Baseline_ArrayByFlow)->Arg(2)->Arg(16);
void BM_Ip6Route_BySource(benchmark::State& state) { run(state, "ip6_route", false); }
BENCHMARK(BM_Ip6Route_BySource)->Arg(2)->Arg(16);
void BM_Baseline_ArrayBySource(benchmark::State& state) { run(state, "ip6routearray", false); }
BENCHMARK(BM_Baseline_ArrayBySource)->Arg(2)->Arg(16);

}  // namespace

BENCHMARK_MAIN();
