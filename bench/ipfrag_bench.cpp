// IPv4 reassembly at the device-end boundary: one datagram of 2, 8 and 44
// fragments, beside a plain copy of the same payload built from the same
// fragment buffers (both sides allocate the fragment buffers in the timed
// loop; the copy allocates the datagram's buffer and copies each payload,
// reassembly queues, places and merges them).
//
// Then the worst case the default memory limits allow: the most 8-byte
// fragments one pipe may queue (979 with this platform's buffer sizes) of
// one datagram, in three arrival orders: in order; "first, last, then
// ascending", which made every insertion walk the whole queue before the
// queue kept its last insertion point; and random. The orders' times are
// compared with the in-order one.
//
// Then frames a second under hostile fragments, beside whole datagrams of
// two fragments each taken in in order: a flood of first fragments of
// distinct datagrams that never complete (every one a new record, eviction
// by the memory levels, a time-exceeded answer per evicted record); the
// same with middle fragments (no answers); tiny 8-byte fragments of
// distinct datagrams; overlapping fragments of one datagram at a time.
// Each row runs beside a plain reassembler of our own doing the same work
// (a hash map of datagrams, a least-recently-used list, the same memory
// levels, no timers, no answers, no per-pipe locking): the honest floor of
// lookup, queueing and eviction.
//
// The Linux kernel's own reassembly is the outside anchor: the same frames
// sent through a raw socket to 127.0.0.1 in a network namespace of this
// process's own (root only; the rows are skipped otherwise). Each frame
// pays a system call and the loopback device on top of reassembly, so only
// the ratio of its rows to its whole-frame row compares with ours. Where
// our pipe evicts the oldest datagrams at the memory level, the kernel
// drops new fragments above its threshold until its records expire.
#include <benchmark/benchmark.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <random>
#include <unordered_map>
#include <vector>

#include "datapipe/datapipe.h"
#include "datapipe/dphelper.h"
#include "datapipe/ipfrag.h"
#include "datapipe/skbsupport.h"
#include "platform/slab.h"
#include "support/ctimer.h"

namespace {

using Bytes = std::vector<u8>;

int g_delivered;
void out_packet(void*, sk_buff* skb) {
  g_delivered++;
  skb_free(skb);
}
void out_drop(void*, sk_buff* skb, u32) { skb_free(skb); }
void out_filtered(void*, sk_buff*) {}

// The module between the boundaries asks for whole datagrams.
void q_rcv(dpmod* m, sk_buff* s) { dpmod_rcv_packet(m, s); }
void q_snd(dpmod* m, sk_buff* s) { dpmod_snd_packet(m, s); }
int q_reasm(dpmod*, sk_buff*, ipfragid*) { return IPFRAG_REASM; }
dp_module_struct reasm_module = {.name = "reasm4", .ctxsize = 0, .flags = DP_MODFLAG_IPV4, .modclass = nullptr,
                                 .attach = nullptr, .detach = nullptr, .flush = nullptr, .snd_packet = q_snd,
                                 .snd_frag = nullptr, .snd_fragquery = nullptr, .rcv_packet = q_rcv,
                                 .rcv_frag = nullptr, .rcv_fragquery = q_reasm, .next = nullptr};

struct Env {
  dpenv_table table{};
  datapipe* dp = nullptr;
  Env() {
    ctimer_kernel_init();
    table.malloc = [](size_t n) { return kmalloc(n, GFP_ATOMIC); };
    table.free = [](void* p) { kfree(p); };
    table.errprint = [](const char*) {};
    table.debugprint = [](const char*) {};
    table.infoprint = [](const char*) {};
    dpenv_init(&table);
    dpenv_register_module(&reasm_module);
    dp = dp_create(DP_PKTTYPE_RAWIP, 0, nullptr, out_packet, out_drop, out_filtered, nullptr, out_packet, out_drop,
                   out_filtered);
    dp_add_module(dp, "ipfraginput");
    dp_add_module(dp, "reasm4");
    dp_add_module(dp, "ipfragoutput");
    dp_create_complete(dp);
    dp->rcv4.usemtu = 65535;
  }
  ~Env() {
    dp_destroy(dp);
    dpenv_exit();
    ctimer_kernel_exit();
  }
};

Env& env() {
  static Env e;
  return e;
}

u16 csum(const u8* p, size_t n) { return u16(~dp_csum_fold(dp_csum_partial(p, n, 0))); }

// The fragments of a UDP datagram with `n` pieces of `piece` payload bytes
// (the last one `last` bytes).
std::vector<Bytes> fragments(unsigned n, unsigned piece, unsigned last, u16 id) {
  const unsigned L = (n - 1) * piece + last;
  Bytes payload(L);
  for (unsigned i = 0; i < L; ++i) payload[i] = u8(i * 13);
  put_be16(&payload[0], 4000);
  put_be16(&payload[2], 53);
  put_be16(&payload[4], u16(L));
  put_be16(&payload[6], 0);
  std::vector<Bytes> out;
  for (unsigned k = 0; k < n; ++k) {
    const unsigned off = k * piece, len = k + 1 < n ? piece : last;
    Bytes f(20 + len);
    f[0] = 0x45;
    put_be16(&f[2], u16(20 + len));
    put_be16(&f[4], id);
    put_be16(&f[6], u16((k + 1 < n ? 0x2000 : 0) | (off / 8)));
    f[8] = 64;
    f[9] = 17;
    put_be32(&f[12], 0xC6336401);
    put_be32(&f[16], 0xC0000202);
    put_be16(&f[10], csum(f.data(), 20));
    memcpy(&f[20], &payload[off], len);
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<sk_buff*> buffers(const std::vector<Bytes>& frags) {
  std::vector<sk_buff*> v;
  v.reserve(frags.size());
  for (const Bytes& f : frags) {
    sk_buff* s = skb_alloc(unsigned(f.size()));
    memcpy(s->data, f.data(), f.size());
    v.push_back(s);
  }
  return v;
}

// Baseline: the same fragment buffers, their payload copied into one
// buffer of the datagram's size.
void copy_payload(benchmark::State& state, unsigned n, unsigned piece, unsigned last) {
  const auto frags = fragments(n, piece, last, 1);
  const unsigned total = 20 + (n - 1) * piece + last;
  for (auto _ : state) {
    auto v = buffers(frags);
    sk_buff* d = skb_alloc(total);
    memcpy(d->data, v[0]->data, 20);
    unsigned at = 20;
    for (sk_buff* s : v) {
      memcpy(d->data + at, s->data + 20, s->len - 20);
      at += s->len - 20;
      skb_free(s);
    }
    benchmark::DoNotOptimize(d->data);
    skb_free(d);
  }
  state.counters["frags"] = n;
  state.SetBytesProcessed(int64_t(state.iterations()) * (total - 20));
}

enum class Order { InOrder, FirstLastAscending, Random };

void reassemble(benchmark::State& state, unsigned n, unsigned piece, unsigned last, Order order = Order::InOrder) {
  Env& e = env();
  auto frags = fragments(n, piece, last, 2);
  if (order == Order::FirstLastAscending) {
    std::rotate(frags.begin() + 1, frags.end() - 1, frags.end());
  } else if (order == Order::Random) {
    std::mt19937 rng(5);
    std::shuffle(frags.begin(), frags.end(), rng);
  }
  const unsigned total = 20 + (n - 1) * piece + last;
  g_delivered = 0;
  for (auto _ : state) {
    auto v = buffers(frags);
    for (sk_buff* s : v) dp_rcv_packet(e.dp, s);
  }
  if (g_delivered != int(state.iterations())) state.SkipWithError("datagrams lost");
  state.counters["frags"] = n;
  state.SetBytesProcessed(int64_t(state.iterations()) * (total - 20));
}

void BM_CopyPayload_2(benchmark::State& s) { copy_payload(s, 2, 1480, 1000); }
void BM_Reassemble_2(benchmark::State& s) { reassemble(s, 2, 1480, 1000); }
void BM_CopyPayload_8(benchmark::State& s) { copy_payload(s, 8, 1480, 1000); }
void BM_Reassemble_8(benchmark::State& s) { reassemble(s, 8, 1480, 1000); }
void BM_CopyPayload_44(benchmark::State& s) { copy_payload(s, 44, 1480, 1300); }
void BM_Reassemble_44(benchmark::State& s) { reassemble(s, 44, 1480, 1300); }
BENCHMARK(BM_CopyPayload_2);
BENCHMARK(BM_Reassemble_2);
BENCHMARK(BM_CopyPayload_8);
BENCHMARK(BM_Reassemble_8);
BENCHMARK(BM_CopyPayload_44);
BENCHMARK(BM_Reassemble_44);

// The most 8-byte fragments the memory level lets one pipe queue before
// eviction starts.
unsigned worst_count() {
  sk_buff* s = skb_alloc(28);
  const unsigned t = s->truesize;
  skb_free(s);
  const unsigned n = unsigned(env().dp->frag.mem_high) / t - 1;
  return n < 8191 ? n : 8191;
}

void BM_CopyPayload_Most(benchmark::State& s) { copy_payload(s, worst_count(), 8, 576); }
void BM_Reassemble_Most_InOrder(benchmark::State& s) { reassemble(s, worst_count(), 8, 576, Order::InOrder); }
// The worst case: first, last, then the rest ascending.
void BM_Reassemble_Most_Worst_FirstLastAscending(benchmark::State& s) {
  reassemble(s, worst_count(), 8, 576, Order::FirstLastAscending);
}
void BM_Reassemble_Most_Random(benchmark::State& s) { reassemble(s, worst_count(), 8, 576, Order::Random); }
BENCHMARK(BM_CopyPayload_Most);
BENCHMARK(BM_Reassemble_Most_InOrder);
BENCHMARK(BM_Reassemble_Most_Worst_FirstLastAscending);
BENCHMARK(BM_Reassemble_Most_Random);

// ---------------------------------------------------------------------------
// Hostile fragments, in frames a second.

// An IPv4 fragment of datagram `id` from source `src`: payload [off, off+len).
// A first fragment carries a UDP header for a datagram of `udplen` bytes.
Bytes frag_frame(u32 src, u16 id, unsigned off, unsigned len, bool mf, unsigned udplen = 0) {
  Bytes f(20 + len);
  f[0] = 0x45;
  put_be16(&f[2], u16(20 + len));
  put_be16(&f[4], id);
  put_be16(&f[6], u16((mf ? 0x2000 : 0) | (off / 8)));
  f[8] = 64;
  f[9] = 17;
  put_be32(&f[12], src);
  put_be32(&f[16], 0xC0000202);
  for (unsigned i = 0; i < len; ++i) f[20 + i] = u8(i * 7 + off);
  if (off == 0 && len >= 8) {
    put_be16(&f[20], 4000);
    put_be16(&f[22], 53);
    put_be16(&f[24], u16(udplen));
    put_be16(&f[26], 0);
  }
  put_be16(&f[10], csum(f.data(), 20));
  return f;
}

enum class Flood { Whole, InOrderPairs, Firsts, Middles, Tiny, Overlap, OneBucket };

// The frames of one run: enough distinct datagrams that a cycle through
// them never meets a record still alive from the cycle before.
std::vector<Bytes> flood_frames(Flood kind) {
  std::vector<Bytes> v;
  const unsigned n = 8192;
  for (unsigned i = 0; i < n; ++i) {
    const u32 src = 0xC6336400 + (i >> 12);  // 12 bits of id per source: distinct keys
    const u16 id = u16(i & 0xFFF);
    switch (kind) {
      case Flood::Whole:
        v.push_back(frag_frame(src, id, 0, 1480, false, 1480));
        break;
      case Flood::InOrderPairs:
        v.push_back(frag_frame(src, id, 0, 1480, true, 2080));
        v.push_back(frag_frame(src, id, 1480, 600, false));
        break;
      case Flood::Firsts:
        v.push_back(frag_frame(src, id, 0, 1480, true));
        break;
      case Flood::Middles:
        v.push_back(frag_frame(src, id, 1480, 1480, true));
        break;
      case Flood::Tiny:
        v.push_back(frag_frame(src, id, 8 * (1 + i % 64), 8, true));
        break;
      case Flood::OneBucket: {
        // Tiny fragments whose identifications a sender lines up so that
        // a hash of XORs without a secret puts every record into one
        // bucket: this one, of source, destination, identification and
        // protocol.
        const u32 s2 = 0xC6336400 + (i >> 8);
        u16 cid = 0;
        for (u32 b = 0; b < 256; ++b) {
          cid = u16((i & 0xFF) << 8 | b);
          const u32 x = s2 ^ 0xC0000202u;
          u32 h = x ^ cid ^ (x >> 16);
          h = h ^ 17 ^ (h >> 8);
          if ((h & 255) == 0) break;
        }
        v.push_back(frag_frame(s2, cid, 8 * (1 + i % 64), 8, true));
        break;
      }
      case Flood::Overlap:
        // 16 fragments of 64 bytes, each starting 8 bytes behind the last.
        if (i % 16 == 0)
          for (unsigned k = 0; k < 16; ++k) v.push_back(frag_frame(src, id, 8 + 8 * k, 64, true));
        break;
    }
  }
  return v;
}

void flood(benchmark::State& state, Flood kind, bool packet_levels = false) {
  Env& e = env();
  // The levels a DSL interface gives its pipes.
  if (packet_levels) dp_set_ipfrag_packetlimit(e.dp, 81, 90);
  const auto frames = flood_frames(kind);
  g_delivered = 0;
  size_t at = 0;
  for (auto _ : state) {
    const Bytes& f = frames[at];
    if (++at == frames.size()) at = 0;
    sk_buff* s = skb_alloc(unsigned(f.size()));
    memcpy(s->data, f.data(), f.size());
    dp_rcv_packet(e.dp, s);
  }
  if (kind == Flood::InOrderPairs && g_delivered != int(state.iterations() / 2)) state.SkipWithError("datagrams lost");
  if (kind == Flood::Whole && g_delivered != int(state.iterations())) state.SkipWithError("datagrams lost");
  // Nothing left behind for the next row.
  dpmod* m = dp_module_get(e.dp, "ipfraginput");
  if (m) ipfrag_flush(m);
  if (packet_levels) {
    e.dp->frag.memlimit_mode = 1;
    e.dp->frag.pkt_low = e.dp->frag.pkt_high = 0;
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

// The plain reassembler: datagrams keyed by source, destination,
// identification and protocol in a hash map, fragments kept sorted in
// their own buffers (overlaps cut as the module cuts them), records on a
// least-recently-used list and evicted from it between the same memory
// levels as a pipe's.
struct PlainReasm {
  struct Key {
    u32 s, d;
    u16 id;
    u8 proto;
    bool operator==(const Key& o) const { return s == o.s && d == o.d && id == o.id && proto == o.proto; }
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      u64 x = (u64(k.s) << 32 | k.d) ^ (u64(k.id) << 8 | k.proto);
      return size_t(x * 0x9E3779B97F4A7C15ull >> 20);
    }
  };
  struct Dgram;
  using Lru = std::list<Dgram*>;
  struct Dgram {
    Key key;
    std::map<u32, std::pair<u32, sk_buff*>> frags;  // offset -> (end, buffer)
    u32 want = 0, have = 0;
    bool last = false;
    int bytes = 0;
    Lru::iterator lru;
  };
  std::unordered_map<Key, Dgram, KeyHash> map;
  Lru lru;
  int mem = 0;
  const int high = 384000, low = 300000;
  int delivered = 0;

  void release(Dgram& g) {
    for (auto& [off, f] : g.frags) skb_free(f.second);
    mem -= g.bytes;
    lru.erase(g.lru);
    const Key k = g.key;
    map.erase(k);
  }
  void evict() {
    const int amount = mem - low;
    int freed = 0;
    while (!lru.empty() && freed < amount) {
      Dgram* g = lru.front();
      freed += g->bytes;
      release(*g);
    }
  }
  void input(sk_buff* skb) {
    const u8* iph = skb->data;
    const u16 fo = get_be16(iph + 6);
    if (!(fo & 0x3FFF)) {
      delivered++;
      skb_free(skb);
      return;
    }
    if (mem >= high) evict();
    const unsigned ihl = unsigned(iph[0] & 0x0F) * 4;
    const unsigned L = get_be16(iph + 2) - ihl;
    u32 O = u32(fo & 0x1FFF) * 8, E = O + L;
    const bool mf = fo & 0x2000;
    if (mf) E &= ~7u;
    const Key k{get_be32(iph + 12), get_be32(iph + 16), get_be16(iph + 4), iph[9]};
    auto [it, fresh] = map.try_emplace(k);
    Dgram& g = it->second;
    if (fresh) {
      g.key = k;
      lru.push_back(&g);
      g.lru = std::prev(lru.end());
    } else {
      lru.splice(lru.end(), lru, g.lru);
    }
    if (E <= O) return skb_free(skb);
    if (mf) {
      g.want = std::max(g.want, E);
    } else {
      g.last = true;
      g.want = E;
    }
    // Cut the front against the fragment below, drop the ones it covers,
    // cut the front of the one it overlaps above.
    auto nx = g.frags.lower_bound(O);
    if (nx != g.frags.begin()) {
      auto pv = std::prev(nx);
      if (pv->second.first > O) {
        if (pv->second.first >= E) return skb_free(skb);
        O = pv->second.first;
      }
    }
    while (nx != g.frags.end() && nx->first < E) {
      if (nx->second.first > E) {
        auto node = g.frags.extract(nx);
        g.have -= E - node.key();
        node.key() = E;
        nx = g.frags.insert(std::move(node)).position;
        break;
      }
      g.have -= nx->second.first - nx->first;
      g.bytes -= int(nx->second.second->truesize);
      mem -= int(nx->second.second->truesize);
      skb_free(nx->second.second);
      nx = g.frags.erase(nx);
    }
    g.frags.emplace(O, std::make_pair(E, skb));
    g.have += E - O;
    g.bytes += int(skb->truesize);
    mem += int(skb->truesize);
    if (g.last && g.have == g.want && g.frags.begin()->first == 0) {
      sk_buff* d = skb_alloc(20 + g.want);
      memcpy(d->data, g.frags.begin()->second.second->data, 20);
      for (auto& [off, f] : g.frags) memcpy(d->data + 20 + off, f.second->data + 20, f.first - off);
      delivered++;
      skb_free(d);
      release(g);
    }
  }
  ~PlainReasm() {
    while (!lru.empty()) release(*lru.front());
  }
};

void plain(benchmark::State& state, Flood kind) {
  const auto frames = flood_frames(kind);
  PlainReasm p;
  size_t at = 0;
  for (auto _ : state) {
    const Bytes& f = frames[at];
    if (++at == frames.size()) at = 0;
    sk_buff* s = skb_alloc(unsigned(f.size()));
    memcpy(s->data, f.data(), f.size());
    p.input(s);
  }
  if (kind == Flood::InOrderPairs && p.delivered != int(state.iterations() / 2)) state.SkipWithError("datagrams lost");
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_Frames_Whole(benchmark::State& s) { flood(s, Flood::Whole); }
void BM_Plain_Whole(benchmark::State& s) { plain(s, Flood::Whole); }
void BM_Frames_InOrderPairs(benchmark::State& s) { flood(s, Flood::InOrderPairs); }
void BM_Plain_InOrderPairs(benchmark::State& s) { plain(s, Flood::InOrderPairs); }
void BM_Frames_FloodFirsts(benchmark::State& s) { flood(s, Flood::Firsts); }
void BM_Plain_FloodFirsts(benchmark::State& s) { plain(s, Flood::Firsts); }
void BM_Frames_FloodFirsts_PacketLevels(benchmark::State& s) { flood(s, Flood::Firsts, true); }
void BM_Frames_FloodMiddles(benchmark::State& s) { flood(s, Flood::Middles); }
void BM_Plain_FloodMiddles(benchmark::State& s) { plain(s, Flood::Middles); }
void BM_Frames_FloodTiny(benchmark::State& s) { flood(s, Flood::Tiny); }
void BM_Plain_FloodTiny(benchmark::State& s) { plain(s, Flood::Tiny); }
void BM_Frames_FloodOverlap(benchmark::State& s) { flood(s, Flood::Overlap); }
void BM_Frames_FloodOneBucket(benchmark::State& s) { flood(s, Flood::OneBucket); }
void BM_Plain_FloodOneBucket(benchmark::State& s) { plain(s, Flood::OneBucket); }
void BM_Plain_FloodOverlap(benchmark::State& s) { plain(s, Flood::Overlap); }
BENCHMARK(BM_Frames_Whole);
BENCHMARK(BM_Plain_Whole);
BENCHMARK(BM_Frames_InOrderPairs);
BENCHMARK(BM_Plain_InOrderPairs);
BENCHMARK(BM_Frames_FloodFirsts);
BENCHMARK(BM_Plain_FloodFirsts);
BENCHMARK(BM_Frames_FloodFirsts_PacketLevels);
BENCHMARK(BM_Frames_FloodMiddles);
BENCHMARK(BM_Plain_FloodMiddles);
BENCHMARK(BM_Frames_FloodTiny);
BENCHMARK(BM_Plain_FloodTiny);
BENCHMARK(BM_Frames_FloodOverlap);
BENCHMARK(BM_Plain_FloodOverlap);
BENCHMARK(BM_Frames_FloodOneBucket);
BENCHMARK(BM_Plain_FloodOneBucket);

// ---------------------------------------------------------------------------
// The kernel's reassembly through a namespace of this process's own.

// A raw sending socket in a fresh network namespace with its loopback up,
// and a receiving raw socket for the frames' protocol that is never read
// (whole datagrams overflow it and are dropped there); -1 when that cannot
// be had.
int kernel_socket() {
  static int fd = [] {
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return -1;
    const int c = socket(AF_INET, SOCK_DGRAM, 0);
    if (c < 0) return -1;
    ifreq ifr{};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = ioctl(c, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, ioctl(c, SIOCSIFFLAGS, &ifr) == 0);
    close(c);
    if (!up) return -1;
    const int sink = socket(AF_INET, SOCK_RAW, 17);
    if (sink < 0) return -1;
    const int small = 4096;
    setsockopt(sink, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    return socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  }();
  return fd;
}

// The kernel's reassembly counters of this namespace: requests, datagrams
// made, failures (drops above the threshold and time-outs included).
struct ReasmCounts {
  double reqds = 0, oks = 0, fails = 0;
};
ReasmCounts reasm_counts() {
  ReasmCounts c;
  FILE* f = fopen("/proc/self/net/snmp", "r");
  if (!f) return c;
  char names[2048], values[2048];
  while (fgets(names, sizeof names, f) && fgets(values, sizeof values, f)) {
    if (strncmp(names, "Ip:", 3) != 0) continue;
    char* ns = nullptr;
    char* vs = nullptr;
    char* n = strtok_r(names, " \n", &ns);
    char* v = strtok_r(values, " \n", &vs);
    for (; n && v; n = strtok_r(nullptr, " \n", &ns), v = strtok_r(nullptr, " \n", &vs)) {
      if (!strcmp(n, "ReasmReqds")) c.reqds = atof(v);
      if (!strcmp(n, "ReasmOKs")) c.oks = atof(v);
      if (!strcmp(n, "ReasmFails")) c.fails = atof(v);
    }
    break;
  }
  fclose(f);
  return c;
}

void kernel(benchmark::State& state, Flood kind) {
  const int fd = kernel_socket();
  if (fd < 0) {
    state.SkipWithError("needs root and a network namespace");
    return;
  }
  auto frames = flood_frames(kind);
  // To the loopback address, from loopback sources: the frames stay here.
  for (Bytes& f : frames) {
    put_be32(&f[16], 0x7F000001);
    put_be32(&f[12], 0x7F000000 | (get_be32(&f[12]) & 0xFF) << 8 | 2);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(0x7F000001);
  size_t at = 0;
  const ReasmCounts before = reasm_counts();
  for (auto _ : state) {
    const Bytes& f = frames[at];
    if (++at == frames.size()) at = 0;
    if (sendto(fd, f.data(), f.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
      state.SkipWithError("sendto failed");
      break;
    }
  }
  const ReasmCounts after = reasm_counts();
  state.counters["reasm_oks"] = after.oks - before.oks;
  state.counters["reasm_fails"] = after.fails - before.fails;
  state.counters["reasm_reqds"] = after.reqds - before.reqds;
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_Kernel_Whole(benchmark::State& s) { kernel(s, Flood::Whole); }
void BM_Kernel_InOrderPairs(benchmark::State& s) { kernel(s, Flood::InOrderPairs); }
void BM_Kernel_FloodFirsts(benchmark::State& s) { kernel(s, Flood::Firsts); }
void BM_Kernel_FloodMiddles(benchmark::State& s) { kernel(s, Flood::Middles); }
void BM_Kernel_FloodTiny(benchmark::State& s) { kernel(s, Flood::Tiny); }
void BM_Kernel_FloodOverlap(benchmark::State& s) { kernel(s, Flood::Overlap); }
BENCHMARK(BM_Kernel_Whole);
BENCHMARK(BM_Kernel_InOrderPairs);
BENCHMARK(BM_Kernel_FloodFirsts);
BENCHMARK(BM_Kernel_FloodMiddles);
BENCHMARK(BM_Kernel_FloodTiny);
BENCHMARK(BM_Kernel_FloodOverlap);

}  // namespace

BENCHMARK_MAIN();
