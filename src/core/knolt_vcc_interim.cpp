// The attached step as far as the frame roads need it until the slot
// table's own version lands: bound interfaces take the slot's
// encapsulation and VLAN parameter, then the attached and up bits.
#include "connection/dslinterface.h"
#include "core/knolt.h"

int knolt_vcc_attached(knolt_vcc* vcc) {
  for (dslinterface* i : dslglob.ifaces)
    if (i && i->vcc == vcc) dsliface_set_encap_and_vlancfg(i, vcc);
  __atomic_fetch_or(&vcc->flags, KNOLT_VCC_ATTACHED, __ATOMIC_RELEASE);
  if (vcc->sync_group < KNOLT_MAX_SYNCGROUP && knolt.syncgroups[vcc->sync_group].insync)
    __atomic_fetch_or(&vcc->flags, KNOLT_VCC_UP, __ATOMIC_RELEASE);
  return 0;
}
