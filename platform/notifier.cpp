#include "platform/notifier.h"

#include <mutex>

#include "platform/errno.h"
#include "platform/printk.h"

namespace {
std::recursive_mutex chain_mutex;  // a callback may (un)register others
notifier_block* netdev_chain = nullptr;
}  // namespace

int register_netdevice_notifier(notifier_block* nb) {
  std::lock_guard<std::recursive_mutex> g(chain_mutex);
  notifier_block** p = &netdev_chain;
  for (notifier_block* n = netdev_chain; n; n = n->next) {
    if (n == nb) {
      printk(KERN_ERR "register_netdevice_notifier: block registered twice\n");
      return -EEXIST;
    }
  }
  while (*p && (*p)->priority >= nb->priority) p = &(*p)->next;
  nb->next = *p;
  *p = nb;
  return 0;
}

int unregister_netdevice_notifier(notifier_block* nb) {
  std::lock_guard<std::recursive_mutex> g(chain_mutex);
  for (notifier_block** p = &netdev_chain; *p; p = &(*p)->next) {
    if (*p == nb) {
      *p = nb->next;
      nb->next = nullptr;
      return 0;
    }
  }
  return -ENOENT;
}

int call_netdevice_notifiers(unsigned long event, net_device* dev) {
  std::lock_guard<std::recursive_mutex> g(chain_mutex);
  netdev_notifier_info info{dev};
  int ret = NOTIFY_DONE;
  for (notifier_block* n = netdev_chain; n;) {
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
