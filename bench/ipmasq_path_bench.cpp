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
// pointer; the same 64-byte copy before it. The entry is taken as the NAT
// takes it: a reference inside a read section, dropped after the pass-on. The established path must not
// allocate: the benchmark fails when it does.
//
// Established reply: the remote's 64-byte answer to the masquerading
// endpoint, received once so that it holds the flow reference, then each
// round its bytes put back and received through the same pipe. The
// baseline module does the receive slot's work written out the same way:
// the entry from the flow reference (a reference, as above), the RFC 1624 update of the UDP checksum for destination address
// and port, the two writes, the IP header checksum and the pass-on to the
// owner. Neither may allocate.
//
// Random flows: 1k, 64k and 256k established UDP flows (32 remotes for
// each of the hosts' endpoints); each round the packet of a random one,
// without a flow reference, as a packet read from the wire comes: the NAT
// looks its flow up under the instance lock, the tables sized for the
// flows. The baseline module does the same work with a plain
// open-addressing table: the key from the packet, the lookup and a
// reference under its instance lock, the rewrite and pass-on, the
// reference dropped. Misses: unsolicited inbound packets (a remote no
// entry has, to a masquerading port in use) and new flows' sources, the
// lookups alone, beside the open-addressing table's miss under the lock.
//
// New flow: each packet is timed on its own (median and maximum in ns as
// counters) from the pipe's entry until the NAT hands it on (the owner
// frees it after the clock), beside one cache allocation, one insert into
// a reserved std::unordered_map and one flow creation, timed the same way.
//
// Threads: each thread its own flow on the same pipe, sending bursts of 64
// packets with bottom halves off as a transmit softirq does; packets per
// second in total, to be set against one thread. Beside it the baseline
// module doing the same work on a pipe of its own: neither takes a lock
// shared by the processors, so both should scale alike. The
// eight-thread figure wants eight otherwise idle cores, e.g.
//   taskset -c 0-7 ipmasq_path_bench --benchmark_filter='BM_Threads_.*threads:(1|8)$'
//     --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "datapipe/datapipe.h"
#include "platform/rcu.h"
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
// The address at `addr_at` and the UDP port at `port_at` of the packet
// rewritten for the entry `e`.
void rewrite_for(const ipmasqentry* e, sk_buff* skb, u32 addr_at, u32 port_at, bool snd) {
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
// The entry from the packet's flow reference as the NAT takes it: inside
// a read section, a reference unless it is being released; the reference
// dropped after the pass-on.
ipmasqentry* flow_entry(sk_buff* skb) {
  rcu_read_lock();
  const datapipe_flow* f = dp_packet_flow(skb);
  auto* e = static_cast<ipmasqentry*>(__atomic_load_n(&f->connentry, __ATOMIC_ACQUIRE));
  if (!atomic_inc_not_zero(&e->use)) e = nullptr;
  rcu_read_unlock();
  return e;
}
void entry_put(ipmasqentry* e) {
  if (!atomic_add_unless(&e->use, -1, 1)) std::abort();  // the table holds one
}
void base_snd(dpmod* mod, sk_buff* skb) {
  ipmasqentry* e = flow_entry(skb);
  rewrite_for(e, skb, 12, 0, true);
  dpmod_snd_packet(mod, skb);
  entry_put(e);
}
void base_rcv(dpmod* mod, sk_buff* skb) {
  ipmasqentry* e = flow_entry(skb);
  rewrite_for(e, skb, 16, 2, false);
  dpmod_rcv_packet(mod, skb);
  entry_put(e);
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
// on a pipe of its own.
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

// ---- random flows at scale ----

constexpr u32 kRemotesPerEndpoint = 32;

struct FlowKey {
  u32 saddr, daddr;
  u16 sport, dport;
};

// The flows of one size and table layout, made once and kept: google
// benchmark runs each case more than once.
struct FlowSet {
  datapipe* nat = nullptr;
  std::vector<FlowKey> keys;
  std::vector<ipmasqentry*> entries;
  std::vector<u32> order;  // the random sequence of flows the rounds send
};

FlowKey key_of(u32 i) {
  const u32 ep = i / kRemotesPerEndpoint, r = i % kRemotesPerEndpoint;
  return {kHost + (ep >> 6), kRemote + r * 7919u, u16(1024 + (ep & 63)), u16(9000 + r)};
}

void put_key(u8* p, const FlowKey& k) {
  put_be32(p + 12, k.saddr);
  put_be32(p + 16, k.daddr);
  put_be16(p + 20, k.sport);
  put_be16(p + 22, k.dport);
  put_be16(p + 26, 0);  // no UDP checksum: nothing but the header to patch
  put_be16(p + 10, 0);
  put_be16(p + 10, u16(~dp_csum_fold(dp_csum_partial(p, 20, 0))));
}

FlowSet& flow_set(u32 n) {
  static std::unordered_map<u64, FlowSet> sets;
  FlowSet& fs = sets[n];
  if (fs.nat) return fs;
  datapipe* dp = nat_pipe(owner_packet);
  ipmasq_state* st = ipmasq_state_of(dp);
  const u32 max = n > IPMASQ_MAX_ENTRIES ? n : IPMASQ_MAX_ENTRIES;
  if (int r = ipmasq_tables_size(st, max); r < 0) {
    fprintf(stderr, "tables not sized: %d\n", r);
    std::abort();
  }
  st->max_entries = max;
  ipmasq_portrange_apply(st, IPMASQ_PORTS_MAX);
  const std::vector<u8> tmpl = udp64(1);
  std::vector<u8> b = tmpl;
  for (u32 i = 0; i < n; i++) {
    const FlowKey k = key_of(i);
    put_key(b.data(), k);
    sk_buff* skb = packet_of(b);
    dp_snd_packet(dp, skb);
    ipmasqentry* e = ipmasq_flow_entry(dp_module_get(dp, "ipmasq"), skb);
    if (!e) {
      fprintf(stderr, "flow %u of %u not made: %d entries, %d mappings, %u refused\n", i, n,
              atomic_read(&st->entries), atomic_read(&st->mappings), st->entries_refused);
      std::abort();
    }
    ipmasq_put(e);
    kfree_skb(skb);
    fs.keys.push_back(k);
    fs.entries.push_back(e);
  }
  if (u32(atomic_read(&st->entries)) != n) {
    fprintf(stderr, "%d entries for %u flows (%u pushed out)\n", atomic_read(&st->entries), n, st->entries_pushed_out);
    std::abort();
  }
  fs.order.resize(1u << 20);
  u64 x = 0x9E3779B97F4A7C15ull;
  for (u32& o : fs.order) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    o = u32(x % n);
  }
  fs.nat = dp;
  return fs;
}

// The baseline's table: open addressing, linear probing, the key inline.
struct OpenTable {
  struct Slot {
    u64 a = 0;  // saddr, daddr
    u32 b = 0;  // sport, dport
    ipmasqentry* e = nullptr;
  };
  std::vector<Slot> slots;
  u64 mask = 0;
  static u64 hash(u64 a, u32 b) {
    u64 h = (a ^ (u64(b) << 29) ^ b) * 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 31);
  }
  void build(const FlowSet& fs) {
    u64 cap = 1;
    while (cap < fs.keys.size() * 2) cap <<= 1;
    slots.assign(cap, Slot{});
    mask = cap - 1;
    for (size_t i = 0; i < fs.keys.size(); i++) {
      const FlowKey& k = fs.keys[i];
      const u64 a = (u64(k.saddr) << 32) | k.daddr;
      const u32 b = (u32(k.sport) << 16) | k.dport;
      u64 at = hash(a, b) & mask;
      while (slots[at].e) at = (at + 1) & mask;
      slots[at] = {a, b, fs.entries[i]};
    }
  }
  ipmasqentry* find(u64 a, u32 b) const {
    for (u64 at = hash(a, b) & mask;; at = (at + 1) & mask) {
      const Slot& sl = slots[at];
      if (!sl.e) return nullptr;
      if (sl.a == a && sl.b == b) return sl.e;
    }
  }
};
OpenTable open_table;

// The send path with the open-addressing table: the key from the checked
// header, the lookup and a reference under the instance lock, the rewrite
// and pass-on, the reference dropped.
void oa_snd(dpmod* mod, sk_buff* skb) {
  const u8* ip = skb->data;
  if (skb->len < 28 || (ip[0] >> 4) != 4 || ip[9] != 17) std::abort();
  const u64 a = (u64(get_be32(ip + 12)) << 32) | get_be32(ip + 16);
  const u32 b = (u32(get_be16(ip + 20)) << 16) | get_be16(ip + 22);
  ipmasqentry* e;
  {
    SpinLockBh g(&mod->lock);
    e = open_table.find(a, b);
    if (e) atomic_inc(&e->use);
  }
  if (!e) std::abort();
  rewrite_for(e, skb, 12, 0, true);
  dpmod_snd_packet(mod, skb);
  entry_put(e);
}
dp_module_struct oa_module = {.name = "natopen", .ctxsize = 0, .flags = DP_MODFLAG_IPV4, .snd_packet = oa_snd};

void random_rounds(benchmark::State& state, datapipe* dp, const FlowSet& fs) {
  const std::vector<u8> tmpl = udp64(1);
  sk_buff* s = packet_of(tmpl);
  u32 k = 0;
  const u64 before = platform::alloc_total_count();
  for (auto _ : state) {
    memcpy(s->data, tmpl.data(), tmpl.size());
    put_key(s->data, fs.keys[fs.order[k++ & (fs.order.size() - 1)]]);
    dp_snd_packet(dp, s);
    skb_release_generic_ct(s);
  }
  report(state, platform::alloc_total_count() - before);
  kfree_skb(s);
}

void BM_RandomFlows_Nat(benchmark::State& state) {
  FlowSet& fs = flow_set(u32(state.range(0)));
  random_rounds(state, fs.nat, fs);
}
void BM_RandomFlows_OpenTable(benchmark::State& state) {
  static bool registered = [] { return dpenv_register_module(&oa_module) >= 0; }();
  if (!registered) std::abort();
  FlowSet& fs = flow_set(u32(state.range(0)));
  open_table.build(fs);
  datapipe* dp = dp_create(DP_PKTTYPE_RAWIP, 0, nullptr, owner_packet, owner_drop, owner_filtered, nullptr,
                           owner_packet, owner_drop, owner_filtered);
  if (!dp || dp_add_module(dp, "natopen") < 0 || dp_create_complete(dp) < 0) std::abort();
  random_rounds(state, dp, fs);
  dp_destroy(dp);
}
#define FLOW_SIZES ->Arg(1024)->Arg(65536)->Arg(262144)
BENCHMARK(BM_RandomFlows_Nat) FLOW_SIZES;
BENCHMARK(BM_RandomFlows_OpenTable) FLOW_SIZES;

// Misses: each round a random key no flow has.
u32 miss_key(u32& x) {
  x ^= x << 13, x ^= x >> 17, x ^= x << 5;
  return x;
}

template <bool kInbound>
void nat_misses(benchmark::State& state) {
  FlowSet& fs = flow_set(u32(state.range(0)));
  dpmod* mod = dp_module_get(fs.nat, "ipmasq");
  const u32 mappings = u32(fs.keys.size() / kRemotesPerEndpoint);
  std::vector<u16> mports;
  for (u32 i = 0; i < mappings; i++) mports.push_back(fs.entries[i * kRemotesPerEndpoint]->wire_masq_port);
  u32 x = 2463534242u;
  for (auto _ : state) {
    const u32 r = miss_key(x);
    ipmasqentry* e;
    if (kInbound) {
      // A remote outside the flows' ones, to a port in use.
      e = ipmasq_in_get(mod, 17, cpu_to_be32(0x0A000000u | (r >> 8)), u16(r), cpu_to_be32(kMasq),
                        mports[r % mappings]);
    } else {
      // A host outside the flows' ones.
      e = masq_out_get(mod, 17, cpu_to_be32(0xAC100000u | (r & 0xfffff)), u16(r >> 16), cpu_to_be32(kRemote),
                       9000, be32{}, 0, nullptr);
    }
    if (e) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}

template <bool kInbound>
void open_misses(benchmark::State& state) {
  FlowSet& fs = flow_set(u32(state.range(0)));
  open_table.build(fs);
  dpmod* mod = dp_module_get(fs.nat, "ipmasq");
  u32 x = 2463534242u;
  for (auto _ : state) {
    const u32 r = miss_key(x);
    const u64 a = kInbound ? (u64(0x0A000000u | (r >> 8)) << 32) | kMasq
                           : (u64(0xAC100000u | (r & 0xfffff)) << 32) | kRemote;
    const u32 b = kInbound ? (u32(u16(r)) << 16) | (r % 60000) : (u32(u16(r >> 16)) << 16) | 9000;
    SpinLockBh g(&mod->lock);
    if (open_table.find(a, b)) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MissInbound_Nat(benchmark::State& state) { nat_misses<true>(state); }
void BM_MissInbound_OpenTable(benchmark::State& state) { open_misses<true>(state); }
void BM_MissNewSource_Nat(benchmark::State& state) { nat_misses<false>(state); }
void BM_MissNewSource_OpenTable(benchmark::State& state) { open_misses<false>(state); }
BENCHMARK(BM_MissInbound_Nat) FLOW_SIZES;
BENCHMARK(BM_MissInbound_OpenTable) FLOW_SIZES;
BENCHMARK(BM_MissNewSource_Nat) FLOW_SIZES;
BENCHMARK(BM_MissNewSource_OpenTable) FLOW_SIZES;

}  // namespace

BENCHMARK_MAIN();
