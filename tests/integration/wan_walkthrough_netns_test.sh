#!/bin/bash
# The README's "Trying a WAN connection", run as a new user runs it: its
# command blocks are taken from the README itself, in order, and run in one
# shell (their background jobs and %N specs carry over), with only the
# first line's paths and namespace names made this test's own. Between the
# blocks the test waits for what a user would wait for and checks what the
# commands showed: the session's results and its 'D' 1 and 'D' 2 events,
# three answered pings, the echo frames of trace point 17 decoded by
# tshark, lan0 a TUN in L, and after the session ends lan0 gone, no
# interface, no slot, knoltd ending without leaks and no namespace left.
# Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
nl_init w
nl_need tshark ping
. "$(dirname "$0")/walkthrough_lib.sh"
# The section twice in one shell, as a user may paste it again.
for round in 1 2; do
  wt_wan_up
  # Clients and /proc readers crowd knoltd while the connection is up.
  nl_client_burst "$B/knoltctl" -r "$R"
  wt_wan_down
done
echo ok
