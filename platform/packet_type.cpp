// The receive path: the early receive hook, packet-type handlers by
// EtherType, and the sink standing for the kernel's own protocol stack.
#include <mutex>

#include "platform/bridge.h"
#include "platform/netdev_internal.h"
#include "platform/netdevice.h"
#include "platform/netfilter.h"
#include "platform/printk.h"
#include "platform/rcu.h"
#include "platform/xfrm.h"

namespace {

constexpr unsigned kPtypeHashSize = 16;
std::mutex ptype_lock;  // writers; readers walk under rcu_read_lock
packet_type* ptype_all = nullptr;
packet_type* ptype_base[kPtypeHashSize];
int (*early_recvhook)(sk_buff* skb) = nullptr;

packet_type** ptype_head(const packet_type* pt) {
  if (pt->type == cpu_to_be16(ETH_P_ALL)) return &ptype_all;
  return &ptype_base[be16_to_cpu(pt->type) & (kPtypeHashSize - 1)];
}

int stack_rcv(sk_buff* skb, net_device* dev, packet_type*, net_device*);
// The kernel's IPv4, ARP and IPv6 receivers, as one taker.
packet_type stack_packet_type = {be16(0), nullptr, stack_rcv, nullptr, nullptr};

bool stack_takes(be16 proto) {
  u16 p = be16_to_cpu(proto);
  return p == ETH_P_IP || p == ETH_P_ARP || p == ETH_P_IPV6;
}

int stack_rcv(sk_buff* skb, net_device* dev, packet_type*, net_device*) {
  // The stack drops frames for other hosts and its own looped frames.
  if (skb->pkt_type == PACKET_OTHERHOST || skb->pkt_type == PACKET_LOOPBACK) {
    kfree_skb(skb);
    return NET_RX_DROP;
  }
  skb = skb_share_check(skb, GFP_ATOMIC);
  if (!skb) {
    atomic_inc(&dev->rx_dropped);
    return NET_RX_DROP;
  }
  // A bridge's stack side is the router's own interface on that LAN: IP
  // frames it takes pass the LOCAL_IN hooks first. Other devices' stack
  // side is the router's routing stack, which forwards most of what it
  // takes; local-input rules are not theirs to judge it by.
  const u16 proto = be16_to_cpu(skb->protocol);
  if ((proto == ETH_P_IP || proto == ETH_P_IPV6) && netif_is_bridge_master(dev)) {
    if (!nf_hook(proto == ETH_P_IP ? NFPROTO_IPV4 : NFPROTO_IPV6, NF_INET_LOCAL_IN, dev_net(dev), skb, dev,
                 nullptr))
      return NET_RX_DROP;
  }
  // ESP (plain or in UDP 4500) for the hosted kernel's own addresses is its
  // XFRM's, on any device, before what the device's stack side does.
  if ((proto == ETH_P_IP || proto == ETH_P_IPV6) && xfrm_local_rcv(dev, skb)) return NET_RX_SUCCESS;
  platform::stack_receiver_fn fn = __atomic_load_n(&dev->stack_receiver, __ATOMIC_ACQUIRE);
  if (fn) {
    fn(dev, skb, dev->stack_receiver_ctx);
    return NET_RX_SUCCESS;
  }
  if (skb_queue_len_lockless(&dev->stack_queue) >= NETDEV_MAX_BACKLOG) {
    atomic_inc(&dev->rx_dropped);
    kfree_skb(skb);
    return NET_RX_DROP;
  }
  skb_queue_tail(&dev->stack_queue, skb);
  return NET_RX_SUCCESS;
}

inline int deliver_skb(sk_buff* skb, packet_type* pt, net_device* orig_dev) {
  atomic_inc(&skb->users);
  return pt->func(skb, skb->dev, pt, orig_dev);
}

}  // namespace

void dev_add_pack(packet_type* pt) {
  std::lock_guard<std::mutex> g(ptype_lock);
  packet_type** head = ptype_head(pt);
  pt->next = *head;
  rcu_assign_pointer(*head, pt);
}

void __dev_remove_pack(packet_type* pt) {
  std::lock_guard<std::mutex> g(ptype_lock);
  for (packet_type** p = ptype_head(pt); *p; p = &(*p)->next) {
    if (*p == pt) {
      // pt->next stays: a reader standing on pt walks on.
      rcu_assign_pointer(*p, pt->next);
      return;
    }
  }
  printk(KERN_WARNING "dev_remove_pack: %p not found\n", static_cast<void*>(pt));
}

void dev_remove_pack(packet_type* pt) {
  __dev_remove_pack(pt);
  synchronize_net();
}

void set_tez_early_recvhook(int (*hook)(sk_buff* skb)) { rcu_assign_pointer(early_recvhook, hook); }

int netif_receive_skb(sk_buff* skb) {
  local_bh_disable();
  rcu_read_lock();
  int ret = platform::__netif_receive_skb(skb);
  rcu_read_unlock();
  local_bh_enable();
  return ret;
}

be16 eth_type_trans(sk_buff* skb, net_device* dev) {
  skb->dev = dev;
  skb_reset_mac_header(skb);
  if (skb->len < ETH_HLEN) {
    skb->pkt_type = PACKET_OTHERHOST;
    return be16(0);
  }
  const ethhdr* eth = reinterpret_cast<const ethhdr*>(skb->data);
  __skb_pull(skb, ETH_HLEN);
  if (eth->h_dest[0] & 1) {
    skb->pkt_type = memcmp(eth->h_dest, dev->broadcast, ETH_ALEN) == 0 ? PACKET_BROADCAST : PACKET_MULTICAST;
  } else if (memcmp(eth->h_dest, dev->dev_addr, ETH_ALEN) != 0) {
    skb->pkt_type = PACKET_OTHERHOST;
  }
  u16 proto = get_be16(eth->h_proto);
  if (proto >= ETH_P_802_3_MIN) return cpu_to_be16(proto);
  // Novell's raw 802.3 frames start with FF FF; the rest is 802.2 LLC.
  if (skb->len >= 2 && skb->data[0] == 0xFF && skb->data[1] == 0xFF) return cpu_to_be16(ETH_P_802_3);
  return cpu_to_be16(ETH_P_802_2);
}

namespace platform {

int __netif_receive_skb(sk_buff* skb) {
  net_device* orig_dev = skb->dev;
  if (!orig_dev) {
    kfree_skb(skb);
    return NET_RX_DROP;
  }
  skb_reset_network_header(skb);
  if (!skb_transport_header_was_set(skb)) skb_reset_transport_header(skb);
  if (skb_mac_header_was_set(skb)) skb_reset_mac_len(skb);
  skb->skb_iif = orig_dev->ifindex;

  int (*hook)(sk_buff*) = rcu_dereference(early_recvhook);
  if (hook && hook(skb)) return NET_RX_SUCCESS;

  packet_type* pt_prev = nullptr;
  for (packet_type* pt = rcu_dereference(ptype_all); pt; pt = rcu_dereference(pt->next)) {
    if (pt->dev && pt->dev != orig_dev) continue;
    if (pt_prev) deliver_skb(skb, pt_prev, orig_dev);
    pt_prev = pt;
  }
  if (rx_handler_func_t* rx_handler = rcu_dereference(orig_dev->rx_handler)) {
    if (pt_prev) {
      deliver_skb(skb, pt_prev, orig_dev);
      pt_prev = nullptr;
    }
    switch (rx_handler(&skb)) {
      case RX_HANDLER_CONSUMED:
        return NET_RX_SUCCESS;
      case RX_HANDLER_PASS:
        break;
      default:
        // Another round or exact delivery: not made by any handler here.
        kfree_skb(skb);
        return NET_RX_DROP;
    }
  }
  be16 type = skb->protocol;
  for (packet_type* pt = rcu_dereference(ptype_base[be16_to_cpu(type) & (kPtypeHashSize - 1)]); pt;
       pt = rcu_dereference(pt->next)) {
    if (pt->type != type || (pt->dev && pt->dev != orig_dev)) continue;
    if (pt_prev) deliver_skb(skb, pt_prev, orig_dev);
    pt_prev = pt;
  }
  if (stack_takes(type)) {
    if (pt_prev) deliver_skb(skb, pt_prev, orig_dev);
    pt_prev = &stack_packet_type;
  }
  if (pt_prev) return pt_prev->func(skb, skb->dev, pt_prev, orig_dev);
  atomic_inc(&orig_dev->rx_dropped);
  kfree_skb(skb);
  return NET_RX_DROP;
}

void stack_sink_purge(net_device* dev) { skb_queue_purge(&dev->stack_queue); }

sk_buff_head* netdev_stack_queue(net_device* dev) { return &dev->stack_queue; }

void netdev_set_stack_receiver(net_device* dev, stack_receiver_fn fn, void* ctx) {
  dev->stack_receiver_ctx = ctx;
  __atomic_store_n(&dev->stack_receiver, fn, __ATOMIC_RELEASE);
  if (fn) skb_queue_purge(&dev->stack_queue);
}

}  // namespace platform
