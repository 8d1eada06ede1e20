// The LAN-facing routing device's two roads, beside a baseline in the same
// run:
//   - transmit: knolt_net_xmit of a 64-byte IPv4/UDP packet into the
//     routing pipe as the set-up builds it (iproute, ipfragoutput,
//     ip6_route), with one connection's route as default: the checks,
//     header location, trace and QoS calls, the route module's flow lookup
//     (answered by the connection pipe's NAT, which holds the packet's
//     entry), the counters, the pipe entry and the route choice, to the
//     route's send function, which stands for the connection's own send
//     and hands the packet back for the next round. Once directly
//     (transmit NAPI switch off) and once through this processor's queue
//     and the NAPI poll, in batches of 64 (one NET_RX run per batch), as a
//     LAN device's switch is set up;
//   - receive: dslcb_recv_ip_packet of the same packet with the receive
//     NAPI switch on, through this processor's queue and the NAPI poll to
//     the stack's sink, in batches of 64.
// The baseline of each copies the packet's bytes (what a driver that hands
// packets over by copy does at least) and calls the sink directly through
// its pointer. Both sides rewind the packet (data, length) before each
// pass. The roads must allocate nothing per packet, and every packet must
// reach its sink (a packet the road dropped is freed: reusing it would
// free it twice): each benchmark reports its allocations and fails on
// either.
#include <benchmark/benchmark.h>

#include <cstring>

#include "connection/dsliface.h"
#include "connection/netiface.h"
#include "core/knolt.h"
#include "core/knolt_dslcb.h"
#include "core/knolt_net.h"
#include "datapipe/datapipe.h"
#include "nat/iproute.h"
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

constexpr unsigned kHeadroom = 64, kLen = 64;

// 192.168.178.100:4000 -> 8.8.8.8:53, 36 bytes of UDP payload.
sk_buff* packet() {
  static const u8 hdr[28] = {0x45, 0, 0, 64, 0, 1, 0, 0, 64, 17, 0, 0, 192, 168, 178, 100,
                             8,    8, 8, 8,  0x0f, 0xa0, 0, 53, 0, 44, 0, 0};
  sk_buff* skb = alloc_skb(kHeadroom + kLen, GFP_KERNEL);
  skb_reserve(skb, kHeadroom);
  u8* p = skb_put(skb, kLen);
  memcpy(p, hdr, sizeof hdr);
  memset(p + sizeof hdr, 'x', kLen - sizeof hdr);
  return skb;
}

// The kept packet as it was made, for one more pass.
void rewind(sk_buff* skb) {
  skb->data = skb->head + kHeadroom;
  skb->len = kLen;
  skb->tail = skb->data + kLen;
  skb->skb_iif = 0;
}

// The connection's send: the packet is kept for the next round. Counted
// apart: a packet the routing pipe answered or passed to its own ends
// reaches a sink too, but not this one.
u64 routed;
void route_send(void*, sk_buff* skb) {
  ++routed;
  sink(skb);
}
// The connection pipe's own ends: what the set-up packet leaves by.
void conn_free(void*, sk_buff* skb) { kfree_skb(skb); }
void conn_drop(void*, sk_buff* skb, u32) { kfree_skb(skb); }

// The module loaded, with one routing record "lan", its routing pipe as
// the set-up builds it and its device, and one connection: a masquerading
// pipe routed as default, whose NAT holds the benchmark packet's entry.
struct Env {
  netiface* rec = &dslglob.netifaces[0];
  dslinterface iface{};
  datapipe* conn = nullptr;
  Env() {
    if (init_module()) std::abort();
    strcpy(rec->name, "lan");
    rec->pipe = dproute_create_datapipe("datapipe-lan", be32{}, pipe_sink, pipe_drop, rec, pipe_sink, pipe_drop, rec);
    if (!rec->pipe || dp_iproute_set_send_unreach(rec->pipe, 1)) std::abort();
    if (knolt_netiface_create_dev(rec)) std::abort();
    knolt_net_attach();
    platform::netdev_set_stack_receiver(rec->dev, stack_sink, nullptr);
    iface.netiface = rec;
    conn = dp_create(DP_PKTTYPE_RAWIP, 0, nullptr, conn_free, conn_drop, nullptr, nullptr, conn_free, conn_drop,
                     nullptr);
    if (!conn || dp_setname(conn, "datapipe-internet") || dp_add_module(conn, "ipmasq") || dp_create_complete(conn))
      std::abort();
    dp_set_masqaddr(conn, cpu_to_be32(0xC6336401u));  // 198.51.100.1
    dp_set_ipmasq_masquerading(conn);
    dp_snd_packet(conn, packet());  // the packet's NAT entry
    if (dp_iproute_add_routes(rec->pipe, nullptr, conn, 0, nullptr, nullptr, route_send) ||
        dp_iproute_routes_enable(rec->pipe, conn, 1) || dp_iproute_default_route(rec->pipe, conn, 1, 1))
      std::abort();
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

void lost(benchmark::State& state) { state.SkipWithError("a packet did not reach its sink"); }

void BM_NetXmit(benchmark::State& state) {
  Env& e = env();
  e.rec->tx_napi = 0;
  sk_buff* skb = packet();
  bool kept = true;
  const u64 before = platform::alloc_total_count();
  for (auto _ : state) {
    const u64 n = routed;
    rewind(skb);
    knolt_net_xmit(skb, e.rec->dev);
    if (routed != n + 1) {
      kept = false;
      lost(state);
      break;
    }
  }
  report(state, platform::alloc_total_count() - before, 1);
  if (kept) kfree_skb(skb);
}
BENCHMARK(BM_NetXmit);

// The same packet bytes copied once and the sink called through a pointer.
void (*volatile sink_ptr)(sk_buff*) = sink;
u8 copy_area[2048];

void BM_NetXmit_Baseline(benchmark::State& state) {
  sk_buff* skb = packet();
  const u64 before = platform::alloc_total_count();
  for (auto _ : state) {
    const u64 n = sunk;
    rewind(skb);
    memcpy(copy_area, skb->data, skb->len);
    benchmark::ClobberMemory();
    sink_ptr(skb);
    if (sunk != n + 1) {
      lost(state);
      break;
    }
  }
  report(state, platform::alloc_total_count() - before, 1);
  kfree_skb(skb);
}
BENCHMARK(BM_NetXmit_Baseline);

// One batch per iteration: each packet rewound and handed to `enter`,
// then one NET_RX run; every packet must reach the sink that `*reached`
// counts.
template <typename F>
void napi_batches(benchmark::State& state, const u64* reached, F enter) {
  sk_buff* skbs[kBatch];
  for (auto& s : skbs) s = packet();
  bool kept = true;
  const u64 before = platform::alloc_total_count();
  for (auto _ : state) {
    const u64 n = *reached;
    for (sk_buff* s : skbs) {
      rewind(s);
      enter(s);
    }
    platform::run_pending();
    if (*reached != n + kBatch) {
      kept = false;
      lost(state);
      break;
    }
  }
  report(state, platform::alloc_total_count() - before, kBatch);
  if (kept)
    for (auto& s : skbs) kfree_skb(s);
}

// The baseline of a batch: each packet rewound, copied once and sunk
// through the pointer.
void batch_baseline(benchmark::State& state) {
  sk_buff* skbs[kBatch];
  for (auto& s : skbs) s = packet();
  const u64 before = platform::alloc_total_count();
  for (auto _ : state) {
    const u64 n = sunk;
    for (sk_buff* s : skbs) {
      rewind(s);
      memcpy(copy_area, s->data, s->len);
      benchmark::ClobberMemory();
      sink_ptr(s);
    }
    if (sunk != n + kBatch) {
      lost(state);
      break;
    }
  }
  report(state, platform::alloc_total_count() - before, kBatch);
  for (auto& s : skbs) kfree_skb(s);
}

void BM_NetXmitNapi(benchmark::State& state) {
  Env& e = env();
  e.rec->tx_napi = 1;
  napi_batches(state, &routed, [&e](sk_buff* s) { knolt_net_xmit(s, e.rec->dev); });
  e.rec->tx_napi = 0;
}
BENCHMARK(BM_NetXmitNapi);
BENCHMARK(batch_baseline)->Name("BM_NetXmitNapi_Baseline");

void BM_RecvNapi(benchmark::State& state) {
  Env& e = env();
  e.rec->rx_napi = 1;
  napi_batches(state, &sunk, [&e](sk_buff* s) { dslcb_recv_ip_packet(&e.iface, s); });
}
BENCHMARK(BM_RecvNapi);
BENCHMARK(batch_baseline)->Name("BM_RecvNapi_Baseline");

}  // namespace

BENCHMARK_MAIN();
