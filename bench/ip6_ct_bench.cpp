// The IPv6 firewall's connection table.
//
// Lookup plus touch: ct_extern_out_get, the move to the newest end of the
// use list (ct_extern_used) and the put, on tables of 1k, 10k and 100k
// connections spread over many LAN hosts with few ports each (8 connections
// per endpoint, two endpoints per host); beside a reserved
// std::unordered_map with a good hash keyed by the same protocol, addresses
// and ports, doing find and a hold under the instance lock, then the same
// move in an intrusive list under the lock, and the release. The one host
// with many ports case (every endpoint of one address: 64 hash chains) runs
// with its mean chain length as a counter. Lookups must not allocate: each
// benchmark fails when one does.
//
// Churn: a connection is made, armed for one second and given back; every
// 1024 of them the clock moves on and the wheel expires them: made and
// freed per iteration. Trim: the 1001st connection of an endpoint (the walk
// over its oldest idle ones) beside the 999th, each given back at once.
//
// Path: an established TCP connection's ACK through the send slot and its
// answer through the receive slot (one iteration: both), over 1k, 10k and
// 100k connections spread as above, the packet's buffer reused; beside a
// module in the same place of the chain that walks the same headers and
// does the baseline's map lookup, hold, use-list move and release. Neither
// may allocate per packet.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include "datapipe/datapipe.h"
#include "datapipe/dpenv_standalone.h"
#include "ipv6/ip6_ct.h"
#include "datapipe/dpflow.h"
#include "platform/slab.h"
#include "platform/time.h"
#include "support/ctimer.h"

namespace {

void sink_snd(void*, sk_buff* s) { kfree_skb(s); }
void sink_drop(void*, sk_buff* s, u32) { kfree_skb(s); }
void sink_filt(void*, sk_buff*) {}

dpmod* make_ct() {
  static bool started = false;
  if (!started) {
    dpstandalone::start(dpstandalone::line);
    // The wheel without its kernel timer: the churn drives it by hand.
    if (ctimer_init() < 0) std::abort();
    started = true;
  }
  datapipe* dp = dp_create(DP_PKTTYPE_RAWIP, 0, nullptr, sink_snd, sink_drop, sink_filt, nullptr, sink_snd,
                           sink_drop, sink_filt);
  if (!dp || dp_add_module(dp, "ip6_ct") < 0 || dp_create_complete(dp) < 0) std::abort();
  dpmod* mod = dp_module_get(dp, "ip6_ct");
  if (!mod) std::abort();
  return mod;
}

struct Addr {
  u8 b[16];
};
Addr lanaddr(u32 host) {
  Addr a{{0xfd, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xff, 0xfe}};
  a.b[13] = u8(host >> 16);
  a.b[14] = u8(host >> 8);
  a.b[15] = u8(host);
  return a;
}
Addr wanaddr(u32 host) {
  Addr a{{0x20, 0x01, 0x0d, 0xb8}};
  put_be32(a.b + 12, host);
  put_be32(a.b + 8, host * 2654435761u);
  return a;
}

struct Key {
  Addr l, r;
  u16 lport, rport;
};

inline u64 mix(u64 x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}
struct MapKey {
  u8 proto;
  u8 l[16], r[16];
  u16 lport, rport;
  bool operator==(const MapKey& o) const {
    return proto == o.proto && lport == o.lport && rport == o.rport && !memcmp(l, o.l, 16) && !memcmp(r, o.r, 16);
  }
};
struct MapHash {
  size_t operator()(const MapKey& k) const {
    u64 a, b, c, d;
    memcpy(&a, k.l, 8);
    memcpy(&b, k.l + 8, 8);
    memcpy(&c, k.r, 8);
    memcpy(&d, k.r + 8, 8);
    return size_t(mix(a ^ mix(b ^ mix(c ^ mix(d ^ (u64(k.lport) << 24 | u64(k.rport) << 8 | k.proto))))));
  }
};
// The baseline's record: a use count and intrusive use-list links.
struct Obj {
  atomic_t use;
  Obj* next;
  Obj* prev;
  Obj** head;
  Obj** tail;
};

struct Table {
  dpmod* mod = nullptr;
  std::vector<Key> keys;
  std::unordered_map<MapKey, Obj*, MapHash> map;
  std::unique_ptr<Obj[]> objs;
  std::vector<Obj*> heads, tails;
  std::vector<u32> seq;
  double mean_chain = 0;
};

MapKey mapkey(const Key& k) {
  MapKey m{};
  m.proto = 6;
  memcpy(m.l, k.l.b, 16);
  memcpy(m.r, k.r.b, 16);
  m.lport = k.lport;
  m.rport = k.rport;
  return m;
}

// n connections: `spread` many hosts with two ports, 8 remotes each; else
// one host with n / 8 ports.
Table* build(int n, bool spread) {
  static std::unordered_map<int, Table*> tables;
  const int id = n * 2 + spread;
  if (tables.count(id)) return tables[id];
  auto* t = new Table;
  t->mod = make_ct();
  const int endpoints = n / 8;
  t->heads.assign(size_t(endpoints), nullptr);
  t->tails.assign(size_t(endpoints), nullptr);
  t->objs.reset(new Obj[size_t(n)]);
  u32 remote = 1;
  for (int ep = 0; ep < endpoints; ep++) {
    const Addr l = lanaddr(spread ? u32(ep / 2 + 1) : 1);
    const u16 lport = spread ? u16(40000 + ep % 2) : u16(1024 + ep);
    for (int k = 0; k < 8; k++) {
      const Key key{l, wanaddr(remote++), lport, u16(k % 2 ? 443 : 80)};
      ct_extern* e = ct_extern_new_simple(t->mod, 6, key.l.b, key.lport, key.r.b, key.rport, 0);
      if (!e) std::abort();
      ct_extern_set_expire(e, 86400);
      ct_extern_put(e);
      Obj& o = t->objs[t->keys.size()];
      atomic_set(&o.use, 1);
      o.head = &t->heads[size_t(ep)];
      o.tail = &t->tails[size_t(ep)];
      o.prev = *o.tail;
      o.next = nullptr;
      if (*o.tail)
        (*o.tail)->next = &o;
      else
        *o.head = &o;
      *o.tail = &o;
      t->keys.push_back(key);
    }
  }
  t->map.reserve(t->keys.size() * 2);
  for (size_t i = 0; i < t->keys.size(); i++) t->map[mapkey(t->keys[i])] = &t->objs[i];
  auto* ctx = static_cast<ip6_ct_ctx*>(t->mod->ctx);
  int used = 0, total = 0;
  for (ct_intern* c : ctx->intern_hash) {
    int len = 0;
    for (; c; c = c->hash_next) len++;
    used += len > 0;
    total += len;
  }
  t->mean_chain = used ? double(total) / used : 0;
  std::mt19937 rng{u32(id)};
  std::uniform_int_distribution<u32> u(0, u32(t->keys.size() - 1));
  for (int i = 0; i < 8192; i++) t->seq.push_back(u(rng));
  tables[id] = t;
  return t;
}

void run_ct(benchmark::State& state, bool spread) {
  Table* t = build(int(state.range(0)), spread);
  dpmod* mod = t->mod;
  size_t i = 0, found = 0;
  const u64 before = platform::alloc_total_count();
  for (auto _ : state) {
    const Key& k = t->keys[t->seq[i++ & 8191]];
    ct_extern* e = ct_extern_out_get(mod, 6, k.l.b, k.lport, k.r.b, k.rport, 0, nullptr);
    benchmark::DoNotOptimize(e);
    if (e) {
      found++;
      ct_extern_used(e);
      ct_extern_put(e);
    }
  }
  const u64 allocs = platform::alloc_total_count() - before;
  state.counters["allocs_per_lookup"] = double(allocs) / double(state.iterations() ? state.iterations() : 1);
  state.counters["mean_chain"] = t->mean_chain;
  if (allocs) state.SkipWithError("the lookup allocated");
  if (found != size_t(state.iterations())) state.SkipWithError("a hit was missed");
}

void run_base(benchmark::State& state, bool spread) {
  Table* t = build(int(state.range(0)), spread);
  dpmod* mod = t->mod;
  size_t i = 0, found = 0;
  for (auto _ : state) {
    const Key& k = t->keys[t->seq[i++ & 8191]];
    const MapKey key = mapkey(k);
    Obj* o = nullptr;
    {
      SpinLockBh g(&mod->lock);
      auto it = t->map.find(key);
      if (it != t->map.end()) {
        o = it->second;
        atomic_inc(&o->use);
      }
    }
    benchmark::DoNotOptimize(o);
    if (o) {
      found++;
      {
        SpinLockBh g(&mod->lock);
        if (*o->tail != o) {
          if (o->prev)
            o->prev->next = o->next;
          else
            *o->head = o->next;
          o->next->prev = o->prev;
          o->prev = *o->tail;
          o->next = nullptr;
          (*o->tail)->next = o;
          *o->tail = o;
        }
      }
      atomic_add_unless(&o->use, -1, 1);
    }
  }
  if (found != size_t(state.iterations())) state.SkipWithError("a hit was missed");
}

void BM_ip6ct_LookupTouch_Spread(benchmark::State& s) { run_ct(s, true); }
void BM_ip6ct_Base_LookupTouch_Spread(benchmark::State& s) { run_base(s, true); }
void BM_ip6ct_LookupTouch_OneHost(benchmark::State& s) { run_ct(s, false); }
void BM_ip6ct_Base_LookupTouch_OneHost(benchmark::State& s) { run_base(s, false); }
void sizes(benchmark::internal::Benchmark* b) {
  for (int n : {1000, 10000, 100000}) b->Arg(n);
}
BENCHMARK(BM_ip6ct_LookupTouch_Spread)->Apply(sizes);
BENCHMARK(BM_ip6ct_Base_LookupTouch_Spread)->Apply(sizes);
BENCHMARK(BM_ip6ct_LookupTouch_OneHost)->Arg(10000);
BENCHMARK(BM_ip6ct_Base_LookupTouch_OneHost)->Arg(10000);

// Creation and expiry of 100k connections over many hosts.
void BM_ip6ct_Churn(benchmark::State& state) {
  static dpmod* mod = make_ct();
  u32 n = 0;
  for (auto _ : state) {
    const Addr l = lanaddr(1 + (n >> 3) % 12500), r = wanaddr(n);
    ct_extern* e = ct_extern_new_simple(mod, 17, l.b, u16(5000 + (n & 1)), r.b, 53, 0);
    if (!e) {
      state.SkipWithError("creation failed");
      break;
    }
    ct_extern_set_expire(e, 1);
    ct_extern_put(e);
    if (++n % 1024 == 0) {
      platform::advance(1100);
      ctimer_internal_docallouts(nullptr);
    }
  }
  platform::advance(2000);
  ctimer_internal_docallouts(nullptr);
  if (atomic_read(&static_cast<ip6_ct_ctx*>(mod->ctx)->extern_count)) state.SkipWithError("connections left");
}
BENCHMARK(BM_ip6ct_Churn)->Iterations(100000);

// The creation of an endpoint's 1001st connection (its trim walk) beside
// that of its 999th.
void run_crowd(benchmark::State& state, int before) {
  dpmod* mod = make_ct();
  const Addr l = lanaddr(7);
  for (int i = 0; i < before; i++) {
    const Addr r = wanaddr(u32(i));
    ct_extern* e = ct_extern_new_simple(mod, 17, l.b, 53, r.b, 53, 0);
    ct_extern_set_expire(e, 86400);
    ct_extern_put(e);
  }
  const Addr r = wanaddr(999999);
  for (auto _ : state) {
    ct_extern* e = ct_extern_new_simple(mod, 17, l.b, 53, r.b, 53, 0);
    benchmark::DoNotOptimize(e);
    ct_extern_put(e);
  }
}
void BM_ip6ct_Create_At999(benchmark::State& s) { run_crowd(s, 998); }
void BM_ip6ct_Create_At1001(benchmark::State& s) { run_crowd(s, 1000); }
BENCHMARK(BM_ip6ct_Create_At999);
BENCHMARK(BM_ip6ct_Create_At1001);


// Path ------------------------------------------------------------------------

// The pipe's ends keep the packet for the next round.
sk_buff* g_back;
void keep(void*, sk_buff* s) { g_back = s; }
void keep_drop(void*, sk_buff* s, u32) { g_back = s; }

Table* g_base;  // the baseline module's table

// The baseline's per-packet work: the headers walked as the firewall walks
// them, then lookup, hold, move and release in the map.
void base_pass(dpmod* m, sk_buff* skb, bool snd) {
  u8 proto = 0;
  const int off = dpmod_locate_transport(m, skb, &proto);
  Table* t = g_base;
  if (off >= 0 && proto == 6 && skb->len >= unsigned(off) + 14) {
    const u8* ip = skb->data + skb_network_offset(skb);
    const u8* l4 = skb->data + off;
    MapKey key{};
    key.proto = 6;
    memcpy(key.l, snd ? ip + 8 : ip + 24, 16);
    memcpy(key.r, snd ? ip + 24 : ip + 8, 16);
    key.lport = get_be16(snd ? l4 : l4 + 2);
    key.rport = get_be16(snd ? l4 + 2 : l4);
    Obj* o = nullptr;
    {
      SpinLockBh g(&m->lock);
      auto it = t->map.find(key);
      if (it != t->map.end()) {
        o = it->second;
        atomic_inc(&o->use);
      }
    }
    if (o) {
      if (snd) {
        SpinLockBh g(&m->lock);
        if (*o->tail != o) {
          if (o->prev)
            o->prev->next = o->next;
          else
            *o->head = o->next;
          o->next->prev = o->prev;
          o->prev = *o->tail;
          o->next = nullptr;
          (*o->tail)->next = o;
          *o->tail = o;
        }
      }
      atomic_add_unless(&o->use, -1, 1);
    }
  }
  if (snd)
    dpmod_snd_packet(m, skb);
  else
    dpmod_rcv_packet(m, skb);
}
void base_snd(dpmod* m, sk_buff* s) { base_pass(m, s, true); }
void base_rcv(dpmod* m, sk_buff* s) { base_pass(m, s, false); }
dp_module_struct base_module = {.name = "ip6ctbase", .ctxsize = 0, .flags = DP_MODFLAG_IPV6, .snd_packet = base_snd,
                                .rcv_packet = base_rcv};

struct PathPipe {
  datapipe* dp;
  Table* t;
};

// The table's connections, established, in a pipe of the module whose ends
// keep the packet.
PathPipe* path_pipe(int n, bool ct) {
  static std::unordered_map<int, PathPipe*> pipes;
  const int id = n * 2 + ct;
  if (pipes.count(id)) return pipes[id];
  Table* t = build(n, true);  // keys, map and use lists
  static bool registered = false;
  if (!registered) {
    if (dpenv_register_module(&base_module) < 0) std::abort();
    registered = true;
  }
  datapipe* dp = dp_create(DP_PKTTYPE_RAWIP, 0, nullptr, keep, keep_drop, sink_filt, nullptr, keep, keep_drop,
                           sink_filt);
  if (!dp || dp_add_module(dp, ct ? "ip6_ct" : "ip6ctbase") < 0 || dp_create_complete(dp) < 0) std::abort();
  if (ct) {
    dpmod* mod = dp_module_get(dp, "ip6_ct");
    for (const Key& k : t->keys) {
      ct_extern* e = ct_extern_new_simple(mod, 6, k.l.b, k.lport, k.r.b, k.rport, 0);
      if (!e) std::abort();
      __atomic_fetch_or(&e->flags, u32(IP6CT_F_REPLY), __ATOMIC_RELAXED);
      ct_extern_set_expire(e, 86400);
      ct_extern_put(e);
    }
  }
  auto* p = new PathPipe{dp, t};
  pipes[id] = p;
  return p;
}

void fill(sk_buff* skb, const Addr& src, const Addr& dst, u16 sport, u16 dport) {
  u8* ip = skb->data;
  memcpy(ip + 8, src.b, 16);
  memcpy(ip + 24, dst.b, 16);
  put_be16(ip + 40, sport);
  put_be16(ip + 42, dport);
  dp_packet_release_ct(skb);
}

void run_path(benchmark::State& state, bool ct) {
  PathPipe* p = path_pipe(int(state.range(0)), ct);
  Table* t = p->t;
  g_base = t;
  sk_buff* skb = alloc_skb(60, GFP_ATOMIC);
  u8* ip = skb_put(skb, 60);
  memset(ip, 0, 60);
  ip[0] = 0x60;
  put_be16(ip + 4, 20);
  ip[6] = 6;
  ip[7] = 64;
  ip[40 + 12] = 5 << 4;
  ip[40 + 13] = 0x10;  // ACK
  size_t i = 0, lost = 0;
  const u64 before = platform::alloc_total_count();
  for (auto _ : state) {
    const Key& k = t->keys[t->seq[i++ & 8191]];
    fill(skb, k.l, k.r, k.lport, k.rport);
    g_back = nullptr;
    dp_snd_packet(p->dp, skb);
    if (!g_back) break;
    fill(skb, k.r, k.l, k.rport, k.lport);
    g_back = nullptr;
    dp_rcv_packet(p->dp, skb);
    if (!g_back) break;
  }
  const u64 allocs = platform::alloc_total_count() - before;
  if (!g_back) {
    lost++;
    state.SkipWithError("a slot kept the packet");
  } else {
    dp_packet_release_ct(skb);
    kfree_skb(skb);
  }
  state.counters["allocs_per_packet"] = double(allocs) / double(state.iterations() ? 2 * state.iterations() : 1);
  if (allocs) state.SkipWithError("the path allocated");
  state.SetItemsProcessed(int64_t(state.iterations()) * 2);
  (void)lost;
}
void BM_ip6ct_Path_Established(benchmark::State& s) { run_path(s, true); }
void BM_ip6ct_Base_Path_Established(benchmark::State& s) { run_path(s, false); }
BENCHMARK(BM_ip6ct_Path_Established)->Apply(sizes);
BENCHMARK(BM_ip6ct_Base_Path_Established)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
