/*
 * Keeps the notifier blocks of network devices as a list linked through their own next fields, in
 * falling priority. Registering links a block and then replays the existing devices to it;
 * unregistering unlinks it and then replays their departure, with the RTNL held throughout. Events
 * walk the list under a recursive mutex until an answer carries the stop bit.
 */
#include "platform/notifier.h"

#include <mutex>

#include "platform/errno.h"
#include "platform/netdevice.h"
#include "platform/printk.h"

namespace {
std::recursive_mutex chain_mutex;  // a callback may (un)register others
notifier_block* netdev_chain = nullptr;
}  // namespace

namespace {
void notify_one(notifier_block* nb, unsigned long event, net_device* dev) {
  // The info lives on this stack frame, so a callback must not keep the pointer.
  netdev_notifier_info info{dev};
  nb->notifier_call(nb, event, &info);
}

// A new block hears of the devices that exist: registered, and up when up.
void replay_register(net_device* dev, void* arg) {
  auto* nb = static_cast<notifier_block*>(arg);
  notify_one(nb, NETDEV_REGISTER, dev);
  if (dev->flags & IFF_UP) notify_one(nb, NETDEV_UP, dev);
}

// A leaving block hears them go, as if each were unregistered.
void replay_unregister(net_device* dev, void* arg) {
  auto* nb = static_cast<notifier_block*>(arg);
  if (dev->flags & IFF_UP) {
    notify_one(nb, NETDEV_GOING_DOWN, dev);
    notify_one(nb, NETDEV_DOWN, dev);
  }
  notify_one(nb, NETDEV_UNREGISTER, dev);
}
}  // namespace

int register_netdevice_notifier(notifier_block* nb) {
  rtnl_lock();
  {
    std::lock_guard<std::recursive_mutex> g(chain_mutex);
    for (notifier_block* n = netdev_chain; n; n = n->next) {
      if (n == nb) {
        printk(KERN_ERR "register_netdevice_notifier: block registered twice\n");
        rtnl_unlock();
        return -EEXIST;
      }
    }
    // The >= puts a new block behind its equals: with 10, 0 on the chain, another 0 goes last.
    notifier_block** p = &netdev_chain;
    while (*p && (*p)->priority >= nb->priority) p = &(*p)->next;
    nb->next = *p;
    *p = nb;
  }
  // Runs after chain_mutex is released. The answers are ignored, so NOTIFY_BAD does not undo the
  // registration.
  platform::netdev_for_each_registered(replay_register, nb);
  rtnl_unlock();
  return 0;
}

int unregister_netdevice_notifier(notifier_block* nb) {
  rtnl_lock();
  int ret = -ENOENT;
  {
    std::lock_guard<std::recursive_mutex> g(chain_mutex);
    for (notifier_block** p = &netdev_chain; *p; p = &(*p)->next) {
      if (*p == nb) {
        *p = nb->next;
        nb->next = nullptr;
        ret = 0;
        break;
      }
    }
  }
  if (ret == 0) platform::netdev_for_each_registered(replay_unregister, nb);
  rtnl_unlock();
  return ret;
}

int call_netdevice_notifiers(unsigned long event, net_device* dev) {
  std::lock_guard<std::recursive_mutex> g(chain_mutex);
  netdev_notifier_info info{dev};
  int ret = NOTIFY_DONE;
  for (notifier_block* n = netdev_chain; n;) {
    // Read before the call: unregistering sets next to null, which would end the walk early for a
    // block removed during its own call.
    notifier_block* next = n->next;
    ret = n->notifier_call(n, event, &info);
    if (ret & NOTIFY_STOP_MASK) break;
    n = next;
  }
  return ret;
}

namespace platform {
int netdevice_notifier_count() {
  std::lock_guard<std::recursive_mutex> g(chain_mutex);
  int n = 0;
  for (notifier_block* b = netdev_chain; b; b = b->next) n++;
  return n;
}
}  // namespace platform
