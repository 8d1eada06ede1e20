// Releasing the configuration records the core keeps. Some members of a
// record (flag 8 in its schema) are left alone by the generic release, yet
// a copy from the daemon owns them: every owner of such a record releases
// it through the functions here, which take those members first.
#pragma once

#include "config/config.h"
#include "config/schemas/qn4cfg.h"
#include "config/schemas/vpncfg.h"

void knolt_dslifacecfg_free(dslifaceconfig** cfg);
void knolt_hotspotcfg_free(hotspotdevice** list);
void knolt_tezcountercfg_free(tezcountercfg** cfg);
void knolt_vpnconnections_free(vpnconnection** list);

// Every record type with such members, with the release its owner uses
// (the generic record pointer form, for the checks over the schemas).
struct knolt_cfg_release {
  const cnf_struct_desc* desc;
  void (*release)(void** record);
};
const knolt_cfg_release* knolt_cfg_releases(unsigned* n);
