// Stand-in of the DSL interface layer's set-up and LAN routing records
// until connection management is built (the layer's start, its LAN routing
// pipes and their /proc files replace this file): the records and their
// named pipes exist, no routing module is chained into them, and a packet
// reaching either end is counted as dropped.
#include <cstring>

#include "connection/dslinterface.h"
#include "datapipe/datapipe.h"
#include "datapipe/dpstandin_log.h"
#include "platform/if_ether.h"
#include "support/kmod_procfs.h"
#include "support/xxxmsg.h"

namespace {

cprocfs_dir* dsliface_dir;
cprocfs_dir* netiface_dir;
int redial_handle = -1;

void netiface_drop(void* ctx, sk_buff* skb) {
  static_cast<netiface*>(ctx)->stats.tx_dropped++;
  kfree_skb(skb);
}
void netiface_drop_reason(void* ctx, sk_buff* skb, u32) { netiface_drop(ctx, skb); }

// A record with a device is the core's to remove (knolt_net_exit), pipe
// and all.
void free_netifaces() {
  for (netiface& n : dslglob.netifaces) {
    if (n.dev) continue;
    if (n.pipe && dpenv) dp_destroy(n.pipe);  // else the environment's exit destroyed it
    n = netiface{};
  }
}

}  // namespace

int knolt_create_netifaces(const ifaceconfig* ifaces, const servercfg*) {
  free_netifaces();
  unsigned i = 0;
  for (const ifaceconfig* c = ifaces; c && i < NETIFACE_MAX; c = dsliface_ifcfg_next(c), i++) {
    netiface& n = dslglob.netifaces[i];
    snprintf(n.name, sizeof n.name, "%s", dsliface_ifcfg_name(c) ? dsliface_ifcfg_name(c) : "");
    n.ipaddr = dsliface_ifcfg_ipaddr(c);
    n.linkhdrlen = ETH_HLEN;
    n.pipe = dp_create(DP_PKTTYPE_RAWIP, 0, &n, netiface_drop, netiface_drop_reason, netiface_drop, &n, netiface_drop,
                       netiface_drop_reason, netiface_drop);
    if (!n.pipe) {
      free_netifaces();
      return -1;
    }
    char name[32];
    snprintf(name, sizeof name, "datapipe-%s", n.name);
    if (dp_setname(n.pipe, name) || dp_create_complete(n.pipe)) {
      free_netifaces();
      return -1;
    }
    dp_set_ipaddr(n.pipe, n.ipaddr, n.ipaddr);
    dp_set_netmask(n.pipe, dsliface_ifcfg_netmask(c));
  }
  return 0;
}

int nolt_setup() {
  redial_handle = debug_gethandle("redial");
  if (!kmod_procfs_root()) return 0;  // no /proc root: no files
  dsliface_dir = kmod_procfs_add_module("dsliface");
  netiface_dir = kmod_procfs_add_module("netiface");
  if (dsliface_dir && netiface_dir) return 0;
  if (netiface_dir) cprocfs_delete_dir(netiface_dir);
  if (dsliface_dir) cprocfs_delete_dir(dsliface_dir);
  netiface_dir = dsliface_dir = nullptr;
  return -1;
}

void nolt_unsetup(int unloading) {
  dp_standin_log(__func__, nullptr, "%d", unloading);
  for (dslinterface*& i : dslglob.ifaces)
    if (dslinterface* gone = i) {
      i = nullptr;
      dslinterface_destroy(gone);
    }
  free_netifaces();
  if (unloading) {
    if (netiface_dir) cprocfs_delete_dir(netiface_dir);
    if (dsliface_dir) cprocfs_delete_dir(dsliface_dir);
    netiface_dir = dsliface_dir = nullptr;
  }
}
