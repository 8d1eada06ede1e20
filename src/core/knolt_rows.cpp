// Stand-ins for start-up rows (and a few other calls of the core) whose
// facility is not built yet. Convention: one block per row, introduced by a
// comment naming the row. Whoever builds a row deletes its block here and
// defines the same functions in their own files; the start-up table in
// knolt_main.cpp already calls them by these names. A stand-in init reports
// success and sets nothing up, a stand-in exit does nothing.
//
// Declarations: core/knolt_rows.h.

#include "core/knolt_rows.h"

#include "core/knolt.h"

#include "connection/dslinterface.h"
#include "connection/pppoe_etherdevice.h"
#include "connection/pppoefw.h"
#include "connection/ttychannel.h"
#include "datapipe/dpstandin_log.h"
#include "lan/guestflt.h"
#include "nat/pcp.h"
#include "qos/nqos.h"
#include "qos/nqos_standin.h"
#include "qos/tezcounter.h"

// row "prefixtab": prefix tables
int knolt_prefixtab_init() {
  return 0;
}
void knolt_prefixtab_exit() {}

// row "tezcounter": the traffic counters with the tracking's MAC lookups
int knolt_tezcounter_init() {
  if (int err = tezcounter_init()) return err;
  tezcounter_set_macaddr_functions(nqos_tracking_ipaddr2macaddr, nqos_tracking_ip6addr2macaddr);
  return 0;
}

// row "nolt_setup": DSL interface layer; the exit is the core's
void knolt_nolt_setup_exit() {
  guestflt_hide_ipv6_interface_address_clrall();
  nolt_unsetup(1);
}

// row "adsl_net": DSL network device
int adsl_net_setup() {
  return 0;
}
void adsl_net_exit() {}

// row "ppptty_net": serial PPP network device
int ppptty_net_setup() {
  return 0;
}
void ppptty_net_exit() {}

// row "ingress_shaping": ingress-shaping device ing0
int knolt_ingress_init() {
  return 0;
}
void knolt_ingress_exit() {}

// row "kvpnd": VPN device
int kvpnd_init() {
  return 0;
}
void kvpnd_exit() {}

// row "knoltuserdev": device knolt_user
int knolt_userdev_init() {
  return 0;
}
void knolt_userdev_exit() {}

// row "knoltmiscdev": device knolt_misc
int knolt_miscdev_init() {
  return 0;
}
void knolt_miscdev_exit() {}

// row "nqos": QoS; the core's callbacks for QoS come with the core's
// services
int knolt_nqos_init() {
  return nqos_init();
}

// row "atmvcchook": ATM VCC ioctl hook
int knolt_atmvcchook_init() {
  return 0;
}
void knolt_atmvcchook_exit() {}

// the tty VCC that the serial line discipline opens and closes
int knolt_ttyvcc_open() {
  return 0;
}
void knolt_ttyvcc_close() {}

// row "guestflt": guest filter; the core's two PCP forward checks come
// with the core's services
int knolt_guestflt_init() {
  return guestflt_init(nullptr, nullptr);
}

// row "pcp": PCP netlink family and client cache; the core's request
// handler comes with the core's services
int knolt_pcp_init() {
  if (pcp_nl_init()) return -1;
  if (libpcp_internal_init()) {
    pcp_nl_cleanup();
    return -1;
  }
  return 0;
}
void knolt_pcp_exit() {
  libpcp_internal_exit();
  pcp_nl_cleanup();
}

// row "etherdriver": the core's ether-driver operations `atmdsl` under
// "dsliface"; its slots come with the core's services
namespace {
const pppoe_etherdriver atmdsl = {};
}
int knolt_etherdriver_init() {
  return pppoe_etherdevice_register_etherdriver("dsliface", &atmdsl);
}
void knolt_etherdriver_exit() {
  pppoe_etherdevice_unregister_etherdriver("dsliface");
}

// Not rows: other calls of the core into later work, same convention.

// shutdown and teardown: LAN-facing devices
void knolt_net_exit() { dp_standin_log(__func__, nullptr, "%s", ""); }

// shutdown: hotspot pipes
void khotspot_exit() {}

// teardown: hotspot pipes
void khotspot_deleteall() { dp_standin_log(__func__, nullptr, "%s", ""); }

// debug hook: IPsec bridges
void knolt_ipsecbridge_set_debug(int value) {
  (void)value;
}

// debug hook: drop debugging
void knolt_dslifaceenv_set_dropdebug(int value) {
  (void)value;
}


// network-device notifier: what the other components do on device events
void khotspot_dev_changed(net_device* dev, int gone) {
  (void)dev;
  (void)gone;
}
void ipsecbridge_dev_changed(net_device* dev, int gone) {
  (void)dev;
  (void)gone;
}
// frame roads: the PPP engine records and the user manager's table. An engine counts as used by every interface of its
// encapsulations, as the interfaces take it at creation.
u32 knolt_pppengine_usecount(u32 encap) {
  auto group = [](u32 e) { return e == 3 ? 2u : e; };
  u32 n = 0;
  for (const dslinterface* i : dslglob.ifaces)
    if (i && group(i->encap) == group(encap)) n++;
  return n;
}
void knolt_userman_count_sent(const sk_buff* skb, u32 bytes) {
  (void)skb;
  (void)bytes;
}

// QoS-bridge sends to slots: until the tty VCC component brings them, a
// bridge's frames are dropped
int bridge_vcc_send(void* vcc, sk_buff* skb) {
  (void)vcc;
  kfree_skb(skb);
  return -1;
}
void bridge_vcc_flush(void* vcc) { (void)vcc; }
int bridge_vccbundle_send(void* bundle, sk_buff* skb) {
  (void)bundle;
  kfree_skb(skb);
  return -1;
}
