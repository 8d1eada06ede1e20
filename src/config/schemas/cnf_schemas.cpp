// The global start-up step's part of the configuration: resolving the
// schemas whose records the module copies, allocates and releases. The
// include rows carry the resolution into every schema they name; the
// statistics, automatic-detection and DHCPv6 schemas stay unresolved (no
// operation of the module uses them).
#include "config/schemas/all.h"
#include "core/knolt_rows.h"

int knolt_global_config_init() {
  config_varinit(QN4CFG_struct, nullptr);
  config_varinit(VPNCFG_struct, nullptr);
  return 0;
}

// The tables are static data: nothing to undo.
void knolt_global_config_exit() {}
