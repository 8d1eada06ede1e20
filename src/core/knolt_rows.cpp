// Stand-ins for start-up rows (and a few other calls of the core) whose
// facility is not built yet. Convention: one block per row, introduced by a
// comment naming the row. Whoever builds a row deletes its block here and
// defines the same functions in their own files; the start-up table in
// knolt_main.cpp already calls them by these names. A stand-in init reports
// success and sets nothing up, a stand-in exit does nothing.
//
// Declarations: core/knolt_rows.h.

#include "core/knolt_rows.h"

#include "core/knolt_dslcb.h"
#include "core/knolt_event.h"
#include "core/knolt_ioctl_iface.h"

#include "core/knolt.h"

#include "connection/dslinterface.h"
#include "connection/pppoefw.h"
#include "connection/ttychannel.h"
#include "lan/guestflt.h"
#include "qos/nqos.h"
#include "qos/nqos_standin.h"
#include "qos/tezcounter.h"

// row "tezcounter": the traffic counters with the tracking's MAC lookups
int knolt_tezcounter_init() {
  if (int err = tezcounter_init()) return err;
  tezcounter_set_macaddr_functions(nqos_tracking_ipaddr2macaddr, nqos_tracking_ip6addr2macaddr);
  return 0;
}

// row "nolt_setup": DSL interface layer; the exit is the core's
void knolt_nolt_setup_exit() {
  guestflt_hide_ipv6_interface_address_clrall();
  knolt_destroy_all_ifaces();
  nolt_unsetup(1);
}

// Not rows: other calls of the core into later work, same convention.

// frame roads: the event records
void knolt_event_pppoefw_vlancfg(u32 on, u32 vlanid, u32 vpi, u32 vci) {
  pppoefw_config_changed(on, vlanid, vpi, vci);
}
