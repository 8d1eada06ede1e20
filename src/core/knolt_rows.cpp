// Stand-ins for start-up rows (and a few other calls of the core) whose
// facility is not built yet. Convention: one block per row, introduced by a
// comment naming the row. Whoever builds a row deletes its block here and
// defines the same functions in their own files; the start-up table in
// knolt_main.cpp already calls them by these names. A stand-in init reports
// success and sets nothing up, a stand-in exit does nothing.
//
// Declarations: core/knolt_rows.h.

#include "core/knolt_rows.h"

// row "ptype": packet-type hooks
int knolt_ptype_init() {
  return 0;
}
void knolt_ptype_exit() {}

// row "prefixtab": prefix tables
int knolt_prefixtab_init() {
  return 0;
}
void knolt_prefixtab_exit() {}

// row "tezsgc": service-group counters
int tezsgc_init() {
  return 0;
}
void tezsgc_exit() {}

// row "tezcounter": traffic counters
int knolt_tezcounter_init() {
  return 0;
}
void tezcounter_exit() {}

// row "nolt_setup": DSL interface layer
int nolt_setup() {
  return 0;
}
void knolt_nolt_setup_exit() {}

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

// row "knoltdev": main device knolt
int knolt_knoltdev_init() {
  return 0;
}
void knolt_knoltdev_exit() {}

// row "ktezcounterddev": counter device
int ktezcounterddev_init() {
  return 0;
}
void ktezcounterddev_exit() {}

// row "kvpnd": VPN device
int kvpnd_init() {
  return 0;
}
void kvpnd_exit() {}

// row "klatd": flow-latency device
int klatd_init() {
  return 0;
}
void klatd_exit() {}

// row "ktrafficanalyzed": traffic analyser
int ktrafficanalyzed_init() {
  return 0;
}
void ktrafficanalyzed_exit() {}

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

// row "nqos": QoS
int knolt_nqos_init() {
  return 0;
}
void nqos_exit() {}

// row "http_filter": URL filter
int http_filter_global_init() {
  return 0;
}
void http_filter_global_exit() {}

// row "atmvcchook": ATM VCC ioctl hook
int knolt_atmvcchook_init() {
  return 0;
}
void knolt_atmvcchook_exit() {}

// row "ttychannel_ldisc": serial line discipline
int ttychannel_register_ldisc() {
  return 0;
}
void ttychannel_unregister_ldisc() {}

// row "guestflt": guest filter
int knolt_guestflt_init() {
  return 0;
}
void guestflt_exit() {}

// row "kplovd": range extender
int kplovd_init() {
  return 0;
}
void kplovd_exit() {}

// row "knoltprocfs": the core's /proc files
int knolt_procfs_files_setup() {
  return 0;
}
void knolt_procfs_files_unsetup() {}

// row "pcp": PCP netlink family and client cache
int knolt_pcp_init() {
  return 0;
}
void knolt_pcp_exit() {}

// row "pppoesocket": PPPoE sockets
int pppoesocket_init() {
  return 0;
}
void pppoesocket_exit() {}

// row "etherdriver": PPPoE ether driver dsliface
int knolt_etherdriver_init() {
  return 0;
}
void knolt_etherdriver_exit() {}

// Not rows: other calls of the core into later work, same convention.

// shutdown: LAN-facing devices
void knolt_net_exit() {}

// shutdown: hotspot pipes
void khotspot_exit() {}

// shutdown: PPPoE pass-through
void knolt_pppoefw_shutdown() {}

// debug hook: datapipe environment
void dpenv_set_debug(int value) {
  (void)value;
}
void dpenv_set_trace(int value) {
  (void)value;
}
void dpenv_set_module_debug(const char* module, int value) {
  (void)module;
  (void)value;
}
void dpenv_set_module_trace(const char* module, int value) {
  (void)module;
  (void)value;
}

// debug hook: IPsec bridges
void knolt_ipsecbridge_set_debug(int value) {
  (void)value;
}

// debug hook: drop debugging
void knolt_dslifaceenv_set_dropdebug(int value) {
  (void)value;
}
void pppoefw_set_dropdebug(int value) {
  (void)value;
}

// debug hook: DSL interface layer
void nolt_update_debugflags() {}

// network-device notifier: what the other components do on device events
void khotspot_dev_changed(net_device* dev, int gone) {
  (void)dev;
  (void)gone;
}
void nqos_dev_changed(net_device* dev, int gone) {
  (void)dev;
  (void)gone;
}
void tezcounterule_dev_changed(net_device* dev, int gone) {
  (void)dev;
  (void)gone;
}
void ipsecbridge_dev_changed(net_device* dev, int gone) {
  (void)dev;
  (void)gone;
}
void guestflt_dev_changed(net_device* dev, int gone) {
  (void)dev;
  (void)gone;
}
void pppoefw_device_gone(net_device* dev) { (void)dev; }
void knolt_vcc_flush_sessions(knolt_vcc* vcc) { (void)vcc; }
void knolt_ipbridge_dev_gone(net_device* dev) { (void)dev; }
void knolt_vcc_report_dev_gone(knolt_vcc* vcc) { (void)vcc; }
