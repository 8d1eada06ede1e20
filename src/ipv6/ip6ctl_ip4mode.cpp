// What the IPv6 control tells the datapipe framework about the pipe's IPv4
// mode, from the mode words of its area in the pipe.
#include "datapipe/datapipe.h"

int dp_ip4_mode_is_tunnel(datapipe* dp) {
  const u32 mode = dp->ipv6.ip4mode, act = dp->ipv6.ip4actmode;
  switch (mode) {
    case 1:
    case 3:
    case 5:
      return 1;
    case 2:
      return act == 2;
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
    case 11:
      return dp->ipv6.softwire_configured || act == 11 || act == 2;
    default:
      return 0;
  }
}

// Stand-in until the IPv6 control is built: it does not react to errors
// reported on the IPv6 chain yet.
void dpmod_ip6ctl_errorcb(dpmod* mod, int kind, u32 code) {
  (void)mod;
  (void)kind;
  (void)code;
}
