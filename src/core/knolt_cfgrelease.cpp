/*
 * Releases a configuration record in two passes: first the members its generic release leaves
 * alone, then the record itself. The typed functions each bind this order to one record type, and
 * a table pairs each schema descriptor with the same release in void** form.
 */
#include "core/knolt_cfgrelease.h"

namespace {

template <typename T, void (*Members)(T*), void (*Record)(T**)>
void release(T** p) {
  // A null holder or an already empty one is a no-op.
  if (!p || !*p) return;
  // This must come first: the members are reached through *p, which Record releases.
  Members(*p);
  Record(p);
}

template <typename T, void (*Fn)(T**)>
void release_any(void** p) {
  Fn(reinterpret_cast<T**>(p));
}

}  // namespace

void knolt_dslifacecfg_free(dslifaceconfig** cfg) {
  release<dslifaceconfig, QN4CFG_dslifaceconfig_free_nofree, QN4CFG_dslifaceconfig_free>(cfg);
}

void knolt_hotspotcfg_free(hotspotdevice** list) {
  release<hotspotdevice, QN4CFG_hotspotdevice_free_nofree, QN4CFG_hotspotdevice_free>(list);
}

void knolt_tezcountercfg_free(tezcountercfg** cfg) {
  release<tezcountercfg, QN4CFG_tezcountercfg_free_nofree, QN4CFG_tezcountercfg_free>(cfg);
}

void knolt_vpnconnections_free(vpnconnection** list) {
  release<vpnconnection, VPNCFG_vpnconnection_free_nofree, VPNCFG_vpnconnection_free>(list);
}

const knolt_cfg_release* knolt_cfg_releases(unsigned* n) {
  static const knolt_cfg_release table[] = {
      {QN4CFG_dslifaceconfig_struct, release_any<dslifaceconfig, knolt_dslifacecfg_free>},
      {QN4CFG_hotspotdevice_struct, release_any<hotspotdevice, knolt_hotspotcfg_free>},
      {QN4CFG_tezcountercfg_struct, release_any<tezcountercfg, knolt_tezcountercfg_free>},
      {VPNCFG_vpnconnection_struct, release_any<vpnconnection, knolt_vpnconnections_free>},
  };
  *n = sizeof table / sizeof table[0];
  return table;
}
