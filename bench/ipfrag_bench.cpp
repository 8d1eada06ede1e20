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
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "datapipe/datapipe.h"
#include "datapipe/dphelper.h"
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

}  // namespace

BENCHMARK_MAIN();
