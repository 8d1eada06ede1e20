#include "platform/netdevice.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "platform/errno.h"
#include "platform/netdev_internal.h"
#include "platform/printk.h"
#include "platform/rcu.h"
#include "platform/sched.h"
#include "platform/slab.h"
#include "platform/time.h"
#include "platform/wait.h"
#include "platform/xfrm.h"

net init_net = {"init_net", nullptr, 0, nullptr};

namespace platform {
// One per tracked dev_hold, linked from the device. The count can be higher than the number of
// records, as the registration's reference has none.
struct netdev_ref {
  netdev_ref* next;
  void* record;  // the leak check's view of this reference
};
}  // namespace platform

namespace {

// Guards the namespaces' device lists and the reference lists. Writers of
// the device lists also hold the routing lock, so a device found under the
// routing lock stays while it is held.
std::mutex devlist_mutex;
// Null stands for init_net.
thread_local net* task_ns = nullptr;

struct mutex rtnl_mutex;
net_device* todo_head = nullptr;  // unregistered, waiting for their references
net_device* todo_tail = nullptr;

// Woken when a device's last reference goes.
wait_queue_head_t refs_wait;

net_device* find_by_name_locked(net* ns, const char* name) {
  for (net_device* d = ns->dev_head; d; d = d->next_in_net)
    if (strncmp(d->name, name, IFNAMSIZ) == 0) return d;
  return nullptr;
}

net_device* find_by_index_locked(net* ns, int ifindex) {
  for (net_device* d = ns->dev_head; d; d = d->next_in_net)
    if (d->ifindex == ifindex) return d;
  return nullptr;
}

// A valid name has 1 to IFNAMSIZ - 1 characters. A '%' passes, so callers must deal with templates
// themselves.
bool dev_valid_name(const char* name) {
  if (*name == '\0') return false;
  if (strnlen(name, IFNAMSIZ) == IFNAMSIZ) return false;
  if (!strcmp(name, ".") || !strcmp(name, "..")) return false;
  for (const char* p = name; *p; p++)
    if (*p == '/' || *p == ':' || isspace(static_cast<unsigned char>(*p))) return false;
  return true;
}

// Resolves a "%d" name to the lowest free number in the namespace.
int dev_get_valid_name_locked(net* ns, net_device* dev) {
  char name[IFNAMSIZ];
  memcpy(name, dev->name, IFNAMSIZ);
  name[IFNAMSIZ - 1] = 0;
  if (!dev_valid_name(name)) return -EINVAL;
  const char* pct = strchr(name, '%');
  if (!pct) return find_by_name_locked(ns, name) ? -EEXIST : 0;
  // One "%d" is the whole template language; other conversions or a second '%' are refused before
  // the name is expanded.
  if (pct[1] != 'd' || strchr(pct + 2, '%')) return -EINVAL;
  size_t head = size_t(pct - name);
  const char* tail = pct + 2;
  // With eth0 and eth2 taken, "eth%d" fails at 0 and returns 1, leaving "eth1" in dev->name.
  for (int i = 0; i < 32768; i++) {
    char cand[IFNAMSIZ + 8];
    int n = snprintf(cand, sizeof cand, "%.*s%d%s", int(head), name, i, tail);
    // Later numbers are no shorter, so the first candidate that does not fit ends the search.
    if (n < 0 || n >= IFNAMSIZ) return -EINVAL;
    if (!find_by_name_locked(ns, cand)) {
      memcpy(dev->name, cand, size_t(n) + 1);
      return i;
    }
  }
  return -ENFILE;
}

// Undoes the notifier encoding of an errno as NOTIFY_OK minus the negative error. With NOTIFY_OK
// at 1, -16 travels as 17, and 1 - 17 gives -16 back.
int notifier_to_errno(int ret) {
  ret &= ~NOTIFY_STOP_MASK;
  return ret > NOTIFY_OK ? NOTIFY_OK - ret : 0;
}

void list_netdevice(net_device* dev) {
  std::lock_guard<std::mutex> g(devlist_mutex);
  // Appends at the end, which keeps the list in registration order.
  net_device** p = &dev->nd_net->dev_head;
  while (*p) p = &(*p)->next_in_net;
  dev->next_in_net = nullptr;
  *p = dev;
}

void unlist_netdevice(net_device* dev) {
  std::lock_guard<std::mutex> g(devlist_mutex);
  for (net_device** p = &dev->nd_net->dev_head; *p; p = &(*p)->next_in_net) {
    if (*p == dev) {
      *p = dev->next_in_net;
      break;
    }
  }
  dev->next_in_net = nullptr;
}

// The registration's own reference: not tracked.
void dev_hold_internal(net_device* dev) { dev->refcnt.fetch_add(1); }
void dev_put_internal(net_device* dev) {
  // fetch_sub returns the count before the drop, so 1 means this was the last reference.
  if (dev->refcnt.fetch_sub(1) == 1) wake_up_all(&refs_wait);
}

void print_holders(net_device* dev) {
  std::lock_guard<std::mutex> g(devlist_mutex);
  for (platform::netdev_ref* r = dev->refs; r; r = r->next) {
    char line[256];
    platform::describe_ref_record(r->record, line, sizeof line);
    printk(KERN_EMERG "  reference of %s taken at %s\n", dev->name, line);
  }
}

// Must be called without the routing lock, which the loop takes. About once a second it repeats
// the unregister notice, so that holders get another chance to let go, and every ten seconds it
// prints who still holds the device.
void netdev_wait_allrefs(net_device* dev) {
  u32 rebroadcast = jiffies;
  u32 warning = jiffies;
  while (dev->refcnt.load() != 0) {
    if (time_after_eq(jiffies, rebroadcast + HZ)) {
      mutex_lock(&rtnl_mutex);
      call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
      mutex_unlock(&rtnl_mutex);
      rebroadcast = jiffies;
    }
    // The signed difference stays right when jiffies wraps. With HZ at 100, 60 ticks to the next
    // notice give a wait of 25, 10 ticks give 10, and an overdue one gives 1.
    s32 to_next = s32(rebroadcast + HZ - jiffies);
    long wait = to_next < HZ / 4 ? (to_next > 0 ? to_next : 1) : HZ / 4;
    wait_event_timeout(refs_wait, dev->refcnt.load() == 0, wait);
    if (dev->refcnt.load() != 0 && time_after_eq(jiffies, warning + 10 * HZ)) {
      printk(KERN_EMERG "unregister_netdevice: waiting for %s to become free. Usage count = %d\n", dev->name,
             dev->refcnt.load());
      print_holders(dev);
      warning = jiffies;
    }
  }
}

void netdev_run_todo(net_device* list) {
  while (list) {
    net_device* dev = list;
    // The link is read first, because the destructor may free the device.
    list = dev->todo_next;
    dev->todo_next = nullptr;
    dev->reg_state = NETREG_UNREGISTERED;
    // The device was closed when it was unregistered, and netif_rx refuses frames for a closed
    // device; this drops those queued earlier.
    platform::flush_backlog(dev);
    platform::stack_sink_purge(dev);
    netdev_wait_allrefs(dev);
    if (dev->destructor) dev->destructor(dev);
  }
}

}  // namespace

net* current_net_ns() { return task_ns ? task_ns : &init_net; }

namespace platform {

net* net_create(const char* name) {
  net* ns = static_cast<net*>(kzalloc(sizeof(net), GFP_KERNEL));
  if (!ns) return nullptr;
  snprintf(ns->name, sizeof ns->name, "%s", name ? name : "");
  std::lock_guard<std::mutex> g(devlist_mutex);
  // Starting from init_net's link keeps init_net at the head of the list.
  net** p = &init_net.next;
  while (*p) p = &(*p)->next;
  *p = ns;
  return ns;
}

int net_destroy(net* ns) {
  if (!ns || ns == &init_net) return -EINVAL;
  {
    std::lock_guard<std::mutex> g(devlist_mutex);
    // Checked under the lock that list_netdevice takes, and before anything is changed, so a
    // refusal leaves the namespace as it was.
    if (ns->dev_head) return -EBUSY;
    for (net** p = &init_net.next; *p; p = &(*p)->next) {
      if (*p == ns) {
        *p = ns->next;
        break;
      }
    }
  }
  // Keeps the calling thread from going on with a namespace that is about to be freed. Other
  // threads' settings are not reached from here.
  if (task_ns == ns) task_ns = nullptr;
  xfrm_net_flush(ns);
  kfree(ns);
  return 0;
}

void set_current_net_ns(net* ns) { task_ns = ns; }

// Takes a reference and records where. The caller must already be sure that the device stays,
// through another reference or a lock.
void dev_hold_at(net_device* dev, const char* file, int line) {
  if (!dev) return;
  char what[IFNAMSIZ + 16];
  snprintf(what, sizeof what, "dev_hold %.*s", IFNAMSIZ, dev->name);
  auto* r = static_cast<netdev_ref*>(malloc(sizeof(netdev_ref)));
  // A hold has no way to report failure to its caller, so running out of memory stops the system.
  if (!r) panic("dev_hold: out of host memory\n");
  r->record = ref_record_alloc(what, file, line);
  dev->refcnt.fetch_add(1);
  std::lock_guard<std::mutex> g(devlist_mutex);
  r->next = dev->refs;
  dev->refs = r;
}

net_device* dev_get_by_name_at(net* ns, const char* name, const char* file, int line) {
  net_device* dev;
  {
    std::lock_guard<std::mutex> g(devlist_mutex);
    dev = name ? find_by_name_locked(ns ? ns : &init_net, name) : nullptr;
    // Taken while the list still holds the device, so it cannot go first.
    if (dev) dev->refcnt.fetch_add(1);
  }
  if (dev) {
    // dev_hold_at locks devlist_mutex itself, so the tracked reference can be taken only after the
    // block above. The temporary one bridges the gap and is then dropped.
    dev_hold_at(dev, file, line);
    dev_put_internal(dev);
  }
  return dev;
}

net_device* dev_get_by_index_at(net* ns, int ifindex, const char* file, int line) {
  net_device* dev;
  {
    std::lock_guard<std::mutex> g(devlist_mutex);
    dev = find_by_index_locked(ns ? ns : &init_net, ifindex);
    // The same temporary reference as in the lookup by name.
    if (dev) dev->refcnt.fetch_add(1);
  }
  if (dev) {
    dev_hold_at(dev, file, line);
    dev_put_internal(dev);
  }
  return dev;
}

int netdev_refcnt_read(const net_device* dev) { return dev->refcnt.load(); }

void assert_rtnl(const char* file, int line) {
  // The lock must be held by this very task, not just by someone. A failure is printed and the
  // caller carries on.
  if (!mutex_is_locked(&rtnl_mutex) || rtnl_mutex.owner.load() != get_current())
    printk(KERN_ERR "RTNL: assertion failed at %s (%d)\n", file, line);
}

void netdev_for_each_registered(void (*fn)(net_device* dev, void* arg), void* arg) {
  // Works on a copy of the lists, so fn may call functions that take devlist_mutex. The copy holds
  // no references: the caller must keep the devices from going, for instance with the routing
  // lock.
  std::vector<net_device*> devs;
  {
    std::lock_guard<std::mutex> g(devlist_mutex);
    for (net* ns = &init_net; ns; ns = ns->next)
      for (net_device* d = ns->dev_head; d; d = d->next_in_net) devs.push_back(d);
  }
  for (net_device* d : devs) fn(d, arg);
}

}  // namespace platform

void dev_put(net_device* dev) {
  if (!dev) return;
  platform::netdev_ref* r = nullptr;
  {
    std::lock_guard<std::mutex> g(devlist_mutex);
    // A put without a matching hold is reported and ignored; the count does not go below 0 here.
    if (dev->refcnt.load() <= 0) {
      printk(KERN_CRIT "dev_put: %s: no reference left to drop\n", dev->name);
      return;
    }
    // A put does not say which hold it ends, so the newest record is the one removed. With holds A
    // and then B, the first put removes B's record.
    r = dev->refs;
    if (r) dev->refs = r->next;
  }
  if (r) {
    platform::ref_record_free(r->record);
    free(r);
  }
  dev_put_internal(dev);
}

// Returns the device without a reference, so it stays valid only while the caller holds the
// routing lock or is otherwise sure of the device.
net_device* __dev_get_by_name(net* ns, const char* name) {
  if (!name) return nullptr;
  std::lock_guard<std::mutex> g(devlist_mutex);
  return find_by_name_locked(ns ? ns : &init_net, name);
}

net_device* __dev_get_by_index(net* ns, int ifindex) {
  std::lock_guard<std::mutex> g(devlist_mutex);
  return find_by_index_locked(ns ? ns : &init_net, ifindex);
}

// ---------------------------------------------------------------------------

void rtnl_lock() { mutex_lock(&rtnl_mutex); }

int rtnl_trylock() { return mutex_trylock(&rtnl_mutex); }

int rtnl_is_locked() { return mutex_is_locked(&rtnl_mutex); }

// May sleep for long: after unlocking it waits for the references of the devices unregistered
// under this hold of the lock. A caller that still has a reference to one of them would wait for
// itself.
void rtnl_unlock() {
  // Detached before the unlock, as the next holder of the lock may start filling the list again.
  net_device* list = todo_head;
  todo_head = todo_tail = nullptr;
  mutex_unlock(&rtnl_mutex);
  netdev_run_todo(list);
}

net_device* alloc_netdev_mqs(int sizeof_priv, const char* name, unsigned char name_assign_type,
                             void (*setup)(net_device*), unsigned txqs, unsigned rxqs) {
  if (txqs < 1) {
    printk(KERN_ERR "alloc_netdev: Unable to allocate device with zero queues.\n");
    return nullptr;
  }
  if (rxqs < 1) {
    printk(KERN_ERR "alloc_netdev: Unable to allocate device with zero RX queues.\n");
    return nullptr;
  }
  if (!name || strnlen(name, IFNAMSIZ) >= IFNAMSIZ || sizeof_priv < 0 || !setup) {
    printk(KERN_ERR "alloc_netdev: bad arguments\n");
    return nullptr;
  }
  // The private area follows the device at an aligned offset: with an alignment of 32, a structure
  // of 1000 bytes puts it at 1024.
  size_t size = ((sizeof(net_device) + NETDEV_ALIGN - 1) & ~size_t(NETDEV_ALIGN - 1)) + size_t(sizeof_priv);
  void* p = kzalloc(size, GFP_KERNEL);
  if (!p) return nullptr;
  auto* tx = static_cast<netdev_queue*>(kcalloc(txqs, sizeof(netdev_queue), GFP_KERNEL));
  if (!tx) {
    kfree(p);
    return nullptr;
  }
  net_device* dev = new (p) net_device();
  for (unsigned i = 0; i < txqs; i++) new (&tx[i]) netdev_queue();
  dev->alloc_size = size;
  dev->_tx = tx;
  dev->num_tx_queues = dev->real_num_tx_queues = txqs;
  dev->num_rx_queues = dev->real_num_rx_queues = rxqs;
  // The namespace is init_net unless it is changed before registration.
  dev->nd_net = &init_net;
  dev->name_assign_type = name_assign_type;
  memcpy(dev->name, name, strlen(name) + 1);
  skb_queue_head_init(&dev->stack_queue);
  platform::dev_init_scheduler(dev);
  // Runs after the defaults are in place, so setup can override them.
  setup(dev);
  // A setup that leaves the queue length at 0 asks for a device without a queue. The length still
  // gets the default, and the flag carries the choice to dev_activate.
  if (!dev->tx_queue_len) {
    dev->priv_flags |= IFF_NO_QUEUE;
    dev->tx_queue_len = DEFAULT_TX_QUEUE_LEN;
  }
  return dev;
}

void free_netdev(net_device* dev) {
  if (!dev) return;
  if (dev->reg_state == NETREG_REGISTERED || dev->reg_state == NETREG_UNREGISTERING)
    panic("free_netdev: %s is still registered\n", dev->name);
  if (dev->reg_state == NETREG_RELEASED) panic("free_netdev: %s freed twice\n", dev->name);
  dev->reg_state = NETREG_RELEASED;
  while (dev->napi_list) netif_napi_del(dev->napi_list);
  platform::stack_sink_purge(dev);
  platform::dev_shutdown(dev);
  // References still taken stay listed by the leak check; only their links
  // go with the device.
  for (platform::netdev_ref* r = dev->refs; r;) {
    platform::netdev_ref* next = r->next;
    free(r);
    r = next;
  }
  // Reported, but the memory goes all the same, so those holders are left with a dangling pointer.
  if (dev->refcnt.load() != 0)
    printk(KERN_ERR "free_netdev: %s freed with %d references\n", dev->name, dev->refcnt.load());
  kfree(dev->_tx);
  kfree(dev);
}

void ether_setup(net_device* dev) {
  dev->type = ARPHRD_ETHER;
  dev->hard_header_len = ETH_HLEN;
  dev->mtu = ETH_DATA_LEN;
  dev->addr_len = ETH_ALEN;
  // Not 0, so alloc_netdev_mqs does not mark the device as queueless.
  dev->tx_queue_len = DEFAULT_TX_QUEUE_LEN;
  dev->flags = IFF_BROADCAST | IFF_MULTICAST;
  memset(dev->broadcast, 0xFF, ETH_ALEN);
}

// The caller holds the routing lock from the name check to the listing, which keeps the chosen
// name and index free in between. A device that failed is still the caller's to free.
int register_netdevice(net_device* dev) {
  ASSERT_RTNL();
  if (dev->reg_state != NETREG_UNINITIALIZED) {
    printk(KERN_ERR "register_netdevice: %s registered twice\n", dev->name);
    return -EINVAL;
  }
  net* ns = dev->nd_net;
  int ret;
  {
    std::lock_guard<std::mutex> g(devlist_mutex);
    ret = dev_get_valid_name_locked(ns, dev);
  }
  if (ret < 0) return ret;
  // For a template name ret held the number used, which is not an error.
  ret = 0;
  if (dev->netdev_ops && dev->netdev_ops->ndo_init) {
    ret = dev->netdev_ops->ndo_init(dev);
    // A positive value from a driver is no errno, so it is turned into -EIO.
    if (ret) return ret > 0 ? -EIO : ret;
  }
  {
    std::lock_guard<std::mutex> g(devlist_mutex);
    // Index 0 means none was chosen. The counter then moves on past indexes in use: after 4, with
    // 5 taken by hand, the device gets 6. A preset index is kept, or refused if taken.
    if (!dev->ifindex) {
      do {
        if (++ns->ifindex <= 0) ns->ifindex = 1;
      } while (find_by_index_locked(ns, ns->ifindex));
      dev->ifindex = ns->ifindex;
    } else if (find_by_index_locked(ns, dev->ifindex)) {
      ret = -EBUSY;
    }
  }
  if (ret) {
    if (dev->netdev_ops && dev->netdev_ops->ndo_uninit) dev->netdev_ops->ndo_uninit(dev);
    return ret;
  }
  set_bit(__LINK_STATE_PRESENT, &dev->state);
  // Counted before it is listed, so a lookup does not find a device without the registration's
  // reference.
  dev_hold_internal(dev);
  list_netdevice(dev);
  dev->reg_state = NETREG_REGISTERED;
  ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_REGISTER, dev));
  if (ret) {
    // A notifier refused the device: undone as an unregistration that the
    // caller finishes with free_netdev.
    dev->reg_state = NETREG_UNREGISTERING;
    unlist_netdevice(dev);
    synchronize_net();
    call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
    if (dev->netdev_ops && dev->netdev_ops->ndo_uninit) dev->netdev_ops->ndo_uninit(dev);
    dev_put_internal(dev);
    dev->reg_state = NETREG_UNREGISTERED;
    return ret;
  }
  return 0;
}

int register_netdev(net_device* dev) {
  rtnl_lock();
  int ret = register_netdevice(dev);
  rtnl_unlock();
  return ret;
}

void unregister_netdevice(net_device* dev) {
  ASSERT_RTNL();
  if (dev->reg_state == NETREG_UNINITIALIZED) {
    printk(KERN_ERR "unregister_netdevice: device %s/%p never was registered\n", dev->name,
           static_cast<void*>(dev));
    return;
  }
  if (dev->reg_state != NETREG_REGISTERED) {
    printk(KERN_ERR "unregister_netdevice: device %s unregistered twice\n", dev->name);
    return;
  }
  // Closed while still registered and listed, so the drivers and the notifiers see an ordinary
  // shutdown first.
  dev_close(dev);
  dev->reg_state = NETREG_UNREGISTERING;
  unlist_netdevice(dev);
  // Lets receivers that found the device before it was unlisted finish before its queues are taken
  // down.
  synchronize_net();
  platform::dev_shutdown(dev);
  call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
  if (dev->netdev_ops && dev->netdev_ops->ndo_uninit) dev->netdev_ops->ndo_uninit(dev);
  synchronize_net();
  dev_put_internal(dev);
  dev->todo_next = nullptr;
  if (todo_tail)
    todo_tail->todo_next = dev;
  else
    todo_head = dev;
  // The caller may use the device until it releases the routing lock; after that the destructor
  // may have freed it.
  todo_tail = dev;
}

void unregister_netdev(net_device* dev) {
  rtnl_lock();
  unregister_netdevice(dev);
  rtnl_unlock();
}

int dev_open(net_device* dev) {
  ASSERT_RTNL();
  if (dev->flags & IFF_UP) return 0;
  if (!test_bit(__LINK_STATE_PRESENT, &dev->state) || dev->reg_state != NETREG_REGISTERED) return -ENODEV;
  // Set before ndo_open, so the device already counts as running while the driver starts it.
  // Failure takes it back.
  set_bit(__LINK_STATE_START, &dev->state);
  int ret = 0;
  if (dev->netdev_ops && dev->netdev_ops->ndo_open) ret = dev->netdev_ops->ndo_open(dev);
  if (ret) {
    clear_bit(__LINK_STATE_START, &dev->state);
    return ret;
  }
  dev->flags |= IFF_UP;
  // The queues take packets only after the driver has opened successfully.
  platform::dev_activate(dev);
  call_netdevice_notifiers(NETDEV_UP, dev);
  return 0;
}

int dev_close(net_device* dev) {
  ASSERT_RTNL();
  if (!(dev->flags & IFF_UP)) return 0;
  call_netdevice_notifiers(NETDEV_GOING_DOWN, dev);
  // Cleared first, so netif_rx refuses frames and the queues are quiet before ndo_stop takes the
  // driver down. IFF_UP goes last, and a second close returns early.
  test_and_clear_bit(__LINK_STATE_START, &dev->state);
  platform::dev_deactivate(dev);
  if (dev->netdev_ops && dev->netdev_ops->ndo_stop) dev->netdev_ops->ndo_stop(dev);
  dev->flags &= ~unsigned(IFF_UP);
  call_netdevice_notifiers(NETDEV_DOWN, dev);
  return 0;
}

int netdev_rx_handler_register(net_device* dev, rx_handler_func_t* handler, void* data) {
  ASSERT_RTNL();
  // One handler per device: the first one stays until it is unregistered.
  if (rcu_access_pointer(dev->rx_handler)) return -EBUSY;
  // The data first: a reader that sees the handler sees its data.
  rcu_assign_pointer(dev->rx_handler_data, data);
  rcu_assign_pointer(dev->rx_handler, handler);
  return 0;
}

void netdev_rx_handler_unregister(net_device* dev) {
  ASSERT_RTNL();
  RCU_INIT_POINTER(dev->rx_handler, nullptr);
  // A frame that read the handler before this still finds its data until
  // the caller's grace period has passed.
  synchronize_net();
  RCU_INIT_POINTER(dev->rx_handler_data, nullptr);
}

int dev_change_name(net_device* dev, const char* newname) {
  ASSERT_RTNL();
  // A template is refused, since the number is worked out at registration and not here.
  if (!newname || !dev_valid_name(newname) || strchr(newname, '%')) return -EINVAL;
  {
    std::lock_guard<std::mutex> g(devlist_mutex);
    // Renaming to the present name succeeds without a notice.
    if (!strncmp(dev->name, newname, IFNAMSIZ)) return 0;
    if (find_by_name_locked(dev->nd_net, newname)) return -EEXIST;
    // Written under the lock that name lookups take, so they do not see a half-changed name.
    strncpy(dev->name, newname, IFNAMSIZ - 1);
    dev->name[IFNAMSIZ - 1] = 0;
  }
  dev->name_assign_type = NET_NAME_RENAMED;
  call_netdevice_notifiers(NETDEV_CHANGENAME, dev);
  return 0;
}
