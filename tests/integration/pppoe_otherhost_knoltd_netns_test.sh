#!/bin/bash
# knoltd's own PPPoE client on a PPPoE-socket slot over wan0 dials a scapy
# access concentrator in namespace W. The concentrator then sends two LCP
# Configure-Requests in the session: the first addressed to another host
# on the segment (right session, right source), the second to knoltd's
# MAC. knoltd acknowledges only the second: a frame for another host is
# not the session's. Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
. "$(dirname "$0")/wan_session_lib.sh"
. "$(dirname "$0")/guest_session_lib.sh"
nl_init o
nl_need scapy
peer="/usr/bin/python3 $(dirname "$(readlink -f "$0")")/pppoe_peer.py"
sid=0x2a

nl_ns W W
nl_ns L L
nl_knoltd -- --eth wan0,netns=$W,mac=$WS_MAC --lan-tun 'lan*',netns=$L
nl_until 'ip -n $W link show wan0 >/dev/null 2>&1' "no wan0 in W"
ip -n "$W" link set wan0 address $WS_ISPMAC up
ip netns exec "$W" sysctl -qw net.ipv6.conf.all.disable_ipv6=1
# The concentrator's two requests follow knoltd's first LCP frame in the
# session it gave: one to another host, then one to knoltd.
nl_bg ip netns exec "$W" $peer ac wan0 $sid "$NL_DIR/ac.log" 02:4b:00:00:02:99 "c021 01 41 0004" "$WS_MAC" "c021 01 42 0004"
nl_until '[ -f "$NL_DIR/ac.log" ]' "no concentrator"
gs_session 1
nl_until 'grep -q "^SESS $WS_MAC 42 0xc021 1 " "$NL_DIR/ac.log"' "no LCP request of knoltd: $(cat "$NL_DIR/ac.log")"
nl_until 'grep -q "^SESS $WS_MAC 42 0xc021 2 66$" "$NL_DIR/ac.log"' "no Configure-Ack of 0x42: $(cat "$NL_DIR/ac.log")"
grep -q "^SESS $WS_MAC 42 0xc021 [0-9]* 65$" "$NL_DIR/ac.log" &&
  nl_die "knoltd answered the frame for another host: $(cat "$NL_DIR/ac.log")"
ws_end
echo ok
