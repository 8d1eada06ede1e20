// A PPPoE test's Ethernet device: what it sends is kept in a list, frames
// from its wire are handed to the kernel's receive.
#pragma once

#include <cstring>
#include <vector>

#include "platform/if_ether.h"
#include "platform/netdevice.h"
#include "platform/skbuff.h"
#include "ppp/pppoe_testing.h"

namespace pppoetest {

// The list of the device made last.
inline std::vector<Bytes> sent;

inline netdev_tx_t keep_xmit(sk_buff* skb, net_device*) {
  sent.emplace_back(skb->data, skb->data + skb->len);
  kfree_skb(skb);
  return NETDEV_TX_OK;
}
inline const net_device_ops keep_ops = {nullptr, nullptr, nullptr, nullptr, keep_xmit, nullptr};
inline void keep_setup(net_device* dev) {
  ether_setup(dev);
  dev->netdev_ops = &keep_ops;
}

// Registered and up, with that MAC; null on failure. Freed by
// unregister_netdev.
inline net_device* keeping_device(const char* name, const u8* mac) {
  sent.clear();
  net_device* dev = alloc_netdev(0, name, NET_NAME_USER, keep_setup);
  if (!dev) return nullptr;
  dev->destructor = free_netdev;
  memcpy(dev->dev_addr, mac, 6);
  if (register_netdev(dev)) {
    free_netdev(dev);
    return nullptr;
  }
  rtnl_lock();
  dev_open(dev);
  rtnl_unlock();
  return dev;
}

inline void from_wire(net_device* dev, const Bytes& f) {
  sk_buff* skb = alloc_skb(unsigned(f.size() + 64), GFP_ATOMIC);
  skb_reserve(skb, 32);
  memcpy(skb_put(skb, unsigned(f.size())), f.data(), f.size());
  skb->protocol = eth_type_trans(skb, dev);
  netif_receive_skb(skb);
}

}  // namespace pppoetest
