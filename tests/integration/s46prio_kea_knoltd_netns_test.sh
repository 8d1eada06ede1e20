#!/bin/bash
# The S46 priority run of mape_kea_knoltd_netns_test.sh: kea serves MAP-E
# and lw4o6 with S46_PRIORITY 96 (lw4o6), 94 (MAP-E), and lw4o6 is installed.
# Arguments: knoltd knoltctl.
SOFTWIRE_PRIORITY=1 exec bash "$(dirname "$0")/mape_kea_knoltd_netns_test.sh" "$@"
