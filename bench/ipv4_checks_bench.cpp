// The IPv4 services on the packet path, each beside a pass-only module in
// the same place of the same pipe.
//
// BFD echo check: per iteration the same two packets pass the enabled check
// (IPv4 active, running): the received one is tested for a returned echo
// and passed on; the module has no send slot, so its baseline is a
// pass-only module with the receive slot alone.
//
// Online check: per iteration one ordinary UDP packet goes from the LAN side
// to the WAN (observed: counted, the dead-peer logic run) and one comes back
// (observed: counted, tested as an answer and passed on), with the check
// in dead-peer mode and probes' servers listed. The baseline module's two
// slots only pass the packet on: the hop's cost without the observation.
// The same buffers go round, so the loop allocates nothing; an allocation
// counted in the loop fails the run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "datapipe/datapipe.h"
#include "datapipe/dpenv_standalone.h"
#include "datapipe/dphelper.h"
#include "ipv4/bfdecho.h"
#include "ipv4/onlinecheck.h"
#include "platform/slab.h"
#include "platform/time.h"
#include "support/ctimer.h"

namespace {

// The two packets that go round come back here; anything else (the warm-up
// check's probe) is freed.
sk_buff* g_back = nullptr;
sk_buff* g_ours[2] = {};
void keep(void*, sk_buff* s) {
  if (s == g_ours[0] || s == g_ours[1])
    g_back = s;
  else
    kfree_skb(s);
}
void sink_drop(void*, sk_buff* s, u32) { kfree_skb(s); }

void pass_snd(dpmod* m, sk_buff* s) { dpmod_snd_packet(m, s); }
void pass_rcv(dpmod* m, sk_buff* s) { dpmod_rcv_packet(m, s); }
dp_module_struct pass_module = {.name = "passonly", .ctxsize = 0, .flags = DP_MODFLAG_IPV4, .snd_packet = pass_snd,
                                .rcv_packet = pass_rcv};
dp_module_struct pass_rcv_module = {.name = "passrcv", .ctxsize = 0, .flags = DP_MODFLAG_IPV4, .rcv_packet = pass_rcv};

constexpr u32 kOwn = 0xC6336401;
constexpr u32 kLan = 0xC0A8B202;
constexpr u32 kPeer = 0x08080808;

sk_buff* udp_packet(u32 src, u32 dst, u16 sport, u16 dport, size_t payload) {
  const size_t len = 28 + payload;
  sk_buff* s = alloc_skb(unsigned(len), GFP_ATOMIC);
  u8* p = skb_put(s, unsigned(len));
  memset(p, 0x61, len);
  p[0] = 0x45;
  p[1] = 0;
  put_be16(p + 2, u16(len));
  put_be32(p + 4, 0);
  p[8] = 64;
  p[9] = 17;
  put_be16(p + 10, 0);
  put_be32(p + 12, src);
  put_be32(p + 16, dst);
  put_be16(p + 10, u16(~dp_csum_fold(dp_csum_partial(p, 20, 0))));
  put_be16(p + 20, sport);
  put_be16(p + 22, dport);
  put_be16(p + 24, u16(8 + payload));
  put_be16(p + 26, 0);
  return s;
}

datapipe* make_pipe(const char* module) {
  static bool started = false;
  if (!started) {
    if (ctimer_kernel_init() != 0) std::abort();
    dpstandalone::start(dpstandalone::quiet);
    if (dpenv_register_module(&pass_module) < 0 || dpenv_register_module(&pass_rcv_module) < 0) std::abort();
    started = true;
  }
  datapipe* dp = dp_create(DP_PKTTYPE_RAWIP, 0, nullptr, keep, sink_drop, nullptr, nullptr, keep, sink_drop, nullptr);
  if (!dp || dp_add_module(dp, module) || dp_create_complete(dp)) std::abort();
  dp_set_ipaddr(dp, cpu_to_be32(kOwn), cpu_to_be32(kOwn));
  onlinecheckcfg c{};
  c.offlinemode = onlinecheck_offlinemode_auto;
  c.checkmode = onlinecheck_checkmode_dpd;
  c.dnsserver4_mode = onlinecheck_use_provider_dnsserver;
  dp_onlinecheck_set_config(dp, &c);
  dp_set_ipv4_dnsservers(dp, cpu_to_be32(0xC0000235), cpu_to_be32(0xC0000236));
  dp_onlinecheck_dnservers_add_v4(dp, cpu_to_be32(0xCB007109), 1);
  dpmodchain_connected(&dp->ipv4chain);
  const bfdechocfg b{1, 4, 4, 1};
  dp_bfdecho_set_config(dp, &b);
  return dp;
}

void run(benchmark::State& state, const char* module) {
  datapipe* dp = make_pipe(module);
  sk_buff* out = udp_packet(kLan, kPeer, 40000, 443, 64);
  sk_buff* in = udp_packet(kPeer, kOwn, 443, 40000, 64);
  g_ours[0] = out;
  g_ours[1] = in;
  // Warm-up to the steady state of a LAN side that talks and gets answers:
  // the first packet after the quiet start is watched, the next one starts
  // the first check, whose probe goes out; traffic from the WAN then ends
  // the watch.
  for (int i = 0; i < 3; i++) {
    dp_snd_packet(dp, out);
    out = g_back;
    platform::advance(200);
    dp_rcv_packet(dp, in);
    in = g_back;
  }
  const u64 serial = platform::alloc_serial();
  for (auto _ : state) {
    dp_snd_packet(dp, out);
    out = g_back;
    dp_rcv_packet(dp, in);
    in = g_back;
  }
  if (platform::alloc_serial() != serial) state.SkipWithError("the loop allocated");
  if (module[0] == 'o' && (dp->onlinecheck->last_rcv == 0 || dp->onlinecheck->dpd_checking))
    state.SkipWithError("not in the steady state");
  if (module[0] == 'b' && (!dp->bfdecho || !dp->bfdecho->enabled || dp->bfdecho->active != 4))
    state.SkipWithError("the check is not running");
  state.SetItemsProcessed(int64_t(state.iterations()) * 2);
  kfree_skb(out);
  kfree_skb(in);
  dp_destroy(dp);
}

void BM_OnlineCheckDpdObserve(benchmark::State& state) { run(state, "onlinecheck4"); }
void BM_BfdEchoPass(benchmark::State& state) { run(state, "bfdecho4"); }
void BM_PassRcvOnlyBaseline(benchmark::State& state) { run(state, "passrcv"); }
void BM_PassOnlyBaseline(benchmark::State& state) { run(state, "passonly"); }
BENCHMARK(BM_OnlineCheckDpdObserve);
BENCHMARK(BM_BfdEchoPass);
BENCHMARK(BM_PassRcvOnlyBaseline);
BENCHMARK(BM_PassOnlyBaseline);

}  // namespace
BENCHMARK_MAIN();
