// Network devices of the hosted kernel: the device record and its
// operations, registration with notifier events and the wait for the last
// reference, open and close under the routing lock, lookups, transmit
// queues run by the caller and by the NET_TX softirq, the receive path with
// the platform's early receive hook and packet-type handlers, NAPI with the
// NET_RX softirq, and a per-device sink that stands for the kernel's own
// protocol stack.
//
// Softirqs run from the kernel loop (platform::run_pending, advance, a
// wait, the real-time driver) in softirq context. Device and packet-type
// numbers, flags and results are the target kernel's (Linux 4.9).
#pragma once

#include <atomic>

#include "platform/bitops.h"
#include "platform/if_ether.h"
#include "platform/net_namespace.h"
#include "platform/notifier.h"
#include "platform/skbuff.h"
#include "platform/spinlock.h"
#include "platform/types.h"

#define IFNAMSIZ 16
#define MAX_ADDR_LEN 32
#define NETDEV_ALIGN 32

// net_device.flags
#define IFF_UP 0x1
#define IFF_BROADCAST 0x2
#define IFF_DEBUG 0x4
#define IFF_LOOPBACK 0x8
#define IFF_POINTOPOINT 0x10
#define IFF_NOTRAILERS 0x20
#define IFF_RUNNING 0x40
#define IFF_NOARP 0x80
#define IFF_PROMISC 0x100
#define IFF_ALLMULTI 0x200
#define IFF_MASTER 0x400
#define IFF_SLAVE 0x800
#define IFF_MULTICAST 0x1000
#define IFF_PORTSEL 0x2000
#define IFF_AUTOMEDIA 0x4000
#define IFF_DYNAMIC 0x8000
// net_device.priv_flags: the device has no transmit queue of its own.
#define IFF_NO_QUEUE (1u << 21)

// net_device.type
#define ARPHRD_ETHER 1
#define ARPHRD_ATM 19
#define ARPHRD_PPP 512
#define ARPHRD_LOOPBACK 772
#define ARPHRD_NONE 0xFFFE
#define ARPHRD_VOID 0xFFFF

// How the name was given (alloc_netdev_mqs).
#define NET_NAME_UNKNOWN 0
#define NET_NAME_ENUM 1
#define NET_NAME_PREDICTABLE 2
#define NET_NAME_USER 3
#define NET_NAME_RENAMED 4

// Results of start_xmit, dev_queue_xmit and the receive functions.
typedef int netdev_tx_t;
#define NETDEV_TX_OK 0x00
#define NETDEV_TX_BUSY 0x10
#define NET_XMIT_SUCCESS 0x00
#define NET_XMIT_DROP 0x01
#define NET_XMIT_CN 0x02
#define NET_RX_SUCCESS 0
#define NET_RX_DROP 1

// The length a transmit queue gets when its setup leaves 0.
#define DEFAULT_TX_QUEUE_LEN 1000
// Packets a queue run sends before it lets others run.
#define NETDEV_TX_WEIGHT 64
// Frames netif_rx keeps per processor before it drops.
#define NETDEV_MAX_BACKLOG 1000
// Work one NET_RX softirq run does over all NAPI contexts.
#define NETDEV_BUDGET 300
#define NAPI_POLL_WEIGHT 64

struct net_device;
struct napi_struct;

// A device's receive handler (a bridge port's): it sees every frame after
// the all-protocol taps and before the protocol handlers.
enum rx_handler_result {
  RX_HANDLER_CONSUMED,  // the handler took the frame
  RX_HANDLER_ANOTHER,
  RX_HANDLER_EXACT,
  RX_HANDLER_PASS,  // the frame goes on as if there were no handler
};
typedef rx_handler_result rx_handler_result_t;
typedef rx_handler_result_t rx_handler_func_t(sk_buff** pskb);

// Counters as the target keeps them (32-bit words).
struct net_device_stats {
  target_ulong rx_packets;
  target_ulong tx_packets;
  target_ulong rx_bytes;
  target_ulong tx_bytes;
  target_ulong rx_errors;
  target_ulong tx_errors;
  target_ulong rx_dropped;
  target_ulong tx_dropped;
  target_ulong multicast;
  target_ulong collisions;
  target_ulong rx_length_errors;
  target_ulong rx_over_errors;
  target_ulong rx_crc_errors;
  target_ulong rx_frame_errors;
  target_ulong rx_fifo_errors;
  target_ulong rx_missed_errors;
  target_ulong tx_aborted_errors;
  target_ulong tx_carrier_errors;
  target_ulong tx_fifo_errors;
  target_ulong tx_heartbeat_errors;
  target_ulong tx_window_errors;
  target_ulong rx_compressed;
  target_ulong tx_compressed;
};

struct net_device_ops {
  int (*ndo_init)(net_device* dev);
  void (*ndo_uninit)(net_device* dev);
  int (*ndo_open)(net_device* dev);
  int (*ndo_stop)(net_device* dev);
  netdev_tx_t (*ndo_start_xmit)(sk_buff* skb, net_device* dev);
  net_device_stats* (*ndo_get_stats)(net_device* dev);
};

// A transmit queue's packet FIFO (the default queueing discipline), bounded
// by the device's tx_queue_len at the time of each enqueue.
struct Qdisc {
  struct netdev_queue* dev_queue;
  spinlock_t lock;  // guards q and qstats
  sk_buff_head q;
  unsigned long state;  // __QDISC_STATE_SCHED: waits for the NET_TX softirq
  std::atomic<int> running;
  bool active;   // the device is up: packets are taken
  bool noqueue;  // IFF_NO_QUEUE: packets go to the driver at once
  struct {
    u32 drops;
    u32 requeues;
  } qstats;
  Qdisc* next_sched;  // NET_TX list of the processor
};
#define __QDISC_STATE_SCHED 0

struct netdev_queue {
  net_device* dev;
  Qdisc* qdisc;
  unsigned long state;  // __QUEUE_STATE_DRV_XOFF: stopped by the driver
  spinlock_t _xmit_lock;
  std::atomic<task_struct*> xmit_lock_owner;
  Qdisc qdisc_store;
};
#define __QUEUE_STATE_DRV_XOFF 0

// net_device.state
#define __LINK_STATE_START 0
#define __LINK_STATE_PRESENT 1

// net_device.reg_state
enum : u8 {
  NETREG_UNINITIALIZED = 0,
  NETREG_REGISTERED,
  NETREG_UNREGISTERING,
  NETREG_UNREGISTERED,
  NETREG_RELEASED,
};

namespace platform {
struct netdev_ref;
// What the kernel's own stack does with a frame it takes on a device
// (the stack sink; see netdev_set_stack_receiver).
typedef void (*stack_receiver_fn)(net_device* dev, sk_buff* skb, void* ctx);
}  // namespace platform

struct net_device {
  char name[IFNAMSIZ];
  unsigned long state;
  int ifindex;
  unsigned int flags;
  unsigned int priv_flags;
  unsigned short type;
  unsigned short hard_header_len;
  unsigned short needed_headroom;
  unsigned short needed_tailroom;
  unsigned int mtu;
  u32 tx_queue_len;
  unsigned char addr_len;
  unsigned char name_assign_type;
  unsigned char dev_addr[MAX_ADDR_LEN];
  unsigned char broadcast[MAX_ADDR_LEN];
  const net_device_ops* netdev_ops;
  net_device_stats stats;
  // Drops counted by the core receive and transmit paths.
  atomic_t rx_dropped;
  atomic_t tx_dropped;
  netdev_queue* _tx;
  unsigned int num_tx_queues;
  unsigned int real_num_tx_queues;
  unsigned int num_rx_queues;
  unsigned int real_num_rx_queues;
  // Runs after the last reference is gone (free_netdev for a device that
  // frees itself).
  void (*destructor)(net_device* dev);
  struct net* nd_net;
  u8 reg_state;

  // Platform bookkeeping.
  std::atomic<int> refcnt;
  platform::netdev_ref* refs;  // references taken through dev_hold, newest first
  net_device* next_in_net;
  net_device* todo_next;
  napi_struct* napi_list;
  sk_buff_head stack_queue;
  platform::stack_receiver_fn stack_receiver;
  void* stack_receiver_ctx;
  size_t alloc_size;

  // The receive handler and its data (RCU: set under the routing lock).
  rx_handler_func_t* rx_handler;
  void* rx_handler_data;
};

inline void* netdev_priv(const net_device* dev) {
  return reinterpret_cast<char*>(const_cast<net_device*>(dev)) +
         ((sizeof(net_device) + NETDEV_ALIGN - 1) & ~size_t(NETDEV_ALIGN - 1));
}
inline struct net* dev_net(const net_device* dev) { return dev->nd_net; }
// Before registration only.
inline void dev_net_set(net_device* dev, struct net* ns) { dev->nd_net = ns; }
inline bool netif_running(const net_device* dev) { return test_bit(__LINK_STATE_START, &dev->state); }
inline netdev_queue* netdev_get_tx_queue(const net_device* dev, unsigned index) { return &dev->_tx[index]; }

// ---------------------------------------------------------------------------
// Allocation, registration and the routing lock.

// A device with `sizeof_priv` private bytes, `txqs` transmit and `rxqs`
// receive queues, set up by `setup`. A name with "%d" is numbered at
// registration. Null when memory runs out or the arguments are bad.
net_device* alloc_netdev_mqs(int sizeof_priv, const char* name, unsigned char name_assign_type,
                             void (*setup)(net_device*), unsigned txqs, unsigned rxqs);
#define alloc_netdev(sizeof_priv, name, name_assign_type, setup) \
  alloc_netdev_mqs((sizeof_priv), (name), (name_assign_type), (setup), 1, 1)
// Frees a device that was never registered or whose unregistration ended.
// Freeing a registered device stops the process.
void free_netdev(net_device* dev);

void rtnl_lock();
void rtnl_unlock();
int rtnl_trylock();
int rtnl_is_locked();
// Logs (error level) when the caller does not hold the routing lock.
#define ASSERT_RTNL() platform::assert_rtnl(__FILE__, __LINE__)

// 0, -EINVAL (bad name or state), -EEXIST (name taken in the namespace),
// -ENFILE (no number left for a "%d" name), -EBUSY (preset ifindex taken),
// or what ndo_init or a notifier answered. NETDEV_REGISTER on success.
int register_netdevice(net_device* dev);  // routing lock held
int register_netdev(net_device* dev);
// Under the routing lock: 0, or -EBUSY when the device has a handler.
int netdev_rx_handler_register(net_device* dev, rx_handler_func_t* handler, void* data);
// Under the routing lock; the caller waits a grace period before it frees
// the handler's data.
void netdev_rx_handler_unregister(net_device* dev);
// Under the routing lock: renames a registered device and raises
// NETDEV_CHANGENAME: 0, -EINVAL (bad name), -EEXIST (taken in its
// namespace). The same name again is 0 without an event.
int dev_change_name(net_device* dev, const char* newname);

// Closes an open device (NETDEV_GOING_DOWN, NETDEV_DOWN), unlinks it,
// waits a grace period, sends NETDEV_UNREGISTER and, when the routing lock
// is released, waits for the last reference: meanwhile NETDEV_UNREGISTER is
// repeated once a second of the clock. Then the destructor runs.
void unregister_netdevice(net_device* dev);  // routing lock held
void unregister_netdev(net_device* dev);

// Under the routing lock: 0 or ndo_open's error; NETDEV_UP. An open device
// is left alone (0).
int dev_open(net_device* dev);
// Under the routing lock: NETDEV_GOING_DOWN, queued packets dropped,
// ndo_stop, NETDEV_DOWN. 0.
int dev_close(net_device* dev);

// Ethernet defaults: type, header length 14, MTU 1500, 6-byte addresses,
// broadcast address, queue length 1000, broadcast and multicast flags.
void ether_setup(net_device* dev);

// ---------------------------------------------------------------------------
// References and lookups. A reference taken here and not dropped is named
// by the leak check with the place it was taken.

#define dev_hold(dev) platform::dev_hold_at((dev), __FILE__, __LINE__)
void dev_put(net_device* dev);
// Lookups that take a reference (null when there is no such device).
#define dev_get_by_name(ns, name) platform::dev_get_by_name_at((ns), (name), __FILE__, __LINE__)
#define dev_get_by_index(ns, ifindex) platform::dev_get_by_index_at((ns), (ifindex), __FILE__, __LINE__)
// Lookups without a reference: the caller holds the routing lock or knows
// the device stays.
net_device* __dev_get_by_name(struct net* ns, const char* name);
net_device* __dev_get_by_index(struct net* ns, int ifindex);

namespace platform {
void dev_hold_at(net_device* dev, const char* file, int line);
net_device* dev_get_by_name_at(struct net* ns, const char* name, const char* file, int line);
net_device* dev_get_by_index_at(struct net* ns, int ifindex, const char* file, int line);
int netdev_refcnt_read(const net_device* dev);
void assert_rtnl(const char* file, int line);
// Every registered device of every namespace (for the notifier replay).
void netdev_for_each_registered(void (*fn)(net_device* dev, void* arg), void* arg);
}  // namespace platform

// ---------------------------------------------------------------------------
// Transmit.

// Queues the packet on its device (skb->dev), on the queue of its queue
// mapping (0 when out of range), and runs the queue. Always consumes it.
// NET_XMIT_SUCCESS, NET_XMIT_DROP (queue full, counted in qstats.drops),
// NET_XMIT_CN (device down) or -ENETDOWN (a device without queue refused).
int dev_queue_xmit(sk_buff* skb);

inline bool netif_tx_queue_stopped(const netdev_queue* txq) {
  return test_bit(__QUEUE_STATE_DRV_XOFF, &txq->state);
}
inline void netif_tx_stop_queue(netdev_queue* txq) { set_bit(__QUEUE_STATE_DRV_XOFF, &txq->state); }
// Clears the stopped bit only: nothing is sent until the queue runs again.
inline void netif_tx_start_queue(netdev_queue* txq) { clear_bit(__QUEUE_STATE_DRV_XOFF, &txq->state); }
// Clears the stopped bit and schedules a run of the queue.
void netif_tx_wake_queue(netdev_queue* txq);
void __netif_schedule(Qdisc* q);

inline void netif_stop_queue(net_device* dev) { netif_tx_stop_queue(netdev_get_tx_queue(dev, 0)); }
inline void netif_start_queue(net_device* dev) { netif_tx_start_queue(netdev_get_tx_queue(dev, 0)); }
inline void netif_wake_queue(net_device* dev) { netif_tx_wake_queue(netdev_get_tx_queue(dev, 0)); }
inline bool netif_queue_stopped(const net_device* dev) {
  return netif_tx_queue_stopped(netdev_get_tx_queue(dev, 0));
}
void netif_tx_stop_all_queues(net_device* dev);
void netif_tx_start_all_queues(net_device* dev);
void netif_tx_wake_all_queues(net_device* dev);

// ---------------------------------------------------------------------------
// Receive.

// A handler for frames of one EtherType (`type`, network order; ETH_P_ALL
// for every frame) on one device or, with dev null, on any.
struct packet_type {
  be16 type;
  net_device* dev;
  int (*func)(sk_buff* skb, net_device* dev, packet_type* pt, net_device* orig_dev);
  void* af_packet_priv;
  packet_type* next;  // platform: handler list link
};
// Adds the handler; it sees frames from now on (before those added earlier).
void dev_add_pack(packet_type* pt);
// Removes it; a handler still running on another processor may run on.
void __dev_remove_pack(packet_type* pt);
// Removes it and waits until no call of it runs any more.
void dev_remove_pack(packet_type* pt);

// The platform's early receive hook: one function or none, called with
// every received frame before the packet-type handlers. A nonzero answer
// means it took the frame (passed it on or freed it).
void set_tez_early_recvhook(int (*hook)(sk_buff* skb));

// Hands a frame to the handlers at once (in softirq context): the early
// hook, then every handler of the frame's protocol for its device or for
// any device, and the stack sink for the protocols the kernel's stack takes
// (IPv4, ARP, IPv6). All takers but the last get the buffer shared (users
// raised), as in the kernel. A frame nobody takes is freed and counted in
// the device's rx_dropped. NET_RX_SUCCESS or NET_RX_DROP.
int netif_receive_skb(sk_buff* skb);
// Queues a frame for the NET_RX softirq of this processor (NET_RX_DROP when
// the device is not running or the backlog is full).
int netif_rx(sk_buff* skb);

// Sets the protocol and packet type of a received Ethernet frame, its MAC
// header and device, and pulls the header. A frame shorter than the header
// keeps its data and gets protocol 0 and PACKET_OTHERHOST, so that nothing
// takes it.
be16 eth_type_trans(sk_buff* skb, net_device* dev);

// ---------------------------------------------------------------------------
// NAPI.

struct napi_struct {
  unsigned long state;
  int weight;
  int (*poll)(napi_struct* napi, int budget);
  net_device* dev;
  // Platform bookkeeping.
  napi_struct* dev_next;
  napi_struct* poll_next;
  int poll_cpu;  // the processor list it is on, -1 when none
};
#define NAPI_STATE_SCHED 0
#define NAPI_STATE_DISABLE 1

// Adds a context in the disabled state.
void netif_napi_add(net_device* dev, napi_struct* napi, int (*poll)(napi_struct*, int), int weight);
void netif_napi_del(napi_struct* napi);
void napi_enable(napi_struct* napi);
// Waits until no poll runs or is pending, and keeps the context from
// being scheduled. Sleeps.
void napi_disable(napi_struct* napi);
// True when the caller may schedule the context (it was neither scheduled
// nor being disabled); marks it scheduled.
bool napi_schedule_prep(napi_struct* napi);
// Puts a context marked scheduled on this processor's poll list and raises
// the NET_RX softirq.
void __napi_schedule(napi_struct* napi);
inline void napi_schedule(napi_struct* napi) {
  if (napi_schedule_prep(napi)) __napi_schedule(napi);
}
inline bool napi_disable_pending(const napi_struct* napi) { return test_bit(NAPI_STATE_DISABLE, &napi->state); }
// Ends the context's scheduled state (from its poll, when it did less than
// its weight). True when it ended.
bool napi_complete_done(napi_struct* napi, int work_done);
inline bool napi_complete(napi_struct* napi) { return napi_complete_done(napi, 0); }

// ---------------------------------------------------------------------------
// The stack sink.

namespace platform {
// Frames the kernel's stack took on the device are queued here (at most
// NETDEV_MAX_BACKLOG; beyond that they are dropped and counted in
// rx_dropped) unless a receiver is installed, which then gets each frame.
sk_buff_head* netdev_stack_queue(net_device* dev);
void netdev_set_stack_receiver(net_device* dev, stack_receiver_fn fn, void* ctx);
// Frames the NET_RX softirq of each processor dropped from a full backlog.
u32 netdev_backlog_dropped();
}  // namespace platform
