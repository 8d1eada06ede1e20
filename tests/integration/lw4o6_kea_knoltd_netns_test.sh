#!/bin/bash
# The lw4o6 run of mape_kea_knoltd_netns_test.sh: kea serves s46-cont-lw.
# Arguments: knoltd knoltctl.
SOFTWIRE_LW4O6=1 exec bash "$(dirname "$0")/mape_kea_knoltd_netns_test.sh" "$@"
