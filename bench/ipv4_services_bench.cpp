// The IPv4 service modules on the path of an ordinary packet.
//
// Per iteration one ordinary packet crosses a pipe holding one module: the
// IGMP send filter (a TCP segment from the host; a list of 32 groups), the
// echo responder (the same segment, one listed address beside the WAN
// address), the TWAMP-Light reflector enabled on its port (a UDP datagram
// from the device to another port), the DHCPv4 client bound to the WAN
// address (the same datagram, which is not for port 68), RIPv2 with its
// receiver enabled and one announced route (not for port 520), the BFD echo
// check enabled (source and destination differ). The baseline is a module
// that only
// passes the packet on in the same direction: the same pipe entry, the same
// hop and the same owner call. The packet is one buffer handed round, so
// any allocation on the path shows in the count per packet (it must be 0).
//
// ARP ("etherarp") on an Ethernet pipe: a packet to a reachable next hop
// through the send slot, with 1, 100 and 1000 entries in the table; also
// with the next hop changing on every packet. Its baseline is a module at
// the device end writing the same Ethernet header (a fixed destination,
// the pipe's MAC, type 0x0800). Both get the packet with a zero
// destination, as the host hands it, straight into the slot (the pipe's
// entry would only add the same to both), with bottom halves off, as every
// packet road runs. A benchmark fails on any allocation per packet.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "datapipe/datapipe.h"
#include "datapipe/dpenv_standalone.h"
#include "config/schemas/dhcpoptions.h"
#include "datapipe/dphelper.h"
#include "datapipe/skbsupport.h"
#include "ipv4/bfdecho.h"
#include "ipv4/dhcpc.h"
#include "ipv4/etherarp.h"
#include "ipv4/ipv4_ops.h"
#include "platform/slab.h"
#include "platform/spinlock.h"
#include "support/ctimer.h"

namespace {

sk_buff* caught;
void catch_out(void*, sk_buff* s) { caught = s; }
void sink_drop(void*, sk_buff* s, u32) { kfree_skb(s); }

void pass_snd(dpmod* m, sk_buff* s) { dpmod_snd_packet(m, s); }
void pass_rcv(dpmod* m, sk_buff* s) { dpmod_rcv_packet(m, s); }
dp_module_struct pass_module = {.name = "passonly", .ctxsize = 0, .flags = DP_MODFLAG_IPV4, .snd_packet = pass_snd,
                                .rcv_packet = pass_rcv};

const u8 kArpPeer[6] = {0x02, 0xaa, 0, 0, 0, 0x01};

void pass_ether_snd(dpmod* m, sk_buff* s) {
  memcpy(s->data, kArpPeer, 6);
  memcpy(s->data + 6, m->dp->macaddr, 6);
  put_be16(s->data + 12, 0x0800);
  dpmod_snd_packet(m, s);
}
dp_module_struct pass_ether = {
    .name = "etherpass", .ctxsize = 0, .flags = DP_MODFLAG_IPV4, .snd_packet = pass_ether_snd};
// The same under the instance lock, as the module takes it around its
// lookup: shows what the hosted bottom-half lock costs on its own.
void pass_ether_locked_snd(dpmod* m, sk_buff* s) {
  spin_lock_bh(&m->lock);
  memcpy(s->data, kArpPeer, 6);
  memcpy(s->data + 6, m->dp->macaddr, 6);
  put_be16(s->data + 12, 0x0800);
  spin_unlock_bh(&m->lock);
  dpmod_snd_packet(m, s);
}
dp_module_struct pass_ether_locked = {
    .name = "etherpasslocked", .ctxsize = 0, .flags = DP_MODFLAG_IPV4, .snd_packet = pass_ether_locked_snd};

void start_env() {
  static bool started = false;
  if (started) return;
  if (ctimer_kernel_init() != 0) std::abort();
  dpstandalone::start(dpstandalone::quiet);
  for (dp_module_struct* m : {&pass_module, &pass_ether, &pass_ether_locked})
    if (dpenv_register_module(m) < 0) std::abort();
  config_varinit(DHCPOPTIONS_struct, nullptr);
  started = true;
}

std::vector<u8> packet(u8 proto, u32 src, u32 dst, u16 sport, u16 dport, size_t payload) {
  const size_t l4 = proto == 6 ? 20 : 8;
  std::vector<u8> p(20 + l4 + payload, 0x61);
  p[0] = 0x45;
  p[1] = 0;
  put_be16(&p[2], u16(p.size()));
  put_be16(&p[4], 0x1234);
  put_be16(&p[6], 0x4000);
  p[8] = 64;
  p[9] = proto;
  put_be32(&p[12], src);
  put_be32(&p[16], dst);
  put_be16(&p[10], 0);
  put_be16(&p[10], u16(~dp_csum_fold(dp_csum_partial(p.data(), 20, 0))));
  put_be16(&p[20], sport);
  put_be16(&p[22], dport);
  if (proto == 6) {
    p[32] = 5 << 4;
    p[33] = 0x10;
  } else {
    put_be16(&p[24], u16(8 + payload));
  }
  return p;
}

// The client bound to the pipe's WAN address, its chain connected.
void bind_dhcpc(datapipe* dp, be32 addr) {
  dhcpc* c = dhcpc_of(dp);
  dp_dhcpc_connect(dp);
  dhcpc_enter(c);
  c->server_identifier = c->server_source = cpu_to_be32(0xCB007101);
  c->offered_address = addr;
  dhcpc_handle_event(c, DHCPC_EV_OFFER_RECEIVED);
  c->address = addr;
  c->netmask = cpu_to_be32(0xFFFFFF00);
  c->t1 = 1800, c->t2 = 3150, c->lease_time = 3600;
  dhcpc_handle_event(c, DHCPC_EV_ACK_RECEIVED);
  dhcpc_leave(c);
  if (c->state != DHCPC_BOUND || dpmodchain_get_connstatus(&dp->ipv4chain) != DP_CONN_CONNECTED) std::abort();
}

datapipe* make_pipe(const char* module) {
  start_env();
  datapipe* dp =
      dp_create(DP_PKTTYPE_RAWIP, 0, nullptr, catch_out, sink_drop, nullptr, nullptr, catch_out, sink_drop, nullptr);
  if (!dp || dp_add_module(dp, module) || dp_create_complete(dp)) std::abort();
  dp_set_ipaddr(dp, be32{}, cpu_to_be32(0xCB007102));
  if (!strcmp(module, "igmpflt"))
    for (u32 i = 0; i < IGMPFLT_MAX_GROUPS; i++) dp_igmpflt_add_group(dp, cpu_to_be32(0xEF000000 + i));
  if (!strcmp(module, "pingresp")) dp_pingresp_add_ipaddr(dp, cpu_to_be32(0xCB007163));
  dp_twamp_configure(dp, 1, 862, 255);
  if (!strcmp(module, "dhcpc")) bind_dhcpc(dp, cpu_to_be32(0xCB007102));
  // Requests waiting: the ordinary packet passes beside them.
  if (!strcmp(module, "pinger"))
    for (u32 i = 0; i < 4; i++) {
      caught = nullptr;
      dp_snd_ping(dp, cpu_to_be32(0xC6336401 + i), 3600, nullptr, nullptr, nullptr, nullptr);
      if (caught) kfree_skb(caught);
    }
  if (!strcmp(module, "bfdecho4")) {
    const bfdechocfg c{1, 4, 4, 1};
    dp_bfdecho_set_config(dp, &c);
  }
  if (!strcmp(module, "ripv2")) {
    dp_ripv2_receiver_enable(dp);
    dp_ripv2_sender_add_route(dp, cpu_to_be32(0xCB007100), 24, be32{}, 0, 1);
  }
  return dp;
}

// Packets per second and allocations per packet: any allocation fails
// the benchmark.
void report(benchmark::State& state, u64 allocs) {
  state.counters["allocs/pkt"] = benchmark::Counter(double(allocs) / double(state.iterations() ? state.iterations() : 1));
  state.SetItemsProcessed(int64_t(state.iterations()));
  if (allocs) state.SkipWithError("the path allocated");
}

void run(benchmark::State& state, const char* module, bool rcv) {
  datapipe* dp = make_pipe(module);
  const auto bytes = rcv ? packet(17, 0xC6336407, 0xCB007102, 40000, 53, 64)
                         : packet(6, 0x0A000002, 0xC6336407, 40000, 443, 512);
  sk_buff* skb = alloc_skb(unsigned(bytes.size()), GFP_ATOMIC);
  memcpy(skb_put(skb, unsigned(bytes.size())), bytes.data(), bytes.size());
  const u64 allocs = platform::alloc_total_count();
  for (auto _ : state) {
    caught = nullptr;
    if (rcv)
      dp_rcv_packet(dp, skb);
    else
      dp_snd_packet(dp, skb);
    benchmark::DoNotOptimize(caught);
    if (caught != skb) {
      state.SkipWithError("the packet did not pass");
      break;
    }
  }
  report(state, platform::alloc_total_count() - allocs);
  kfree_skb(skb);
  dp_destroy(dp);
}

void BM_PassOnlySnd(benchmark::State& state) { run(state, "passonly", false); }
void BM_IgmpfltSnd(benchmark::State& state) { run(state, "igmpflt", false); }
void BM_PingrespSnd(benchmark::State& state) { run(state, "pingresp", false); }
void BM_PassOnlyRcv(benchmark::State& state) { run(state, "passonly", true); }
void BM_TwampRcv(benchmark::State& state) { run(state, "twamp", true); }
void BM_DhcpcRcv(benchmark::State& state) { run(state, "dhcpc", true); }
void BM_PingerRcv(benchmark::State& state) { run(state, "pinger", true); }
void BM_Ripv2Rcv(benchmark::State& state) { run(state, "ripv2", true); }
void BM_Bfdecho4Rcv(benchmark::State& state) { run(state, "bfdecho4", true); }
BENCHMARK(BM_PassOnlySnd);
BENCHMARK(BM_IgmpfltSnd);
BENCHMARK(BM_PingrespSnd);
BENCHMARK(BM_PassOnlyRcv);
BENCHMARK(BM_TwampRcv);
BENCHMARK(BM_DhcpcRcv);
BENCHMARK(BM_PingerRcv);
BENCHMARK(BM_Ripv2Rcv);
BENCHMARK(BM_Bfdecho4Rcv);

// ARP's send slot.

const u8 kArpOwnMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr u32 kArpOwn = 0x0A000002;  // 10.0.0.2/16
constexpr u32 kArpFirst = 0x0A000100;

bool g_keep = false;
// Reached through the pipe's function pointer, so nothing here can be
// optimised away. No DoNotOptimize(s): g++ 12 with ASan and UBSan's null
// or alignment check, at -O1 and up, makes an ASan frame slot for a
// parameter so bound and never stores the parameter into it; the kfree_skb
// below then got stale stack (tools/gcc12_asan_param_repro.cpp).
void ether_owner_packet(void*, sk_buff* s) {
  if (!g_keep) kfree_skb(s);
}
void ether_owner_filtered(void*, sk_buff*) {}

datapipe* make_ether_pipe(const char* module) {
  start_env();
  datapipe* dp = dp_create(DP_PKTTYPE_ETHER, 0, nullptr, ether_owner_packet, sink_drop, ether_owner_filtered, nullptr,
                           ether_owner_packet, sink_drop, ether_owner_filtered);
  if (!dp || dp_add_module(dp, module) < 0 || dp_create_complete(dp) < 0) std::abort();
  dp_set_macaddr(dp, kArpOwnMac);
  dp_set_snd_ipaddr(dp, cpu_to_be32(kArpOwn));
  dp_set_netmask(dp, cpu_to_be32(0xFFFF0000));
  return dp;
}

sk_buff* ether_ipv4_packet(u32 dst) {
  const auto ip = packet(17, 0xC0A80002, dst, 40000, 53, 36);
  sk_buff* s = skb_alloc(unsigned(14 + ip.size()));
  memset(s->data, 0, 14);
  put_be16(s->data + 12, 0x0800);
  memcpy(s->data + 14, ip.data(), ip.size());
  return s;
}

sk_buff* arp_reply(u32 from) {
  sk_buff* s = skb_alloc(42);
  u8* p = s->data;
  memcpy(p, kArpOwnMac, 6);
  memcpy(p + 6, kArpPeer, 6);
  put_be16(p + 12, 0x0806);
  put_be16(p + 14, 1);
  put_be16(p + 16, 0x0800);
  p[18] = 6;
  p[19] = 4;
  put_be16(p + 20, 2);
  memcpy(p + 22, kArpPeer, 6);
  put_be32(p + 28, from);
  memcpy(p + 32, kArpOwnMac, 6);
  put_be32(p + 38, kArpOwn);
  return s;
}

// The packet through `name`'s send slot until the state ends; `n` next hops
// resolved first when the module is ARP. `rotate`: each packet to the next
// of them in turn, so that no processor's copy of its last one serves (the
// lookup in the table).
void ether_run(benchmark::State& state, const char* name, bool rotate) {
  datapipe* dp = make_ether_pipe(name);
  dpmod* mod = dp_module_get(dp, name);
  const bool arp = !strcmp(name, "etherarp");
  const u32 n = u32(state.range(0));
  for (u32 i = 0; arp && i < n; i++) {
    mod->desc->snd_packet(mod, ether_ipv4_packet(kArpFirst + i));
    mod->desc->rcv_packet(mod, arp_reply(kArpFirst + i));
  }
  // The last next hop made: at the end of its chain.
  sk_buff* s = ether_ipv4_packet(arp ? kArpFirst + n - 1 : kArpFirst);
  g_keep = true;
  u32 next = 0;
  const u64 before = platform::alloc_total_count();
  local_bh_disable();
  for (auto _ : state) {
    memset(s->data, 0, 6);
    if (rotate) {
      put_be32(s->data + 14 + 16, kArpFirst + next);
      next = next + 1 == n ? 0 : next + 1;
    }
    mod->desc->snd_packet(mod, s);
  }
  local_bh_enable();
  report(state, platform::alloc_total_count() - before);
  if (memcmp(s->data, kArpPeer, 6) != 0) state.SkipWithError("not resolved");
  g_keep = false;
  kfree_skb(s);
  dp_destroy(dp);
}
void BM_Etherarp_Snd_Reachable(benchmark::State& state) { ether_run(state, "etherarp", false); }
BENCHMARK(BM_Etherarp_Snd_Reachable)->Arg(1)->Arg(100)->Arg(1000);
void BM_Etherarp_Snd_ReachableRotating(benchmark::State& state) { ether_run(state, "etherarp", true); }
BENCHMARK(BM_Etherarp_Snd_ReachableRotating)->Arg(100)->Arg(1000);
void BM_Baseline_EtherHeader(benchmark::State& state) { ether_run(state, "etherpass", false); }
BENCHMARK(BM_Baseline_EtherHeader)->Arg(1)->Arg(100)->Arg(1000);
void BM_Baseline_EtherHeaderLocked(benchmark::State& state) { ether_run(state, "etherpasslocked", false); }
BENCHMARK(BM_Baseline_EtherHeaderLocked)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
