// What the IPv6 control tells the datapipe framework (the IPv4 mode
// predicate is inline in the framework's header, read on every packet).
#include "datapipe/datapipe.h"

// Stand-in until the IPv6 control is built: it does not react to errors
// reported on the IPv6 chain yet.
void dpmod_ip6ctl_errorcb(dpmod* mod, int kind, u32 code) {
  (void)mod;
  (void)kind;
  (void)code;
}
