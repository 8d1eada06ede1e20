// The IPv4 service modules on the path of an ordinary packet.
//
// Per iteration one ordinary packet crosses a pipe holding one module: the
// IGMP send filter (a TCP segment from the host; a list of 32 groups), the
// echo responder (the same segment, one listed address beside the WAN
// address), the TWAMP-Light reflector enabled on its port (a UDP datagram
// from the device to another port), the DHCPv4 client bound to the WAN
// address (the same datagram, which is not for port 68), RIPv2 with its
// receiver enabled and one announced route (not for port 520), the BFD echo
// check enabled (source and destination differ). The baseline is a module
// that only
// passes the packet on in the same direction: the same pipe entry, the same
// hop and the same owner call. The packet is one buffer handed round, so
// any allocation on the path shows in the count per packet (it must be 0).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "datapipe/datapipe.h"
#include "datapipe/dpenv_standalone.h"
#include "config/schemas/dhcpoptions.h"
#include "datapipe/dphelper.h"
#include "ipv4/bfdecho.h"
#include "ipv4/dhcpc.h"
#include "ipv4/ipv4_ops.h"
#include "platform/slab.h"
#include "support/ctimer.h"

namespace {

sk_buff* caught;
void catch_out(void*, sk_buff* s) { caught = s; }
void sink_drop(void*, sk_buff* s, u32) { kfree_skb(s); }

void pass_snd(dpmod* m, sk_buff* s) { dpmod_snd_packet(m, s); }
void pass_rcv(dpmod* m, sk_buff* s) { dpmod_rcv_packet(m, s); }
dp_module_struct pass_module = {.name = "passonly", .ctxsize = 0, .flags = DP_MODFLAG_IPV4, .snd_packet = pass_snd,
                                .rcv_packet = pass_rcv};

std::vector<u8> packet(u8 proto, u32 src, u32 dst, u16 sport, u16 dport, size_t payload) {
  const size_t l4 = proto == 6 ? 20 : 8;
  std::vector<u8> p(20 + l4 + payload, 0x61);
  p[0] = 0x45;
  p[1] = 0;
  put_be16(&p[2], u16(p.size()));
  put_be16(&p[4], 0x1234);
  put_be16(&p[6], 0x4000);
  p[8] = 64;
  p[9] = proto;
  put_be32(&p[12], src);
  put_be32(&p[16], dst);
  put_be16(&p[10], 0);
  put_be16(&p[10], u16(~dp_csum_fold(dp_csum_partial(p.data(), 20, 0))));
  put_be16(&p[20], sport);
  put_be16(&p[22], dport);
  if (proto == 6) {
    p[32] = 5 << 4;
    p[33] = 0x10;
  } else {
    put_be16(&p[24], u16(8 + payload));
  }
  return p;
}

// The client bound to the pipe's WAN address, its chain connected.
void bind_dhcpc(datapipe* dp, be32 addr) {
  dhcpc* c = dhcpc_of(dp);
  dp_dhcpc_connect(dp);
  dhcpc_enter(c);
  c->server_identifier = c->server_source = cpu_to_be32(0xCB007101);
  c->offered_address = addr;
  dhcpc_handle_event(c, DHCPC_EV_OFFER_RECEIVED);
  c->address = addr;
  c->netmask = cpu_to_be32(0xFFFFFF00);
  c->t1 = 1800, c->t2 = 3150, c->lease_time = 3600;
  dhcpc_handle_event(c, DHCPC_EV_ACK_RECEIVED);
  dhcpc_leave(c);
  if (c->state != DHCPC_BOUND || dpmodchain_get_connstatus(&dp->ipv4chain) != DP_CONN_CONNECTED) std::abort();
}

datapipe* make_pipe(const char* module) {
  static bool started = false;
  if (!started) {
    if (ctimer_kernel_init() != 0) std::abort();
    dpstandalone::start(dpstandalone::quiet);
    if (dpenv_register_module(&pass_module) < 0) std::abort();
    config_varinit(DHCPOPTIONS_struct, nullptr);
    started = true;
  }
  datapipe* dp =
      dp_create(DP_PKTTYPE_RAWIP, 0, nullptr, catch_out, sink_drop, nullptr, nullptr, catch_out, sink_drop, nullptr);
  if (!dp || dp_add_module(dp, module) || dp_create_complete(dp)) std::abort();
  dp_set_ipaddr(dp, be32{}, cpu_to_be32(0xCB007102));
  if (!strcmp(module, "igmpflt"))
    for (u32 i = 0; i < IGMPFLT_MAX_GROUPS; i++) dp_igmpflt_add_group(dp, cpu_to_be32(0xEF000000 + i));
  if (!strcmp(module, "pingresp")) dp_pingresp_add_ipaddr(dp, cpu_to_be32(0xCB007163));
  dp_twamp_configure(dp, 1, 862, 255);
  if (!strcmp(module, "dhcpc")) bind_dhcpc(dp, cpu_to_be32(0xCB007102));
  // Requests waiting: the ordinary packet passes beside them.
  if (!strcmp(module, "pinger"))
    for (u32 i = 0; i < 4; i++) {
      caught = nullptr;
      dp_snd_ping(dp, cpu_to_be32(0xC6336401 + i), 3600, nullptr, nullptr, nullptr, nullptr);
      if (caught) kfree_skb(caught);
    }
  if (!strcmp(module, "bfdecho4")) {
    const bfdechocfg c{1, 4, 4, 1};
    dp_bfdecho_set_config(dp, &c);
  }
  if (!strcmp(module, "ripv2")) {
    dp_ripv2_receiver_enable(dp);
    dp_ripv2_sender_add_route(dp, cpu_to_be32(0xCB007100), 24, be32{}, 0, 1);
  }
  return dp;
}

void run(benchmark::State& state, const char* module, bool rcv) {
  datapipe* dp = make_pipe(module);
  const auto bytes = rcv ? packet(17, 0xC6336407, 0xCB007102, 40000, 53, 64)
                         : packet(6, 0x0A000002, 0xC6336407, 40000, 443, 512);
  sk_buff* skb = alloc_skb(unsigned(bytes.size()), GFP_ATOMIC);
  memcpy(skb_put(skb, unsigned(bytes.size())), bytes.data(), bytes.size());
  const u64 allocs = platform::alloc_total_count();
  for (auto _ : state) {
    caught = nullptr;
    if (rcv)
      dp_rcv_packet(dp, skb);
    else
      dp_snd_packet(dp, skb);
    benchmark::DoNotOptimize(caught);
    if (caught != skb) {
      state.SkipWithError("the packet did not pass");
      break;
    }
  }
  state.counters["allocs/pkt"] = benchmark::Counter(double(platform::alloc_total_count() - allocs) /
                                                    double(state.iterations() ? state.iterations() : 1));
  state.SetItemsProcessed(int64_t(state.iterations()));
  kfree_skb(skb);
  dp_destroy(dp);
}

void BM_PassOnlySnd(benchmark::State& state) { run(state, "passonly", false); }
void BM_IgmpfltSnd(benchmark::State& state) { run(state, "igmpflt", false); }
void BM_PingrespSnd(benchmark::State& state) { run(state, "pingresp", false); }
void BM_PassOnlyRcv(benchmark::State& state) { run(state, "passonly", true); }
void BM_TwampRcv(benchmark::State& state) { run(state, "twamp", true); }
void BM_DhcpcRcv(benchmark::State& state) { run(state, "dhcpc", true); }
void BM_PingerRcv(benchmark::State& state) { run(state, "pinger", true); }
void BM_Ripv2Rcv(benchmark::State& state) { run(state, "ripv2", true); }
void BM_Bfdecho4Rcv(benchmark::State& state) { run(state, "bfdecho4", true); }
BENCHMARK(BM_PassOnlySnd);
BENCHMARK(BM_IgmpfltSnd);
BENCHMARK(BM_PingrespSnd);
BENCHMARK(BM_PassOnlyRcv);
BENCHMARK(BM_TwampRcv);
BENCHMARK(BM_DhcpcRcv);
BENCHMARK(BM_PingerRcv);
BENCHMARK(BM_Ripv2Rcv);
BENCHMARK(BM_Bfdecho4Rcv);

}  // namespace

BENCHMARK_MAIN();
