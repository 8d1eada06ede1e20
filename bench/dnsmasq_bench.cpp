// DNS masquerading on the packet path.
//
// DNS masquerading: per iteration one LAN query is redirected (destination
// and checksums rewritten, an entry made and linked, its timer started) and
// its answer rewritten back (entry found, source and checksums rewritten,
// entry freed), with 10 and 10000 other entries live. The baseline runs the
// same packets through the same pipe and entry calls with a module that
// makes the same address and checksum changes without any table.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "datapipe/datapipe.h"
#include "datapipe/dpenv_standalone.h"
#include "datapipe/dphelper.h"
#include "ipv4/dnsmasq.h"
#include "ipv4/dnsmasq_testing.h"
#include "platform/slab.h"
#include "support/ctimer.h"

namespace {

void sink(void*, sk_buff* s) { kfree_skb(s); }
void sink_drop(void*, sk_buff* s, u32) { kfree_skb(s); }

using namespace dnsmasq_testing;

void ip_sum(u8* ip) {
  put_be16(ip + 10, 0);
  put_be16(ip + 10, u16(~dp_csum_fold(dp_csum_partial(ip, 20, 0))));
}

std::vector<u8> packet(const u8* src, const u8* dst, u16 sport, u16 dport, u16 id, bool response) {
  const u8 q[] = {u8(id >> 8), u8(id), u8(response ? 0x81 : 1), u8(response ? 0x80 : 0), 0, 1, 0, 0, 0, 0, 0, 0,
                  5, 'p', 'r', 'o', 'b', 'e', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  std::vector<u8> p(28 + sizeof q);
  p[0] = 0x45;
  put_be16(&p[2], u16(p.size()));
  p[8] = 64;
  p[9] = 17;
  memcpy(&p[12], src, 4);
  memcpy(&p[16], dst, 4);
  put_be16(&p[20], sport);
  put_be16(&p[22], dport);
  put_be16(&p[24], u16(8 + sizeof q));
  memcpy(&p[28], q, sizeof q);
  u32 sum = dp_csum_partial(&p[12], 8, 17 + 8 + u32(sizeof q));
  put_be16(&p[26], u16(~dp_csum_fold(dp_csum_partial(&p[20], 8 + sizeof q, sum))));
  ip_sum(p.data());
  return p;
}

sk_buff* skb_of(const std::vector<u8>& b) {
  sk_buff* s = alloc_skb(unsigned(b.size()), GFP_ATOMIC);
  memcpy(skb_put(s, unsigned(b.size())), b.data(), b.size());
  return s;
}

// The same rewrites without tables: the query's destination becomes the
// server, the answer's source the asked address.
void rewrite(sk_buff* skb, int at, be32 now) {
  u8* ip = skb->data;
  u8 nb[4];
  memcpy(nb, &now, 4);
  const u16 c = get_be16(ip + 26);
  if (c) put_be16(ip + 26, update_checksum(c, 0, ip + at, 4, nb, 4));
  memcpy(ip + at, nb, 4);
  ip_sum(ip);
  DP_PACKET_CB(skb)->flags |= DP_CB_REWRITTEN;
}
void base_snd(dpmod* m, sk_buff* s) {
  rewrite(s, 16, addr(kServer));
  dpmod_snd_packet(m, s);
}
void base_rcv(dpmod* m, sk_buff* s) {
  rewrite(s, 12, addr(kMasq));
  dpmod_rcv_packet(m, s);
}
dp_module_struct base_module = {.name = "dnsbase", .ctxsize = 0, .flags = DP_MODFLAG_IPV4, .snd_packet = base_snd,
                                .rcv_packet = base_rcv};

datapipe* make_pipe(const char* module) {
  static bool started = false;
  if (!started) {
    if (ctimer_kernel_init() != 0) std::abort();
    dpstandalone::start(dpstandalone::quiet);
    if (dpenv_register_module(&base_module) < 0) std::abort();
    started = true;
  }
  datapipe* dp = dp_create(DP_PKTTYPE_RAWIP, 0, nullptr, sink, sink_drop, nullptr, nullptr, sink, sink_drop, nullptr);
  if (!dp || dp_add_module(dp, module) || dp_create_complete(dp)) std::abort();
  dp_set_dnsmasq_masquerading(dp, addr(kMasq), be32{}, be32{}, be32{}, 0);
  dp_set_ipv4_dnsservers(dp, addr(kServer), be32{});
  return dp;
}

void run(benchmark::State& state, const char* module) {
  datapipe* dp = make_pipe(module);
  const int live = int(state.range(0));
  for (int i = 0; i < live; i++) dp_snd_packet(dp, skb_of(packet(kHost, kMasq, u16(1024 + i / 60000), 53, u16(i), false)));
  const auto q = packet(kHost, kMasq, 40000, 53, 0x7777, false);
  const auto a = packet(kServer, kHost, 53, 40000, 0x7777, true);
  for (auto _ : state) {
    dp_snd_packet(dp, skb_of(q));
    dp_rcv_packet(dp, skb_of(a));
  }
  if (dp->dnsmasq && module[3] == 'm' && dp->dnsmasq->count != u32(live)) state.SkipWithError("entries leaked");
  state.SetItemsProcessed(int64_t(state.iterations()) * 2);
  dp_destroy(dp);
}

void BM_DnsmasqQueryAndAnswer(benchmark::State& state) { run(state, "dnsmasq"); }
void BM_DnsmasqBaseline(benchmark::State& state) { run(state, "dnsbase"); }
BENCHMARK(BM_DnsmasqQueryAndAnswer)->Arg(10)->Arg(10000);
BENCHMARK(BM_DnsmasqBaseline)->Arg(10)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
