// Hostile SDUs from two ATM lines through the slots' receive and the DSL
// device's poll, and the same bytes sent back out through the slots.
//
// Input: 4 setting bytes, then SDUs, each a length byte and its bytes.
//   [0] bits 0-3 the slots' encapsulation (index into the attach table),
//       bit 4 slot 1 is down, bit 5 the LAN side is not set up, bit 6 slot
//       0 is the pass-through slot, bit 7 QoS takes IP frames
//   [1] bits 0-1 interface 0's frame kind (ether, ip, ppp, none), bits 2-3
//       interface 1's, bit 4 a PPP engine is in use, bit 5 the no-forward
//       flag, bits 6-7 the line of odd SDUs (0: same as even ones)
//   [2] SDUs injected per softirq run (1 .. 64; the poll's budget is the
//       device's weight)
//   [3] bit 0 the SDUs are also sent, bits 1-7 the lines' maximum SDU / 4
// The classification also runs over an exact copy of each SDU so that the
// sanitizers catch any read past its end; every frame must be consumed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "connection/dsliface.h"
#include "connection/dslinterface.h"
#include "core/knolt.h"
#include "core/knolt_atmvcc.h"
#include "core/knolt_dslcb.h"
#include "core/knolt_net.h"
#include "platform/atm.h"
#include "platform/netdevice.h"
#include "platform/time.h"
#include "qos/nqos_standin.h"
#include "qos/nqos_testing.h"

namespace {

platform::AtmLine* lines[2];
knolt_vcc* slots[2];
dslinterface ifaces[2];
void* engine;

void recv(void*, sk_buff* skb) { kfree_skb(skb); }

const u32 kEncaps[] = {DSLENCAP_PPPOE, DSLENCAP_PPPOA_LLC, DSLENCAP_PPPOA_VCMUX, DSLENCAP_RBE, DSLENCAP_IP_NLPID,
                       DSLENCAP_IP_SNAP, DSLENCAP_IP_RAW, DSLENCAP_RBE_PPPOE, DSLENCAP_AUTO};
const u32 kKinds[4] = {LLCTYPE_ETHER, LLCTYPE_IP, LLCTYPE_PPP, LLCTYPE_UNKNOWN};

void setup() {
  if (init_module()) std::abort();
  rtnl_lock();
  dev_open(knolt.adsl_dev);
  rtnl_unlock();
  knolt.syncgroups[0].insync = 1;
  for (int i = 0; i < 2; i++) {
    ifaces[i].number = u32(i);
    ifaces[i].recv_hook = recv;
    tez_pa_dev_init(&ifaces[i].pa_dev);
  }
}

void attach(u32 encap, int max_sdu) {
  MutexGuard g(&knolt_vcc_mutex);
  for (int i = 0; i < 2; i++) {
    if (slots[i]) knolt_vcc_free(slots[i]);
    platform::atm_line_free(lines[i]);
    lines[i] = platform::atm_line_open(1, 32 + i, max_sdu);
    if (knolt_vcc_alloc("atm", encap, 0, 0) != i) std::abort();
    slots[i] = &knolt.vccs[i];
    if (knolt_atmvcc_attach(slots[i], platform::atm_line_vcc(lines[i]), encap, encap, nullptr, nullptr))
      std::abort();
    knolt_vcc_attached(slots[i]);
  }
}

void bind(const u8* s) {
  for (int i = 0; i < 2; i++) {
    knolt_vcc* v = slots[i];
    WriteLockBh guard(&v->receivers_lock);
    v->receivers = nullptr;
    dslinterface& f = ifaces[i];
    f.llctype = kKinds[(s[1] >> (2 * i)) & 3];
    f.encap = f.llctype == LLCTYPE_ETHER ? DSLENCAP_RBE : f.llctype == LLCTYPE_PPP ? DSLENCAP_PPPOA_LLC : DSLENCAP_IP_SNAP;
    f.vcc = v;
    f.next_on_vcc = nullptr;
    f.own_mac = nullptr;
    if (f.llctype != LLCTYPE_UNKNOWN) v->receivers = &f;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (setup(), true);
  (void)ready;
  if (size < 4) return 0;
  const u8* s = data;
  const int max_sdu = (s[3] >> 1) * 4 + 4;
  attach(kEncaps[(s[0] & 0x0F) % (sizeof kEncaps / sizeof kEncaps[0])], max_sdu);
  bind(s);
  if (s[0] & 0x10) __atomic_fetch_and(&slots[1]->flags, ~KNOLT_VCC_UP, __ATOMIC_ACQ_REL);
  knolt.net_attached = (s[0] & 0x20) ? 0 : 1;
  knolt.pppoefw_vcc = (s[0] & 0x40) ? slots[0] : nullptr;
  // QoS's WAN classification drops every frame, or none (loaded only when
  // the choice changes).
  static int taking = -1;
  if (const int t = (s[0] >> 7) & 1; t != taking) {
    taking = t;
    if (t)
      nqos_testing::take_wan("any");
    else
      nqos_testing::reset();
  }
  if ((s[1] & 0x10) && !engine) engine = dslcb_get_pppengine(&ifaces[0], DSLENCAP_PPPOA_LLC);
  if (!(s[1] & 0x10) && engine) {
    dslcb_put_pppengine(&ifaces[0], engine);
    engine = nullptr;
  }
  knolt_set_noforward((s[1] & 0x20) ? 1 : 0);
  const size_t burst = (s[2] & 0x3F) + 1u;
  const size_t odd_line = (s[1] >> 6) ? 1 : 0;

  // Bursts queue up on the slots; the softirq between them polls.
  size_t pos = 4, n = 0;
  while (pos < size) {
    const size_t len = data[pos] < size - pos - 1 ? data[pos] : size - pos - 1;
    const u8* sdu = data + pos + 1;
    pos += 1 + len;
    auto exact = std::make_unique<u8[]>(len ? len : 1);
    memcpy(exact.get(), sdu, len);
    atmvcc_classify(exact.get(), u32(len));
    platform::AtmLine* l = lines[(n++ & 1) ? odd_line : 0];
    local_bh_disable();
    platform::atm_line_inject(l, sdu, len);
    if (s[3] & 1) {
      sk_buff* skb = alloc_skb(u32(len), GFP_ATOMIC);
      if (skb) {
        memcpy(skb_put(skb, u32(len)), sdu, len);
        atmvcc_send_frame(slots[(n & 1) ? odd_line : 0], slots[0]->encap, skb);
      }
    }
    local_bh_enable();
    if (n % burst == 0) platform::run_pending();
  }
  platform::run_pending();
  // Everything in flight completes, which lets held frames go in turn.
  for (;;) {
    size_t done = 0;
    for (auto* l : lines) done += platform::atm_line_transmit_done(l, 1u << 20);
    platform::run_pending();
    if (!done) break;
  }
  knolt_set_noforward(0);
  return 0;
}
