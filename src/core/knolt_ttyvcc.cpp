/*
 * Moves PPP frames between a DSL interface and the serial channel through one slot, knolt.tty_vcc,
 * and gives QoS bridges their send and flush functions. Opening the slot installs
 * ttyvcc_send_frame as its send function. An outgoing frame then passes through
 * ttyvcc_send_lowlevel to the "ppptty" queue, whose transmit call hands it to the channel; without
 * that device it goes to the channel directly. Received frames come in through the driver table
 * and go on to the slot's PPP receive path. Open and close run under knolt_vcc_mutex, while the
 * frame paths take no lock here and check the slot's state instead.
 */
#include "core/knolt_ttyvcc.h"

#include <cstring>

#include "connection/dsliface.h"
#include "connection/dslinterface.h"
#include "connection/dslinterface_ops.h"
#include "core/knolt.h"
#include "core/knolt_atmvcc.h"
#include "core/knolt_event.h"
#include "core/knolt_net.h"
#include "core/knolt_sender.h"
#include "platform/errno.h"
#include "platform/kskbtrace.h"
#include "platform/netdevice.h"
#include "platform/tez_pa.h"
#include "ppp/ppplib.h"
#include "qos/nqos_standin.h"
#include "qos/tezsgc.h"
#include "support/ctimer.h"
#include "support/kmod_packettrace.h"

namespace {

void stat_add(target_ulong* v, target_ulong n) { __atomic_fetch_add(v, n, __ATOMIC_RELAXED); }

void drop_tx(sk_buff* skb) {
  stat_add(&knolt_ppptty.stats.tx_dropped, 1);
  kfree_skb(skb);
}

// Consumes the frame on every path. Without the device no queue can hold a busy frame, so a
// nonzero answer from ttyvcc_net_xmit ends in a free here.
int ttyvcc_send_lowlevel(knolt_vcc* vcc, sk_buff* skb) {
  if (!knolt_vcc_is_up(vcc)) {
    kfree_skb(skb);
    return -1;
  }
  if (!skb->pa.flag && vcc->pa_dev.pid >= 0) _tez_pa_dev_snoop_transmit(&vcc->pa_dev, skb);
  if (net_device* dev = READ_ONCE(knolt.ppptty_dev)) {
    skb->pkt_type = PACKET_OUTGOING;
    skb->dev = dev;
    dev_queue_xmit(skb);
    return 0;
  }
  if (ttyvcc_net_xmit(skb)) {
    kfree_skb(skb);
    return -1;
  }
  return 0;
}

// The serial channel's driver calls; its context is the DSL interface.
int drv_xmit_frame(void* ctx, sk_buff* skb) { return ttyvcc_xmit_frame(static_cast<dslinterface*>(ctx), skb); }
void drv_xmit_suspend(void*, sk_buff*) { ttyvcc_xmit_suspend(); }
void drv_xmit_resume(void*) { ttyvcc_xmit_resume(); }
int drv_disconnect(void* ctx) { return ttyvcc_disconnect(static_cast<dslinterface*>(ctx)); }

}  // namespace

const struct pppttydriver pppttydriver = {drv_xmit_frame, drv_xmit_suspend, drv_xmit_resume, ttyvcc_receive_frame,
                                          drv_disconnect};

int knolt_ttyvcc_open() {
  MutexGuard g(&knolt_vcc_mutex);
  knolt_vcc* vcc = knolt.tty_vcc;
  // A missing slot and one already attached both give -EBUSY, so a second open cannot reinitialise
  // a receive queue in use.
  if (!vcc || knolt_vcc_is_attached(vcc)) return -EBUSY;
  skb_queue_head_init(&vcc->rxqueue);
  vcc->kind = KNOLT_VCC_KIND_TTY;
  vcc->encap = DSLENCAP_ASYNCPPP;
  knolt_vcc_send_fn send = &ttyvcc_send_frame;
  // Set before knolt_vcc_attached, so a sender that finds the slot attached also finds its send
  // function.
  WRITE_ONCE(vcc->send, send);
  tez_pa_dev_pid_register(&vcc->pa_dev, "umts", 2, 1500, pa_ttyvcc_transmit, vcc);
  knolt_vcc_attached(vcc);
  report_ttyvcc_state(1, vcc->number);
  return 0;
}

void knolt_ttyvcc_close() {
  MutexGuard g(&knolt_vcc_mutex);
  knolt_vcc* vcc = knolt.tty_vcc;
  if (!vcc || !knolt_vcc_is_attached(vcc)) return;
  report_ttyvcc_state(0, vcc->number);
  knolt_vcc_detach(vcc);
}

int ttyvcc_xmit_frame(dslinterface* iface, sk_buff* skb) {
  // The async encoder still needs the frame's protocol (LCP frames go out
  // with every control character escaped).
  const u16 proto = PPP_CB(skb)->protocol;
  // Clears what earlier layers left in the control block, which the layers below share; only the
  // protocol is carried across.
  memset(skb->cb, 0, sizeof skb->cb);
  PPP_CB(skb)->protocol = proto;
  // ttyvcc_net_xmit hands the frame to the channel with this interface.
  skb->cb_ptr = iface;
  return dsl_send_frame(iface, skb);
}

int ttyvcc_send_frame(knolt_vcc* vcc, u32, sk_buff* skb) {
  if (!knolt_vcc_is_attached(vcc)) {
    kfree_skb(skb);
    return -1;
  }
  if (READ_ONCE(knolt.ppptty_dev)) {
    nqos_set_skb_prio(skb);
    knolt_vcc_count_upstream(vcc, skb);
  }
  return ttyvcc_send_lowlevel(vcc, skb);
}

int pa_ttyvcc_transmit(void* vcc, sk_buff* skb) { return ttyvcc_send_lowlevel(static_cast<knolt_vcc*>(vcc), skb); }

// Returns 0 whenever the frame is gone, sent or dropped, and NETDEV_TX_BUSY only while the caller
// still owns it. A drop must not return busy, or the freed frame would be queued again.
int ttyvcc_net_xmit(sk_buff* skb) {
  knolt_vcc* vcc = READ_ONCE(knolt.tty_vcc);
  if (knolt_noforward() > 0 || !vcc || !knolt_vcc_sendable(vcc)) {
    drop_tx(skb);
    return 0;
  }
  knolt_vcc_trace_sent(vcc, skb, KMOD_PCAP_LINKTYPE_PPP);
  // Read beforehand because the channel may already have freed the frame when the call returns.
  const u32 len = skb->len;
  switch (ttychannel_xmit(skb->cb_ptr, skb)) {
    case 0:
      // Counted once it is taken: a busy frame comes again.
      stat_add(&knolt_ppptty.stats.tx_packets, 1);
      stat_add(&knolt_ppptty.stats.tx_bytes, len);
      return 0;
    case 1:
      // The channel suspended the queues; the kernel keeps the frame.
      return NETDEV_TX_BUSY;
    default:
      drop_tx(skb);
      return 0;
  }
}

netdev_tx_t ppptty_net_xmit(sk_buff* skb, net_device*) { return netdev_tx_t(ttyvcc_net_xmit(skb)); }

void ttyvcc_xmit_suspend() {
  if (net_device* dev = READ_ONCE(knolt.ppptty_dev)) netif_tx_stop_all_queues(dev);
}

void ttyvcc_xmit_resume() {
  // Waking schedules the queues, so a frame held while busy leaves now.
  if (net_device* dev = READ_ONCE(knolt.ppptty_dev)) netif_tx_wake_all_queues(dev);
}

void ttyvcc_receive_frame(void*, sk_buff* skb) {
  knolt_vcc* vcc = READ_ONCE(knolt.tty_vcc);
  if (!vcc || !knolt_vcc_is_attached(vcc)) {
    stat_add(&knolt_ppptty.stats.rx_dropped, 1);
    kfree_skb(skb);
    return;
  }
  kmod_packettrace(KMOD_PACKETTRACE_VCC(vcc->number), skb, KMOD_PCAP_LINKTYPE_PPP, 0);
  kskbtrace_receive(vcc->trace, skb);
  // A result of 0 means the accelerator took the frame: it must not be touched again, and the
  // counters below do not include it.
  if (vcc->pa_dev.pid >= 0 && tez_pa_dev_receive(&vcc->pa_dev, skb) == 0) return;
  stat_add(&knolt_ppptty.stats.rx_packets, 1);
  stat_add(&knolt_ppptty.stats.rx_bytes, skb->len);
  // Frames discarded here are already in rx_packets and do not count as rx_dropped.
  if (knolt_noforward() > 0 || !knolt_vcc_is_up(vcc)) {
    kfree_skb(skb);
    return;
  }
  tezsgc_count_skb(vcc->counters[KNOLT_VCC_CNT_DS_TOTAL], skb);
  knolt_vcc_receive_ppp(vcc, skb);
}

int ttyvcc_disconnect(dslinterface* iface) {
  if (!iface) return -1;
  dslinterface_disconnect(iface);
  return 0;
}

int bridge_vcc_send(void* ctx, sk_buff* skb) {
  auto* vcc = static_cast<knolt_vcc*>(ctx);
  if (knolt_noforward() > 0 || !knolt_vcc_sendable(vcc)) {
    kfree_skb(skb);
    return -1;
  }
  if (!skb->pa.flag && vcc->pa_bridge_node.pid >= 0) _tez_pa_dev_snoop_transmit(&vcc->pa_bridge_node, skb);
  knolt_note_voice(skb);
  // The pointer is read once and the state checked again, since the slot may be detached while the
  // frame is being snooped.
  knolt_vcc_send_fn send = READ_ONCE(vcc->send);
  if (!knolt_vcc_sendable(vcc) || !send) {
    kfree_skb(skb);
    return -1;
  }
  return send(vcc, DSLENCAP_RBE, skb);
}

int bridge_vccbundle_send(void* ctx, sk_buff* skb) {
  auto* b = static_cast<knolt_vccbundle*>(ctx);
  if (knolt_noforward() > 0 || !b->unicast) {
    kfree_skb(skb);
    return -1;
  }
  // The low bit of the first destination byte marks a group address. 0x01 and 0x33 go to the
  // multicast slot if there is one; 0xFF, taken as broadcast, and even values such as 0x02 go to
  // the unicast slot.
  const bool mc = skb->len >= 1 && (skb->data[0] & 1) && skb->data[0] != 0xFF;
  return bridge_vcc_send(mc && b->multicast ? b->multicast : b->unicast, skb);
}

void bridge_vcc_flush(void* ctx) {
  auto* vcc = static_cast<knolt_vcc*>(ctx);
  if (vcc->pa_dev.pid >= 0) tez_pa_flush_sessions_for_dev(&vcc->pa_dev);
}
