// The ATM roads, each beside a baseline in the same run.
//
// Send: a 1500-byte RBE frame through atmvcc_send_frame (header, "adsl"'s
// queueing discipline, the in-flight gate, the VCC's send) to the in-memory
// line, whose completion hands it back through the transmit-done.
// Baseline: the frame written into the buffer, the same 10 header bytes
// put in front, and the VCC's send and completion directly.
//
// Receive: 16 ATM slots get one bridged 64-byte frame each through
// atmvcc_receive and one adsl_poll takes them to the Ethernet dispatch and
// the RBE interface's receive hook. Baseline: the same frames written into
// the buffers, the header pulled and the hook called directly.
//
// Both sides write the frames into kept buffers each time and hold one
// more reference for whoever frees them, so nothing is allocated: a
// benchmark fails on any allocation per packet. No trace captures.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "connection/dsliface.h"
#include "connection/dslinterface.h"
#include "core/knolt.h"
#include "core/knolt_atmvcc.h"
#include "core/knolt_net.h"
#include "platform/atm.h"
#include "platform/kskbtrace.h"
#include "platform/netdevice.h"
#include "platform/skbuff.h"
#include "platform/slab.h"
#include "platform/time.h"

namespace {

constexpr unsigned kHeadroom = 64;
constexpr unsigned kSlots = KNOLT_MAX_VCC;
const u8 kOwn[6] = {0x02, 0, 0, 0, 0, 0x0A};
const u8 kPeer[6] = {0x02, 0, 0, 0, 0, 0x99};
const u8 kLlc[10] = {0xAA, 0xAA, 0x03, 0x00, 0x80, 0xC2, 0x00, 0x07, 0x00, 0x00};

u64 hooked;
void keep_hook(void*, sk_buff* skb) {
  ++hooked;
  benchmark::DoNotOptimize(skb->data);
  kfree_skb(skb);
}

struct Env {
  platform::AtmLine* lines[kSlots];
  knolt_vcc* slots[kSlots];
  dslinterface ifaces[kSlots]{};
  Env() {
    if (init_module()) std::abort();
    rtnl_lock();
    dev_open(knolt.adsl_dev);
    rtnl_unlock();
    knolt.net_attached = 1;
    knolt.syncgroups[0].insync = 1;
    MutexGuard g(&knolt_vcc_mutex);
    for (unsigned i = 0; i < kSlots; i++) {
      lines[i] = platform::atm_line_open(1, int(32 + i), 1600);
      if (knolt_vcc_alloc("atm", DSLENCAP_RBE, 0, 0) != int(i)) std::abort();
      knolt_vcc* v = slots[i] = &knolt.vccs[i];
      if (knolt_atmvcc_attach(v, platform::atm_line_vcc(lines[i]), DSLENCAP_RBE, DSLENCAP_RBE, nullptr, nullptr))
        std::abort();
      knolt_vcc_attached(v);
      kskbtrace_set_autoactivate(v->trace, 0);
      dslinterface& f = ifaces[i];
      f.encap = DSLENCAP_RBE;
      f.llctype = LLCTYPE_ETHER;
      memcpy(f.mac[0], kOwn, 6);
      f.own_mac = f.mac[0];
      f.recv_hook = keep_hook;
      f.vcc = v;
      tez_pa_dev_init(&f.pa_dev);
      WriteLockBh lock(&v->receivers_lock);
      v->receivers = &f;
    }
  }
};
Env& env() {
  static Env e;
  return e;
}

std::vector<u8> frame(unsigned len, bool llc) {
  std::vector<u8> f;
  if (llc) f.assign(kLlc, kLlc + 10);
  f.insert(f.end(), kOwn, kOwn + 6);
  f.insert(f.end(), kPeer, kPeer + 6);
  f.resize(f.size() + len - 12, 0);
  u8* t = &f[llc ? 22 : 12];
  put_be16(t, 0x0800);
  t[2] = 0x45;
  put_be16(t + 4, u16(len - 14));
  t[10] = 64;
  t[11] = 17;
  return f;
}

void rewind(sk_buff* skb, const std::vector<u8>& f) {
  skb->data = skb->head + kHeadroom;
  skb->len = unsigned(f.size());
  skb->tail = skb->data + f.size();
  memcpy(skb->data, f.data(), f.size());
  skb_reset_mac_header(skb);
  skb->network_header = 0xFFFF;
  skb->vlan_tci = 0;
  skb->tc_index = 0;
  skb->dev = nullptr;
  skb_get(skb);
}

sk_buff* buffer(unsigned len) {
  sk_buff* skb = alloc_skb(len + kHeadroom + 64, GFP_ATOMIC);
  if (!skb) std::abort();
  return skb;
}

void report(benchmark::State& state, u64 allocs, u64 packets) {
  state.counters["ns_per_pkt"] = benchmark::Counter(double(packets), benchmark::Counter::kIsRate |
                                                                          benchmark::Counter::kInvert);
  state.counters["allocs_per_pkt"] = double(allocs) / double(packets ? packets : 1);
  if (allocs) state.SkipWithError("the path allocated");
}

template <typename Pass>
void run_send(benchmark::State& state, Pass pass) {
  Env& e = env();
  const std::vector<u8> f = frame(1500, false);
  sk_buff* skb = buffer(unsigned(f.size()));
  const size_t sent = platform::atm_line_sent_count(e.lines[0]);
  const u64 before = platform::alloc_total_count();
  local_bh_disable();
  for (auto _ : state) {
    rewind(skb, f);
    pass(e, skb);
    platform::atm_line_transmit_done(e.lines[0], 1);
  }
  local_bh_enable();
  report(state, platform::alloc_total_count() - before, state.iterations());
  if (platform::atm_line_sent_count(e.lines[0]) - sent != size_t(state.iterations()))
    state.SkipWithError("frames did not reach the line");
  kfree_skb(skb);
}

void BM_Send_AtmvccSendFrame(benchmark::State& state) {
  run_send(state, [](Env& e, sk_buff* skb) { atmvcc_send_frame(e.slots[0], DSLENCAP_RBE, skb); });
}
void BM_Send_Baseline(benchmark::State& state) {
  run_send(state, [](Env& e, sk_buff* skb) {
    skb_push(skb, 10);
    memcpy(skb->data, kLlc, 10);
    atm_vcc* atm = platform::atm_line_vcc(e.lines[0]);
    atm_account_tx(atm, skb);
    atm->send(atm, skb);
  });
}

template <typename Pass>
void run_recv(benchmark::State& state, Pass pass) {
  Env& e = env();
  const std::vector<u8> f = frame(64, true);
  sk_buff* skbs[kSlots];
  for (auto*& s : skbs) s = buffer(unsigned(f.size()));
  const u64 n = hooked;
  const u64 before = platform::alloc_total_count();
  local_bh_disable();
  for (auto _ : state) {
    for (unsigned i = 0; i < kSlots; i++) rewind(skbs[i], f);
    pass(e, skbs);
  }
  local_bh_enable();
  const u64 packets = u64(state.iterations()) * kSlots;
  report(state, platform::alloc_total_count() - before, packets);
  if (hooked - n != packets) state.SkipWithError("frames did not reach the hook");
  for (auto* s : skbs) kfree_skb(s);
}

void BM_Recv_AtmvccReceivePoll(benchmark::State& state) {
  run_recv(state, [](Env& e, sk_buff** skbs) {
    for (unsigned i = 0; i < kSlots; i++) atmvcc_receive(platform::atm_line_vcc(e.lines[i]), skbs[i]);
    adsl_poll(&knolt_adsl.napi, KNOLT_ADSL_NAPI_WEIGHT);
  });
}
void BM_Recv_Baseline(benchmark::State& state) {
  void (*volatile hook)(void*, sk_buff*) = env().ifaces[0].recv_hook;
  run_recv(state, [hook](Env& e, sk_buff** skbs) {
    for (unsigned i = 0; i < kSlots; i++) {
      skb_pull(skbs[i], 10);
      hook(e.ifaces[i].recv_ctx, skbs[i]);
    }
  });
}

BENCHMARK(BM_Send_AtmvccSendFrame);
BENCHMARK(BM_Send_Baseline);
BENCHMARK(BM_Recv_AtmvccReceivePoll);
BENCHMARK(BM_Recv_Baseline);

}  // namespace

BENCHMARK_MAIN();
