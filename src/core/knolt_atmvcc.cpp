/*
 * Carries frames between a knolt_vcc slot and the kernel ATM VCC bound to it. Attaching saves the
 * VCC's push and pop, puts this code's own in their place and points user_back at the slot. A sent
 * frame is checked and counted, gets its encapsulation header, passes the queues of knolt.adsl_dev
 * if that exists, and comes back through the pop, which lowers the shared in-flight counters. A
 * received frame is classified, stripped and put on its slot's rxqueue unless the accelerator
 * takes it, and the NAPI poll later hands it to an IP, PPP or Ethernet receiver.
 */
#include "core/knolt_atmvcc.h"
#include "core/knolt_receivers.h"

#include <cstring>

#include "config/schemas/qn4cfgtypes.h"
#include "connection/dsliface.h"
#include "connection/dslinterface.h"
#include "core/knolt.h"
#include "core/knolt_ethvcc.h"
#include "core/knolt_net.h"
#include "core/knolt_rows.h"
#include "core/knolt_sender.h"
#include "datapipe/skbsupport.h"
#include "platform/atm.h"
#include "platform/errno.h"
#include "platform/kskbtrace.h"
#include "platform/printk.h"
#include "platform/slab.h"
#include "platform/tez_pa.h"
#include "qos/nqos.h"
#include "qos/nqos_standin.h"
#include "qos/tezsgc.h"
#include "support/kmod_packettrace.h"

namespace {

// atmvcc_classify tests for these same headers byte by byte on receive, so a change here needs one
// there.
constexpr u8 kLlcBridge[] = {0xAA, 0xAA, 0x03, 0x00, 0x80, 0xC2, 0x00, 0x07, 0x00, 0x00};
constexpr u8 kPppoaLlc[] = {0xFE, 0xFE, 0x03, 0xCF};
constexpr u8 kIpNlpid[] = {0xFE, 0xFE, 0x03, 0xCC};
constexpr u8 kIpSnap[] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};

struct encap_row {
  const u8* header;
  u8 len;
  u8 linktype;
};

constexpr encap_row encap_of(u32 encap) {
  switch (encap) {
    case DSLENCAP_PPPOE:
    case DSLENCAP_RBE:
    case DSLENCAP_RBE_PPPOE:
      return {kLlcBridge, sizeof kLlcBridge, KMOD_PCAP_LINKTYPE_ATM_RFC1483};
    case DSLENCAP_PPPOA_LLC:
      return {kPppoaLlc, sizeof kPppoaLlc, KMOD_PCAP_LINKTYPE_ATM_RFC1483};
    case DSLENCAP_PPPOA_VCMUX:
      return {nullptr, 0, KMOD_PCAP_LINKTYPE_PPP};
    case DSLENCAP_IP_NLPID:
      return {kIpNlpid, sizeof kIpNlpid, KMOD_PCAP_LINKTYPE_ATM_RFC1483};
    case DSLENCAP_IP_SNAP:
      return {kIpSnap, sizeof kIpSnap, KMOD_PCAP_LINKTYPE_ATM_RFC1483};
    case DSLENCAP_IP_RAW:
      return {nullptr, 0, KMOD_PCAP_LINKTYPE_RAW};
    default:
      return {nullptr, 0, KMOD_PCAP_LINKTYPE_ATM_RFC1483};
  }
}

// What the ATM roads keep in a packet's control area, behind the ATM
// layer's own data at its start. The slot itself rides in cb_ptr.
struct atm_cb {
  u8 encap;     // the encapsulation of the low-level send
  u8 linktype;  // trace link type of the frame
  u8 kind;      // receive: the frame kind for the poll
  u8 pad;
  u32 txbytes;  // what this frame added to adsltxbytes
};
constexpr size_t kAtmCbOff = 32;
// The asserts keep this area clear of the ATM layer's data in front of it and within the end of
// skb->cb.
static_assert(sizeof(atm_skb_data) <= kAtmCbOff);
static_assert(kAtmCbOff + sizeof(atm_cb) <= sizeof(((sk_buff*)nullptr)->cb));
atm_cb* cb_of(sk_buff* skb) { return reinterpret_cast<atm_cb*>(skb->cb + kAtmCbOff); }

void stat_add(target_ulong* v, target_ulong n) { __atomic_fetch_add(v, n, __ATOMIC_RELAXED); }

void drop_rx(sk_buff* skb) {
  stat_add(&knolt_adsl.stats.rx_dropped, 1);
  kfree_skb(skb);
}

// Lowers an in-flight value by n, never below 0.
void sub_floor(u32* v, u32 n) {
  // A reset in atmvcc_transmitted can zero the value while frames are still out; taking 60 from 40
  // must then give 0 and not wrap to a huge unsigned number.
  u32 old = __atomic_load_n(v, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(v, &old, old > n ? old - n : 0, true, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
  }
}
void dec_if_nonzero(u32* v) {
  u32 old = __atomic_load_n(v, __ATOMIC_RELAXED);
  while (old && !__atomic_compare_exchange_n(v, &old, old - 1, true, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
  }
}

// The slot behind an ATM VCC: its back pointer, when that names one of the
// slots that still holds this VCC.
knolt_vcc* slot_of(atm_vcc* atm) {
  auto* vcc = static_cast<knolt_vcc*>(READ_ONCE(atm->user_back));
  if (vcc < knolt.vccs || vcc >= knolt.vccs + KNOLT_MAX_VCC) return nullptr;
  return vcc;
}

bool vcc_can_send(const knolt_vcc* vcc) {
  if (!knolt_vcc_is_attached(vcc)) return false;
  atm_vcc* atm = READ_ONCE(vcc->atmvcc);
  // The VCC must point back at this slot too: an attach sets atmvcc before user_back, so one
  // pointer alone does not prove a complete binding.
  if (!atm || READ_ONCE(atm->user_back) != vcc) return false;
  return test_bit(ATM_VF_READY, &atm->flags) && !test_bit(ATM_VF_RELEASED, &atm->flags) &&
         !test_bit(ATM_VF_CLOSE, &atm->flags);
}

// The send from step 3 on: shared by the slot's send and the accelerator.
int atmvcc_send_lowlevel(knolt_vcc* vcc, u32 encap, sk_buff* skb) {
  // Callers must not touch skb after this call, whatever it returns: a failure has used it up just
  // as a send has.
  if (!knolt_vcc_is_up(vcc)) {
    kfree_skb(skb);
    return -1;
  }
  if (skb_vlan_tag_present(skb) && knolt_vlan_push_inside(skb)) return -1;
  // Noted for pa_atmvcc_transmit, which reads it when the accelerator hands a packet back.
  cb_of(skb)->encap = u8(encap);
  // The accelerator sees the frame before the header goes on, because its own transmit comes
  // through this function and gets the header here.
  if (!skb->pa.flag && vcc->pa_dev.pid >= 0) _tez_pa_dev_snoop_transmit(&vcc->pa_dev, skb);
  const encap_row row = encap_of(encap);
  if (row.len) {
    // A clone's head is shared with its twin: the header needs its own.
    if (skb_header_cloned(skb) && skb_cow_head(skb, row.len)) {
      kfree_skb(skb);
      return -1;
    }
    skb = skb_resize(skb, row.len, 0);
    if (!skb) return -1;
    memcpy(skb->data, row.header, row.len);
  }
  atm_vcc* atm = READ_ONCE(vcc->atmvcc);
  // The length includes the header just written: with a max_sdu of 1500 and a 10-byte header, 1490
  // bytes of frame still pass.
  if (!atm || skb->len == 0 || skb->len > unsigned(atm->qos.txtp.max_sdu)) {
    kfree_skb(skb);
    return -1;
  }
  // The note for the accelerator ends here; from now on the area carries the slot and the link
  // type to atmvcc_net_xmit, through any wait in the device queue.
  memset(skb->cb, 0, sizeof skb->cb);
  skb->cb_ptr = vcc;
  cb_of(skb)->linktype = row.linktype;
  if (net_device* dev = READ_ONCE(knolt.adsl_dev)) {
    skb->dev = dev;
    skb->pkt_type = PACKET_OUTGOING;
    dev_queue_xmit(skb);
    return 0;
  }
  // atmvcc_net_xmit takes the packet whatever happens to it.
  atmvcc_net_xmit(skb);
  return 0;
}

// Pulls the header, trims the trailer; false when nothing is left.
void strip(sk_buff* skb, const atmvcc_class& c) {
  skb_pull(skb, c.head);
  if (c.tail) skb_trim(skb, skb->len - c.tail);
}

bool is_multicast_udp(const sk_buff* skb) { return ippacket_is_multicast_udp(skb->data, skb->len); }

void poll_ip(knolt_vcc* vcc, sk_buff* skb) {
  // Counted before the receiver is looked up, so multicast without an IP receiver is in the
  // counter as well.
  if (is_multicast_udp(skb)) tezsgc_count_skb(vcc->counters[KNOLT_VCC_CNT_DS_MULTICAST], skb);
  dslinterface* iface = knolt_vcc_first_receiver(vcc, LLCTYPE_IP);
  const u32 hlen = knolt_ip_header_len(skb->data, skb->len);
  if (!iface || !hlen) {
    kfree_skb(skb);
    return;
  }
  // SNAP carries IPv6 too: the family follows the version.
  const u16 type = (skb->data[0] >> 4) == 6 ? ETH_P_IPV6 : ETH_P_IP;
  // A nonzero result means the classifier has taken the packet, so it is not freed here.
  if (nqos_wan_classify(skb, nullptr, type, 0, skb->data)) return;
  skb_reset_network_header(skb);
  skb_set_transport_header(skb, int(hlen));
  nqos_set_tos_ex(skb, type, skb->data);
  dslinterface_receive(iface, skb);
}

void poll_frame(knolt_vcc* vcc, sk_buff* skb) {
  if (knolt_noforward() > 0 || !knolt_vcc_is_up(vcc)) {
    kfree_skb(skb);
    return;
  }
  tezsgc_count_skb(vcc->counters[KNOLT_VCC_CNT_DS_TOTAL], skb);
  switch (cb_of(skb)->kind) {
    case LLCTYPE_IP:
      poll_ip(vcc, skb);
      return;
    case LLCTYPE_PPP:
      knolt_vcc_receive_ppp(vcc, skb);
      return;
    case LLCTYPE_ETHER:
      skb_reset_mac_header(skb);
      knolt_vcc_ether_dispatch(vcc, skb);
      return;
    default:
      kfree_skb(skb);
  }
}

}  // namespace

// Tells the frame kind from the leading bytes alone, without the slot's configured encapsulation.
// The result also says what strip() takes off head and tail, limited to what the frame can hold:
// the trailer case needs 14 bytes for 10 + 4. Kind 0 is an unknown frame, which atmvcc_receive
// drops.
atmvcc_class atmvcc_classify(const u8* f, u32 len) {
  constexpr u16 llc = KMOD_PCAP_LINKTYPE_ATM_RFC1483;
  if (len < 2) return {0, 0, 0, 0, llc};
  if (len >= 11 && f[0] == 0xAA && f[1] == 0xAA && f[2] == 0x03) {
    if (f[3] == 0x00 && f[4] == 0x80 && f[5] == 0xC2 && f[6] == 0x00 && f[8] == 0x00 && f[9] == 0x00) {
      if (f[7] == 0x07) return {LLCTYPE_ETHER, 10, 10, 0, llc};
      // With the FCS: it goes with the header.
      if (f[7] == 0x01 && len >= 14) return {LLCTYPE_ETHER, 14, 10, 4, llc};
    }
    if (f[3] == 0x00 && f[4] == 0x00 && f[5] == 0x00 &&
        ((f[6] == 0x08 && f[7] == 0x00) || (f[6] == 0x86 && f[7] == 0xDD)))
      return {LLCTYPE_IP, 8, 8, 0, llc};
    return {0, 0, 0, 0, llc};
  }
  if (len >= 5 && f[0] == 0xFE && f[1] == 0xFE && f[2] == 0x03) {
    if (f[3] == 0xCF) return {LLCTYPE_PPP, 4, 4, 0, llc};
    if (f[3] == 0xCC) return {LLCTYPE_IP, 4, 4, 0, llc};
    return {0, 0, 0, 0, llc};
  }
  // Without an LLC header the first byte decides: 0x45 has version 4 and a header length of at
  // least 5 words and is raw IPv4, while 0x60 or 0xC0 goes to PPP.
  if ((f[0] >> 4) == 4 && (f[0] & 0x0F) >= 5) return {LLCTYPE_IP, 0, 0, 0, KMOD_PCAP_LINKTYPE_RAW};
  return {LLCTYPE_PPP, 0, 0, 0, KMOD_PCAP_LINKTYPE_PPP};
}

dslinterface* knolt_vcc_first_receiver(knolt_vcc* vcc, u32 llctype) {
  return knolt_vcc_walk_receivers(vcc, [llctype](const dslinterface* i) { return i->llctype == llctype; });
}

void knolt_vcc_receive_ppp(knolt_vcc* vcc, sk_buff* skb) {
  if (knolt_pppengine_usecount(DSLENCAP_PPPOA_LLC) == 0 && knolt_pppengine_usecount(DSLENCAP_ASYNCPPP) == 0) {
    kfree_skb(skb);
    return;
  }
  dslinterface* iface = knolt_vcc_first_receiver(vcc, LLCTYPE_PPP);
  if (!iface) {
    kfree_skb(skb);
    return;
  }
  dslinterface_receive(iface, skb);
}

void knolt_vcc_count_upstream(knolt_vcc* vcc, sk_buff* skb) {
  const u32 minor = skb->priority & 0xFFFF;
  // Minors 1 to 8 become queues 0 to 7; 0 joins queue 0 and 9 or more joins queue 7, so the index
  // stays within eight counters.
  const u32 q = minor == 0 ? 0 : minor - 1 > 7 ? 7 : minor - 1;
  tezsgc_count_skb(vcc->counters[KNOLT_VCC_CNT_US(q)], skb);
  tezsgc_count_skb(vcc->counters[KNOLT_VCC_CNT_US_TOTAL], skb);
}

void knolt_vcc_trace_sent(knolt_vcc* vcc, sk_buff* skb, u16 linktype) {
  knolt_skb_fix_tstamp(skb);
  kmod_packettrace(KMOD_PACKETTRACE_VCC(vcc->number), skb, linktype, 1);
  kskbtrace_send(vcc->trace, skb);
  if (skb->network_header == 0xFFFFu) return;
  const u8* nh = skb_network_header(skb);
  // The header must lie between data and tail, or the unsigned difference would give a wrong
  // length.
  if (nh >= skb->data && nh <= skb_tail_pointer(skb)) knolt_userman_count_sent(skb, u32(skb_tail_pointer(skb) - nh));
}

void setup_mpoa_for_vcc(u32 atmencap, atm_vcc* atm) {
  if (!atm_hook_mpoa_setup) return;
  int proto, llc;
  switch (atmencap) {
    case DSLENCAP_PPPOE:
    case DSLENCAP_RBE:
    case DSLENCAP_RBE_PPPOE:
      proto = 0, llc = 1;
      break;
    case DSLENCAP_PPPOA_LLC:
      proto = 2, llc = 1;
      break;
    case DSLENCAP_PPPOA_VCMUX:
      proto = 2, llc = 0;
      break;
    case DSLENCAP_IP_NLPID:
      proto = 3, llc = 0;
      break;
    case DSLENCAP_IP_SNAP:
      proto = 3, llc = 1;
      break;
    default:
      return;
  }
  atm_hook_mpoa_setup(atm, proto, llc, READ_ONCE(knolt.adsl_dev));
}

// Takes over vlan and outer: a refused encapsulation frees them, otherwise
// knolt_vcc_set_vlanparams receives them. Only encap is checked, before anything in the slot
// changes; atmencap just selects the accelerator type and the MPOA setup.
int knolt_atmvcc_attach(knolt_vcc* vcc, atm_vcc* atm, u32 encap, u32 atmencap, vlanparam* vlan, vlanparam* outer) {
  switch (encap) {
    case DSLENCAP_PPPOE:
    case DSLENCAP_PPPOA_LLC:
    case DSLENCAP_PPPOA_VCMUX:
    case DSLENCAP_RBE:
    case DSLENCAP_IP_NLPID:
    case DSLENCAP_IP_SNAP:
    case DSLENCAP_IP_RAW:
    case DSLENCAP_RBE_PPPOE:
    case DSLENCAP_AUTO:
      break;
    default:
      kfree(vlan);
      kfree(outer);
      return -EINVAL;
  }
  // Ready before push is replaced below, since frames can arrive from then on.
  skb_queue_head_init(&vcc->rxqueue);
  vcc->kind = KNOLT_VCC_KIND_ATM;
  vcc->encap = encap;
  vcc->dev = nullptr;
  knolt_vcc_send_fn send = &atmvcc_send_frame;
  WRITE_ONCE(vcc->send, send);
  vcc->vpi = u32(atm->vpi);
  vcc->vci = u32(atm->vci);
  {
    SpinLockBh g(&knolt_vcc_atm_lock);
    // Saved before they are overwritten, so that the VCC can get its own handlers back later.
    vcc->saved_push = atm->push;
    vcc->saved_pop = atm->pop;
    WRITE_ONCE(vcc->atmvcc, atm);
    // Set before push, because atmvcc_receive finds the slot through user_back.
    WRITE_ONCE(atm->user_back, static_cast<void*>(vcc));
    knolt_atm_push_fn push = atmvcc_receive;
    WRITE_ONCE(atm->push, push);
    knolt_atm_push_fn pop = atmvcc_transmitted;
    WRITE_ONCE(atm->pop, pop);
  }
  knolt_vcc_set_vlanparams(vcc, vlan, outer);

  char name[TEZ_PA_NAME_LEN];
  snprintf(name, sizeof name, "vcc%u", vcc->number);
  const int type = atmencap == DSLENCAP_IP_NLPID || atmencap == DSLENCAP_IP_SNAP || atmencap == DSLENCAP_IP_RAW ? 3
                   : atmencap == DSLENCAP_PPPOA_LLC || atmencap == DSLENCAP_PPPOA_VCMUX                         ? 2
                                                                                                                : 1;
  // A failed registration does not fail the attach; the send and receive roads test pa_dev.pid
  // before they use the accelerator.
  if (tez_pa_dev_pid_register(&vcc->pa_dev, name, type, 1500, pa_atmvcc_transmit, vcc) == 0) {
    static const u32 ecfg[TEZ_PA_ECFG_WORDS] = {3, 1, 0, 1, 0, 0, 0};
    tez_pa_pid_set_ecfg(vcc->pa_dev.pid, ecfg);
  }
  vcc_create_bridge_pa_node(vcc);
  setup_mpoa_for_vcc(atmencap, atm);
  return 0;
}

int atmvcc_send_frame(knolt_vcc* vcc, u32 encap, sk_buff* skb) {
  if (!vcc_can_send(vcc)) {
    kfree_skb(skb);
    return -1;
  }
  // Comes before the count, which picks the queue counter from skb->priority.
  if (READ_ONCE(knolt.adsl_dev)) nqos_set_skb_prio(skb);
  knolt_vcc_count_upstream(vcc, skb);
  return atmvcc_send_lowlevel(vcc, encap, skb);
}

int pa_atmvcc_transmit(void* ctx, sk_buff* skb) {
  auto* vcc = static_cast<knolt_vcc*>(ctx);
  // Skips vcc_can_send and the upstream counters of atmvcc_send_frame; the low-level send still
  // checks that the slot is up.
  return atmvcc_send_lowlevel(vcc, cb_of(skb)->encap, skb);
}

int atmvcc_net_xmit(sk_buff* skb) {
  auto* vcc = static_cast<knolt_vcc*>(skb->cb_ptr);
  net_device* dev = READ_ONCE(knolt.adsl_dev);
  atm_vcc* atm = vcc ? READ_ONCE(vcc->atmvcc) : nullptr;
  // Checked anew because the packet may have waited in the device queue since the low-level send.
  // A drop still returns 0, as the packet has been consumed.
  if (knolt_noforward() > 0 || !vcc || !knolt_vcc_is_up(vcc) || !atm) {
    stat_add(&knolt_adsl.stats.tx_dropped, 1);
    kfree_skb(skb);
    return 0;
  }
  const u16 linktype = cb_of(skb)->linktype;
  knolt_skb_fix_tstamp(skb);
  atm_account_tx(atm, skb);
  skb->dev = dev;
  // The seventh frame in flight stops the queues: the gate lets one more
  // pass than it counts.
  if (dev && __atomic_load_n(&knolt.adsltxcnt, __ATOMIC_ACQUIRE) >= KNOLT_ADSL_TXGATE) netif_tx_stop_all_queues(dev);
  // Counted before atm->send, since the pop that takes the frame off again can run inside that
  // call.
  __atomic_fetch_add(&knolt.adsltxcnt, 1, __ATOMIC_ACQ_REL);
  __atomic_fetch_add(&knolt.adsltxbytes, skb->len, __ATOMIC_ACQ_REL);
  cb_of(skb)->txbytes = skb->len;
  knolt_vcc_trace_sent(vcc, skb, linktype);
  if (atm->stats) atomic_inc(&atm->stats->tx);
  stat_add(&knolt_adsl.stats.tx_packets, 1);
  stat_add(&knolt_adsl.stats.tx_bytes, skb->len);
  // Only after the trace, which still needs the old network header to count the bytes sent.
  skb_reset_network_header(skb);
  // A failing send has counted its error and handed the frame back through
  // the pop.
  atm->send(atm, skb);
  return 0;
}

netdev_tx_t adsl_net_xmit(sk_buff* skb, net_device*) { return netdev_tx_t(atmvcc_net_xmit(skb)); }

void atmvcc_transmitted(atm_vcc* atm, sk_buff* skb) {
  net_device* dev = READ_ONCE(knolt.adsl_dev);
  if (!skb) {
    // Frames still out come back after this reset and may find the counters at 0; dec_if_nonzero
    // and sub_floor then leave them there.
    __atomic_store_n(&knolt.adsltxcnt, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&knolt.adsltxbytes, 0, __ATOMIC_RELEASE);
    if (dev) netif_tx_stop_all_queues(dev);
    return;
  }
  atomic_sub(int(ATM_SKB(skb)->acct_truesize), &atm->sk.sk_wmem_alloc);
  if (__atomic_load_n(&knolt.adsltxcnt, __ATOMIC_ACQUIRE)) {
    dec_if_nonzero(&knolt.adsltxcnt);
    if (dev) {
      if (dev->real_num_tx_queues >= 2) {
        // A mapping beyond the real queues falls back to queue 0: with 4 queues, mapping 5 wakes
        // queue 0.
        netdev_queue* txq = netdev_get_tx_queue(dev, skb->queue_mapping < dev->real_num_tx_queues ? skb->queue_mapping : 0);
        // Waking schedules the queue.
        netif_tx_wake_queue(txq);
      } else {
        netif_wake_queue(dev);
      }
    }
  }
  // Exactly what this frame added: the frame may have changed its length
  // or header offsets on the way.
  sub_floor(&knolt.adsltxbytes, cb_of(skb)->txbytes);
  dev_kfree_skb_any(skb);
}

namespace {
// The VCC's own receive, once the slot has given it back; null while it is
// still ours.
knolt_atm_push_fn own_push(atm_vcc* atm) {
  // Handing out atmvcc_receive here would make a close call itself without end.
  const knolt_atm_push_fn push = READ_ONCE(atm->push);
  return push == atmvcc_receive ? nullptr : push;
}
}  // namespace

void atmvcc_receive(atm_vcc* atm, sk_buff* skb) {
  knolt_vcc* vcc = slot_of(atm);
  if (!vcc) {
    if (skb) {
      kfree_skb(skb);
      return;
    }
    // The kernel's close read our receive before a detach gave the VCC its
    // own back: the close goes there.
    if (knolt_atm_push_fn push = own_push(atm)) push(atm, nullptr);
    return;
  }
  if (!skb) {
    printk(KERN_INFO "knolt: atmvcc_receive: vcc closed\n");
    __atomic_fetch_and(&vcc->flags, ~KNOLT_VCC_UP, __ATOMIC_ACQ_REL);
    // The VCC goes away after this: the slot forgets it, so that a later
    // detach does not write into it. A detach that came first has given
    // the VCC its own receive back already: the close goes there.
    knolt_atm_push_fn push = knolt_vcc_unbind_atm(vcc, atm);
    if (!push) push = own_push(atm);
    if (push) push(atm, nullptr);
    return;
  }
  // Uncharged ahead of the checks below, so their drop paths need only free the packet.
  atm_return(atm, int(skb->truesize));
  if (!READ_ONCE(knolt.net_attached) && READ_ONCE(knolt.pppoefw_vcc) != vcc) {
    kfree_skb(skb);
    return;
  }
  // A detached slot's counters and trace may be gone.
  if (!knolt_vcc_is_attached(vcc)) {
    kfree_skb(skb);
    return;
  }
  const atmvcc_class c = atmvcc_classify(skb->data, skb->len);
  if (c.kind && c.llclen != READ_ONCE(vcc->llclen)) {
    WRITE_ONCE(vcc->llclen, c.llclen);
    knolt_vcc_counter_update_llclen(vcc, c.llclen);
  }
  // Traced before the strip, so the capture holds the frame with its encapsulation, and frames of
  // unknown kind too.
  kmod_packettrace(KMOD_PACKETTRACE_VCC(vcc->number), skb, c.linktype, 0);
  kskbtrace_receive(vcc->trace, skb);
  if (!c.kind) {
    drop_rx(skb);
    return;
  }
  const u32 full = skb->len;
  strip(skb, c);
  memset(skb->cb, 0, sizeof skb->cb);
  skb->cb_ptr = nullptr;
  // 0 means the accelerator has taken the packet, which then appears in none of the rx statistics
  // below.
  if (vcc->pa_dev.pid >= 0 && tez_pa_dev_receive(&vcc->pa_dev, skb) == 0) return;
  if (!READ_ONCE(knolt.adsl_dev)) {
    drop_rx(skb);
    return;
  }
  if (skb_queue_len(&vcc->rxqueue) >= KNOLT_ATMVCC_RXQUEUE_MAX) {
    drop_rx(skb);
    return;
  }
  stat_add(&knolt_adsl.stats.rx_packets, 1);
  stat_add(&knolt_adsl.stats.rx_bytes, full);
  // Written before queueing, since the poll can take the frame right after it.
  cb_of(skb)->kind = u8(c.kind);
  skb_queue_tail(&vcc->rxqueue, skb);
  napi_schedule(&knolt_adsl.napi);
}

// Takes at most one frame per slot and round, so a busy slot cannot starve the others. With 3
// frames in one slot and 1 in another, rounds of 2, 1 and 1 are followed by an empty one, and the
// result is 4 under a budget of 64.
int adsl_poll(napi_struct* napi, int budget) {
  int done = 0;
  bool last_round_empty = false;
  while (done < budget) {
    int round = 0;
    for (knolt_vcc& v : knolt.vccs) {
      if (done >= budget) break;
      if (v.kind != KNOLT_VCC_KIND_ATM || !knolt_vcc_is_attached(&v)) continue;
      sk_buff* skb = skb_dequeue(&v.rxqueue);
      if (!skb) continue;
      round++;
      done++;
      poll_frame(&v, skb);
    }
    if (!round) {
      last_round_empty = true;
      break;
    }
  }
  // With the budget used up NAPI stays scheduled and polls again; completing is allowed only when
  // done is below budget.
  if (last_round_empty && done < budget) napi_complete_done(napi, 0);
  return done;
}
