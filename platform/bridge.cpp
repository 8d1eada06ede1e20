// Bridges: the port receive handler, learning and forwarding, and the
// bridge device whose stack side sends out through the ports.
#include "platform/bridge.h"

#include <cstring>

#include "platform/errno.h"
#include "platform/netdev_internal.h"
#include "platform/netfilter.h"
#include "platform/printk.h"
#include "platform/random.h"
#include "platform/skbuff.h"
#include "platform/slab.h"
#include "platform/time.h"

namespace {

bool is_bridge_dev(const net_device* dev);
net_bridge* bridge_of(const net_device* dev);

net_bridge* bridge_of(const net_device* dev) { return static_cast<net_bridge*>(netdev_priv(dev)); }

u32 fdb_hash(const u8* a) { return (u32(a[3]) ^ u32(a[4]) * 31u ^ u32(a[5]) * 131u) % BR_FDB_BUCKETS; }

bool fdb_fresh(const net_bridge_fdb_entry* f) { return time_before(jiffies, f->updated + BR_FDB_AGEING); }

// The port a unicast address was last seen on, while fresh; *local when
// the bridge's own side sent from it (no port).
net_bridge_port* fdb_lookup(net_bridge* br, const u8* addr, bool* local = nullptr) {
  if (local) *local = false;
  SpinLockBh g(&br->fdb_lock);
  for (net_bridge_fdb_entry* f = br->fdb[fdb_hash(addr)]; f; f = f->next)
    if (!memcmp(f->addr, addr, ETH_ALEN)) {
      if (!fdb_fresh(f)) return nullptr;
      if (local) *local = !f->dst;
      return f->dst;
    }
  return nullptr;
}

void fdb_update(net_bridge* br, net_bridge_port* p, const u8* addr) {
  SpinLockBh g(&br->fdb_lock);
  net_bridge_fdb_entry** head = &br->fdb[fdb_hash(addr)];
  for (net_bridge_fdb_entry* f = *head; f; f = f->next)
    if (!memcmp(f->addr, addr, ETH_ALEN)) {
      f->dst = p;
      f->updated = jiffies;
      return;
    }
  // A full table first makes room from what has aged in this chain.
  if (br->fdb_count >= BR_FDB_MAX) {
    for (net_bridge_fdb_entry** link = head; *link;) {
      net_bridge_fdb_entry* f = *link;
      if (fdb_fresh(f)) {
        link = &f->next;
        continue;
      }
      *link = f->next;
      kfree(f);
      br->fdb_count--;
    }
    if (br->fdb_count >= BR_FDB_MAX) return;
  }
  auto* f = static_cast<net_bridge_fdb_entry*>(kmalloc(sizeof(net_bridge_fdb_entry), GFP_ATOMIC));
  if (!f) return;
  memcpy(f->addr, addr, ETH_ALEN);
  f->dst = p;
  f->updated = jiffies;
  f->next = *head;
  *head = f;
  br->fdb_count++;
}

// Every entry of the port (all with null).
void fdb_flush(net_bridge* br, const net_bridge_port* p) {
  SpinLockBh g(&br->fdb_lock);
  for (auto& head : br->fdb)
    for (net_bridge_fdb_entry** link = &head; *link;) {
      net_bridge_fdb_entry* f = *link;
      if (p && f->dst != p) {
        link = &f->next;
        continue;
      }
      *link = f->next;
      kfree(f);
      br->fdb_count--;
    }
}

// Out of one port: the MAC header goes back in front of the data.
void deliver(const net_bridge_port* to, sk_buff* skb) {
  skb_push(skb, unsigned(skb->data - skb_mac_header(skb)));
  skb->dev = to->dev;
  dev_queue_xmit(skb);
}

void forward(const net_bridge_port* from, const net_bridge_port* to, sk_buff* skb) {
  if (!nf_hook(NFPROTO_BRIDGE, NF_BR_FORWARD, dev_net(to->dev), skb, from->dev, to->dev)) return;
  deliver(to, skb);
}

// To every port but `from` (null: every port, the stack side's frames).
// Consumes the buffer.
void flood(net_bridge* br, const net_bridge_port* from, sk_buff* skb) {
  const net_bridge_port* prev = nullptr;
  for (net_bridge_port* p = rcu_dereference(br->ports); p; p = rcu_dereference(p->next)) {
    if (p == from || !netif_running(p->dev)) continue;
    if (prev) {
      if (sk_buff* c = skb_clone(skb, GFP_ATOMIC)) {
        if (from)
          forward(from, prev, c);
        else
          deliver(prev, c);
      }
    }
    prev = p;
  }
  if (!prev) {
    kfree_skb(skb);
    return;
  }
  if (from)
    forward(from, prev, skb);
  else
    deliver(prev, skb);
}

void pass_up(net_bridge* br, const net_bridge_port* from, sk_buff* skb) {
  if (!nf_hook(NFPROTO_BRIDGE, NF_BR_LOCAL_IN, dev_net(br->dev), skb, from->dev, br->dev)) return;
  skb->dev = br->dev;
  br->dev->stats.rx_packets++;
  br->dev->stats.rx_bytes += skb->len;
  // The bridge device receives it as its own frame: the taps and the stack
  // side of the bridge see it, not those of the port.
  platform::__netif_receive_skb(skb);
}

netdev_tx_t br_dev_xmit(sk_buff* skb, net_device* dev) {
  net_bridge* br = bridge_of(dev);
  if (skb->len < ETH_HLEN) {
    kfree_skb(skb);
    return NETDEV_TX_OK;
  }
  dev->stats.tx_packets++;
  dev->stats.tx_bytes += skb->len;
  skb_reset_mac_header(skb);
  const u8* dest = skb->data;
  // The stack side's own addresses are the bridge's: frames to them from
  // the ports go up (the host stack may use an address of its own).
  if (!(dest[ETH_ALEN] & 1)) fdb_update(br, nullptr, dest + ETH_ALEN);
  skb_pull(skb, ETH_HLEN);
  rcu_read_lock();
  net_bridge_port* to = (dest[0] & 1) ? nullptr : fdb_lookup(br, dest);
  if (to && netif_running(to->dev))
    deliver(to, skb);
  else
    flood(br, nullptr, skb);
  rcu_read_unlock();
  return NETDEV_TX_OK;
}

const net_device_ops br_netdev_ops = {
    .ndo_start_xmit = br_dev_xmit,
};

bool is_bridge_dev(const net_device* dev) { return dev && dev->netdev_ops == &br_netdev_ops; }

void br_setup(net_device* dev) {
  ether_setup(dev);
  dev->netdev_ops = &br_netdev_ops;
  dev->priv_flags |= IFF_NO_QUEUE;
  dev->destructor = free_netdev;
  get_random_bytes(dev->dev_addr, ETH_ALEN);
  dev->dev_addr[0] = u8((dev->dev_addr[0] & 0xFE) | 0x02);
}

}  // namespace

namespace platform {

rx_handler_result_t br_handle_frame(sk_buff** pskb) {
  sk_buff* skb = *pskb;
  net_bridge_port* p = static_cast<net_bridge_port*>(rcu_dereference(skb->dev->rx_handler_data));
  if (!p || !skb_mac_header_was_set(skb) || skb->data - skb_mac_header(skb) != ETH_HLEN) {
    kfree_skb(skb);
    return RX_HANDLER_CONSUMED;
  }
  const ethhdr* eth = eth_hdr(skb);
  // A multicast source is no station to learn.
  if (eth->h_source[0] & 1) {
    kfree_skb(skb);
    return RX_HANDLER_CONSUMED;
  }
  skb = skb_share_check(skb, GFP_ATOMIC);
  if (!skb) return RX_HANDLER_CONSUMED;
  net_bridge* br = p->br;
  if (!nf_hook(NFPROTO_BRIDGE, NF_BR_PRE_ROUTING, dev_net(br->dev), skb, p->dev, nullptr))
    return RX_HANDLER_CONSUMED;
  // The hook may have rewritten the frame into a buffer of its own.
  eth = eth_hdr(skb);
  fdb_update(br, p, eth->h_source);
  if (!netif_running(br->dev)) {
    kfree_skb(skb);
    return RX_HANDLER_CONSUMED;
  }
  if (!memcmp(eth->h_dest, br->dev->dev_addr, ETH_ALEN)) {
    skb->pkt_type = PACKET_HOST;
    pass_up(br, p, skb);
    return RX_HANDLER_CONSUMED;
  }
  if (eth->h_dest[0] & 1) {
    if (sk_buff* up = skb_clone(skb, GFP_ATOMIC)) pass_up(br, p, up);
    flood(br, p, skb);
    return RX_HANDLER_CONSUMED;
  }
  bool local = false;
  net_bridge_port* to = fdb_lookup(br, eth->h_dest, &local);
  if (local) {
    skb->pkt_type = PACKET_HOST;
    pass_up(br, p, skb);
  } else if (to == p) {
    kfree_skb(skb);
  } else if (to) {
    if (netif_running(to->dev))
      forward(p, to, skb);
    else
      kfree_skb(skb);
  } else {
    flood(br, p, skb);
  }
  return RX_HANDLER_CONSUMED;
}

}  // namespace platform

namespace {

// Routing lock held: 0, or -EINVAL when the device is no port of `br`.
int del_if_locked(net_bridge* br, net_device* dev) {
  net_bridge_port* p = nullptr;
  for (net_bridge_port** link = &br->ports; *link; link = &(*link)->next)
    if ((*link)->dev == dev) {
      p = *link;
      rcu_assign_pointer(*link, p->next);
      break;
    }
  if (!p) return -EINVAL;
  // Waits a grace period: no frame stands on the port afterwards.
  netdev_rx_handler_unregister(dev);
  dev->flags &= ~IFF_PROMISC;
  fdb_flush(br, p);
  dev_put(dev);
  kfree(p);
  return 0;
}

// A port device that goes leaves its bridge first (its reference would
// hold the unregistration forever); a bridge device that goes drops its
// ports.
int br_device_event(notifier_block*, unsigned long event, void* ptr) {
  net_device* dev = netdev_notifier_info_to_dev(ptr);
  if (!dev || event != NETDEV_UNREGISTER) return NOTIFY_DONE;
  if (is_bridge_dev(dev)) {
    net_bridge* br = bridge_of(dev);
    while (net_bridge_port* p = rcu_access_pointer(br->ports)) del_if_locked(br, p->dev);
    fdb_flush(br, nullptr);
    return NOTIFY_DONE;
  }
  if (net_bridge_port* p = br_port_get_rcu(dev)) del_if_locked(p->br, dev);
  return NOTIFY_DONE;
}

notifier_block br_notifier = {br_device_event, nullptr, 0};
int bridges;  // routing lock

}  // namespace

bool netif_is_bridge_master(const net_device* dev) { return is_bridge_dev(dev); }

int br_add_bridge(struct net* ns, const char* name, net_device** out) {
  net_device* dev = alloc_netdev(sizeof(net_bridge), name, NET_NAME_USER, br_setup);
  if (!dev) return -ENOMEM;
  net_bridge* br = bridge_of(dev);
  br->dev = dev;
  br->ports = nullptr;
  spin_lock_init(&br->fdb_lock);
  dev_net_set(dev, ns ? ns : &init_net);
  rtnl_lock();
  const bool first = bridges == 0;
  rtnl_unlock();
  // Before the device: the notifier's replay of the devices there are is
  // no event it acts on.
  if (first) register_netdevice_notifier(&br_notifier);
  rtnl_lock();
  int err = register_netdevice(dev);
  if (!err) {
    dev_open(dev);
    bridges++;
  }
  const bool none = bridges == 0;
  rtnl_unlock();
  if (err) {
    if (none) unregister_netdevice_notifier(&br_notifier);
    free_netdev(dev);
    return err;
  }
  *out = dev;
  return 0;
}

int br_add_if(net_device* br_dev, net_device* dev) {
  if (!is_bridge_dev(br_dev) || !dev || is_bridge_dev(dev) || dev->type != ARPHRD_ETHER) return -EINVAL;
  auto* p = static_cast<net_bridge_port*>(kzalloc(sizeof(net_bridge_port), GFP_KERNEL));
  if (!p) return -ENOMEM;
  net_bridge* br = bridge_of(br_dev);
  p->br = br;
  p->dev = dev;
  rtnl_lock();
  int err = netdev_rx_handler_register(dev, platform::br_handle_frame, p);
  if (!err) {
    dev_hold(dev);
    dev->flags |= IFF_PROMISC;
    p->next = br->ports;
    rcu_assign_pointer(br->ports, p);
  }
  rtnl_unlock();
  if (err) kfree(p);
  return err;
}

int br_del_if(net_device* br_dev, net_device* dev) {
  if (!is_bridge_dev(br_dev) || !dev) return -EINVAL;
  rtnl_lock();
  const int err = del_if_locked(bridge_of(br_dev), dev);
  rtnl_unlock();
  return err;
}

void br_del_bridge(net_device* br_dev) {
  if (!is_bridge_dev(br_dev)) return;
  rtnl_lock();
  unregister_netdevice(br_dev);
  const bool last = --bridges == 0;
  rtnl_unlock();
  if (last) unregister_netdevice_notifier(&br_notifier);
}

namespace platform {

int dev_queue_xmit_from_stack(sk_buff* skb) {
  net_device* dev = skb->dev;
  const u16 proto = be16_to_cpu(skb->protocol);
  if (dev && is_bridge_dev(dev) && (proto == ETH_P_IP || proto == ETH_P_IPV6) &&
      skb_network_offset(skb) >= 0 && u32(skb_network_offset(skb)) <= skb->len) {
    // The hooks read from the IP header.
    const unsigned hlen = unsigned(skb_network_offset(skb));
    __skb_pull(skb, hlen);
    rcu_read_lock();
    const unsigned v = nf_hook_verdict(proto == ETH_P_IP ? NFPROTO_IPV4 : NFPROTO_IPV6, NF_INET_LOCAL_OUT,
                                       dev_net(dev), skb, nullptr, dev);
    rcu_read_unlock();
    if (v != NF_ACCEPT) {
      if (v != NF_STOLEN) kfree_skb(skb);
      return NET_XMIT_DROP;
    }
    __skb_push(skb, hlen);
  }
  return dev_queue_xmit(skb);
}

}  // namespace platform
