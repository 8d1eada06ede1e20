// The command groups of the main device "knolt": each command file
// contributes its table of rows here (one line per file); the "knoltdev"
// step registers them all before the device exists.
#include "core/knolt_dev.h"

const knolt_cmd_group knolt_cmd_groups[] = {
    {nullptr, 0},  // keeps the table non-empty; registers nothing
};
const unsigned knolt_cmd_ngroups = sizeof knolt_cmd_groups / sizeof knolt_cmd_groups[0];
