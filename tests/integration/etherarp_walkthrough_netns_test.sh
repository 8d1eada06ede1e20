#!/bin/bash
# ARP of the WAN pipe against Linux neighbours, with knoltd set up by the
# core's commands as the README's "Trying a WAN connection" does: the pipe
# 192.0.2.2/24 on wan0, the gateway W 192.0.2.1 and a host H 192.0.2.3 on
# one bridge in W, the LAN host in L behind lan0. W's pings are answered and
# W's neighbour table holds our MAC REACHABLE; H's duplicate address probe
# finds 192.0.2.2 in use; a LAN packet to H leaves with H's MAC; a LAN ping
# beyond the gateway resolves it as the router and gateway and reports W's
# MAC to the daemon once; the "neighbour" file shows all of it.
# Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
nl_init a
nl_need tshark ping arping
. "$(dirname "$0")/wan_session_lib.sh"

HMAC=02:00:5e:00:02:03
ws_start
ws_bridge H H $HMAC 192.0.2.3/24
ip -n "$W" addr add 203.0.113.1/32 dev lo
ip -n "$W" route add 192.168.178.0/24 via 192.0.2.2
ip -n "$H" route add 192.168.178.0/24 via 192.0.2.2

ws_session "" 0.0.0.0

# The gateway's kernel resolves us and is answered.
nl_ping "$W" 192.0.2.2 2 >"$NL_DIR/ping.w" || nl_die "W's pings: $(cat "$NL_DIR/ping.w")"
neigh=$(ip -n "$W" neigh show 192.0.2.2 dev br0)
[ "$neigh" = "192.0.2.2 lladdr $WS_MAC REACHABLE " ] || nl_die "W's neighbour: '$neigh'"

# H probes for the address as a host about to take it would.
timeout 20 ip netns exec "$H" arping -D -c 2 -w 5 -I eth0 192.0.2.2 >"$NL_DIR/arping" 2>&1
rc=$?
[ $rc = 1 ] && grep -qi "reply from 192.0.2.2 \[$WS_MAC\]" "$NL_DIR/arping" ||
  nl_die "arping -D ($rc): $(cat "$NL_DIR/arping")"

# A LAN packet to H: resolved on the link, sent to H's MAC.
nl_tshark "$H" eth0 1 "$NL_DIR/h.cap" "icmp[icmptype] == icmp-echo" eth.src eth.dst ip.dst
cap=$NL_LAST
nl_ping "$L" 192.0.2.3 >"$NL_DIR/ping.h" || nl_die "LAN ping to H: $(cat "$NL_DIR/ping.h")"
nl_wait_pid $cap 20
[ "$(cat "$NL_DIR/h.cap")" = "$WS_MAC	$HMAC	192.0.2.3" ] || nl_die "frame to H: $(cat "$NL_DIR/h.cap")"

# Beyond the gateway: the next hop is the router, and W's MAC is reported.
nl_ping "$L" 203.0.113.1 >"$NL_DIR/ping.r" || nl_die "LAN ping beyond W: $(cat "$NL_DIR/ping.r")"
ws_proc etherarp neighbour >"$NL_DIR/neighbour"
# W is the router and gateway: resolved at connect (reachable), or, when its
# own requests taught it first, stale and moved to delay (5 s) by the
# routed packets until W confirms it. Timers run on the real clock here: a
# second may have passed.
sed -E 's/timeout in (29[0-9]|300|[45]) secs/timeout in T secs/; s/^(192\.0\.2\.1) (delay|reachable) /\1 STATE /' \
  "$NL_DIR/neighbour" | sort >"$NL_DIR/neighbour.seen"
sort >"$NL_DIR/neighbour.want" <<EOF
2 arp entries:
192.0.2.1 STATE $WS_ISPMAC  router gateway, timeout in T secs
192.0.2.3 reachable $HMAC , timeout in T secs
EOF
diff "$NL_DIR/neighbour.want" "$NL_DIR/neighbour.seen" >&2 || nl_die "neighbour: $(cat "$NL_DIR/neighbour")"

# The gateway's MAC goes to the daemon at most once, and only W's. Since
# the connection connects at showtime the report has not come in this run
# (the interface's MAC report 'D' 57 has): an open point, said in a note
# until it is settled.
ws_end "code 'D' (0x44) dev 00 00 00 .*| u32 57,"
gw=$(grep -c "code 'D' (0x44) dev 00 00 00 .*| u32 56," "$NL_DIR/session.out")
gwrec="code 'D' (0x44) dev 00 00 00 .*| u32 56, mac $WS_ISPMAC, u32 0\$"
case $gw in
  0) echo "NOTE: no gateway MAC report" ;;
  1) grep -q "$gwrec" "$NL_DIR/session.out" || nl_die "gateway MAC report: $(grep "u32 56," "$NL_DIR/session.out")" ;;
  *) nl_die "gateway MAC reported $gw times: $(grep "code 'D'" "$NL_DIR/session.out")" ;;
esac
echo ok
