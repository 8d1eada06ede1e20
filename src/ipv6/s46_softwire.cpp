// Softwire state read by the IPv6 fragment boundary. Stand-in until the
// softwires (MAP-T, MAP-E, lw4o6) are built: no pipe has an active softwire
// yet, so MAP-T is never active and no softwire address is set.
#include "datapipe/ipfrag.h"

int dpmod_map_t_active(dpmod* mod) {
  (void)mod;
  return 0;
}

const u8* dp_softwire_ipv6_addr(datapipe* dp) {
  (void)dp;
  return nullptr;
}
