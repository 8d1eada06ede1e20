// Stand-in of the guest network filter until the LAN-side services are
// built (the guest filter with its bridge hooks, device types and device
// replaces this file): start and stop keep the two PCP forward checks,
// device changes are recorded; the hidden IPv6 addresses are real
// (guestflt_hidden6.cpp).
#include "datapipe/dpstandin_log.h"
#include "lan/guestflt.h"

namespace {
guestflt_pcp4_check pcp4_check;
guestflt_pcp6_check pcp6_check;
}  // namespace

int guestflt_init(guestflt_pcp4_check pcp4, guestflt_pcp6_check pcp6) {
  dp_standin_log(__func__, nullptr, "%s %s", pcp4 ? "pcp4" : "null", pcp6 ? "pcp6" : "null");
  pcp4_check = pcp4;
  pcp6_check = pcp6;
  return 0;
}

void guestflt_exit() {
  dp_standin_log(__func__, nullptr, "%s", "");
  pcp4_check = nullptr;
  pcp6_check = nullptr;
  guestflt_hide_ipv6_interface_address_clrall();
}

void guestflt_dev_changed(net_device* dev, int gone) {
  dp_standin_log(__func__, nullptr, "%p %d", static_cast<void*>(dev), gone);
}
