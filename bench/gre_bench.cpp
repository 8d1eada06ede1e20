// GRE tunnels on the packet path, per frame, on an Ethernet pipe with gre4.
//
// Send: a LAN frame (64 or 1500 bytes, one station, so learning refreshes
// its entry) goes through an Ethernet tunnel with dp_gre_send and leaves
// the pipe's device end inside Ethernet + IPv4 + GRE. Receive: a GRE packet
// from the server address leaves as the inner frame through the tunnel's
// recv_packet, unicast to the learned station or broadcast to the one
// tunnel of its VLAN. The baseline is the datapipe's pass path in the same
// pipe: the same frame entering at the host end (send) or device end
// (receive) and leaving the other end untouched by gre4's slots. One buffer
// is handed round (the outer headers taken off or put back) with bottom
// halves off as on every packet road, so any allocation on the path shows
// in the count per packet (it must be 0).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/schemas/qn4cfg.h"
#include "datapipe/datapipe.h"
#include "datapipe/dpenv_standalone.h"
#include "datapipe/dphelper.h"
#include "datapipe/skbsupport.h"
#include "platform/sched.h"
#include "platform/slab.h"
#include "support/ctimer.h"
#include "vpn/gre.h"
#include "vpn/vpn_ops.h"

namespace {

constexpr u32 kOwn = 0xCB00710A, kServer = 0xC0000201;
constexpr u32 kOuter = 14 + 20 + 4;
const u8 kPipeMac[6] = {0x02, 0, 0, 0, 0, 1};
const u8 kSta[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

sk_buff* caught;
void catch_out(void*, sk_buff* s) { caught = s; }
void sink_drop(void*, sk_buff* s, u32) { kfree_skb(s); }
void catch_recv(void*, sk_buff* s) { caught = s; }
const gre_tunnel_callbacks kCbs = {catch_recv, nullptr, nullptr, nullptr, nullptr, nullptr};

int no_ping4(datapipe*, be32, u32, dp_ping_cb, void*, void*, void*) { return -1; }
int no_abort4(datapipe*, be32) { return -1; }
int no_ping6(datapipe*, const u8*, u32, dp_ping6_cb, void*, void*, void*) { return -1; }
int no_abort6(datapipe*, const u8*) { return -1; }
const gre_ping_ops kNoPings = {no_ping4, no_abort4, no_ping6, no_abort6};

struct Setup {
  datapipe* dp;
  gre_tunnel* t;
};

Setup make_pipe() {
  static bool started = false;
  if (!started) {
    if (ctimer_kernel_init() != 0) std::abort();
    dpstandalone::start(dpstandalone::quiet);
    gre_set_ping_ops(&kNoPings);
    started = true;
  }
  datapipe* dp =
      dp_create(DP_PKTTYPE_ETHER, 0, nullptr, catch_out, sink_drop, nullptr, nullptr, catch_out, sink_drop, nullptr);
  if (!dp || dp_add_module(dp, "gre4") || dp_create_complete(dp)) std::abort();
  dp_set_macaddr(dp, kPipeMac);
  dp_set_ipaddr(dp, cpu_to_be32(kOwn), cpu_to_be32(kOwn));
  dp_set_snd_mtu(dp, 1600);
  dpmodchain_connected(&dp->ipv4chain);
  const gre_server_dpd dpd = {20, 1, 4, 30};
  gre_tunnel* t = dp_gre_add_bridge(dp, "t", nullptr, 0, "srv", 0, &kCbs, nullptr, dpd);
  if (!t || dp_gre_server_change_begin(dp, "srv") || dp_gre_server_add_ipv4(dp, "srv", cpu_to_be32(kServer)) ||
      dp_gre_server_change_commit(dp, "srv"))
    std::abort();
  return {dp, t};
}

std::vector<u8> lan_frame(size_t size, const u8* dst) {
  std::vector<u8> f(size, 0x61);
  memcpy(&f[0], dst, 6);
  memcpy(&f[6], kSta, 6);
  put_be16(&f[12], 0x0800);
  return f;
}

// The frame inside Ethernet + IPv4 + GRE from the server.
std::vector<u8> gre_frame(const std::vector<u8>& inner) {
  std::vector<u8> f(kOuter);
  memcpy(&f[0], kPipeMac, 6);
  put_be16(&f[12], 0x0800);
  u8* ip = &f[14];
  ip[0] = 0x45;
  put_be16(ip + 2, u16(20 + 4 + inner.size()));
  ip[8] = 64;
  ip[9] = 47;
  put_be32(ip + 12, kServer);
  put_be32(ip + 16, kOwn);
  put_be16(ip + 10, u16(~dp_csum_fold(dp_csum_partial(ip, 20, 0))));
  put_be16(ip + 22, 0x6558);
  f.insert(f.end(), inner.begin(), inner.end());
  return f;
}

sk_buff* buffer(const std::vector<u8>& bytes) {
  sk_buff* skb = alloc_skb(unsigned(bytes.size()) + SKBSUPPORT_HEADROOM, GFP_ATOMIC);
  skb_reserve(skb, SKBSUPPORT_HEADROOM);
  memcpy(skb_put(skb, unsigned(bytes.size())), bytes.data(), bytes.size());
  return skb;
}

void report(benchmark::State& state, u64 allocs) {
  state.counters["allocs/pkt"] = benchmark::Counter(double(allocs) / double(state.iterations() ? state.iterations() : 1));
  state.SetItemsProcessed(int64_t(state.iterations()));
  if (allocs) state.SkipWithError("the path allocated");
}

void send(benchmark::State& state, bool base) {
  Setup s = make_pipe();
  const auto bytes = lan_frame(size_t(state.range(0)), kSta);
  sk_buff* skb = buffer(bytes);
  const u32 grow = base ? 0 : kOuter;
  // The first send learns the station; the loop only refreshes it.
  caught = nullptr;
  local_bh_disable();
  if (!base) {
    dp_gre_send(s.t, skb);
    if (caught != skb) std::abort();
    skb_pull(skb, kOuter);
  }
  const u64 allocs = platform::alloc_total_count();
  for (auto _ : state) {
    caught = nullptr;
    if (base)
      dp_snd_packet(s.dp, skb);
    else
      dp_gre_send(s.t, skb);
    benchmark::DoNotOptimize(caught);
    if (caught != skb || skb->len != bytes.size() + grow) {
      state.SkipWithError("the frame did not pass");
      break;
    }
    skb_pull(skb, grow);
  }
  local_bh_enable();
  report(state, platform::alloc_total_count() - allocs);
  kfree_skb(skb);
  dp_destroy(s.dp);
}

void receive(benchmark::State& state, bool base, bool broadcast) {
  Setup s = make_pipe();
  static const u8 kBcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const auto inner = lan_frame(size_t(state.range(0)), broadcast ? kBcast : kSta);
  const auto bytes = base ? inner : gre_frame(inner);
  sk_buff* skb = buffer(bytes);
  local_bh_disable();
  {
    // The station sent once: the tunnel knows it.
    sk_buff* out = buffer(lan_frame(64, kBcast));
    caught = nullptr;
    dp_gre_send(s.t, out);
    if (caught) kfree_skb(caught);
  }
  const u64 allocs = platform::alloc_total_count();
  const u32 shrink = base ? 0 : kOuter;
  for (auto _ : state) {
    caught = nullptr;
    dp_rcv_packet(s.dp, skb);
    benchmark::DoNotOptimize(caught);
    if (caught != skb || skb->len != bytes.size() - shrink) {
      state.SkipWithError("the frame did not pass");
      break;
    }
    if (shrink) {
      skb_push(skb, shrink);
      memcpy(skb->data, bytes.data(), kOuter);
    }
  }
  local_bh_enable();
  report(state, platform::alloc_total_count() - allocs);
  kfree_skb(skb);
  dp_destroy(s.dp);
}

void BM_GreSend(benchmark::State& state) { send(state, false); }
void BM_PassSend(benchmark::State& state) { send(state, true); }
void BM_GreRecvUnicast(benchmark::State& state) { receive(state, false, false); }
void BM_GreRecvBroadcast(benchmark::State& state) { receive(state, false, true); }
void BM_PassRecv(benchmark::State& state) { receive(state, true, false); }

BENCHMARK(BM_GreSend)->Arg(64)->Arg(1500);
BENCHMARK(BM_PassSend)->Arg(64)->Arg(1500);
BENCHMARK(BM_GreRecvUnicast)->Arg(64)->Arg(1500);
BENCHMARK(BM_GreRecvBroadcast)->Arg(64)->Arg(1500);
BENCHMARK(BM_PassRecv)->Arg(64)->Arg(1500);

}  // namespace

BENCHMARK_MAIN();
