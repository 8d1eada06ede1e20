// The NAT send path: an established 64-byte UDP packet, a new flow's first
// packet on a table of 16k entries, and 1, 4 and 8 threads on distinct
// flows of one pipe; and the receive path: the established flow's 64-byte
// reply.
//
// Established: the packet carries its flow reference; each round puts the
// host's bytes back (64 bytes copied) and sends it through a pipe whose
// one module is `ipmasq`. The baseline is a pipe whose one module does the
// same work written out: the entry from the packet's flow reference, held
// and dropped under the instance's bottom-half lock (once), the RFC 1624
// update of the UDP checksum for address and port, the two writes, the
// IP header checksum, and the pass-on to the owner through the pipe's
// pointer; the same 64-byte copy before it. The established path must not
// allocate: the benchmark fails when it does.
//
// Established reply: the remote's 64-byte answer to the masquerading
// endpoint, received once so that it holds the flow reference, then each
// round its bytes put back and received through the same pipe. The
// baseline module does the receive slot's work written out the same way:
// the entry from the flow reference, held and dropped under the lock
// (once), the RFC 1624 update of the UDP checksum for destination address
// and port, the two writes, the IP header checksum and the pass-on to the
// owner. Neither may allocate.
//
// New flow: each packet is timed on its own (median and maximum in ns as
// counters) from the pipe's entry until the NAT hands it on (the owner
// frees it after the clock), beside one cache allocation, one insert into
// a reserved std::unordered_map and one flow creation, timed the same way.
//
// Threads: each thread its own flow on the same pipe, sending bursts of 64
// packets with bottom halves off as a transmit softirq does; packets per
// second in total, to be set against one thread. Beside it the baseline
// module, whose one instance lock per packet is what the NAT's send path
// does not take: shared by every processor, it stops the scaling. The
// eight-thread figure wants eight otherwise idle cores, e.g.
//   taskset -c 0-7 ipmasq_path_bench --benchmark_filter='BM_Threads_.*threads:(1|8)$'
//     --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "datapipe/datapipe.h"
#include "datapipe/dpenv_standalone.h"
#include "datapipe/dpflow.h"
#include "datapipe/dphelper.h"
#include "nat/ipmasq.h"
#include "nat/ipmasq_internal.h"
#include "nat/ipmasq_snd.h"
#include "platform/generic_ct.h"
#include "platform/slab.h"
#include "platform/smp.h"
#include "support/ctimer.h"

namespace {

constexpr u32 kHost = 0xC0A8B214, kRemote = 0xCB007107, kMasq = 0xC6336401;

void owner_packet(void*, sk_buff* s) { benchmark::DoNotOptimize(s); }
void owner_free(void*, sk_buff* s) { kfree_skb(s); }
void owner_drop(void*, sk_buff*, u32) { std::abort(); }
void owner_filtered(void*, sk_buff*) {}
// The new-flow pipe's owner keeps the packet handed to it: freeing it is the
// owner's work, not the NAT's, and is done after the clock has stopped (the
// baseline has no packet to free).
sk_buff* handed_over = nullptr;
void owner_keep(void*, sk_buff* s) { handed_over = s; }
void free_handed_over() {
  if (handed_over) kfree_skb(handed_over);
  handed_over = nullptr;
}

// The baseline module: the same work as the send slot on an established
// flow, written out.
inline u16 adjust(u16 check, u32 o, u32 n, bool wide) {
  u32 s = u16(~check);
  if (wide) s += u16(~(o >> 16)) + (n >> 16);
  s += u16(~o) + (n & 0xffff);
  s = (s & 0xffff) + (s >> 16);
  s = (s & 0xffff) + (s >> 16);
  return u16(~s);
}
// The entry from the flow reference, held and dropped under the lock, and
// the address at `addr_at` and the UDP port at `port_at` rewritten.
void base_rewrite(dpmod* mod, sk_buff* skb, u32 addr_at, u32 port_at, bool snd) {
  datapipe_flow* f = dp_packet_flow(skb);
  auto* e = static_cast<ipmasqentry*>(f->connentry);
  {
    SpinLockBh g(&mod->lock);
    atomic_inc(&e->use);
    atomic_dec(&e->use);
  }
  u8* ip = skb->data;
  u8* l4 = ip + 20;
  const u32 o = get_be32(ip + addr_at), n = be32_to_cpu(snd ? e->masq_addr : e->internal_addr);
  const u16 op = get_be16(l4 + port_at), np = snd ? e->wire_masq_port : e->internal_port;
  u16 c = get_be16(l4 + 6);
  c = adjust(adjust(c, o, n, true), op, np, false);
  put_be16(l4 + 6, c ? c : 0xFFFF);
  put_be16(l4 + port_at, np);
  put_be32(ip + addr_at, n);
  put_be16(ip + 10, 0);
  put_be16(ip + 10, u16(~dp_csum_fold(dp_csum_partial(ip, 20, 0))));
}
void base_snd(dpmod* mod, sk_buff* skb) {
  base_rewrite(mod, skb, 12, 0, true);
  dpmod_snd_packet(mod, skb);
}
void base_rcv(dpmod* mod, sk_buff* skb) {
  base_rewrite(mod, skb, 16, 2, false);
  dpmod_rcv_packet(mod, skb);
}
dp_module_struct base_module = {
    .name = "natbase", .ctxsize = 0, .flags = DP_MODFLAG_IPV4, .snd_packet = base_snd, .rcv_packet = base_rcv};

void start() {
  static bool started = [] {
    dpstandalone::start(dpstandalone::quiet);
    if (ctimer_kernel_init() < 0) std::abort();
    dpenv_register_module(&base_module);
    return true;
  }();
  (void)started;
}

datapipe* nat_pipe(void (*out)(void*, sk_buff*)) {
  start();
  datapipe* dp = dp_create(DP_PKTTYPE_RAWIP, 0, nullptr, out, owner_drop, owner_filtered, nullptr, out,
                           owner_drop, owner_filtered);
  if (!dp || dp_add_module(dp, "ipmasq") < 0 || dp_create_complete(dp) < 0) std::abort();
  dp_set_masqaddr(dp, cpu_to_be32(kMasq));
  dp_set_ipmasq_masquerading(dp);
  return dp;
}

// A 64-byte UDP packet from the host.
std::vector<u8> udp64(u16 sport) {
  std::vector<u8> p(64, 0x61);
  p[0] = 0x45;
  p[1] = 0;
  put_be16(&p[2], 64);
  put_be16(&p[4], 1);
  put_be16(&p[6], 0);
  p[8] = 64;
  p[9] = 17;
  put_be32(&p[12], kHost);
  put_be32(&p[16], kRemote);
  put_be16(&p[10], 0);
  put_be16(&p[10], u16(~dp_csum_fold(dp_csum_partial(p.data(), 20, 0))));
  put_be16(&p[20], sport);
  put_be16(&p[22], 9000);
  put_be16(&p[24], 44);
  put_be16(&p[26], 0);
  u32 pseudo = dp_csum_partial(&p[12], 8, 0) + 17 + 44;
  put_be16(&p[26], u16(~dp_csum_fold(dp_csum_partial(&p[20], 44, pseudo))));
  return p;
}

sk_buff* packet_of(const std::vector<u8>& b) {
  sk_buff* s = alloc_skb(unsigned(b.size()), GFP_ATOMIC);
  memcpy(skb_put(s, unsigned(b.size())), b.data(), b.size());
  return s;
}

// The first packet of the flow through the NAT, so that the packet holds
// the flow reference and the entry its timer.
sk_buff* established(datapipe* dp, const std::vector<u8>& b) {
  sk_buff* s = packet_of(b);
  dp_snd_packet(dp, s);
  if (!s->gct) std::abort();
  return s;
}

void report(benchmark::State& state, u64 allocs) {
  state.SetItemsProcessed(state.iterations());
  state.counters["ns_per_pkt"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  if (allocs) state.SkipWithError("the established path allocated");
}

// The timed rounds of the established path: the host's bytes back, sent;
// the packet is freed after them.
void send_rounds(benchmark::State& state, datapipe* dp, sk_buff* s, const std::vector<u8>& b) {
  const u64 before = platform::alloc_total_count();
  for (auto _ : state) {
    memcpy(s->data, b.data(), b.size());
    dp_snd_packet(dp, s);
  }
  report(state, platform::alloc_total_count() - before);
  kfree_skb(s);
}

void BM_Established_Nat(benchmark::State& state) {
  datapipe* dp = nat_pipe(owner_packet);
  const std::vector<u8> b = udp64(4000);
  sk_buff* s = established(dp, b);
  send_rounds(state, dp, s, b);
  dp_destroy(dp);
}
BENCHMARK(BM_Established_Nat);

void BM_Established_Baseline(benchmark::State& state) {
  datapipe* nat = nat_pipe(owner_packet);
  const std::vector<u8> b = udp64(4000);
  sk_buff* s = established(nat, b);
  datapipe* dp = dp_create(DP_PKTTYPE_RAWIP, 0, nullptr, owner_packet, owner_drop, owner_filtered, nullptr,
                           owner_packet, owner_drop, owner_filtered);
  if (!dp || dp_add_module(dp, "natbase") < 0 || dp_create_complete(dp) < 0) std::abort();
  // The packet's flow is the NAT pipe's: the pipe entry accepts a flow of
  // another pipe and the baseline reads its entry.
  send_rounds(state, dp, s, b);
  dp_destroy(dp);
  dp_destroy(nat);
}
BENCHMARK(BM_Established_Baseline);

// The remote's 64-byte reply to the masquerading endpoint `mport`.
std::vector<u8> reply64(u16 mport) {
  std::vector<u8> r = udp64(9000);
  put_be32(&r[12], kRemote);
  put_be32(&r[16], kMasq);
  put_be16(&r[10], 0);
  put_be16(&r[10], u16(~dp_csum_fold(dp_csum_partial(r.data(), 20, 0))));
  put_be16(&r[22], mport);
  put_be16(&r[26], 0);
  const u32 pseudo = dp_csum_partial(&r[12], 8, 0) + 17 + 44;
  put_be16(&r[26], u16(~dp_csum_fold(dp_csum_partial(&r[20], 44, pseudo))));
  return r;
}

// The reply received once through the NAT: it then holds the flow
// reference, and the host has it with its own endpoint.
sk_buff* established_reply(datapipe* nat, const std::vector<u8>& r) {
  sk_buff* s = packet_of(r);
  dp_rcv_packet(nat, s);
  if (!s->gct || get_be32(s->data + 16) != kHost) std::abort();
  return s;
}

void rcv_rounds(benchmark::State& state, datapipe* dp, sk_buff* s, const std::vector<u8>& r) {
  const u64 before = platform::alloc_total_count();
  for (auto _ : state) {
    memcpy(s->data, r.data(), r.size());
    dp_rcv_packet(dp, s);
  }
  report(state, platform::alloc_total_count() - before);
  kfree_skb(s);
}

// The NAT pipe with an established flow and its reply.
struct ReplyFlow {
  datapipe* nat;
  sk_buff* out;
  std::vector<u8> reply;
};
ReplyFlow reply_flow() {
  datapipe* nat = nat_pipe(owner_packet);
  const std::vector<u8> b = udp64(4000);
  sk_buff* o = established(nat, b);
  return {nat, o, reply64(get_be16(o->data + 20))};
}

void BM_EstablishedReply_Nat(benchmark::State& state) {
  ReplyFlow f = reply_flow();
  sk_buff* s = established_reply(f.nat, f.reply);
  rcv_rounds(state, f.nat, s, f.reply);
  kfree_skb(f.out);
  dp_destroy(f.nat);
}
BENCHMARK(BM_EstablishedReply_Nat);

void BM_EstablishedReply_Baseline(benchmark::State& state) {
  ReplyFlow f = reply_flow();
  sk_buff* s = established_reply(f.nat, f.reply);
  datapipe* dp = dp_create(DP_PKTTYPE_RAWIP, 0, nullptr, owner_packet, owner_drop, owner_filtered, nullptr,
                           owner_packet, owner_drop, owner_filtered);
  if (!dp || dp_add_module(dp, "natbase") < 0 || dp_create_complete(dp) < 0) std::abort();
  rcv_rounds(state, dp, s, f.reply);
  kfree_skb(f.out);
  dp_destroy(dp);
  dp_destroy(f.nat);
}
BENCHMARK(BM_EstablishedReply_Baseline);

void timed_counters(benchmark::State& state, std::vector<double>& ns) {
  std::sort(ns.begin(), ns.end());
  state.counters["median_ns"] = ns.empty() ? 0 : ns[ns.size() / 2];
  state.counters["max_ns"] = ns.empty() ? 0 : ns.back();
}

// New flows on a table of 16k entries: each iteration one new source port.
void BM_NewFlow_Nat(benchmark::State& state) {
  datapipe* dp = nat_pipe(owner_keep);
  constexpr int kTable = 16384;
  for (int i = 0; i < kTable; i++) {
    std::vector<u8> b = udp64(u16(1024 + i));
    put_be32(&b[12], kHost + u32(i >> 12));
    dp_snd_packet(dp, packet_of(b));
    free_handed_over();
  }
  std::vector<double> ns;
  u32 n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    free_handed_over();
    std::vector<u8> b = udp64(u16(20000 + (n % 30000)));
    put_be32(&b[12], kHost + 16 + n / 30000);
    n++;
    sk_buff* s = packet_of(b);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    dp_snd_packet(dp, s);
    ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
  }
  free_handed_over();
  timed_counters(state, ns);
  state.counters["entries"] = atomic_read(&ipmasq_state_of(dp)->entries);
  dp_destroy(dp);
}
BENCHMARK(BM_NewFlow_Nat)->Iterations(4000);

void BM_NewFlow_Baseline(benchmark::State& state) {
  datapipe* dp = nat_pipe(owner_free);
  dpmod* mod = dp_module_get(dp, "ipmasq");
  std::unordered_map<u64, void*> table;
  table.reserve(32768);
  for (u64 i = 0; i < 16384; i++) table.emplace(i * 0x9E3779B97F4A7C15ull, nullptr);
  std::vector<void*> objs;
  std::vector<datapipe_flow*> flows;
  std::vector<double> ns;
  u64 n = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    void* o = dpenv_cache_alloc(&ipmasq_cache_entry);
    table.emplace((16384 + n++) * 0x9E3779B97F4A7C15ull, o);
    datapipe_flow* f = dpmod_flow_create(mod, 0, o);
    ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
    objs.push_back(o);
    flows.push_back(f);
  }
  timed_counters(state, ns);
  for (datapipe_flow* f : flows) dpmod_flow_destroy(mod, f);
  for (void* o : objs) dpenv_cache_free(&ipmasq_cache_entry, o);
  dp_destroy(dp);
}
BENCHMARK(BM_NewFlow_Baseline)->Iterations(4000);

// Threads on distinct flows of one pipe: the NAT, and the baseline module
// (whose one lock per packet is the same instance lock) on a pipe of its own.
struct Shared {
  datapipe* nat = nullptr;
  datapipe* base = nullptr;
  std::atomic<int> users{0};
};
Shared shared;

template <bool kBaseline>
void threads_run(benchmark::State& state) {
  if (state.thread_index() == 0) {
    datapipe* nat = nat_pipe(owner_packet);
    datapipe* base = nullptr;
    if (kBaseline) {
      base = dp_create(DP_PKTTYPE_RAWIP, 0, nullptr, owner_packet, owner_drop, owner_filtered, nullptr,
                       owner_packet, owner_drop, owner_filtered);
      if (!base || dp_add_module(base, "natbase") < 0 || dp_create_complete(base) < 0) std::abort();
      __atomic_store_n(&shared.base, base, __ATOMIC_RELEASE);
    }
    __atomic_store_n(&shared.nat, nat, __ATOMIC_RELEASE);
  }
  while (!__atomic_load_n(&shared.nat, __ATOMIC_ACQUIRE)) {
  }
  datapipe* nat = __atomic_load_n(&shared.nat, __ATOMIC_ACQUIRE);
  datapipe* dp = kBaseline ? __atomic_load_n(&shared.base, __ATOMIC_ACQUIRE) : nat;
  const std::vector<u8> b = udp64(u16(30000 + state.thread_index()));
  sk_buff* s = established(nat, b);
  shared.users++;
  // As a transmit softirq runs: a budget of packets per section.
  constexpr int kBudget = 64;
  for (auto _ : state) {
    local_bh_disable();
    for (int i = 0; i < kBudget; i++) {
      memcpy(s->data, b.data(), b.size());
      dp_snd_packet(dp, s);
    }
    local_bh_enable();
  }
  state.SetItemsProcessed(state.iterations() * kBudget);
  kfree_skb(s);
  if (--shared.users == 0) {
    if (kBaseline) dp_destroy(shared.base);
    dp_destroy(nat);
    shared.base = nullptr;
    __atomic_store_n(&shared.nat, nullptr, __ATOMIC_RELEASE);
  }
}
void BM_Threads_Nat(benchmark::State& state) { threads_run<false>(state); }
void BM_Threads_Baseline(benchmark::State& state) { threads_run<true>(state); }
BENCHMARK(BM_Threads_Nat)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_Threads_Baseline)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
