// Frames the module takes straight from the kernel's protocol demultiplexer
// (PPPoE for the PPPoE sockets, IPv4 and ARP for the IP and IPsec bridges,
// VLAN where wanted): one shared handler per EtherType, added with its first
// user and removed with its last, and a per-device table that says which
// receiver wants which kinds of frames from which device.
#pragma once

#include "platform/netdevice.h"
#include "platform/rcu.h"
#include "platform/skbuff.h"
#include "platform/types.h"

#define KNOLT_PTYPE_PPPOE 0x1u  // 0x8863, 0x8864
#define KNOLT_PTYPE_ETHER 0x2u  // 0x0800, 0x0806
#define KNOLT_PTYPE_VLAN 0x4u   // 0x8100

#define KNOLT_PTYPE_BUCKETS 256

typedef void (*knolt_ptype_recv_fn)(sk_buff* skb, void* arg);

struct knolt_dev_ptype_info {
  knolt_dev_ptype_info* next;
  int ifindex;
  u32 typeflags;
  knolt_ptype_recv_fn recv;
  void* arg;
  u64 success;
  u64 ignored;
  // Freed a grace period after its unlinking: a frame in receive on another
  // processor may still hold it.
  rcu_head rcu;
};

// 0, or -1 for a registration of the device that differs in flags, function
// or argument, or without memory. An identical one is added again (each
// needs its own unregistration).
int knolt_register_ptype(net_device* dev, u32 typeflags, knolt_ptype_recv_fn recv, void* arg);
// Removes the device's first registration; nothing when there is none.
void knolt_unregister_ptype(net_device* dev);
// The shared handler of every EtherType above.
int netdev_rcv(sk_buff* skb, net_device* dev, packet_type* pt, net_device* orig_dev);
// The registration of a device, or null; the caller reads it inside an RCU
// read section (receive path) or under knolt_mutex.
knolt_dev_ptype_info* knolt_dev_ptype_info_get(int ifindex);

// Start-up row "ptype".
int knolt_ptype_init();
void knolt_ptype_exit();

// Use counts of the three kinds (PPPoE, Ethernet IP, VLAN).
int knolt_ptype_use(u32 typeflag);
