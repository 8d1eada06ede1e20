// Stand-in for the PCP44 server's record queries (see pcp44.h).
#include "nat/pcp44.h"

#include "support/ctimer.h"

int (*pcp44_forward_hook)(datapipe* dp, u8 protocol, be32 iaddr, u16 iport) = nullptr;

u32 pcp44_lifetime_left(const pcp44* rec) {
  const u32 now = ctimer_elapsedsecs();
  return s32(rec->end_second - now) > 0 ? rec->end_second - now : 0;
}

int pcp44_forward_for_internal_exists(datapipe* dp, u8 protocol, be32 iaddr, u16 iport) {
  return pcp44_forward_hook ? pcp44_forward_hook(dp, protocol, iaddr, iport) : 0;
}
