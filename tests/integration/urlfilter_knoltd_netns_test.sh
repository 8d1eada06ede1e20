#!/bin/bash
# The URL filter in knoltd as a new user meets it: the README's WAN
# connection, whose Internet pipe carries the per-user firewall, shows the
# filter's "http_filter" view in that module's directory with no sessions
# and the global counters at 0; "knoltctl dev read userman_url --once" on
# the empty device ends at once; with the test's filter daemon reading the
# device, a second reader is refused with EEXIST; the daemon ends on
# SIGTERM and releases the device, which then opens again and takes a
# verdict from knoltctl.
# Arguments: knoltd knoltctl (KNOLT_URLFILTERD: the filter daemon).
. "$(dirname "$0")/netns_lib.sh"
nl_init u
. "$(dirname "$0")/wan_session_lib.sh"
URLFILTERD=${KNOLT_URLFILTERD:-$(dirname "$NL_KNOLTCTL")/../tests/integration/urlfilterd}
[ -x "$URLFILTERD" ] || nl_die "no urlfilterd at $URLFILTERD"

ws_start
ip -n "$W" addr add 192.0.2.1/24 dev wan0
ws_session "" 0.0.0.0

ws_proc ipfw_user http_filter >"$NL_DIR/view" 2>&1 || nl_die "no http_filter view: $(cat "$NL_DIR/view")"
sed -n 1p "$NL_DIR/view" | grep -Eq '^f=0x[0-9a-f]+ is_ipv6=0 nHTTPSession=0 \(max 0\)  nHijackSession=0 \(max 0\)$' ||
  nl_die "first line:" "$(cat "$NL_DIR/view")"
[ "$(sed -n 2p "$NL_DIR/view")" = \
  "Global (IPv4 and IPv6): sessions:0 (max 0)  packets:0 (max 0)  errors(alloc):0 errors(limit):0" ] ||
  nl_die "global line:" "$(cat "$NL_DIR/view")"
[ "$(wc -l <"$NL_DIR/view")" = 2 ] || nl_die "not two lines:" "$(cat "$NL_DIR/view")"

# An empty device: one non-blocking read, nothing printed, success.
timeout $((10 * NL_SLOW)) "$NL_KNOLTCTL" -r "$NL_RUN" dev read userman_url --once --decode >"$NL_DIR/once" 2>&1 ||
  nl_die "read --once on the empty device: $(cat "$NL_DIR/once")"
[ -s "$NL_DIR/once" ] && nl_die "read --once printed: $(cat "$NL_DIR/once")"

nl_bg "$URLFILTERD" "$NL_RUN" "$NL_DIR/urlfilterd.log" --allow example.org --block blocked.example
daemon=$NL_LAST
nl_until 'grep -q "urlfilterd: reading" "$NL_DIR/urlfilterd.log" 2>/dev/null' \
  "urlfilterd not reading: $(cat "$NL_DIR/urlfilterd.log" 2>&1)"
nl_ctl dev read userman_url --once >"$NL_DIR/second" 2>&1 && nl_die "a second reader was let in"
grep -q "open userman_url: error -17 (EEXIST)" "$NL_DIR/second" || nl_die "second reader: $(cat "$NL_DIR/second")"

kill -TERM "$daemon"
nl_wait_pid "$daemon" $((10 * NL_SLOW))
[ "$NL_RC" = 0 ] || nl_die "urlfilterd ended with $NL_RC: $(cat "$NL_DIR/urlfilterd.log")"
grep -q "urlfilterd: stopped" "$NL_DIR/urlfilterd.log" || nl_die "urlfilterd log: $(cat "$NL_DIR/urlfilterd.log")"
nl_ctl dev read userman_url --once >"$NL_DIR/again" 2>&1 || nl_die "the device did not open again: $(cat "$NL_DIR/again")"
# A verdict for a question nobody asked is taken and changes nothing.
[ "$(nl_ctl urlverdict 5 0 1 2>&1)" = 12 ] || nl_die "urlverdict: $(nl_ctl urlverdict 5 0 1 2>&1)"

ws_end
echo ok
