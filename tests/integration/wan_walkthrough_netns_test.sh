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
. "$(dirname "$0")/readme_blocks_lib.sh"
nl_init w
nl_need tshark ping
rb_blocks "Trying a WAN connection" 5
rb_run 1 1
rb_run 2
nl_until '[ "$(grep -c "^0$" session.out)" -ge 9 ]' "session: $(cat session.out 2>/dev/null) $(cat "$NL_DIR/out2")"
grep -q "^knoltctl:" session.out && nl_die "session: $(cat session.out)"
# The held device's records follow the results as the session reads them.
nl_until "grep -q \"code 'D' (0x44) dev 00 00 00 .*| u32 1\$\" session.out" "no 'D' 1: $(cat session.out)"
nl_until "grep -q \"code 'D' (0x44) dev 00 00 00 .*| u32 2,\" session.out" "no 'D' 2: $(cat session.out)"

rb_run 3
grep -q "3 packets transmitted, 3 received" "$NL_DIR/out3" || nl_die "pings: $(cat "$NL_DIR/out3")"
types=$(tshark -r wan.pcap -Y icmp -T fields -e ip.src -e icmp.type 2>/dev/null | tr '\t\n' ' ')
[ "$types" = "192.0.2.1 8 192.0.2.2 0 192.0.2.1 8 192.0.2.2 0 192.0.2.1 8 192.0.2.2 0 " ] ||
  nl_die "trace point 17: '$types' $(cat "$NL_DIR/out3")"
grep -q "lan0: .*UP" "$NL_DIR/out3" && grep -q "tun type tun" "$NL_DIR/out3" || nl_die "lan0 in L: $(cat "$NL_DIR/out3")"

rb_run 4
nl_until '! ip -n "$L" link show lan0 >/dev/null 2>&1' "lan0 still in L"
# The new open is refused (EBUSY) while the teardown still runs.
nl_until '"$B/knoltctl" -r "$R" knolt is_connected value=0 2>&1 | grep -q ESRCH' "teardown not over"

rb_run 5
grep -q 'Device "lan0" does not exist' "$NL_DIR/out5" || nl_die "lan0: $(cat "$NL_DIR/out5")"
grep -q "error -3 (ESRCH)" "$NL_DIR/out5" || nl_die "an interface is left: $(cat "$NL_DIR/out5")"
grep -q "wan_0" "$NL_DIR/out5" && nl_die "a slot is left: $(cat "$NL_DIR/out5")"
grep -q "knoltd: running" knoltd.log || nl_die "knoltd did not run"
grep -q "left after unload" knoltd.log && nl_die "leak"
grep -q "Deinitialisation \[OK\]" knoltd.log || nl_die "knoltd did not unload"
ip netns list | grep -q "^$W\b\|^$L\b" && nl_die "a namespace is left"
echo ok
