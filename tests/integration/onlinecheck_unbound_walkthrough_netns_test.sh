#!/bin/bash
# The online check's walk-through (onlinecheck_walkthrough_netns_test.sh)
# with unbound in W as the pipe's DNS server in place of dnsmasq.
# Arguments: knoltd knoltctl.
ONLINECHECK_DNS=unbound
. "$(dirname "$0")/onlinecheck_walkthrough_netns_test.sh"
