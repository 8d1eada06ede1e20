// The WAN frame roads of an Ethernet slot, each beside a baseline in the
// same run.
//
// Send: a 1500-byte RBE frame of an interface with a VLAN parameter
// (fixed priority) through dsl_send_frame and ethervcc_send_frame to wan0,
// whose transmit frees it. Baseline: the same frame written into the
// buffer (memcpy) and dev_queue_xmit on the same device.
//
// Receive: a tagged 64- and 1500-byte frame through ethervcc_fastrcv (tag
// taken out, VLAN matched, unicast to the RBE interface) to the
// interface's receive hook. Baseline: the frame written into the buffer
// and a direct call of the same hook.
//
// Both sides write the frame into the buffer each time (the receive path
// changes it), and the buffer is kept by a reference so nothing is
// allocated: a benchmark fails on any allocation per packet. No trace
// point or skb trace captures.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/schemas/qn4cfgtypes.h"
#include "connection/dsliface.h"
#include "connection/dslinterface.h"
#include "core/knolt.h"
#include "core/knolt_ethvcc.h"
#include "core/knolt_sender.h"
#include "core/knolt_wan_testing.h"
#include "platform/kskbtrace.h"
#include "platform/netdevice.h"
#include "platform/rcu.h"
#include "platform/skbuff.h"
#include "platform/slab.h"
#include "platform/smp.h"

namespace {

constexpr unsigned kHeadroom = 64;
const u8 kOwn[6] = {0x02, 0, 0, 0, 0, 0x0A};
const u8 kPeer[6] = {0x02, 0, 0, 0, 0, 0x99};

u64 hooked;
void keep_hook(void*, sk_buff* skb) {
  ++hooked;
  benchmark::DoNotOptimize(skb->data);
}

struct Env {
  net_device* wan = nullptr;
  knolt_vcc* vcc = nullptr;
  dslinterface iface{};
  vlanparam vlan{1, 0, 7, 5, 0};
  Env() {
    vcc = knolt_wan_testing::start(&wan);
    // Nobody captures: the slot's skb trace (active from attach) would
    // record every frame.
    kskbtrace_set_autoactivate(vcc->trace, 0);
    iface.encap = DSLENCAP_RBE;
    iface.llctype = LLCTYPE_ETHER;
    iface.vlan = &vlan;
    memcpy(iface.mac[0], kOwn, 6);
    iface.own_mac = iface.mac[0];
    iface.recv_hook = keep_hook;
    iface.vcc = vcc;
    tez_pa_dev_init(&iface.pa_dev);
    WriteLockBh lock(&vcc->receivers_lock);
    rcu_assign_pointer(vcc->receivers, &iface);
  }
};
Env& env() {
  static Env e;
  return e;
}

std::vector<u8> frame(unsigned len, bool tagged) {
  std::vector<u8> f(len, 0);
  memcpy(&f[0], kOwn, 6);
  memcpy(&f[6], kPeer, 6);
  unsigned off = 12;
  if (tagged) {
    put_be16(&f[12], 0x8100);
    put_be16(&f[14], 5 << 13 | 7);
    off = 16;
  }
  put_be16(&f[off], 0x0800);
  u8* ip = &f[off + 2];
  ip[0] = 0x45;
  put_be16(ip + 2, u16(len - off - 2));
  ip[8] = 64;
  ip[9] = 17;
  return f;
}

// The kept buffer made ready for one more pass: the frame written in, the
// out-of-band tag and protocol cleared, one more reference for whoever
// frees it on the way.
void rewind(sk_buff* skb, const std::vector<u8>& f, bool ref) {
  skb->data = skb->head + kHeadroom;
  skb->len = unsigned(f.size());
  skb->tail = skb->data + f.size();
  memcpy(skb->data, f.data(), f.size());
  skb_reset_mac_header(skb);
  skb->vlan_tci = 0;
  skb->protocol = be16(0);
  skb->tc_index = 0;
  if (ref) skb_get(skb);
}

sk_buff* buffer(unsigned len) {
  sk_buff* skb = alloc_skb(len + kHeadroom + 64, GFP_ATOMIC);
  if (!skb) std::abort();
  return skb;
}

void report(benchmark::State& state, u64 allocs) {
  state.counters["ns_per_pkt"] = benchmark::Counter(double(state.iterations()),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_pkt"] = double(allocs) / double(state.iterations() ? state.iterations() : 1);
  if (allocs) state.SkipWithError("the path allocated");
}

// One pass per iteration over the kept buffer; `ref`: the path frees it.
template <typename Pass>
void run(benchmark::State& state, const std::vector<u8>& f, bool ref, Pass pass) {
  Env& e = env();
  sk_buff* skb = buffer(unsigned(f.size()));
  skb->dev = e.wan;
  const u64 n = hooked;
  const u64 before = platform::alloc_total_count();
  local_bh_disable();
  for (auto _ : state) {
    rewind(skb, f, ref);
    pass(e, skb);
  }
  local_bh_enable();
  report(state, platform::alloc_total_count() - before);
  if (!ref && hooked - n != u64(state.iterations())) state.SkipWithError("frames did not reach the hook");
  kfree_skb(skb);
}

void BM_Send_DslSendFrame(benchmark::State& state) {
  run(state, frame(1500, false), true, [](Env& e, sk_buff* skb) { dsl_send_frame(&e.iface, skb); });
}
void BM_Send_Baseline(benchmark::State& state) {
  run(state, frame(1500, false), true, [](Env& e, sk_buff* skb) {
    skb->dev = e.wan;
    dev_queue_xmit(skb);
  });
}
void BM_Recv_EthervccFastrcv(benchmark::State& state) {
  run(state, frame(unsigned(state.range(0)), true), false,
      [](Env& e, sk_buff* skb) { ethervcc_fastrcv(e.vcc, skb); });
}
void BM_Recv_Baseline(benchmark::State& state) {
  void (*volatile hook)(void*, sk_buff*) = env().iface.recv_hook;
  run(state, frame(unsigned(state.range(0)), true), false,
      [hook](Env& e, sk_buff* skb) { hook(e.iface.recv_ctx, skb); });
}

BENCHMARK(BM_Send_DslSendFrame);
BENCHMARK(BM_Send_Baseline);
BENCHMARK(BM_Recv_EthervccFastrcv)->Arg(64)->Arg(1500);
BENCHMARK(BM_Recv_Baseline)->Arg(64)->Arg(1500);

}  // namespace

BENCHMARK_MAIN();
