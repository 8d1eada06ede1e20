// The LAN-facing routing device's two roads, beside a baseline in the same
// run:
//   - transmit: knolt_net_xmit of a 64-byte IPv4/UDP packet to the routing
//     pipe's entry (send path without the transmit NAPI switch: the checks,
//     header location, trace and QoS calls, the routing module's flow
//     lookup, the counters, then the pipe entry with an empty chain to the
//     owner's function, which keeps the packet for the next round);
//   - receive: dslcb_recv_ip_packet of the same packet with the receive
//     NAPI switch on, through this processor's queue and the NAPI poll to
//     the stack's sink, in batches of 64 (one NET_RX run per batch).
// The baseline of each copies the packet's bytes (what a driver that hands
// packets over by copy does at least) and calls the sink directly through
// its pointer. The roads must allocate nothing per packet: each benchmark
// reports its allocations and fails when there are any.
//
// The stand-ins of the routing module's flow lookup record their calls: the
// transmit figure includes that record (a formatted line under a lock).
#include <benchmark/benchmark.h>

#include <cstring>

#include "connection/dsliface.h"
#include "core/knolt.h"
#include "core/knolt_dslcb.h"
#include "core/knolt_net.h"
#include "datapipe/datapipe.h"
#include "platform/slab.h"
#include "platform/time.h"

namespace {

constexpr int kBatch = 64;

u64 sunk;
void sink(sk_buff* skb) {
  ++sunk;
  benchmark::DoNotOptimize(skb);
}
void pipe_sink(void*, sk_buff* skb) { sink(skb); }
void pipe_drop(void*, sk_buff*, u32) { std::abort(); }
void stack_sink(net_device*, sk_buff* skb, void*) { sink(skb); }

// 192.168.178.100:4000 -> 8.8.8.8:53, 36 bytes of UDP payload.
sk_buff* packet() {
  static const u8 hdr[28] = {0x45, 0, 0, 64, 0, 1, 0, 0, 64, 17, 0, 0, 192, 168, 178, 100,
                             8,    8, 8, 8,  0x0f, 0xa0, 0, 53, 0, 44, 0, 0};
  sk_buff* skb = alloc_skb(64 + 64, GFP_KERNEL);
  skb_reserve(skb, 64);
  u8* p = skb_put(skb, 64);
  memcpy(p, hdr, sizeof hdr);
  memset(p + sizeof hdr, 'x', 64 - sizeof hdr);
  return skb;
}

// The module loaded, with one routing record "lan", its pipe and device.
struct Env {
  netiface* rec = &dslglob.netifaces[0];
  dslinterface iface{};
  Env() {
    if (init_module()) std::abort();
    strcpy(rec->name, "lan");
    rec->pipe = dp_create(DP_PKTTYPE_RAWIP, 0, rec, pipe_sink, pipe_drop, pipe_sink, rec, pipe_sink, pipe_drop,
                          pipe_sink);
    if (!rec->pipe || dp_setname(rec->pipe, "datapipe-lan") || dp_create_complete(rec->pipe)) std::abort();
    if (knolt_netiface_create_dev(rec)) std::abort();
    knolt_net_attach();
    platform::netdev_set_stack_receiver(rec->dev, stack_sink, nullptr);
    iface.netiface = rec;
  }
};
Env& env() {
  static Env e;
  return e;
}

void report(benchmark::State& state, u64 allocs, int per_iteration) {
  const double pkts = double(state.iterations()) * per_iteration;
  state.counters["ns_per_pkt"] = benchmark::Counter(pkts, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_pkt"] = double(allocs) / (pkts ? pkts : 1);
  if (allocs) state.SkipWithError("the road allocated");
}

void BM_NetXmit(benchmark::State& state) {
  Env& e = env();
  e.rec->tx_napi = 0;
  sk_buff* skb = packet();
  const u64 before = platform::alloc_total_count();
  for (auto _ : state) {
    skb->skb_iif = 0;
    knolt_net_xmit(skb, e.rec->dev);
  }
  report(state, platform::alloc_total_count() - before, 1);
  kfree_skb(skb);
}
BENCHMARK(BM_NetXmit);

// The same packet bytes copied once and the sink called through a pointer.
void (*volatile sink_ptr)(sk_buff*) = sink;
u8 copy_area[2048];

void BM_NetXmit_Baseline(benchmark::State& state) {
  sk_buff* skb = packet();
  const u64 before = platform::alloc_total_count();
  for (auto _ : state) {
    memcpy(copy_area, skb->data, skb->len);
    benchmark::ClobberMemory();
    sink_ptr(skb);
  }
  report(state, platform::alloc_total_count() - before, 1);
  kfree_skb(skb);
}
BENCHMARK(BM_NetXmit_Baseline);

void BM_RecvNapi(benchmark::State& state) {
  Env& e = env();
  e.rec->rx_napi = 1;
  sk_buff* skbs[kBatch];
  for (auto& s : skbs) s = packet();
  const u64 before = platform::alloc_total_count();
  for (auto _ : state) {
    for (sk_buff* s : skbs) {
      dslcb_recv_ip_packet(&e.iface, s);
    }
    platform::run_pending();
  }
  report(state, platform::alloc_total_count() - before, kBatch);
  for (auto& s : skbs) kfree_skb(s);
}
BENCHMARK(BM_RecvNapi);

void BM_RecvNapi_Baseline(benchmark::State& state) {
  sk_buff* skbs[kBatch];
  for (auto& s : skbs) s = packet();
  const u64 before = platform::alloc_total_count();
  for (auto _ : state) {
    for (sk_buff* s : skbs) {
      memcpy(copy_area, s->data, s->len);
      benchmark::ClobberMemory();
      sink_ptr(s);
    }
  }
  report(state, platform::alloc_total_count() - before, kBatch);
  for (auto& s : skbs) kfree_skb(s);
}
BENCHMARK(BM_RecvNapi_Baseline);

}  // namespace

BENCHMARK_MAIN();
