// The DHCPv4 client's receive slot on an ordinary packet in bound (a TCP
// segment to the leased address, which it hands on), beside a pass-only
// module at the same position whose slot hands the packet on at once: the
// client's cost per packet is its state and header check. No allocation
// per packet: a benchmark fails on any.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "config/schemas/dhcpoptions.h"
#include "datapipe/datapipe.h"
#include "datapipe/dpenv_standalone.h"
#include "datapipe/skbsupport.h"
#include "ipv4/dhcpc.h"
#include "platform/slab.h"
#include "support/ctimer.h"

namespace {

const u8 kMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr u32 kLease = 0xC0000264;

u64 delivered;
void owner_packet(void*, sk_buff* s) {
  ++delivered;
  benchmark::DoNotOptimize(s);
}
void owner_drop(void*, sk_buff* s, u32) { kfree_skb(s); }
void owner_free(void*, sk_buff* s) { kfree_skb(s); }
void owner_filtered(void*, sk_buff*) {}

void pass_rcv(dpmod* m, sk_buff* s) { dpmod_rcv_packet(m, s); }
dp_module_struct pass = {.name = "rcvpass", .ctxsize = 0, .flags = DP_MODFLAG_IPV4, .rcv_packet = pass_rcv};

struct Env {
  Env() {
    if (ctimer_kernel_init() < 0) std::abort();
    dpstandalone::start(dpstandalone::line, dpstandalone::quiet);
    config_varinit(DHCPOPTIONS_struct, nullptr);
    dpenv_register_module(&pass);
  }
};

datapipe* make_pipe(const char* module) {
  static Env env;
  datapipe* dp = dp_create(DP_PKTTYPE_ETHER, 0, nullptr, owner_free, owner_drop, owner_filtered, nullptr,
                           owner_packet, owner_drop, owner_filtered);
  if (dp_add_module(dp, module) < 0 || dp_create_complete(dp) < 0) std::abort();
  dp_set_macaddr(dp, kMac);
  return dp;
}

// A client bound to kLease, its chain connected.
void bind(datapipe* dp) {
  dhcpc* c = dhcpc_of(dp);
  dp_dhcpc_connect(dp);
  dhcpc_enter(c);
  c->server_identifier = c->server_source = cpu_to_be32(0xC0000201);
  c->offered_address = cpu_to_be32(kLease);
  dhcpc_handle_event(c, DHCPC_EV_OFFER_RECEIVED);
  c->address = cpu_to_be32(kLease);
  c->netmask = cpu_to_be32(0xFFFFFF00);
  c->t1 = 1800, c->t2 = 3150, c->lease_time = 3600;
  dhcpc_handle_event(c, DHCPC_EV_ACK_RECEIVED);
  dhcpc_leave(c);
  if (c->state != DHCPC_BOUND || !dpmodchain_get_connstatus(&dp->ipv4chain)) std::abort();
}

sk_buff* tcp_segment() {
  sk_buff* s = skb_alloc(14 + 40);
  memset(s->data, 0, 14 + 40);
  memcpy(s->data, kMac, 6);
  put_be16(s->data + 12, 0x0800);
  u8* ip = s->data + 14;
  ip[0] = 0x45;
  put_be16(ip + 2, 40);
  ip[8] = 64;
  ip[9] = 6;
  put_be32(ip + 12, 0xC6336401);
  put_be32(ip + 16, kLease);
  put_be16(ip + 20, 443);
  put_be16(ip + 22, 50000);
  return s;
}

void run(benchmark::State& state, const char* name) {
  datapipe* dp = make_pipe(name);
  dpmod* mod = dp_module_get(dp, name);
  if (!strcmp(name, "dhcpc")) bind(dp);
  sk_buff* s = tcp_segment();
  const u64 before = platform::alloc_total_count();
  delivered = 0;
  for (auto _ : state) mod->desc->rcv_packet(mod, s);
  const u64 allocs = platform::alloc_total_count() - before;
  state.SetItemsProcessed(state.iterations());
  state.counters["ns_per_pkt"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  if (allocs) state.SkipWithError("the receive path allocated");
  if (delivered != u64(state.iterations())) state.SkipWithError("a packet did not reach the host");
  kfree_skb(s);
  dp_destroy(dp);
}

void BM_Dhcpc_Rcv_Bound_Pass(benchmark::State& state) { run(state, "dhcpc"); }
BENCHMARK(BM_Dhcpc_Rcv_Bound_Pass);
void BM_Baseline_PassOnly(benchmark::State& state) { run(state, "rcvpass"); }
BENCHMARK(BM_Baseline_PassOnly);

}  // namespace

BENCHMARK_MAIN();
