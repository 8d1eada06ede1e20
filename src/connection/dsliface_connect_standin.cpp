// Stand-in of the connect, redial and reconnect logic until it is built
// (it replaces this file): the check lets every family connect; reports,
// reconnects and user-name prefixes have no effect yet.
#include "connection/dsliface_connect.h"

#include "ppp/pppdp.h"

int dslinterface_connect_check(dslinterface*, u32) { return 0; }
void dslinterface_connected_report(dslinterface*, u32) {}
void dslinterface_disconnected_report(dslinterface*, u32, u32) {}
void reconnect_check_after_disconnect(dslinterface*, u32, u32) {}
void init_username(dslinterface*) {}
void redial_delay(dslinterface* iface, u32 seconds) { iface->redial_delay = seconds; }

int dslint_connect_allowed(pppdpinterface* pi, int family) {
  return dslinterface_connect_check(static_cast<dslinterface*>(PPPDP_get_userdata(pi)), u32(family)) == 0;
}
void dslint_connecting(pppdpinterface*, int, sk_buff*) {}
void dslint_connected(pppdpinterface*, int) {}
void dslint_disconnected(pppdpinterface*, int, int) {}
void dslint_lcpechoreplyrcvd(pppdpinterface*, int, int) {}
