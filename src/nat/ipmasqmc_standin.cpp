// Stand-in for the multicast receiver and ESP-in tables (see ipmasqmc.h).
#include "nat/ipmasqmc.h"

// Lookups go through a replaceable hook, null by default; each record found gains one use, which
// the matching put gives back.
ipmasq_espin* (*ipmasq_espin_find_hook)(dpmod* mod, be32 peer, u32 spi) = nullptr;

int ipmasqmc_forward_ok(dpmod*, be32, be32) { return 0; }

ipmasq_espin* ipmasq_espin_find(dpmod* mod, be32 peer, u32 spi) {
  ipmasq_espin* r = ipmasq_espin_find_hook ? ipmasq_espin_find_hook(mod, peer, spi) : nullptr;
  if (r) __atomic_fetch_add(&r->use, 1, __ATOMIC_RELAXED);
  return r;
}

// Needs a non-null record, so a failed find has no put; reaching zero frees nothing here.
void ipmasq_espin_put(dpmod*, ipmasq_espin* rec) { __atomic_fetch_sub(&rec->use, 1, __ATOMIC_RELAXED); }
