#include "connection/dslinterface_ops.h"
#include "core/knolt.h"
#include "core/knolt_event.h"
#include "core/knolt_ipsecbridge.h"
#include "core/knolt_rows.h"
#include "platform/net_namespace.h"
#include "platform/notifier.h"
#include "platform/spinlock.h"

namespace {

notifier_block knolt_netdev_notifier = {knolt_netdev_notifier_event, nullptr, 0};

// Under knolt_vcc_mutex: the slot commands change `dev` and the
// unregistration count under it.
knolt_vcc* vcc_of_dev(const net_device* dev) {
  if (!dev) return nullptr;
  for (auto& v : knolt.vccs)
    if (v.dev == dev) return &v;
  return nullptr;
}

bool syncgroup_insync(const knolt_vcc* v) {
  return v->sync_group < KNOLT_MAX_SYNCGROUP && knolt.syncgroups[v->sync_group].insync;
}

}  // namespace

int knolt_netdev_notifier_event(notifier_block* nb, unsigned long event, void* ptr) {
  (void)nb;
  net_device* dev = netdev_notifier_info_to_dev(ptr);
  if (!dev || !net_eq(dev_net(dev), &init_net)) return NOTIFY_DONE;
  switch (event) {
    case NETDEV_UP: {
      {
        MutexGuard g(&knolt_vcc_mutex);
        knolt_vcc* v = vcc_of_dev(dev);
        if (v && syncgroup_insync(v)) __atomic_fetch_or(&v->flags, KNOLT_VCC_UP, __ATOMIC_RELAXED);
      }
      khotspot_dev_changed(dev, 0);
      nqos_dev_changed(dev, 0);
      tezcounterule_dev_changed(dev, 0);
      break;
    }
    case NETDEV_DOWN: {
      {
        MutexGuard g(&knolt_vcc_mutex);
        if (knolt_vcc* v = vcc_of_dev(dev)) {
          __atomic_fetch_and(&v->flags, ~KNOLT_VCC_UP, __ATOMIC_RELAXED);
          ReadLockBh guard(&v->receivers_lock);
          for (dslinterface* i = v->receivers; i; i = i->next_on_vcc) dsliface_flush_sessions(i);
        }
      }
      khotspot_dev_changed(dev, 1);
      nqos_dev_changed(dev, 1);
      tezcounterule_dev_changed(dev, 1);
      break;
    }
    case NETDEV_REGISTER:
      nqos_dev_changed(dev, 0);
      tezcounterule_dev_changed(dev, 0);
      ipsecbridge_dev_changed(dev, 0);
      guestflt_dev_changed(dev, 0);
      break;
    case NETDEV_CHANGENAME:
      // The guest filter types a device by its name: a rename re-types it.
      guestflt_dev_changed(dev, 0);
      break;
    case NETDEV_UNREGISTER: {
      khotspot_dev_changed(dev, 1);
      nqos_dev_changed(dev, 1);
      tezcounterule_dev_changed(dev, 1);
      knolt_ipbridge_dev_gone(dev);
      pppoefw_device_gone(dev);
      ipsecbridge_dev_changed(dev, 1);
      guestflt_dev_changed(dev, 1);
      // The kernel repeats this event while references remain: a second
      // one means the slot still holds the device.
      MutexGuard g(&knolt_vcc_mutex);
      if (knolt_vcc* v = vcc_of_dev(dev)) {
        if (v->dev_unregister_count == 1) knolt_ev_vcc_dev_gone(v->number);
        v->dev_unregister_count++;
      }
      break;
    }
    default:
      break;
  }
  return NOTIFY_DONE;
}

int knolt_netdev_notifier_init() {
  register_netdevice_notifier(&knolt_netdev_notifier);
  return 0;
}

void knolt_netdev_notifier_exit() {
  unregister_netdevice_notifier(&knolt_netdev_notifier);
  // The replayed unregistrations emptied it; whatever a failed allocation
  // or a missed event left goes now.
  guestflt_devtable_free();
}
