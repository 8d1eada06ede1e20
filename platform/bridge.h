// Ethernet bridges of the hosted kernel. A bridge is a network device of
// its own (its stack side); each port is a device whose receive handler is
// the bridge's and whose rx_handler_data is the port record naming port and
// bridge. Every frame from a port runs the bridge PRE_ROUTING hooks, teaches
// the forwarding table its source (entries age out after 300 s), and is
// forwarded to the learnt port or flooded, each output port through the
// FORWARD hooks; frames for the bridge itself (its address, broadcast,
// multicast) run LOCAL_IN and then reach the bridge device's stack side.
// What the stack side sends on the bridge device goes out to the ports.
//
// Lock order: the forwarding table's lock (bridge `fdb_lock`) is a leaf.
// Ports are added and removed under the routing lock; the packet path walks
// the port list in a read section, and a removed port is freed after a
// grace period.
#pragma once

#include "platform/netdevice.h"
#include "platform/rcu.h"
#include "platform/spinlock.h"
#include "platform/types.h"

struct net_bridge;

struct net_bridge_port {
  net_bridge* br;
  net_device* dev;
  net_bridge_port* next;  // the bridge's port list (RCU)
};

#define BR_FDB_BUCKETS 256
// Entries a bridge learns at most: a LAN full of made-up source addresses
// cannot grow the table without bound.
#define BR_FDB_MAX 4096
#define BR_FDB_AGEING (300 * HZ)

struct net_bridge_fdb_entry {
  net_bridge_fdb_entry* next;
  net_bridge_port* dst;
  unsigned long updated;
  u8 addr[ETH_ALEN];
};

struct net_bridge {
  net_device* dev;
  net_bridge_port* ports;  // RCU; changed under the routing lock
  spinlock_t fdb_lock;
  net_bridge_fdb_entry* fdb[BR_FDB_BUCKETS];
  u32 fdb_count;
};

namespace platform {
rx_handler_result_t br_handle_frame(sk_buff** pskb);
}  // namespace platform

// The port record of a device, or null when it is no bridge port. Read
// section (or the routing lock) held.
inline net_bridge_port* br_port_get_rcu(const net_device* dev) {
  if (!dev || rcu_dereference(dev->rx_handler) != platform::br_handle_frame) return nullptr;
  return static_cast<net_bridge_port*>(rcu_dereference(dev->rx_handler_data));
}

// A new bridge device named `name` in `ns`, registered and up: 0 and *out,
// or -EEXIST, -EINVAL, -ENOMEM.
int br_add_bridge(struct net* ns, const char* name, net_device** out);
// Removes every port and unregisters the bridge device (routing lock not
// held).
void br_del_bridge(net_device* br_dev);
// Makes `dev` a port of the bridge (routing lock not held): 0, -EINVAL (no
// bridge, not Ethernet, or itself a bridge), -EBUSY (it has a receive
// handler already), -ENOMEM.
int br_add_if(net_device* br_dev, net_device* dev);
// Takes the port off its bridge and waits until no frame uses it any more:
// 0, or -EINVAL when it is no port of that bridge.
int br_del_if(net_device* br_dev, net_device* dev);
namespace platform {
// The host stack's transmit on a device (skb->dev), the frame's MAC header
// at its data and its network header set: a bridge device's IPv4 and IPv6
// frames pass the LOCAL_OUT hooks first (the stack side of a bridge is the
// router's own interface). Consumes the buffer; dev_queue_xmit's result,
// or NET_XMIT_DROP for a refused frame.
int dev_queue_xmit_from_stack(sk_buff* skb);
}  // namespace platform

// True for a bridge device made by br_add_bridge.
bool netif_is_bridge_master(const net_device* dev);
