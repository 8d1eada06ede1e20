// PPPoE pass-through's relay of session frames, per direction, beside a
// baseline in the same run. The module is loaded, pass-through runs on
// the LAN device plan0 with one complete session (discovery done as a
// client and an AC would), and the frames are PPP frames that are not
// IPv4 (IPv6, which is relayed, not piped), 64 and 1500 bytes.
//
//   LAN to WAN: the client's frame enters at the device's receive
//     (eth_type_trans, netif_receive_skb) and reaches the WAN send
//     function with the AC's MAC as destination and the pass-through MAC
//     as source.
//   WAN to LAN: the AC's frame as the WAN fast receive hands it over
//     (pppoefw_find_session, then pppoefw_receive with the session found)
//     to plan0's transmit, with the client's MAC as destination.
//
// The baseline does the same job by the shortest road: for LAN to WAN a
// packet handler of its own on a second device (same entry), for WAN to
// LAN a direct call; each checks both headers and the announced length
// against the frame, finds the session by client MAC and session id (or
// by session id for WAN frames addressed to the pass-through MAC) under a
// bottom-half lock, as a shared session table needs, writes both MACs and
// hands the frame to the same WAN send function or dev_queue_xmit.
//
// The frame is written into one kept buffer each time, with one more
// reference for whoever frees it: a benchmark fails on any allocation per
// frame, or when frames do not arrive.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/schemas/qn4cfg.h"
#include "config/schemas/qn4cfgtypes.h"
#include "connection/pppoefw.h"
#include "core/knolt.h"
#include "platform/if_ether.h"
#include "platform/netdevice.h"
#include "platform/skbuff.h"
#include "platform/slab.h"
#include "platform/spinlock.h"
#include "ppp/pppoe.h"
#include "ppp/pppoe_testing.h"
#include "support/stringlist.h"

namespace {

using pppoetest::Bytes;
using pppoetest::frame;
using pppoetest::tag;

constexpr unsigned kHeadroom = 64;
constexpr u16 kSid = 0x1234;
const u8 kLan[6] = {0x02, 0, 0, 0, 0x1a, 0x01};  // the LAN device
const u8 kBase[6] = {0x02, 0, 0, 0, 0x1a, 0x02};  // the baseline's LAN device
const u8 kPt[6] = {0x02, 0, 0, 0, 0x9e, 0x01};    // the pass-through MAC
const u8 kCl[6] = {0x02, 0, 0, 0, 0xc1, 0x01};    // the LAN client
const u8 kAc[6] = {0x02, 0, 0, 0, 0xac, 0x01};
const u8 kBc[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Both ends count what arrives and keep the last frame's MACs. The WAN end
// keeps the frame itself while `wan_keeps`: the LAN receive copies a shared
// frame, so the kept buffer cannot carry an extra reference that way.
u64 to_wan_frames, to_lan_frames;
u8 last_macs[12];
bool wan_keeps;
int wan_send(void*, sk_buff* skb) {
  ++to_wan_frames;
  memcpy(last_macs, skb->data, 12);
  if (!wan_keeps) kfree_skb(skb);
  return 0;
}
netdev_tx_t count_xmit(sk_buff* skb, net_device*) {
  ++to_lan_frames;
  memcpy(last_macs, skb->data, 12);
  kfree_skb(skb);
  return NETDEV_TX_OK;
}
const net_device_ops count_ops = {nullptr, nullptr, nullptr, nullptr, count_xmit, nullptr};
void count_setup(net_device* dev) {
  ether_setup(dev);
  dev->netdev_ops = &count_ops;
}

net_device* device(const char* name, const u8* mac) {
  net_device* dev = alloc_netdev(0, name, NET_NAME_USER, count_setup);
  if (!dev) std::abort();
  memcpy(dev->dev_addr, mac, 6);
  if (register_netdev(dev)) std::abort();
  rtnl_lock();
  dev_open(dev);
  rtnl_unlock();
  return dev;
}

// --- the baseline -----------------------------------------------------------

struct BaseSession {
  u8 cmac[6], smac[6];
  u16 sid;
} base_session;
DEFINE_SPINLOCK(base_lock);
net_device* base_dev;

// Both headers and the announced payload inside the frame, a session frame.
bool base_parse(const sk_buff* skb, u16* sid) {
  if (skb->len < PPPOE_HDRLEN || get_be16(skb->data + 12) != ETH_P_PPP_SES) return false;
  if (get_be16(skb->data + 18) > skb->len - PPPOE_HDRLEN) return false;
  *sid = get_be16(skb->data + 16);
  return true;
}

int base_lan_rcv(sk_buff* skb, net_device*, packet_type*, net_device*) {
  skb_push(skb, ETH_HLEN);
  u16 sid;
  bool found = false;
  if (base_parse(skb, &sid) && !memcmp(skb->data, kBase, 6)) {
    spin_lock_bh(&base_lock);
    if (!memcmp(base_session.cmac, skb->data + 6, 6) && base_session.sid == sid) {
      memcpy(skb->data, base_session.smac, 6);
      found = true;
    }
    spin_unlock_bh(&base_lock);
  }
  if (!found) {
    kfree_skb(skb);
    return 0;
  }
  memcpy(skb->data + 6, kPt, 6);
  return wan_send(nullptr, skb);
}
packet_type base_pt;

void base_wan_receive(sk_buff* skb) {
  u16 sid;
  bool found = false;
  if (base_parse(skb, &sid) && !memcmp(skb->data, kPt, 6)) {
    spin_lock_bh(&base_lock);
    if (base_session.sid == sid) {
      memcpy(skb->data, base_session.cmac, 6);
      found = true;
    }
    spin_unlock_bh(&base_lock);
  }
  if (!found) {
    kfree_skb(skb);
    return;
  }
  memcpy(skb->data + 6, base_dev->dev_addr, 6);
  skb->dev = base_dev;
  skb->protocol = cpu_to_be16(ETH_P_PPP_SES);
  dev_queue_xmit(skb);
}

// --- the module -------------------------------------------------------------

sk_buff* buffer(size_t len) {
  sk_buff* skb = alloc_skb(unsigned(len + kHeadroom + 64), GFP_ATOMIC);
  if (!skb) std::abort();
  return skb;
}
void put(sk_buff* skb, const Bytes& f) {
  skb_reserve(skb, int(kHeadroom));
  memcpy(skb_put(skb, unsigned(f.size())), f.data(), f.size());
}
void from_lan(net_device* dev, const Bytes& f) {
  sk_buff* skb = buffer(f.size());
  put(skb, f);
  skb->protocol = eth_type_trans(skb, dev);
  netif_receive_skb(skb);
}
void from_wan(const Bytes& f) {
  sk_buff* skb = buffer(f.size());
  put(skb, f);
  pppoefw_receive(nullptr, skb);
}

struct Env {
  net_device* lan = nullptr;
  pppoefwconfig* cfg = nullptr;
  Env() {
    if (init_module()) std::abort();
    lan = device("plan0", kLan);
    base_dev = device("blan0", kBase);
    cfg = QN4CFG_pppoefwconfig_alloc();
    if (!cfg || stringlist_append_string(&cfg->interfaces, "plan0")) std::abort();
    memcpy(cfg->mac, kPt, 6);
    if (pppoefw_init(cfg, nullptr, wan_send, nullptr)) std::abort();
    pppoefw_showtime();
    const Bytes hu = tag(PTT_HOST_UNIQ, "bench");
    from_lan(lan, frame(kBc, kCl, ETH_P_PPP_DISC, PADI_CODE, 0, hu));
    from_wan(frame(kPt, kAc, ETH_P_PPP_DISC, PADO_CODE, 0, hu));
    from_lan(lan, frame(kLan, kCl, ETH_P_PPP_DISC, PADR_CODE, 0, hu));
    from_wan(frame(kPt, kAc, ETH_P_PPP_DISC, PADS_CODE, kSid, hu));
    if (pppoefw_nactive() != 1 || to_wan_frames != 2 || to_lan_frames != 2) std::abort();
    memcpy(base_session.cmac, kCl, 6);
    memcpy(base_session.smac, kAc, 6);
    base_session.sid = kSid;
    base_pt.type = cpu_to_be16(ETH_P_PPP_SES);
    base_pt.dev = base_dev;
    base_pt.func = base_lan_rcv;
    dev_add_pack(&base_pt);
  }
};
Env& env() {
  static Env e;
  return e;
}

// An IPv6 packet of LEN bytes on the wire in session kSid.
Bytes session_frame(const u8* dst, const u8* src, size_t len) {
  Bytes ppp(len - PPPOE_HDRLEN, 0);
  put_be16(ppp.data(), 0x0057);
  ppp[2] = 0x60;
  put_be16(&ppp[6], u16(ppp.size() - 2 - 40));
  ppp[8] = 59;  // no next header
  ppp[9] = 64;
  return frame(dst, src, ETH_P_PPP_SES, 0, kSid, ppp);
}

void rewind(sk_buff* skb, const Bytes& f, bool ref) {
  skb->data = skb->head + kHeadroom;
  skb->len = unsigned(f.size());
  skb->tail = skb->data + f.size();
  memcpy(skb->data, f.data(), f.size());
  skb_reset_mac_header(skb);
  skb->protocol = be16(0);
  skb->pkt_type = PACKET_HOST;
  if (ref) skb_get(skb);
}

// One frame per iteration over the kept buffer.
// `dst` and `src`: the MACs the frame must leave with. Towards the WAN the
// end keeps the frame; towards the LAN the device frees a reference.
template <typename Pass>
void run(benchmark::State& state, const Bytes& f, u64* arrived, const u8* dst, const u8* src, Pass pass) {
  Env& e = env();
  sk_buff* skb = buffer(f.size());
  const bool ref = arrived == &to_lan_frames;
  wan_keeps = !ref;
  const u64 n = *arrived;
  const u64 before = platform::alloc_total_count();
  for (auto _ : state) {
    rewind(skb, f, ref);
    pass(e, skb);
  }
  wan_keeps = false;
  const u64 allocs = platform::alloc_total_count() - before;
  state.counters["ns_per_frame"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_frame"] = double(allocs) / double(state.iterations() ? state.iterations() : 1);
  if (allocs) state.SkipWithError("the road allocated");
  if (*arrived - n != u64(state.iterations())) state.SkipWithError("frames did not arrive");
  if (memcmp(last_macs, dst, 6) || memcmp(last_macs + 6, src, 6)) state.SkipWithError("the MACs were not translated");
  kfree_skb(skb);
}

void BM_LanToWan_Pppoefw(benchmark::State& state) {
  run(state, session_frame(kLan, kCl, size_t(state.range(0))), &to_wan_frames, kAc, kPt, [](Env& e, sk_buff* skb) {
    skb->protocol = eth_type_trans(skb, e.lan);
    netif_receive_skb(skb);
  });
}
void BM_LanToWan_Baseline(benchmark::State& state) {
  run(state, session_frame(kBase, kCl, size_t(state.range(0))), &to_wan_frames, kAc, kPt, [](Env&, sk_buff* skb) {
    skb->protocol = eth_type_trans(skb, base_dev);
    netif_receive_skb(skb);
  });
}
void BM_WanToLan_Pppoefw(benchmark::State& state) {
  run(state, session_frame(kPt, kAc, size_t(state.range(0))), &to_lan_frames, kCl, kLan,
      [](Env&, sk_buff* skb) {
        if (pppoefw_session* s = pppoefw_find_session(skb))
          pppoefw_receive(s, skb);
        else
          kfree_skb(skb);
      });
}
void BM_WanToLan_Baseline(benchmark::State& state) {
  run(state, session_frame(kPt, kAc, size_t(state.range(0))), &to_lan_frames, kCl, kBase,
      [](Env&, sk_buff* skb) { base_wan_receive(skb); });
}

BENCHMARK(BM_LanToWan_Pppoefw)->Arg(64)->Arg(1500);
BENCHMARK(BM_LanToWan_Baseline)->Arg(64)->Arg(1500);
BENCHMARK(BM_WanToLan_Pppoefw)->Arg(64)->Arg(1500);
BENCHMARK(BM_WanToLan_Baseline)->Arg(64)->Arg(1500);

}  // namespace

BENCHMARK_MAIN();
