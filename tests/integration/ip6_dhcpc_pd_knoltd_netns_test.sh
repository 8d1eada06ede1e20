#!/bin/bash
# The DHCPv6 run through knoltd with the prefix alone and its PD exclude
# (radvd O only, the address formed from its prefix): see
# ip6_dhcpc_knoltd_netns_test.sh. Arguments: knoltd knoltctl.
IP6_DHCPC_PD_ONLY=1 exec bash "$(dirname "$0")/ip6_dhcpc_knoltd_netns_test.sh" "$@"
