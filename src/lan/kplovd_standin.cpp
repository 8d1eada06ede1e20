// Stand-in of the range extender until the LAN-side services are built (the
// range extender with its device notifier and /proc files replaces this
// file): start and stop are recorded and succeed.
#include "datapipe/dpstandin_log.h"
#include "lan/kplovd.h"

int kplovd_init() {
  dp_standin_log(__func__, nullptr, "%s", "");
  return 0;
}

void kplovd_exit() { dp_standin_log(__func__, nullptr, "%s", ""); }
