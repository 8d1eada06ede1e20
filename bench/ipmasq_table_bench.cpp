// NAT table lookups and port allocation.
//
// Lookups: masq_out_get, ipmasq_out_get and masq_in_get, hit and miss, on
// tables of 1k, 16k and 64k entries spread over mappings of 1 to 50 entries
// (a fifth of the mappings symmetric), with uniform and Zipf-distributed
// keys. Beside each: a reserved std::unordered_map with a good hash over the
// same 5-tuples, taking the same instance lock and the same reference (held
// under the lock, dropped under the lock as ipmasq_put does). Lookups must
// not allocate: each benchmark fails when one does.
//
// Allocation: ipmasq_mapping_add on a range occupied to 90 %, 99 % and all
// but one port, beside the same candidate walk over a bitmap under the same
// lock. Each allocation is timed on its own; median and maximum in µs are
// reported as counters (the mapping is given back untimed).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include "datapipe/datapipe.h"
#include "datapipe/dpenv_standalone.h"
#include "nat/ipmasq_entry.h"
#include "nat/ipmasq_internal.h"
#include "platform/slab.h"
#include "support/ctimer.h"

namespace {

// The sinks end the life of a packet that the pipe hands out or drops, so nothing is left to free.
// The filter callback frees nothing.
void sink_snd(void*, sk_buff* s) { kfree_skb(s); }
void sink_drop(void*, sk_buff* s, u32) { kfree_skb(s); }
void sink_filt(void*, sk_buff*) {}

// One pipe with its NAT instance and state. Nothing here destroys the pipe, because the tables
// built on it are cached until the program ends.
struct Nat {
  datapipe* dp = nullptr;
  dpmod* mod = nullptr;
  ipmasq_state* st = nullptr;
};

// The standalone environment is started on the first call alone, while each call makes a new pipe,
// so tables of different sizes share no entries. A failed step aborts, since a figure from a
// half-built pipe would mean nothing.
Nat make_nat() {
  static bool started = false;
  if (!started) {
    dpstandalone::start(dpstandalone::quiet);
    started = true;
  }
  Nat n;
  n.dp = dp_create(DP_PKTTYPE_RAWIP, 0, nullptr, sink_snd, sink_drop, sink_filt, nullptr, sink_snd, sink_drop,
                   sink_filt);
  if (!n.dp || dp_add_module(n.dp, "ipmasq") < 0 || dp_create_complete(n.dp) < 0) std::abort();
  n.dp->masqaddr = cpu_to_be32(0xC6336401u);
  n.mod = dp_module_get(n.dp, "ipmasq");
  n.st = ipmasq_state_of(n.dp);
  if (!n.st) std::abort();
  dp_set_ipmasq_masquerading(n.dp);
  return n;
}

// Addresses and ports are kept in host byte order. Addresses are converted with cpu_to_be32 at
// each NAT call, while the baseline maps use them as they stand.
struct Key {
  u32 iaddr, raddr;
  u16 iport, rport, mport;
};

// Good hash of a 5-tuple (splitmix64 finaliser over the packed words).
inline u64 mix(u64 x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}
// Serves both directions: internal then remote endpoint in out_map, remote then masquerading
// endpoint in in_map. The protocol is left out because all entries here use 6.
struct OutKey {
  u32 a, b;
  u16 p, q;
  bool operator==(const OutKey& o) const { return a == o.a && b == o.b && p == o.p && q == o.q; }
};
struct OutHash {
  size_t operator()(const OutKey& k) const {
    // The ports go through mix before they meet the addresses. With a plain xor, a port difference
    // could cancel a difference in the low address bits, and such keys would collide.
    return size_t(mix((u64(k.a) << 32 | k.b) ^ mix(u64(k.p) << 16 | k.q | u64(6) << 40)));
  }
};
struct Obj {
  atomic_t use;
};

// The NAT pipe and the baseline maps over the same keys. The maps point into objs, which is
// allocated once at its final size, so the pointers stay valid. The two sequences hold indices
// into keys, drawn beforehand so that no random number is generated inside a timed loop.
struct Table {
  Nat nat;
  std::vector<Key> keys;
  std::unordered_map<OutKey, Obj*, OutHash> out_map, in_map;
  std::unique_ptr<Obj[]> objs;
  std::vector<u32> uniform, zipf;
};

// n entries over mappings of 1 to 50 entries, a fifth symmetric.
Table* build(int n) {
  // Tables are kept per size, since the benchmark library may call a function several times and
  // the NAT and baseline cases use the same sizes. Both sides therefore see identical keys.
  static std::unordered_map<int, Table*> tables;
  if (tables.count(n)) return tables[n];
  auto* t = new Table;
  t->nat = make_nat();
  std::mt19937 rng{u32(n)};
  int made = 0, mapping = 0;
  const be32 maddr = t->nat.dp->masqaddr;
  while (made < n) {
    // The last mapping is cut to what is still missing: with n = 1000 and 990 made, it gets at
    // most 10 entries.
    const int size = std::min(int(1 + rng() % 50), n - made);
    const bool sym = mapping % 5 == 4;
    const u32 iaddr = 0x0A000000u + u32(mapping / 40000) * 256 + 1;
    const u16 iport = u16(1024 + mapping % 40000);
    for (int k = 0; k < size; k++) {
      const u32 raddr = 0xCB000000u + u32(rng() & 0xffffff);
      const u16 rport = u16(1 + rng() % 60000);
      ipmasqentry* e =
          sym ? ipmasq_new_simple(t->nat.mod, 6, cpu_to_be32(iaddr), iport, cpu_to_be32(raddr), rport, nullptr)
              : ipmasq_new(t->nat.mod, 6, cpu_to_be32(iaddr), iport, cpu_to_be32(raddr), rport, maddr, 0, 0, nullptr);
      // A refused entry is not counted, so the outer loop goes on with further mappings until n
      // entries exist.
      if (!e) continue;
      // The port is read back from the entry, because the NAT chose it and the inbound lookups
      // need it.
      t->keys.push_back({iaddr, raddr, iport, rport, e->wire_masq_port});
      made++;
      // The table holds the entry (as its timer would).
    }
    mapping++;
  }
  t->objs.reset(new Obj[t->keys.size()]);
  t->out_map.reserve(t->keys.size() * 2);
  t->in_map.reserve(t->keys.size() * 2);
  for (size_t i = 0; i < t->keys.size(); i++) {
    const Key& k = t->keys[i];
    // The count starts at 1 for the map's own hold, so a lookup's increment and decrement never
    // bring it to zero.
    atomic_set(&t->objs[i].use, 1);
    t->out_map[{k.iaddr, k.raddr, k.iport, k.rport}] = &t->objs[i];
    t->in_map[{k.raddr, be32_to_cpu(maddr), k.rport, k.mport}] = &t->objs[i];
  }
  const size_t N = t->keys.size();
  std::uniform_int_distribution<u32> u(0, u32(N - 1));
  // Zipf (s = 1) by inverse CDF over the ranks.
  std::vector<double> cdf(N);
  double sum = 0;
  // The sums are not normalised: cdf begins 1, 1.5, 1.833, and the draws run from 0 to the total
  // instead of to 1. A draw of 1.7 gives rank 2, the first whose sum is not below it. Rank 0 has
  // the largest share, about 13 % with 1000 entries.
  for (size_t i = 0; i < N; i++) cdf[i] = sum += 1.0 / double(i + 1);
  std::vector<u32> perm(N);
  for (size_t i = 0; i < N; i++) perm[i] = u32(i);
  // Ranks are assigned to entries at random. Otherwise the most popular keys would be the first
  // ones created, which sit together in a few mappings.
  std::shuffle(perm.begin(), perm.end(), rng);
  std::uniform_real_distribution<double> r01(0, sum);
  for (int i = 0; i < 8192; i++) {
    t->uniform.push_back(u(rng));
    t->zipf.push_back(perm[size_t(std::lower_bound(cdf.begin(), cdf.end(), r01(rng)) - cdf.begin())]);
  }
  tables[n] = t;
  return t;
}

enum Op { OUT, IPOUT, IN };

void run_nat(benchmark::State& state, Op op, bool zipf, bool miss) {
  Table* t = build(int(state.range(0)));
  const std::vector<u32>& seq = zipf ? t->zipf : t->uniform;
  dpmod* mod = t->nat.mod;
  ipmasq_state* st = t->nat.st;
  const be32 maddr = t->nat.dp->masqaddr;
  size_t i = 0, found = 0;
  const u64 before = platform::alloc_total_count();
  for (auto _ : state) {
    // The mask wraps the index over the 8192 prepared picks, so it must change together with that
    // count.
    const Key& k = t->keys[seq[i++ & 8191]];
    // A miss flips one bit of the remote address, 0xCB123456 becoming 0xCB923456, and leaves the
    // other fields as they are. The search thus runs for an internal endpoint or masquerading port
    // that is in use.
    const u32 raddr = miss ? k.raddr ^ 0x00800000u : k.raddr;
    ipmasqentry* e = nullptr;
    switch (op) {
      case OUT:
        e = masq_out_get(mod, 6, cpu_to_be32(k.iaddr), k.iport, cpu_to_be32(raddr), k.rport, be32{}, 0, nullptr);
        break;
      case IPOUT: e = ipmasq_out_get(mod, 6, cpu_to_be32(k.iaddr), k.iport, cpu_to_be32(raddr), k.rport); break;
      case IN: e = masq_in_get(st, 6, cpu_to_be32(raddr), k.rport, maddr, k.mport, nullptr); break;
    }
    benchmark::DoNotOptimize(e);
    if (e) {
      found++;
      // Gives back the reference the lookup took. Without this the counts would grow with every
      // hit on the cached table, which later cases use again.
      ipmasq_put(e);
    }
  }
  const u64 allocs = platform::alloc_total_count() - before;
  state.counters["allocs_per_lookup"] = double(allocs) / double(state.iterations() ? state.iterations() : 1);
  if (allocs) state.SkipWithError("the lookup allocated");
  // These checks guard the figures: a hit case that finds nothing, or a miss case that finds
  // something, would time the wrong path.
  if (!miss && found != size_t(state.iterations())) state.SkipWithError("a hit was missed");
  if (miss && found) state.SkipWithError("a miss was found");
}

void run_base(benchmark::State& state, Op op, bool zipf, bool miss) {
  Table* t = build(int(state.range(0)));
  const std::vector<u32>& seq = zipf ? t->zipf : t->uniform;
  dpmod* mod = t->nat.mod;
  const u32 maddr = be32_to_cpu(t->nat.dp->masqaddr);
  // OUT and IPOUT look up the same tuple, so both are set against out_map.
  auto& map = op == IN ? t->in_map : t->out_map;
  size_t i = 0, found = 0;
  for (auto _ : state) {
    const Key& k = t->keys[seq[i++ & 8191]];
    const u32 raddr = miss ? k.raddr ^ 0x00800000u : k.raddr;
    const OutKey key = op == IN ? OutKey{raddr, maddr, k.rport, k.mport} : OutKey{k.iaddr, raddr, k.iport, k.rport};
    Obj* o = nullptr;
    {
      // The inner block ends the lock before the reference is dropped below. Held any longer, the
      // second guard would wait for a lock this thread already has.
      SpinLockBh g(&mod->lock);
      auto it = map.find(key);
      if (it != map.end()) {
        o = it->second;
        atomic_inc(&o->use);
      }
    }
    benchmark::DoNotOptimize(o);
    if (o) {
      found++;
      SpinLockBh g(&mod->lock);
      atomic_dec(&o->use);
    }
  }
  if (!miss && found != size_t(state.iterations())) state.SkipWithError("a hit was missed");
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int n : {1000, 16000, 64000}) b->Arg(n);
}

// Defines six benchmarks for one lookup and registers each NAT case just before its baseline, so
// the two appear together in the output. Zipf keys are run for hits alone.
#define LOOKUP(name, op)                                                                                   \
  void BM_##name##_Uniform_Hit(benchmark::State& s) { run_nat(s, op, false, false); }                     \
  void BM_##name##_Uniform_Miss(benchmark::State& s) { run_nat(s, op, false, true); }                     \
  void BM_##name##_Zipf_Hit(benchmark::State& s) { run_nat(s, op, true, false); }                         \
  void BM_##name##_Base_Uniform_Hit(benchmark::State& s) { run_base(s, op, false, false); }               \
  void BM_##name##_Base_Uniform_Miss(benchmark::State& s) { run_base(s, op, false, true); }               \
  void BM_##name##_Base_Zipf_Hit(benchmark::State& s) { run_base(s, op, true, false); }                   \
  BENCHMARK(BM_##name##_Uniform_Hit)->Apply(sizes);                                                       \
  BENCHMARK(BM_##name##_Base_Uniform_Hit)->Apply(sizes);                                                  \
  BENCHMARK(BM_##name##_Uniform_Miss)->Apply(sizes);                                                      \
  BENCHMARK(BM_##name##_Base_Uniform_Miss)->Apply(sizes);                                                 \
  BENCHMARK(BM_##name##_Zipf_Hit)->Apply(sizes);                                                          \
  BENCHMARK(BM_##name##_Base_Zipf_Hit)->Apply(sizes);

LOOKUP(masq_out_get, OUT)
LOOKUP(ipmasq_out_get, IPOUT)
LOOKUP(masq_in_get, IN)

// ---------------------------------------------------------------------------
// Port allocation.

struct Occupied {
  // used holds 1 for a taken offset and 0 for a free one. The NAT's mappings are made from it, and
  // the bitmap baseline copies it, so both search the same pattern.
  Nat nat;
  std::vector<u8> used;  // by offset
};

// The range occupied by mappings with given ports (no manager slots, so
// the managers search as at that occupancy) at random offsets.
Occupied* occupy(int per_mille_free) {
  static std::unordered_map<int, Occupied*> cache;
  if (cache.count(per_mille_free)) return cache[per_mille_free];
  auto* o = new Occupied;
  o->nat = make_nat();
  ipmasq_state* st = o->nat.st;
  const u32 n = st->portcount;
  o->used.assign(n, 1);
  std::mt19937 rng{u32(per_mille_free)};
  // At least one port stays free even when the division rounds down to nothing: 10 per mille of 50
  // ports is 0, raised to 1. An argument of 0 asks for exactly one free port.
  const u32 nfree = per_mille_free > 0 ? std::max(1u, n * u32(per_mille_free) / 1000) : 1;
  std::vector<u32> offs(n);
  for (u32 i = 0; i < n; i++) offs[i] = i;
  std::shuffle(offs.begin(), offs.end(), rng);
  // The first nfree offsets of a shuffled list are distinct, so exactly that many ports are free,
  // scattered over the range.
  for (u32 i = 0; i < nfree; i++) o->used[offs[i]] = 0;
  for (u32 off = 0; off < n; off++)
    if (o->used[off])
      if (!ipmasq_mapping_add(o->nat.mod, 6, cpu_to_be32(0x0B000000u + off), 1, o->nat.dp->masqaddr,
                              u16(st->portrange_start + off), 0, nullptr))
        std::abort();
  cache[per_mille_free] = o;
  return o;
}

void report(benchmark::State& state, std::vector<double>& us) {
  // Sorts the caller's samples in place. The median is the element at size / 2, so for 2000
  // samples the one at index 1000.
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us.empty() ? 0 : us[us.size() / 2];
  state.counters["max_us"] = us.empty() ? 0 : us.back();
}

void BM_mapping_add(benchmark::State& state) {
  Occupied* o = occupy(int(state.range(0)));
  dpmod* mod = o->nat.mod;
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // Port 0 is passed where occupy names one, which leaves the choice to the search being timed.
    // The internal address lies outside those occupy used, so no existing mapping has this
    // endpoint.
    ipmasqmapping* m =
        ipmasq_mapping_add(mod, 6, cpu_to_be32(0x0C000001u), 0, o->nat.dp->masqaddr, 0, IPMASQ_F_INTPORT_OPEN, nullptr);
    const auto t1 = std::chrono::steady_clock::now();
    const double d = std::chrono::duration<double, std::micro>(t1 - t0).count();
    // The library expects seconds and d is in microseconds.
    state.SetIterationTime(d / 1e6);
    us.push_back(d);
    if (!m) {
      state.SkipWithError("no port");
      break;
    }
    // The mapping is freed after the clock has stopped, under the lock that the nolock call leaves
    // to its caller. This restores the occupancy for the next round and for later runs on the
    // cached range.
    SpinLockBh g(&mod->lock);
    ipmasq_mapping_free_nolock(m);
  }
  report(state, us);
}

void BM_mapping_add_Base_bitmap(benchmark::State& state) {
  Occupied* o = occupy(int(state.range(0)));
  dpmod* mod = o->nat.mod;
  const u32 n = o->nat.st->portcount;
  // One bit per offset, rounded up to whole words: offset 130 is bit 2 of word 2. The bitmap is
  // local, so the NAT's own state is not changed.
  std::vector<u64> bits((n + 63) / 64);
  for (u32 i = 0; i < n; i++)
    if (o->used[i]) bits[i / 64] |= 1ull << (i % 64);
  // The cursor lives outside the loop, so each search goes on from where the last one ended
  // instead of starting over at the same place.
  u32 cursor = 0xffff, freeports = n;
  const ipmasq_portsearch r{n, 1, 0, n - 1};
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // An offset is always below n, so this value can mark a search that found nothing.
    u32 got = 0xffffffffu;
    {
      SpinLockBh g(&mod->lock);
      // At most n candidates are tried, so a full range ends the search with got unchanged.
      for (u32 i = 0; i < n; i++) {
        cursor = nextportoffset(&r, cursor);
        if (!(bits[cursor / 64] & (1ull << (cursor % 64)))) {
          bits[cursor / 64] |= 1ull << (cursor % 64);
          freeports--;
          got = cursor;
          break;
        }
      }
    }
    const auto t1 = std::chrono::steady_clock::now();
    const double d = std::chrono::duration<double, std::micro>(t1 - t0).count();
    state.SetIterationTime(d / 1e6);
    us.push_back(d);
    if (got == 0xffffffffu) {
      state.SkipWithError("no port");
      break;
    }
    benchmark::DoNotOptimize(got);
    SpinLockBh g(&mod->lock);
    // Clearing the bit outside the timed part keeps the number of free ports the same in each
    // round.
    bits[got / 64] &= ~(1ull << (got % 64));
    freeports++;
  }
  report(state, us);
}

// Free per mille: 100 (90 % used), 10 (99 % used), 0 (one port free).
BENCHMARK(BM_mapping_add)->Arg(100)->Arg(10)->Arg(0)->UseManualTime()->Iterations(2000);
// Manual time leaves the give-back and the bookkeeping out of the result. The fixed 2000
// iterations give both sides the same number of samples, without which their maxima would not
// compare.
BENCHMARK(BM_mapping_add_Base_bitmap)->Arg(100)->Arg(10)->Arg(0)->UseManualTime()->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
