// The command groups of the main device "knolt": each command file
// contributes its table of rows here (one line per file); the "knoltdev"
// step registers them all before the device exists.
#include "core/knolt_dev.h"
#include "core/knolt_ioctl_global.h"
#include "core/knolt_ioctl_vcc.h"

const knolt_cmd_group knolt_cmd_groups[] = {
    {knolt_vcc_cmds, knolt_vcc_ncmds},
    {knolt_global_cmds, knolt_global_ncmds},
};
const unsigned knolt_cmd_ngroups = sizeof knolt_cmd_groups / sizeof knolt_cmd_groups[0];
