// IPv6 over IPv4 tunnels on the packet path.
//
// 6to4/6rd ("ip6_6to4" with "ip_6to4", a static tunnel up): per iteration
// one IPv6 packet from the host is encapsulated and leaves the IPv4 chain's
// device end, or one protocol-41 packet from the device is decapsulated and
// leaves the IPv6 chain's host end; 64- and 1500-byte IPv6 packets, on a raw
// IP (PPP) pipe and on an Ethernet one. The baseline is a module pair in the
// same slot positions: its IPv6 half writes the same 20-byte header from a
// template with its checksum and injects it into the IPv4 chain the same
// way; its IPv4 half strips the header and injects into the IPv6 chain the
// same way. Both get the same pipe entry and the same reset of the one
// buffer handed round (the headroom taken back, the header put back), with
// bottom halves off as on every packet road, so
// any allocation on the path shows in the count per packet (it must be 0).
//
// DS-Lite (IPv4 in IPv6, "ip4to6" with "ip6_4to6" beside the control, the
// AFTR known) on an Ethernet pipe: one IPv4 packet from the host leaves the
// IPv6 chain's device end inside IPv6, or one such packet from the AFTR
// leaves the IPv4 chain's host end stripped; UDP of 64, 512 and 1500 bytes
// and a TCP SYN carrying MSS 1460 (clamped to the softwire's 1420 on both
// ways). Two module pairs sit in the same slots: "Tmpl" writes the 40-byte
// header from a template and clamps the MSS with an incremental checksum
// update (RFC 1624), as little as the work can be; "Copy" moves the whole
// packet behind the new header (and back) and sums the IPv4 header and the
// whole transport segment again.
//
// MAP-T (the same modules translating, a basic rule 2001:db8::/40
// 192.0.2.0/24 EA 16 and the DMR 2001:db8:ffff::/64): one IPv4 packet from
// the host leaves the IPv6 chain's device end translated, or one IPv6
// packet from a server under the DMR leaves the IPv4 chain's host end
// translated; UDP of 64, 512 and 1500 bytes (the IPv6 MTU 1600, so that
// nothing is cut), the TCP SYN with MSS 1460 (clamped to 1412 or 1512, by
// the softwire MSS) and an ICMP error about a UDP datagram with its inner
// packet (arg 1), beside the DS-Lite rows' two baselines.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "datapipe/datapipe.h"
#include "datapipe/dpenv_standalone.h"
#include "datapipe/dphelper.h"
#include "datapipe/skbsupport.h"
#include "ipv6/ip4to6.h"
#include "ipv6/ipv6_ops.h"
#include "ipv6/s46_rules.h"
#include "platform/sched.h"
#include "platform/slab.h"
#include "support/ctimer.h"

namespace {

constexpr u32 kOwn = 0xCB00710A, kFar = 0xC0000201;

sk_buff* caught;
void catch_out(void*, sk_buff* s) { caught = s; }
void sink_drop(void*, sk_buff* s, u32) { kfree_skb(s); }

u8 g_template[20];

void base_snd(dpmod* m, sk_buff* s) {
  s = skb_resize(s, 20, 0);
  if (!s) return;
  const u32 E = m->encaplen;
  u8* d = s->data;
  if (E) {
    memmove(d, d + 20, E);
    put_be16(d + 12, 0x0800);
  }
  u8* ip = d + E;
  memcpy(ip, g_template, 20);
  put_be16(ip + 2, u16(s->len - E));
  put_be16(ip + 10, u16(~dp_csum_fold(dp_csum_partial(ip, 20, 0))));
  skb_set_network_header(s, int(E));
  skb_set_transport_header(s, int(E + 20));
  DP_PACKET_CB(s)->l4proto = 41;
  dpmod_v4_dp_snd_packet(m, s);
}
void base_rcv(dpmod* m, sk_buff* s) {
  const u32 E = m->encaplen;
  if (E) memmove(s->data + 20, s->data, E);
  s = skb_resize(s, -20, 0);
  if (!s) return;
  if (E) put_be16(s->data + 12, 0x86DD);
  skb_set_network_header(s, int(E));
  dpmod_v6_dp_rcv_packet(m, s);
}
dp_module_struct base6 = {.name = "base6", .ctxsize = 0, .flags = DP_MODFLAG_IPV6, .snd_packet = base_snd};
dp_module_struct base4 = {.name = "base4", .ctxsize = 0, .flags = DP_MODFLAG_IPV4, .rcv_packet = base_rcv};

// --- DS-Lite and its two baselines ---

constexpr u16 kSoftwireMss = 1420;
u8 g_tmpl6[40];
const u8 kGua[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
const u8 kAftr[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// The MSS of a SYN built by sw_frame (its only option, right behind the
// 20-byte TCP header) clamped with the checksum updated for those 2 bytes.
void clamp_known(u8* ip) {
  if (ip[9] != 6 || !(ip[20 + 13] & 0x02)) return;
  u8* th = ip + 20;
  u8* mss = th + 22;
  if (get_be16(mss) <= kSoftwireMss) return;
  u8 n[2];
  put_be16(n, kSoftwireMss);
  put_be16(th + 16, update_checksum(get_be16(th + 16), 0, mss, 2, n, 2));
  memcpy(mss, n, 2);
}

void tmpl_snd(dpmod* m, sk_buff* s) {
  const u32 E = m->encaplen;
  clamp_known(s->data + E);
  const u16 tot = get_be16(s->data + E + 2);
  s = skb_resize(s, 40, 0);
  if (!s) return;
  u8* d = s->data;
  memmove(d, d + 40, E);
  put_be16(d + 12, 0x86DD);
  memcpy(d + E, g_tmpl6, 40);
  put_be16(d + E + 4, tot);
  skb_set_network_header(s, int(E));
  skb_set_transport_header(s, int(E + 40));
  DP_PACKET_CB(s)->l4proto = 4;
  dpmod_v6_dp_snd_packet(m, s);
}
void tmpl_rcv(dpmod* m, sk_buff* s) {
  const u32 E = m->encaplen;
  memmove(s->data + 40, s->data, E);
  s = skb_resize(s, -40, 0);
  if (!s) return;
  put_be16(s->data + 12, 0x0800);
  clamp_known(s->data + E);
  skb_set_network_header(s, int(E));
  dpmod_v4_dp_rcv_packet(m, s);
}

// Both checksums of an IPv4 packet summed again from all of its bytes.
void sum_all(u8* ip) {
  const u32 hl = u32(ip[0] & 0x0F) * 4, tot = get_be16(ip + 2);
  put_be16(ip + 10, 0);
  put_be16(ip + 10, u16(~dp_csum_fold(dp_csum_partial(ip, hl, 0))));
  const u32 seg = tot - hl;
  u8* th = ip + hl;
  const u32 at = ip[9] == 6 ? 16 : 6;
  put_be16(th + at, 0);
  const u32 pseudo = dp_csum_partial(ip + 12, 8, 0) + ip[9] + seg;
  put_be16(th + at, u16(~dp_csum_fold(dp_csum_partial(th, seg, pseudo))));
}
void copy_snd(dpmod* m, sk_buff* s) {
  const u32 E = m->encaplen;
  const u32 n = s->len - E;
  s = skb_resize(s, 0, 40);
  if (!s) return;
  u8* ip = s->data + E;
  memmove(ip + 40, ip, n);
  clamp_known(ip + 40);
  sum_all(ip + 40);
  put_be16(s->data + 12, 0x86DD);
  memcpy(ip, g_tmpl6, 40);
  put_be16(ip + 4, u16(n));
  skb_set_network_header(s, int(E));
  skb_set_transport_header(s, int(E + 40));
  DP_PACKET_CB(s)->l4proto = 4;
  dpmod_v6_dp_snd_packet(m, s);
}
void copy_rcv(dpmod* m, sk_buff* s) {
  const u32 E = m->encaplen;
  u8* ip = s->data + E;
  const u32 n = s->len - E - 40;
  memmove(ip, ip + 40, n);
  s = skb_resize(s, 0, -40);
  if (!s) return;
  put_be16(s->data + 12, 0x0800);
  clamp_known(s->data + E);
  sum_all(s->data + E);
  skb_set_network_header(s, int(E));
  dpmod_v4_dp_rcv_packet(m, s);
}
dp_module_struct tmpl4 = {.name = "tmpl4", .ctxsize = 0, .flags = DP_MODFLAG_IPV4, .snd_packet = tmpl_snd};
dp_module_struct tmpl6 = {.name = "tmpl6", .ctxsize = 0, .flags = DP_MODFLAG_IPV6, .rcv_packet = tmpl_rcv};
dp_module_struct copy4 = {.name = "copy4", .ctxsize = 0, .flags = DP_MODFLAG_IPV4, .snd_packet = copy_snd};
dp_module_struct copy6 = {.name = "copy6", .ctxsize = 0, .flags = DP_MODFLAG_IPV6, .rcv_packet = copy_rcv};

void start_env() {
  static bool started = false;
  if (started) return;
  if (ctimer_kernel_init() != 0) std::abort();
  dpstandalone::start(dpstandalone::quiet);
  for (dp_module_struct* m : {&tmpl4, &tmpl6, &copy4, &copy6})
    if (dpenv_register_module(m) < 0) std::abort();
  u8* h = g_tmpl6;
  put_be32(h, 0x60000000);
  h[6] = 4;
  h[7] = 255;
  memcpy(h + 8, kGua, 16);
  memcpy(h + 24, kAftr, 16);
  for (dp_module_struct* m : {&base6, &base4})
    if (dpenv_register_module(m) < 0) std::abort();
  const u8 t[20] = {0x45, 0, 0, 0, 0x12, 0x34, 0, 0, 64, 41, 0, 0, 0xCB, 0x00, 0x71, 0x0A, 0xC0, 0x00, 0x02, 0x01};
  memcpy(g_template, t, 20);
  started = true;
}

datapipe* make_pipe(bool base, u32 pkttype) {
  start_env();
  datapipe* dp = dp_create(pkttype, 0, nullptr, catch_out, sink_drop, nullptr, nullptr, catch_out, sink_drop, nullptr);
  if (!dp || dp_add_module(dp, base ? "base4" : "ip_6to4") || dp_add_module(dp, base ? "base6" : "ip6_6to4") ||
      dp_create_complete(dp))
    std::abort();
  dp_set_ipaddr(dp, cpu_to_be32(kOwn), cpu_to_be32(kOwn));
  dp_set_snd_mtu(dp, 1500);
  dpmodchain_connected(&dp->ipv4chain);
  // The tunnel's connect marks IPv6 up; the baseline's pipe gets the same.
  if (base) dpmodchain_connected(&dp->ipv6chain);
  if (!base) {
    const u8 local[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    const u8 remote[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (dp_ip6_6to4_use_6to4static(dp, cpu_to_be32(kFar), local, remote, local, 64) != 0) std::abort();
  }
  return dp;
}

// An IPv6 packet of `size` bytes (a UDP datagram), with its link header.
std::vector<u8> ipv6_frame(u32 pkttype, size_t size) {
  const u32 E = dp_pkttype2encaplen(pkttype);
  std::vector<u8> f(E + size, 0x61);
  if (E) put_be16(&f[12], 0x86DD);
  u8* ip = &f[E];
  put_be32(ip, 0x60000000);
  put_be16(ip + 4, u16(size - 40));
  ip[6] = 17;
  ip[7] = 64;
  const u8 src[16] = {0x20, 0x01, 0x0d, 0xb8, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const u8 dst[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
  memcpy(ip + 8, src, 16);
  memcpy(ip + 24, dst, 16);
  return f;
}

// The same IPv6 packet in protocol 41 from the tunnel's far end.
std::vector<u8> in41_frame(u32 pkttype, size_t size) {
  const u32 E = dp_pkttype2encaplen(pkttype);
  const std::vector<u8> in = ipv6_frame(pkttype, size);
  std::vector<u8> f(in.begin(), in.begin() + E);
  if (E) put_be16(&f[12], 0x0800);
  u8 ip[20];
  memcpy(ip, g_template, 20);
  put_be32(ip + 12, kFar);
  put_be32(ip + 16, kOwn);
  put_be16(ip + 2, u16(20 + size));
  put_be16(ip + 10, u16(~dp_csum_fold(dp_csum_partial(ip, 20, 0))));
  f.insert(f.end(), ip, ip + 20);
  f.insert(f.end(), in.begin() + E, in.end());
  return f;
}

void report(benchmark::State& state, u64 allocs) {
  state.counters["allocs/pkt"] = benchmark::Counter(double(allocs) / double(state.iterations() ? state.iterations() : 1));
  state.SetItemsProcessed(int64_t(state.iterations()));
  if (allocs) state.SkipWithError("the path allocated");
}

// Encapsulation: the packet comes back 20 bytes longer; the reset moves
// the link header back over the IPv4 header and takes the 20 bytes off.
void encap(benchmark::State& state, bool base, u32 pkttype) {
  datapipe* dp = make_pipe(base, pkttype);
  const u32 E = dp_pkttype2encaplen(pkttype);
  const auto bytes = ipv6_frame(pkttype, size_t(state.range(0)));
  sk_buff* skb = alloc_skb(unsigned(bytes.size()) + SKBSUPPORT_HEADROOM, GFP_ATOMIC);
  skb_reserve(skb, SKBSUPPORT_HEADROOM);
  memcpy(skb_put(skb, unsigned(bytes.size())), bytes.data(), bytes.size());
  const u64 allocs = platform::alloc_total_count();
  local_bh_disable();  // as every packet road runs
  for (auto _ : state) {
    caught = nullptr;
    dp_snd_packet(dp, skb);
    benchmark::DoNotOptimize(caught);
    if (caught != skb || skb->len != bytes.size() + 20) {
      state.SkipWithError("the packet did not pass");
      break;
    }
    if (E) {
      memmove(skb->data + 20, skb->data, E);
      put_be16(skb->data + 20 + 12, 0x86DD);
    }
    skb_pull(skb, 20);
  }
  local_bh_enable();
  report(state, platform::alloc_total_count() - allocs);
  kfree_skb(skb);
  dp_destroy(dp);
}

// Decapsulation: the packet comes back 20 bytes shorter; the reset puts
// the outer headers back.
void decap(benchmark::State& state, bool base, u32 pkttype) {
  datapipe* dp = make_pipe(base, pkttype);
  const u32 E = dp_pkttype2encaplen(pkttype);
  const auto bytes = in41_frame(pkttype, size_t(state.range(0)));
  sk_buff* skb = alloc_skb(unsigned(bytes.size()) + SKBSUPPORT_HEADROOM, GFP_ATOMIC);
  skb_reserve(skb, SKBSUPPORT_HEADROOM);
  memcpy(skb_put(skb, unsigned(bytes.size())), bytes.data(), bytes.size());
  const u64 allocs = platform::alloc_total_count();
  local_bh_disable();  // as every packet road runs
  for (auto _ : state) {
    caught = nullptr;
    dp_rcv_packet(dp, skb);
    benchmark::DoNotOptimize(caught);
    if (caught != skb || skb->len + 20 != bytes.size()) {
      state.SkipWithError("the packet did not pass");
      break;
    }
    skb_push(skb, 20);
    memcpy(skb->data, bytes.data(), E + 20);
  }
  local_bh_enable();
  report(state, platform::alloc_total_count() - allocs);
  kfree_skb(skb);
  dp_destroy(dp);
}

enum SwKind { kDsLite, kTmpl, kCopy };

datapipe* sw_pipe(SwKind k) {
  start_env();
  const char* m4 = k == kDsLite ? "ip4to6" : k == kTmpl ? "tmpl4" : "copy4";
  const char* m6 = k == kDsLite ? "ip6_4to6" : k == kTmpl ? "tmpl6" : "copy6";
  datapipe* dp =
      dp_create(DP_PKTTYPE_ETHER, 0, nullptr, catch_out, sink_drop, nullptr, nullptr, catch_out, sink_drop, nullptr);
  if (!dp || dp_add_module(dp, "ip6ctl") || dp_add_module(dp, m4) || dp_add_module(dp, m6) || dp_create_complete(dp))
    std::abort();
  dp_ip6_set_mode(dp, 2);
  dp_ip4_set_mode(dp, 2);
  memcpy(dp->ipv6.gua, kGua, 16);
  dp->ipv6.mtu = 1500;
  dpmodchain_connected(&dp->ipv6chain);
  if (k == kDsLite) {
    if (dp_ip6_got_aftr(dp, kAftr) != 0 || !dp->s46.ip4to6 || !dp->s46.ip4to6->activated) std::abort();
  } else {
    dpmodchain_connected(&dp->ipv4chain);
  }
  return dp;
}

// An IPv4 frame: UDP of `size` bytes in all, or (size 0) a TCP SYN with
// MSS 1460; `to_lan` the server's answer to the LAN host.
std::vector<u8> sw_frame(size_t size, bool to_lan) {
  const bool syn = size == 0;
  const size_t tot = syn ? 44 : size;
  std::vector<u8> f(14 + tot, 0x61);
  put_be16(&f[12], 0x0800);
  u8* ip = &f[14];
  const u32 lan = 0xC0A80002, srv = 0xC6336401;
  put_be32(ip, 0x45000000u | u32(tot));
  put_be32(ip + 4, 0x12340000u);
  ip[8] = 64;
  ip[9] = syn ? 6 : 17;
  put_be32(ip + 12, to_lan ? srv : lan);
  put_be32(ip + 16, to_lan ? lan : srv);
  u8* th = ip + 20;
  put_be16(th, to_lan ? 80 : 40000);
  put_be16(th + 2, to_lan ? 40000 : 80);
  if (syn) {
    memset(th + 4, 0, 20);
    th[12] = 6 << 4;
    th[13] = to_lan ? 0x12 : 0x02;
    put_be16(th + 14, 8192);
    const u8 mss[4] = {2, 4, 0x05, 0xB4};
    memcpy(th + 20, mss, 4);
  } else {
    put_be16(th + 4, u16(tot - 20));
  }
  sum_all(ip);
  return f;
}

// Encapsulation: the packet comes back 40 bytes longer; the reset puts
// the original frame back where the pipe found it.
void sw_encap(benchmark::State& state, SwKind k) {
  datapipe* dp = sw_pipe(k);
  const auto bytes = sw_frame(size_t(state.range(0)), false);
  sk_buff* skb = alloc_skb(unsigned(bytes.size()) + SKBSUPPORT_HEADROOM + 64, GFP_ATOMIC);
  skb_reserve(skb, SKBSUPPORT_HEADROOM);
  memcpy(skb_put(skb, unsigned(bytes.size())), bytes.data(), bytes.size());
  const u64 allocs = platform::alloc_total_count();
  local_bh_disable();
  for (auto _ : state) {
    caught = nullptr;
    dp_snd_packet(dp, skb);
    benchmark::DoNotOptimize(caught);
    if (caught != skb || skb->len != bytes.size() + 40) {
      state.SkipWithError("the packet did not pass");
      break;
    }
    if (k == kCopy) {
      skb_trim(skb, unsigned(bytes.size()));
    } else {
      skb_pull(skb, 40);
    }
    memcpy(skb->data, bytes.data(), k == kCopy ? bytes.size() : 14 + 44);
  }
  local_bh_enable();
  report(state, platform::alloc_total_count() - allocs);
  kfree_skb(skb);
  dp_destroy(dp);
}

// Decapsulation: the packet comes back 40 bytes shorter; the reset puts
// the outer headers (and what the clamp changed) back.
void sw_decap(benchmark::State& state, SwKind k) {
  datapipe* dp = sw_pipe(k);
  const auto inner = sw_frame(size_t(state.range(0)), true);
  std::vector<u8> bytes(inner.begin(), inner.begin() + 14);
  put_be16(&bytes[12], 0x86DD);
  u8 h[40];
  memcpy(h, g_tmpl6, 40);
  memcpy(h + 8, kAftr, 16);
  memcpy(h + 24, kGua, 16);
  put_be16(h + 4, u16(inner.size() - 14));
  bytes.insert(bytes.end(), h, h + 40);
  bytes.insert(bytes.end(), inner.begin() + 14, inner.end());
  sk_buff* skb = alloc_skb(unsigned(bytes.size()) + SKBSUPPORT_HEADROOM + 64, GFP_ATOMIC);
  skb_reserve(skb, SKBSUPPORT_HEADROOM);
  memcpy(skb_put(skb, unsigned(bytes.size())), bytes.data(), bytes.size());
  const u64 allocs = platform::alloc_total_count();
  local_bh_disable();
  for (auto _ : state) {
    caught = nullptr;
    dp_rcv_packet(dp, skb);
    benchmark::DoNotOptimize(caught);
    if (caught != skb || skb->len + 40 != bytes.size()) {
      state.SkipWithError("the packet did not pass");
      break;
    }
    if (k == kCopy) {
      skb_put(skb, 40);
      memcpy(skb->data, bytes.data(), bytes.size());
    } else {
      skb_push(skb, 40);
      memcpy(skb->data, bytes.data(), 14 + 40 + 44);
    }
  }
  local_bh_enable();
  report(state, platform::alloc_total_count() - allocs);
  kfree_skb(skb);
  dp_destroy(dp);
}

void BM_DsLiteEncap(benchmark::State& s) { sw_encap(s, kDsLite); }
void BM_TmplEncap(benchmark::State& s) { sw_encap(s, kTmpl); }
void BM_CopyEncap(benchmark::State& s) { sw_encap(s, kCopy); }
void BM_DsLiteDecap(benchmark::State& s) { sw_decap(s, kDsLite); }
void BM_TmplDecap(benchmark::State& s) { sw_decap(s, kTmpl); }
void BM_CopyDecap(benchmark::State& s) { sw_decap(s, kCopy); }
// 0: the TCP SYN with MSS.
BENCHMARK(BM_DsLiteEncap)->Arg(64)->Arg(512)->Arg(1500)->Arg(0);
BENCHMARK(BM_TmplEncap)->Arg(64)->Arg(512)->Arg(1500)->Arg(0);
BENCHMARK(BM_CopyEncap)->Arg(64)->Arg(512)->Arg(1500)->Arg(0);
BENCHMARK(BM_DsLiteDecap)->Arg(64)->Arg(512)->Arg(1500)->Arg(0);
BENCHMARK(BM_TmplDecap)->Arg(64)->Arg(512)->Arg(1500)->Arg(0);
BENCHMARK(BM_CopyDecap)->Arg(64)->Arg(512)->Arg(1500)->Arg(0);

void BM_BaseEncapRaw(benchmark::State& s) { encap(s, true, DP_PKTTYPE_RAWIP); }
void BM_6to4EncapRaw(benchmark::State& s) { encap(s, false, DP_PKTTYPE_RAWIP); }
void BM_BaseEncapEther(benchmark::State& s) { encap(s, true, DP_PKTTYPE_ETHER); }
void BM_6to4EncapEther(benchmark::State& s) { encap(s, false, DP_PKTTYPE_ETHER); }
void BM_BaseDecapRaw(benchmark::State& s) { decap(s, true, DP_PKTTYPE_RAWIP); }
void BM_6to4DecapRaw(benchmark::State& s) { decap(s, false, DP_PKTTYPE_RAWIP); }
void BM_BaseDecapEther(benchmark::State& s) { decap(s, true, DP_PKTTYPE_ETHER); }
void BM_6to4DecapEther(benchmark::State& s) { decap(s, false, DP_PKTTYPE_ETHER); }
BENCHMARK(BM_BaseEncapRaw)->Arg(64)->Arg(1500);
BENCHMARK(BM_6to4EncapRaw)->Arg(64)->Arg(1500);
BENCHMARK(BM_BaseEncapEther)->Arg(64)->Arg(1500);
BENCHMARK(BM_6to4EncapEther)->Arg(64)->Arg(1500);
BENCHMARK(BM_BaseDecapRaw)->Arg(64)->Arg(1500);
BENCHMARK(BM_6to4DecapRaw)->Arg(64)->Arg(1500);
BENCHMARK(BM_BaseDecapEther)->Arg(64)->Arg(1500);
BENCHMARK(BM_6to4DecapEther)->Arg(64)->Arg(1500);

// --- MAP-T translation ---

constexpr u32 kCe4 = 0xC0000212, kServer4 = 0xC6336401;
// 192.0.2.18 PSID 0x56 under 2001:db8:12:5600::/56; 198.51.100.1 under the DMR.
const u8 kCe6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x12, 0x56, 0, 0, 0, 0xc0, 0, 0x02, 0x12, 0, 0x56};
const u8 kDmrServer[16] = {0x20, 0x01, 0x0d, 0xb8, 0xff, 0xff, 0, 0, 0, 0xc6, 0x33, 0x64, 0x01, 0, 0, 0};

datapipe* mapt_pipe() {
  start_env();
  datapipe* dp =
      dp_create(DP_PKTTYPE_ETHER, 0, nullptr, catch_out, sink_drop, nullptr, nullptr, catch_out, sink_drop, nullptr);
  if (!dp || dp_add_module(dp, "ip6ctl") || dp_add_module(dp, "ip4to6") || dp_add_module(dp, "ip6_4to6") ||
      dp_create_complete(dp))
    std::abort();
  dp_ip6_set_mode(dp, 2);
  dp_ip4_set_mode(dp, 7);
  memcpy(dp->ipv6.gua, kGua, 16);
  memcpy(dp->ipv6.pd_prefix, kCe6, 8);
  dp->ipv6.pd_prefixlen = 56;
  dp->ipv6.mtu = 1600;
  dp->rcv4.usemtu = 1500;
  dpmodchain_connected(&dp->ipv6chain);
  s46_map_t_rules* t = s46_map_t_rules_alloc();
  s46_mapping_rule* r = s46_mapping_rule_alloc();
  const u8 p40[16] = {0x20, 0x01, 0x0d, 0xb8};
  if (!t || !r || s46_mapping_rule_calc(r, p40, 40, cpu_to_be32(0xC0000200), 24, 16, 6) != 0) std::abort();
  s46_rule_list_append(&t->rules, r);
  memcpy(t->dmr_prefix, kDmrServer, 8);
  t->dmr_prefix_len = 64;
  if (dpmod_ip6_got_map_t_config(dp_module_get(dp, "ip6ctl"), t) != 0) std::abort();
  dpmod_ip4to6_connect(dp_module_get(dp, "ip4to6"));
  if (!dp->s46.ip4to6 || !dp->s46.ip4to6->activated) std::abort();
  return dp;
}

// The transport of a packet: UDP of `size` bytes of IP packet in all, the
// SYN (0) or an error about a UDP datagram (1) whose header is `hl` long.
std::vector<u8> xlat_l4(size_t size, size_t hl, bool from_lan) {
  const size_t n = size == 0 ? 24 : size == 1 ? 8 + hl + 8 + 20 : size - hl;
  std::vector<u8> l4(n, 0x61);
  u8* th = l4.data();
  put_be16(th, from_lan ? 0x5604 : 80);
  put_be16(th + 2, from_lan ? 80 : 0x5604);
  if (size == 0) {
    memset(th + 4, 0, 20);
    th[12] = 6 << 4;
    th[13] = from_lan ? 0x02 : 0x12;
    put_be16(th + 14, 8192);
    const u8 mss[4] = {2, 4, 0x05, 0xB4};
    memcpy(th + 20, mss, 4);
  } else if (size == 1) {
    memset(th, 0, 8);
    th[0] = from_lan ? 3 : 1;  // port unreachable
    th[1] = from_lan ? 3 : 4;
  } else {
    put_be16(th + 4, u16(n));
  }
  return l4;
}

// The IPv4 packet the host sends (with the inner packet of an error: what
// the server sent it).
std::vector<u8> xlat_frame4(size_t size) {
  std::vector<u8> l4 = xlat_l4(size, 20, true);
  std::vector<u8> f(14 + 20);
  put_be16(&f[12], 0x0800);
  u8* ip = &f[14];
  put_be32(ip, 0x45000000u | u32(20 + l4.size()));
  put_be32(ip + 4, 0x12340000u);
  ip[8] = 64;
  ip[9] = size == 0 ? 6 : size == 1 ? 1 : 17;
  put_be32(ip + 12, kCe4);
  put_be32(ip + 16, kServer4);
  put_be16(ip + 10, u16(~dp_csum_fold(dp_csum_partial(ip, 20, 0))));
  if (size == 1) {
    u8* in = &l4[8];
    put_be32(in, 0x45000000u | 48);
    put_be32(in + 4, 0);
    in[8] = 64;
    in[9] = 17;
    put_be32(in + 12, kServer4);
    put_be32(in + 16, kCe4);
    put_be16(in + 10, u16(~dp_csum_fold(dp_csum_partial(in, 20, 0))));
    put_be16(in + 20, 80);
    put_be16(in + 22, 0x5604);
    put_be16(in + 24, 28);
    put_be16(in + 26, 0x1234);
    put_be16(&l4[2], u16(~dp_csum_fold(dp_csum_partial(l4.data(), l4.size(), 0))));
  } else {
    const u32 at = size == 0 ? 16 : 6;
    const u32 pseudo = dp_csum_partial(ip + 12, 8, 0) + ip[9] + u32(l4.size());
    put_be16(&l4[at], u16(~dp_csum_fold(dp_csum_partial(l4.data(), l4.size(), pseudo))));
  }
  f.insert(f.end(), l4.begin(), l4.end());
  return f;
}

// The IPv6 packet the server sends to the CE (with the inner packet of an
// error: what the CE sent it).
std::vector<u8> xlat_frame6(size_t size) {
  std::vector<u8> l4 = xlat_l4(size, size == 1 ? 40 : 20, false);
  std::vector<u8> f(14 + 40);
  put_be16(&f[12], 0x86DD);
  u8* ip = &f[14];
  put_be32(ip, 0x60000000u);
  put_be16(ip + 4, u16(l4.size()));
  ip[6] = size == 0 ? 6 : size == 1 ? 58 : 17;
  ip[7] = 64;
  memcpy(ip + 8, kDmrServer, 16);
  memcpy(ip + 24, kCe6, 16);
  if (size == 1) {
    u8* in = &l4[8];
    put_be32(in, 0x60000000u);
    put_be16(in + 4, 28);
    in[6] = 17;
    in[7] = 64;
    memcpy(in + 8, kCe6, 16);
    memcpy(in + 24, kDmrServer, 16);
    put_be16(in + 40, 0x5604);
    put_be16(in + 42, 80);
    put_be16(in + 44, 28);
    put_be16(in + 46, 0x1234);
  }
  const u32 at = size == 0 ? 16 : size == 1 ? 2 : 6;
  const u32 pseudo = dp_csum_ipv6_pseudo(ip, u32(l4.size()), ip[6]);
  put_be16(&l4[at], u16(~dp_csum_fold(dp_csum_partial(l4.data(), l4.size(), pseudo))));
  f.insert(f.end(), l4.begin(), l4.end());
  return f;
}

// The bytes the translation may change at the front of a frame.
size_t xlat_head(size_t len) { return len < 14 + 40 + 8 + 48 + 8 ? len : 14 + 40 + 8 + 48 + 8; }

// One direction of translation. IPv4 to IPv6: the packet comes back 20 (an
// error: 40) bytes longer; IPv6 to IPv4: as much shorter. The reset puts
// the original frame back where the pipe found it.
void xlat_run(benchmark::State& state, bool to6) {
  datapipe* dp = mapt_pipe();
  const auto bytes = to6 ? xlat_frame4(size_t(state.range(0))) : xlat_frame6(size_t(state.range(0)));
  sk_buff* skb = alloc_skb(unsigned(bytes.size()) + SKBSUPPORT_HEADROOM + 64, GFP_ATOMIC);
  skb_reserve(skb, SKBSUPPORT_HEADROOM);
  memcpy(skb_put(skb, unsigned(bytes.size())), bytes.data(), bytes.size());
  const int delta = (state.range(0) == 1 ? 40 : 20) * (to6 ? 1 : -1);
  const size_t head = xlat_head(bytes.size());
  const u64 allocs = platform::alloc_total_count();
  local_bh_disable();
  for (auto _ : state) {
    caught = nullptr;
    if (to6)
      dp_snd_packet(dp, skb);
    else
      dp_rcv_packet(dp, skb);
    benchmark::DoNotOptimize(caught);
    if (caught != skb || long(skb->len) != long(bytes.size()) + delta) {
      state.SkipWithError("the packet did not pass");
      break;
    }
    if (delta > 0)
      skb_pull(skb, unsigned(delta));
    else
      skb_push(skb, unsigned(-delta));
    memcpy(skb->data, bytes.data(), head);
  }
  local_bh_enable();
  report(state, platform::alloc_total_count() - allocs);
  kfree_skb(skb);
  dp_destroy(dp);
}
void BM_MapTXlat4to6(benchmark::State& s) { xlat_run(s, true); }
void BM_MapTXlat6to4(benchmark::State& s) { xlat_run(s, false); }
// 0: the TCP SYN with MSS; 1: the ICMP error with its inner packet.
BENCHMARK(BM_MapTXlat4to6)->Arg(64)->Arg(512)->Arg(1500)->Arg(0)->Arg(1);
BENCHMARK(BM_MapTXlat6to4)->Arg(64)->Arg(512)->Arg(1500)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
