// Notifier chains of the hosted kernel: the network-device chain. Callbacks
// run in process context in registration order (higher priority first).
#pragma once

#include "platform/types.h"

struct net_device;

struct notifier_block {
  int (*notifier_call)(notifier_block* nb, unsigned long event, void* ptr);
  notifier_block* next;
  int priority;
};

#define NOTIFY_DONE 0x0000
#define NOTIFY_OK 0x0001
#define NOTIFY_STOP_MASK 0x8000
#define NOTIFY_BAD (NOTIFY_STOP_MASK | 0x0002)

// Network-device events (Linux 4.9 numbers).
#define NETDEV_UP 0x0001
#define NETDEV_DOWN 0x0002
#define NETDEV_REBOOT 0x0003
#define NETDEV_CHANGE 0x0004
#define NETDEV_REGISTER 0x0005
#define NETDEV_UNREGISTER 0x0006
#define NETDEV_CHANGEMTU 0x0007
#define NETDEV_CHANGEADDR 0x0008
#define NETDEV_GOING_DOWN 0x0009
#define NETDEV_CHANGENAME 0x000A

// What a network-device notifier receives as its pointer argument.
struct netdev_notifier_info {
  net_device* dev;
};
inline net_device* netdev_notifier_info_to_dev(const void* ptr) {
  return ptr ? static_cast<const netdev_notifier_info*>(ptr)->dev : nullptr;
}

int register_netdevice_notifier(notifier_block* nb);
int unregister_netdevice_notifier(notifier_block* nb);
// Runs the chain for one device event; stops early when a callback answers
// with NOTIFY_STOP_MASK set. Returns the last answer.
int call_netdevice_notifiers(unsigned long event, net_device* dev);

namespace platform {
// Number of notifier blocks on the network-device chain.
int netdevice_notifier_count();
}  // namespace platform
