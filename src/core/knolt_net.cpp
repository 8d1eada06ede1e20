// The core's network devices. A LAN-facing routing device hands what the
// kernel routes to it into its routing datapipe and gives the kernel what
// the WAN delivers; both ways may go through per-processor queues drained
// by the device's NAPI poll of that processor, so work stays where the
// packet was produced.
#include "core/knolt_net.h"

#include <algorithm>
#include <cstring>

#include "core/knolt.h"
#include "datapipe/datapipe.h"
#include "datapipe/dphelper.h"
#include "ipv6/ipv6_ops.h"
#include "lan/igmpcompr.h"
#include "nat/nat_core.h"
#include "platform/errno.h"
#include "platform/generic_ct.h"
#include "platform/kskbtrace.h"
#include "platform/printk.h"
#include "platform/procfs.h"
#include "platform/rcu.h"
#include "platform/sched.h"
#include "platform/slab.h"
#include "platform/smp.h"
#include "platform/tez_pa.h"
#include "platform/time.h"
#include "qos/nqos.h"
#include "qos/nqos_standin.h"
#include "qos/tezcounter.h"
#include "support/kmod_packettrace.h"
#include "support/xxxmsg.h"

knolt_wandev knolt_adsl;
knolt_wandev knolt_ppptty;

namespace {

constexpr u16 kTraceLinkRaw = 14;  // pcap: raw IP

const net_device_ops knolt_netdev_ops = {nullptr, nullptr, knolt_net_open, knolt_net_close, knolt_net_xmit,
                                         knolt_net_stats};

int adsl_net_open(net_device* dev);
int adsl_net_close(net_device* dev);
int wandev_open(net_device* dev);
int wandev_close(net_device* dev);
int ingress_open(net_device* dev);

const net_device_ops adsl_netdev_ops = {nullptr, nullptr, adsl_net_open, adsl_net_close, adsl_net_xmit,
                                        adsl_net_stats};
const net_device_ops ppptty_netdev_ops = {nullptr, nullptr, wandev_open, wandev_close, ppptty_net_xmit,
                                          ppptty_net_stats};
const net_device_ops ingress0_netdev_ops = {nullptr, nullptr, ingress_open, wandev_close, ingress_net_xmit,
                                            nullptr};

// Counters of several processors: single relaxed atomic adds.
inline void stat_add(u64* v, u64 n) { __atomic_fetch_add(v, n, __ATOMIC_RELAXED); }

// Two independent switches: noforward above 0 shuts the roads for a while, net_attached at 0 shuts
// them before attach and from teardown on. The result can be out of date at once, so teardown also
// waits with synchronize_net.
bool roads_closed() { return knolt_noforward() > 0 || !READ_ONCE(knolt.net_attached); }

// Takes over the packet: it is counted and freed, and the caller must not touch it again. rx_drop
// does the same for the other direction.
void tx_drop(netiface* rec, sk_buff* skb) {
  stat_add(&rec->stats.tx_dropped, 1);
  kfree_skb(skb);
}
void rx_drop(netiface* rec, sk_buff* skb) {
  stat_add(&rec->stats.rx_dropped, 1);
  kfree_skb(skb);
}

// The IPv4 header when the packet starts with a whole one.
const u8* ipv4_header(const sk_buff* skb) {
  // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, 0x46 gives 24. Less than 20,
  // or more than the packet holds, is refused, so callers may read the fixed fields of the result.
  if (skb->len < 20 || (skb->data[0] >> 4) != 4) return nullptr;
  const unsigned ihl = (skb->data[0] & 0x0F) * 4u;
  if (ihl < 20 || ihl > skb->len) return nullptr;
  return skb->data;
}

// Accepts null, so IPv6 packets and broken headers simply count as not IGMP.
bool is_igmp(const u8* iph) { return iph && iph[9] == 2; }

void rec_init_queues(netiface* rec) {
  for_each_possible_cpu(cpu) {
    skb_queue_head_init(&rec->rxq[cpu]);
    skb_queue_head_init(&rec->txq[cpu]);
  }
}

// Copes with a half-built record, where some arrays are null, and with a second call, since the
// pointers are cleared. The device must be closed by then: its poll walks these queues and its
// contexts lie in rec->napi.
void rec_free_queues(netiface* rec) {
  if (rec->rxq)
    for_each_possible_cpu(cpu) skb_queue_purge(&rec->rxq[cpu]);
  if (rec->txq)
    for_each_possible_cpu(cpu) skb_queue_purge(&rec->txq[cpu]);
  kfree(rec->rxq);
  kfree(rec->txq);
  kfree(rec->napi);
  rec->rxq = rec->txq = nullptr;
  rec->napi = nullptr;
}

// A point-to-point device without link address that frees itself when
// unregistered.
void ptp_setup(net_device* dev, const net_device_ops* ops, unsigned mtu, unsigned short type, u32 txqlen) {
  dev->netdev_ops = ops;
  dev->mtu = mtu;
  dev->type = type;
  dev->flags = KNOLT_NET_FLAGS;
  dev->tx_queue_len = txqlen;
  dev->addr_len = 0;
  // unregister_netdev ends up freeing the device through this, so after a successful registration
  // nobody calls free_netdev; only the failure path of register_netdev does.
  dev->destructor = free_netdev;
}
void knolt_net_setup(net_device* dev) {
  ptp_setup(dev, &knolt_netdev_ops, KNOLT_NET_MTU, ARPHRD_PPP, KNOLT_NET_TXQLEN);
}
void adsl_setup(net_device* dev) { ptp_setup(dev, &adsl_netdev_ops, KNOLT_ADSL_MTU, ARPHRD_ATM, KNOLT_ADSL_TXQLEN); }
void ppptty_setup(net_device* dev) {
  ptp_setup(dev, &ppptty_netdev_ops, KNOLT_ADSL_MTU, ARPHRD_ATM, KNOLT_ADSL_TXQLEN);
}

void ingress_setup(net_device* dev) {
  ether_setup(dev);
  dev->netdev_ops = &ingress0_netdev_ops;
  dev->mtu = KNOLT_NET_MTU;
  dev->flags = KNOLT_INGRESS_FLAGS;
  dev->tx_queue_len = KNOLT_INGRESS_TXQLEN;
  dev->destructor = free_netdev;
}

int wandev_open(net_device* dev) {
  netif_tx_start_all_queues(dev);
  return 0;
}
int wandev_close(net_device* dev) {
  netif_tx_stop_all_queues(dev);
  return 0;
}
int ingress_open(net_device* dev) { return wandev_open(dev); }

int adsl_net_open(net_device* dev) {
  netif_tx_start_all_queues(dev);
  napi_enable(&knolt_adsl.napi);
  return 0;
}
int adsl_net_close(net_device* dev) {
  napi_disable(&knolt_adsl.napi);
  netif_tx_stop_all_queues(dev);
  return 0;
}

// A device that already exists counts as success, so a repeated setup keeps it. The shared pointer
// in *slot is written only after registration, so its readers never meet a half-made device.
int wandev_create(knolt_wandev* w, net_device** slot, const char* name, void (*setup)(net_device*),
                  bool with_napi) {
  if (w->dev) return 0;
  net_device* dev = alloc_netdev(0, name, NET_NAME_UNKNOWN, setup);
  if (!dev) return -ENOMEM;
  if (with_napi) {
    netif_napi_add(dev, &w->napi, adsl_poll, KNOLT_ADSL_NAPI_WEIGHT);
    w->napi_added = 1;
  }
  if (int err = register_netdev(dev)) {
    if (with_napi) netif_napi_del(&w->napi);
    w->napi_added = 0;
    free_netdev(dev);
    return err;
  }
  w->dev = dev;
  WRITE_ONCE(*slot, dev);
  return 0;
}

void wandev_destroy(knolt_wandev* w, net_device** slot) {
  net_device* dev = w->dev;
  if (!dev) return;
  // Both pointers go before the device does, so new readers find null rather than a device about
  // to be freed.
  WRITE_ONCE(*slot, nullptr);
  WRITE_ONCE(w->dev, nullptr);
  unregister_netdev(dev);
  if (w->napi_added) netif_napi_del(&w->napi);
  *w = knolt_wandev{};
}

// Moves up to n packets of a queue to a private list under its lock.
unsigned move_to_tmp(sk_buff_head* q, sk_buff_head* tmp, unsigned n) {
  unsigned moved = 0;
  spin_lock(&q->lock);
  while (moved < n) {
    sk_buff* skb = __skb_dequeue(q);
    if (!skb) break;
    __skb_queue_tail(tmp, skb);
    moved++;
  }
  spin_unlock(&q->lock);
  return moved;
}

int recv_on(netiface* rec, net_device* dev, sk_buff* skb);

// Delivery towards the LAN on the record's device: through this
// processor's receive queue and the NAPI poll, or at once.
void deliver_to_lan(netiface* rec, sk_buff* skb) {
  if (roads_closed()) {
    // Freed without counting: a closed road is a state of the whole module, not a drop of this
    // record.
    kfree_skb(skb);
    return;
  }
  net_device* dev = READ_ONCE(rec->dev);
  if (!dev || !netif_running(dev)) {
    rx_drop(rec, skb);
    return;
  }
  if (!rec->rx_napi) {
    // recv_on has used up the packet whatever it returns; only the counter is left to do.
    if (recv_on(rec, dev, skb) != NET_RX_SUCCESS) stat_add(&rec->stats.rx_dropped, 1);
    return;
  }
  // From here to the schedule the task must stay on one processor, or the packet would sit in one
  // processor's queue while another one's poll is woken.
  preempt_disable();
  const unsigned cpu = smp_processor_id();
  sk_buff_head* q = &rec->rxq[cpu];
  spin_lock(&q->lock);
  // The transmit queue length of the device bounds the receive queue as well; a packet that meets
  // a full queue is the one dropped.
  if (skb_queue_len(q) >= dev->tx_queue_len) {
    spin_unlock(&q->lock);
    preempt_enable();
    rx_drop(rec, skb);
    return;
  }
  __skb_queue_tail(q, skb);
  spin_unlock(&q->lock);
  napi_schedule(&rec->napi[cpu]);
  preempt_enable();
}

}  // namespace

netiface* knolt_netiface_of(const net_device* dev) {
  // The ops pointer tells the core's own LAN devices from others. Without this check the private
  // area of a foreign device would be read as a record pointer.
  if (!dev || dev->netdev_ops != &knolt_netdev_ops) return nullptr;
  return *static_cast<netiface**>(netdev_priv(dev));
}

int knolt_netiface_create_dev(netiface* rec) {
  if (rec->dev) return 0;
  // One queue pair and one NAPI context for each possible processor number, zeroed. The checks are
  // gathered below: if one allocation fails no device is made, and the arrays that did succeed are
  // freed together.
  rec->rxq = static_cast<sk_buff_head*>(kcalloc(NR_CPUS, sizeof(sk_buff_head), GFP_KERNEL));
  rec->txq = static_cast<sk_buff_head*>(kcalloc(NR_CPUS, sizeof(sk_buff_head), GFP_KERNEL));
  rec->napi = static_cast<napi_struct*>(kcalloc(NR_CPUS, sizeof(napi_struct), GFP_KERNEL));
  net_device* dev = nullptr;
  if (rec->rxq && rec->txq && rec->napi)
    dev = alloc_netdev(sizeof(netiface*), rec->name, NET_NAME_UNKNOWN, knolt_net_setup);
  if (!dev) {
    rec_free_queues(rec);
    return -ENOMEM;
  }
  // Queues, back pointer and NAPI contexts must be ready before register_netdev, since from then
  // on others can open the device or ask for its counters.
  rec_init_queues(rec);
  *static_cast<netiface**>(netdev_priv(dev)) = rec;
  for_each_possible_cpu(cpu) netif_napi_add(dev, &rec->napi[cpu], netiface_poll, KNOLT_NET_NAPI_WEIGHT);
  if (int err = register_netdev(dev)) {
    free_netdev(dev);  // deletes the NAPI contexts
    rec_free_queues(rec);
    return err;
  }
  rtnl_lock();
  int err = dev_open(dev);
  rtnl_unlock();
  if (err) {
    // The device is registered by now, so unregistering also frees it; the queues go only
    // afterwards.
    unregister_netdev(dev);
    rec_free_queues(rec);
    return err;
  }
  // Published last: until then deliver_to_lan sees no device and drops, so nothing is queued
  // before the contexts are enabled by the open.
  WRITE_ONCE(rec->dev, dev);
  return 0;
}

void knolt_net_attach() {
  // The hook is in place before the roads open; knolt_net_exit takes the two back in the opposite
  // order.
  nqos_set_igmp_snoop_hook(igmp_recv_snoop_hook);
  WRITE_ONCE(knolt.net_attached, 1);
}

int knolt_net_open(net_device* dev) {
  // The record comes from the private area, because knolt_netiface_create_dev opens the device
  // before it sets rec->dev.
  netiface* rec = knolt_netiface_of(dev);
  netif_tx_start_all_queues(dev);
  if (rec && rec->napi)
    for_each_possible_cpu(cpu) napi_enable(&rec->napi[cpu]);
  return 0;
}

int knolt_net_close(net_device* dev) {
  netiface* rec = knolt_netiface_of(dev);
  if (rec && rec->napi)
    for_each_possible_cpu(cpu) napi_disable(&rec->napi[cpu]);
  netif_tx_stop_all_queues(dev);
  return 0;
}

net_device_stats* knolt_net_stats(net_device* dev) {
  netiface* rec = knolt_netiface_of(dev);
  if (!rec) return nullptr;
  // The 64-bit counters are copied into the device's own structure at each request, narrowed to
  // the width target_ulong gives.
  net_device_stats* s = &dev->stats;
  s->rx_packets = target_ulong(rec->stats.rx_packets);
  s->tx_packets = target_ulong(rec->stats.tx_packets);
  s->rx_bytes = target_ulong(rec->stats.rx_bytes);
  s->tx_bytes = target_ulong(rec->stats.tx_bytes);
  s->rx_errors = target_ulong(rec->stats.rx_errors);
  s->tx_errors = target_ulong(rec->stats.tx_errors);
  s->rx_dropped = target_ulong(rec->stats.rx_dropped);
  s->tx_dropped = target_ulong(rec->stats.tx_dropped);
  return s;
}

// Answers NETDEV_TX_OK in every case, also after a drop: the packet has been taken over, and the
// kernel must not offer it again.
netdev_tx_t knolt_net_xmit(sk_buff* skb, net_device* dev) {
  netiface* rec = knolt_netiface_of(dev);
  if (!rec) {
    kfree_skb(skb);
    return NETDEV_TX_OK;
  }
  if (roads_closed()) {
    tx_drop(rec, skb);
    return NETDEV_TX_OK;
  }
  // In local-only mode a packet without a socket, such as a forwarded one, is dropped here.
  if ((READ_ONCE(dslglob.mode) & DSLIFACEGLOB_MODE_LOCALONLY) && !skb->sk) {
    tx_drop(rec, skb);
    return NETDEV_TX_OK;
  }
  if (skb_headroom(skb) < rec->linkhdrlen) {
    WARN_ONCE(true, "%s: headroom %u below link header %u: packet copied\n", dev->name, skb_headroom(skb),
              unsigned(rec->linkhdrlen));
    sk_buff* copy = skb_realloc_headroom(skb, rec->linkhdrlen);
    consume_skb(skb);
    if (!copy) {
      stat_add(&rec->stats.tx_dropped, 1);
      return NETDEV_TX_OK;
    }
    skb = copy;
  } else {
    // An input interface of 0 marks a packet as local for the queue limit below. This must precede
    // the copy, because skb_copy does not carry the socket over.
    if (skb->sk || skb->skb_iif == dev->ifindex) skb->skb_iif = 0;
    // The pipe writes into the packet, so data or a head that others still hold is copied first.
    if (skb_shared(skb) || skb_cloned(skb)) {
      sk_buff* copy = skb_copy(skb, GFP_ATOMIC);
      consume_skb(skb);
      if (!copy) {
        stat_add(&rec->stats.tx_dropped, 1);
        return NETDEV_TX_OK;
      }
      skb = copy;
    }
  }
  if (!rec->tx_napi) {
    netiface_send_packet(rec, skb);
    return NETDEV_TX_OK;
  }
  // Local packets may pass a full queue, so the router's own traffic still
  // leaves under load; twice the length bounds what they can pile up.
  preempt_disable();
  const unsigned cpu = smp_processor_id();
  sk_buff_head* q = &rec->txq[cpu];
  spin_lock(&q->lock);
  const u32 len = skb_queue_len(q);
  const bool forwarded = skb->skb_iif != 0;
  // With a tx_queue_len of 100, forwarded packets are refused from 100 waiting ones on, local
  // packets from 200 on.
  if ((forwarded && len >= dev->tx_queue_len) || len >= 2 * dev->tx_queue_len) {
    spin_unlock(&q->lock);
    tx_drop(rec, skb);
  } else {
    __skb_queue_tail(q, skb);
    spin_unlock(&q->lock);
  }
  // Scheduled after a drop as well, since a full queue is what most needs a poll.
  napi_schedule(&rec->napi[cpu]);
  preempt_enable();
  return NETDEV_TX_OK;
}

void netiface_send_packet(netiface* rec, sk_buff* skb) {
  // Asked again, because a packet may have waited in the queue while the roads were closed.
  if (roads_closed()) {
    tx_drop(rec, skb);
    return;
  }
  // The control block still holds the kernel's data. It has to be cleared before l4proto is
  // written through DP_PACKET_CB below.
  memset(skb->cb, 0, sizeof skb->cb);
  skb->cb_ptr = nullptr;
  // What the kernel's stack left on the packet is of no use to the pipe.
  nf_reset(skb);
  skb_dst_drop(skb);
  knolt_skb_fix_tstamp(skb);
  skb_reset_network_header(skb);
  const u8 version = skb->len ? skb->data[0] >> 4 : 0;
  const u8* iph = nullptr;
  if (version == 4) {
    iph = ipv4_header(skb);
    if (!iph) {
      tx_drop(rec, skb);
      return;
    }
    skb_set_transport_header(skb, (iph[0] & 0x0F) * 4);
    skb->protocol = cpu_to_be16(ETH_P_IP);
    DP_PACKET_CB(skb)->l4proto = iph[9];
  } else if (version == 6 && skb->len >= 40) {
    u8 nexthdr = skb->data[6];
    // nexthdr goes in as the first header's type and comes out as the type found at the returned
    // offset. When the chain cannot be followed, the fixed header's end at 40 and its own
    // next-header byte are used, read anew because the call may have changed the variable.
    int off = ip6_skip_exthdr(skb, 40, &nexthdr);
    if (off < 0) {
      off = 40;
      nexthdr = skb->data[6];
    }
    skb_set_transport_header(skb, off);
    skb->protocol = cpu_to_be16(ETH_P_IPV6);
    DP_PACKET_CB(skb)->l4proto = nexthdr;
  } else {
    tx_drop(rec, skb);
    return;
  }
  kmod_packettrace(0, skb, kTraceLinkRaw, 1);
  kskbtrace_send(rec->trace, skb);
  // IGMP ends here: it is shown to the record's IGMP handler if there is one, then freed. It
  // neither enters the pipe nor counts as sent.
  if (is_igmp(iph)) {
    if (rec->igmp) igmpcompr_snd_snoop(rec->igmp, nullptr, skb, iph);
    consume_skb(skb);
    return;
  }
  nqos_local_classify(skb);
  nqos_set_tos(skb);
  nqos_set_forwardmark(skb);
  datapipe* dp = rec->pipe;
  if (!dp) {
    tx_drop(rec, skb);
    return;
  }
  datapipe_flow* flow = version == 4 ? dp_iproute_get_snd_flow(dp, skb) : dp_ip6_route_get_snd_flow(dp, skb);
  // The packet gets the flow's connection entry early when the chain for its IP version is
  // connected and the route choice still holds. Otherwise it goes into the pipe with whatever
  // entry it had.
  if (flow && flow->dp && flow->gct) {
    dpmodchain* chain = version == 4 ? &flow->dp->ipv4chain : &flow->dp->ipv6chain;
    // Flow flag 1: inbound or PCP-mapped, not tied to the route choice.
    const bool route_ok = (flow->flag & 1) || flow->route_version == dp->route_version;
    if (route_ok && dpmodchain_get_connstatus(chain) == DP_CONN_CONNECTED && skb->gct != flow->gct) {
      if (skb->gct) {
        WARN_ONCE(true, "%s: packet carried another connection entry\n", rec->name);
        skb_release_generic_ct(skb);
      }
      // The reference is taken for the packet, which gives it back when its entry is released.
      generic_ct_get(flow->gct);
      skb_set_generic_ct(skb, flow->gct);
    }
  }
  // Counted before the hand-over: after dp_snd_packet the packet and its length may no longer be
  // read.
  stat_add(&rec->stats.tx_packets, 1);
  stat_add(&rec->stats.tx_bytes, skb->len);
  tezcounter_handle_snd_packet(skb);
  dp_snd_packet(dp, skb);
}

void dslcb_netiface_recv_ip_packet(netiface* rec, sk_buff* skb) { deliver_to_lan(rec, skb); }

int netiface_recv_packet(netiface* rec, sk_buff* skb) {
  net_device* dev = READ_ONCE(rec->dev);
  if (!dev) {
    kfree_skb(skb);
    return NET_RX_DROP;
  }
  return recv_on(rec, dev, skb);
}

namespace {

// The device is the caller's: the one it checked, or its NAPI context's,
// so that a record losing its device meanwhile never sends a packet
// nowhere.
int recv_on(netiface* rec, net_device* dev, sk_buff* skb) {
  // The bytes were used by the pipe and its neighbours; the kernel's stack expects to find them
  // cleared.
  memset(skb->cb, 0, sizeof skb->cb);
  skb->cb_ptr = nullptr;
  const u8 version = skb->len ? skb->data[0] >> 4 : 0;
  if (version != 4 && version != 6) {
    kfree_skb(skb);
    return NET_RX_DROP;
  }
  // A version 4 packet with a bad header is not dropped here: it merely skips the IGMP look and is
  // left to the kernel to judge.
  const u8* iph = version == 4 ? ipv4_header(skb) : nullptr;
  if (is_igmp(iph) && rec->igmp) igmpcompr_rcv_snoop(rec->igmp, skb, iph);
  skb->pkt_type = PACKET_HOST;
  skb->ip_summed = CHECKSUM_NONE;
  skb->dev = dev;
  skb->protocol = cpu_to_be16(version == 4 ? ETH_P_IP : ETH_P_IPV6);
  skb_reset_mac_header(skb);
  skb_reset_network_header(skb);
  skb_reset_transport_header(skb);
  kmod_packettrace(0, skb, kTraceLinkRaw, 0);
  kskbtrace_receive(rec->trace, skb);
  tezcounter_handle_rcv_packet(skb);
  // Saved now, because netif_receive_skb consumes the packet.
  const unsigned len = skb->len;
  const int r = netif_receive_skb(skb);
  if (r == NET_RX_SUCCESS) {
    stat_add(&rec->stats.rx_packets, 1);
    stat_add(&rec->stats.rx_bytes, len);
  }
  return r;
}

}  // namespace

int netiface_poll(napi_struct* napi, int budget) {
  netiface* rec = knolt_netiface_of(napi->dev);
  if (!rec || budget <= 0) {
    napi_complete_done(napi, 0);
    return 0;
  }
  // The contexts lie in one array indexed by processor, so the distance from its start is the
  // processor number and picks the matching queues.
  const unsigned cpu = unsigned(napi - rec->napi);
  sk_buff_head* rxq = &rec->rxq[cpu];
  sk_buff_head* txq = &rec->txq[cpu];
  // Neither direction may take more than half the budget at a time, so a flood one way cannot
  // starve the other. The minimum of 1 keeps a budget of 1 moving.
  const int half = std::max(1, budget / 2);
  int done = 0;
  sk_buff_head tmp;
  __skb_queue_head_init(&tmp);
  for (;;) {
    int round = 0;
    // With a budget of 64, 50 packets received and 10 to send: the first round takes 32 and 10,
    // the second 18 and 0, the third finds nothing. That makes 60, below the budget, so polling
    // ends.
    int n = std::min(half, budget - done);
    round += int(move_to_tmp(rxq, &tmp, unsigned(n)));
    while (sk_buff* skb = __skb_dequeue(&tmp))
      if (recv_on(rec, napi->dev, skb) != NET_RX_SUCCESS) stat_add(&rec->stats.rx_dropped, 1);
    n = std::min(half, budget - done - round);
    const int sent = int(move_to_tmp(txq, &tmp, unsigned(n)));
    while (sk_buff* skb = __skb_dequeue(&tmp)) netiface_send_packet(rec, skb);
    round += sent;
    done += round;
    if (done >= budget || round == 0) break;
  }
  if (done < budget) {
    napi_complete_done(napi, done);
    // A packet queued after the last round, while this context still counted as scheduled, may
    // have woken nobody; looking once more after completion catches it. A context being disabled
    // is not scheduled again, or closing the device would have to wait for it.
    if ((!skb_queue_empty_lockless(rxq) || !skb_queue_empty_lockless(txq)) && !napi_disable_pending(napi))
      napi_schedule(napi);
  }
  return done;
}

netdev_tx_t ingress_net_xmit(sk_buff* skb, net_device* dev) {
  // The sender leaves the record's index plus 1 in the control block, so 1 means netifaces[0] and
  // 0 means no record. The range check keeps a stray byte from reaching outside the array.
  const u8 mark = u8(skb->cb[KNOLT_INGRESS_CB_RECORD]);
  netiface* rec = mark >= 1 && mark <= NETIFACE_MAX ? &dslglob.netifaces[mark - 1] : nullptr;
  if (roads_closed() || !rec) {
    kfree_skb(skb);
    return NETDEV_TX_OK;
  }
  const int pid = tez_pa_netdev_pid(dev);
  if (READ_ONCE(knolt.with_ingress_shaping) || (skb->priority & 0xFFFFu) == 5) {
    if (pid >= 0 && skb->pa.flag == 0) _tez_pa_dev_pid_snoop_transmit(pid, skb);
    tez_pa_reset_skb(skb);
  }
  // The Ethernet header served only the way through this device; the LAN side takes bare IP
  // packets.
  if (!skb_pull(skb, ETH_HLEN)) {
    kfree_skb(skb);
    return NETDEV_TX_OK;
  }
  skb->vlan_tci = 0;
  // On 0 the packet has been taken over and must not be touched here again.
  if (pid >= 0 && tez_pa_dev_pid_receive(pid, skb) == 0) return NETDEV_TX_OK;
  skb->cb[KNOLT_INGRESS_CB_RECORD] = 0;
  deliver_to_lan(rec, skb);
  return NETDEV_TX_OK;
}

void igmp_send(void* ctx, sk_buff* skb) {
  auto* rec = static_cast<netiface*>(ctx);
  if (roads_closed()) {
    tx_drop(rec, skb);
    return;
  }
  // Replaces the low byte and keeps the high one, so 0x1234 becomes 0x1209. Done before the
  // classification that follows.
  dp_skb_classfield(skb) = u16((dp_skb_classfield(skb) & 0xFF00u) | 9u);
  nqos_local_classify(skb);
  nqos_set_tos(skb);
  nqos_set_forwardmark(skb);
  if (!rec->pipe) {
    tx_drop(rec, skb);
    return;
  }
  dp_snd_packet(rec->pipe, skb);
}

void igmp_recv_snoop_hook(sk_buff* skb, const u8* iph) {
  // One IGMP packet is shown to each record that has both a device and an IGMP handler. The packet
  // itself stays with the caller.
  for (netiface& rec : dslglob.netifaces)
    if (READ_ONCE(rec.dev) && rec.igmp) igmpcompr_snd_snoop(rec.igmp, nullptr, skb, iph);
}

net_device_stats* adsl_net_stats(net_device*) { return &knolt_adsl.stats; }
net_device_stats* ppptty_net_stats(net_device*) { return &knolt_ppptty.stats; }

int adsl_net_setup() { return wandev_create(&knolt_adsl, &knolt.adsl_dev, "adsl", adsl_setup, true); }
void adsl_net_exit() { wandev_destroy(&knolt_adsl, &knolt.adsl_dev); }
int ppptty_net_setup() { return wandev_create(&knolt_ppptty, &knolt.ppptty_dev, "ppptty", ppptty_setup, false); }
void ppptty_net_exit() { wandev_destroy(&knolt_ppptty, &knolt.ppptty_dev); }

// Every failure returns 0, so the module loads without the device; knolt.ingress_dev then stays
// null.
int knolt_ingress_init() {
  static const u8 hwaddr[ETH_ALEN] = {2, 2, 2, 2, 2, 2};
  net_device* dev = alloc_netdev(4, "ing0", NET_NAME_UNKNOWN, ingress_setup);
  if (!dev) {
    errmsg("malloc(%zu) failed", sizeof(net_device) + 4);  // shaping then delivers directly
    return 0;
  }
  memcpy(dev->dev_addr, hwaddr, ETH_ALEN);
  if (register_netdev(dev)) {
    // A device that failed to register is freed by hand; its destructor runs only on
    // unregistering.
    free_netdev(dev);
    return 0;
  }
  const bool pa = tez_pa_dev_register(dev) == 0;
  if (pa) {
    static const u32 ecfg[TEZ_PA_ECFG_WORDS] = {3, 32, 0, 0, 0, 0, 0};
    tez_pa_pid_set_ecfg(tez_pa_netdev_pid(dev), ecfg);
  }
  rtnl_lock();
  const int err = dev_open(dev);
  rtnl_unlock();
  if (err) {
    // Undone in reverse order, since unregister_netdev frees the device that the first call still
    // needs.
    if (pa) tez_pa_netdev_unregister(dev);
    unregister_netdev(dev);
    return 0;
  }
  WRITE_ONCE(knolt.ingress_dev, dev);
  return 0;
}

void knolt_ingress_exit() {
  net_device* dev = knolt.ingress_dev;
  if (!dev) return;
  // Cleared first, so that no new packet is directed to a device that is going away.
  WRITE_ONCE(knolt.ingress_dev, nullptr);
  if (tez_pa_netdev_pid(dev) >= 0) tez_pa_netdev_unregister(dev);
  unregister_netdev(dev);
}

// Devices go first, closed and unregistered, so that no transmit or poll
// can still meet the queues or the pipe that go after them.
void knolt_net_exit() {
  WRITE_ONCE(knolt.net_attached, 0);
  nqos_set_igmp_snoop_hook(nullptr);
  // Roads that saw the devices attached end before the records change.
  synchronize_net();
  for (netiface& rec : dslglob.netifaces) {
    if (net_device* dev = rec.dev) {
      // deliver_to_lan and netiface_recv_packet find null from now on and free their packets.
      WRITE_ONCE(rec.dev, nullptr);
      unregister_netdev(dev);
      for_each_possible_cpu(cpu) netif_napi_del(&rec.napi[cpu]);
    }
    // Runs also for a record without a device; its null arrays are simply passed over.
    rec_free_queues(&rec);
    // The pipe goes only after the queues are purged, as queued packets were bound for it. Without
    // dpenv there is no datapipe layer left to destroy it through.
    if (rec.pipe && dpenv) dp_destroy(rec.pipe);
    if (rec.trace) kskbtrace_free(rec.trace);
    if (rec.procdir) cprocfs_delete_dir(rec.procdir);
    if (rec.igmp) igmpcompr_exit(rec.igmp);
    // Back to the initial state, so a second call finds nothing to release and a later setup
    // starts afresh.
    rec = netiface{};
  }
}
