// Where the benchmarks and fuzz targets of the WAN frame roads start from:
// the module loaded, an Ethernet device "wan0" whose transmit frees what it
// gets, and slot 0 attached to it (RBE) in a sync group in showtime.
#pragma once

#include <cstdlib>

#include "connection/dsliface.h"
#include "core/knolt.h"
#include "core/knolt_ethvcc.h"
#include "platform/netdevice.h"

namespace knolt_wan_testing {

inline netdev_tx_t free_xmit(sk_buff* skb, net_device*) {
  dev_kfree_skb_any(skb);
  return NETDEV_TX_OK;
}
inline const net_device_ops free_ops = {nullptr, nullptr, nullptr, nullptr, free_xmit, nullptr};
inline void free_setup(net_device* dev) {
  ether_setup(dev);
  dev->netdev_ops = &free_ops;
  dev->flags |= IFF_NO_QUEUE;
}

// The slot; aborts when any step fails.
inline knolt_vcc* start(net_device** wan) {
  if (init_module()) std::abort();
  net_device* dev = alloc_netdev(0, "wan0", NET_NAME_USER, free_setup);
  if (!dev || register_netdev(dev)) std::abort();
  rtnl_lock();
  dev_open(dev);
  rtnl_unlock();
  knolt.syncgroups[0].insync = 1;
  MutexGuard g(&knolt_vcc_mutex);
  if (knolt_vcc_alloc("wan", DSLENCAP_RBE, 0, 0) != 0) std::abort();
  knolt_vcc* vcc = &knolt.vccs[0];
  if (knolt_ethervcc_attach(vcc, &init_net, dev->ifindex, DSLENCAP_RBE, nullptr, nullptr)) std::abort();
  *wan = dev;
  return vcc;
}

}  // namespace knolt_wan_testing
