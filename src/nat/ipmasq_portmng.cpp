// Stand-ins for the NAT module's port management, until the NAT module is
// built: the number of usable ports is recorded, and every source address
// counts as masqueraded onto the restricted port set while the pipe has a
// port restriction and masquerades.
#include "datapipe/datapipe.h"

void ipmasq_init_portmng(dp_nat_state* nat, u32 nports) { nat->portmng_nports = nports; }

int ipmasq_out_saddr_is_port_restricted(datapipe* dp, be32 saddr) {
  (void)saddr;
  return dp->port_restriction != nullptr && dp->nat.mode == DP_NAT_MASQUERADING;
}
