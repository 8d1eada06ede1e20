// Links between the parts of the device layer (not for module code).
#pragma once

#include "platform/netdevice.h"

namespace platform {

// sch_generic.cpp
void dev_init_scheduler(net_device* dev);
// Device up: the queues take packets (noqueue for IFF_NO_QUEUE devices).
void dev_activate(net_device* dev);
// Device down: the queues refuse packets and drop what they hold; returns
// once no queue run is in progress.
void dev_deactivate(net_device* dev);
// Unregistration: drops queued packets and takes the queues off the NET_TX
// lists.
void dev_shutdown(net_device* dev);

// napi.cpp
// Drops the device's frames from every processor's backlog.
void flush_backlog(net_device* dev);

// packet_type.cpp
int __netif_receive_skb(sk_buff* skb);
void stack_sink_purge(net_device* dev);

}  // namespace platform
