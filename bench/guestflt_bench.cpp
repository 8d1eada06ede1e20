// The guest filter's forwarding hook on its commonest path: a packet from a
// normal LAN device to the WAN (accept map value 1), each device found in
// its bucket of the device table, beside a baseline that makes the same
// indirect hook call and reads the same accept-map byte with the types
// already known. The table holds 64 further devices, two of them ahead of
// each of the two in its bucket, as on a router with many devices. The
// loop allocates nothing; an allocation in it fails the run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "lan/guestflt.h"
#include "platform/netdevice.h"
#include "platform/rcu.h"
#include "platform/skbuff.h"
#include "platform/slab.h"
#include "support/kmod_procfs.h"

namespace {

void setup_ether(net_device* dev) { ether_setup(dev); }

struct Fixture {
  net_device* lan = nullptr;
  net_device* wan = nullptr;
  sk_buff* skb = nullptr;
  Fixture() {
    if (kmod_procfs_init("knolt") < 0 || guestflt_init(nullptr, nullptr) < 0) abort();
    // Registered first: eth0 and eth32 share lan's bucket, eth1 and eth33
    // dsl0's.
    for (int i = 0; i < 64; i++) {
      char name[16];
      snprintf(name, sizeof name, "eth%d", i);
      net_device* d = alloc_netdev(0, name, NET_NAME_USER, setup_ether);
      d->ifindex = 1000 + i * 256 / 32;
      if (register_netdev(d)) abort();
      guestflt_dev_changed(d, 0);
    }
    lan = alloc_netdev(0, "lan", NET_NAME_USER, setup_ether);
    lan->ifindex = 1000 + 256 * 7;
    wan = alloc_netdev(0, "dsl0", NET_NAME_USER, setup_ether);
    wan->ifindex = 1000 + 256 * 9 + 8;
    if (register_netdev(lan) || register_netdev(wan)) abort();
    guestflt_dev_changed(lan, 0);
    guestflt_dev_changed(wan, 0);
    skb = alloc_skb(64, GFP_KERNEL);
    u8* p = skb_put(skb, 40);
    p[0] = 0x45;
    p[3] = 40;
    p[9] = 6;
    skb->protocol = cpu_to_be16(ETH_P_IP);
  }
};

Fixture& fx() {
  static Fixture f;
  return f;
}

// The same call and map read with the types given.
__attribute__((noinline)) unsigned baseline_hook(void*, sk_buff* skb, const nf_hook_state* st) {
  benchmark::DoNotOptimize(skb);
  const u32 in = st->in ? FLTDEV_NORMAL : FLTDEV_WAN;
  const u32 out = st->out ? FLTDEV_WAN : FLTDEV_NORMAL;
  return forward_acceptmap[in][out] == 1 ? NF_ACCEPT : NF_DROP;
}

template <bool kReal>
void BM_NormalToWanForward(benchmark::State& state) {
  Fixture& f = fx();
  nf_hookfn* volatile fn = kReal ? guestflt_ipv4_forward_wrapper : baseline_hook;
  const nf_hook_state st = {NF_INET_FORWARD, NFPROTO_IPV4, f.lan, f.wan, &init_net};
  const u64 serial = platform::alloc_serial();
  rcu_read_lock();
  for (auto _ : state) {
    unsigned v = fn(nullptr, f.skb, &st);
    benchmark::DoNotOptimize(v);
    if (v != NF_ACCEPT) state.SkipWithError("not accepted");
  }
  rcu_read_unlock();
  if (platform::alloc_serial() != serial) state.SkipWithError("the loop allocated");
}

}  // namespace

BENCHMARK(BM_NormalToWanForward<false>)->Name("Baseline");
BENCHMARK(BM_NormalToWanForward<true>)->Name("NormalToWan");
BENCHMARK_MAIN();
