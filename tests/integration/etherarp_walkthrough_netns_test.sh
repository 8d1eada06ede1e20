#!/bin/bash
# ARP of the WAN pipe against Linux neighbours, with knoltd set up by the
# core's commands as the README's "Trying a WAN connection" does: the pipe
# 192.0.2.2/24 on wan0, the gateway W 192.0.2.1 and a host H 192.0.2.3 on
# one bridge in W, the LAN host in L behind lan0. The connect resolves the
# gateway as the router and gateway and reports W's MAC to the daemon once;
# W's pings are answered and W's neighbour table holds our MAC REACHABLE;
# H's duplicate address probe finds 192.0.2.2 in use; a LAN packet to H
# leaves with H's MAC; a LAN ping beyond the gateway goes through it; the
# "neighbour" file shows all of it.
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

# The connect makes the gateway's entry, whose first request goes out a
# second later; W's answer to it is reported. W must not ask for us first:
# a request only teaches its sender's MAC, and that is never reported.
nl_until 'ws_proc etherarp neighbour | grep -q "^192\.0\.2\.1 reachable $WS_ISPMAC  router gateway,"' \
  "the gateway not resolved at connect: $(ws_proc etherarp neighbour)"
# W learnt us from our request; it resolves us itself for its pings.
ip -n "$W" neigh flush dev br0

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
# W is the router and gateway, resolved at connect and refreshed by W's own
# requests since. Timers run on the real clock here: seconds may have
# passed.
sed -E 's/timeout in (2[89][0-9]|300) secs/timeout in T secs/' \
  "$NL_DIR/neighbour" | sort >"$NL_DIR/neighbour.seen"
sort >"$NL_DIR/neighbour.want" <<EOF
2 arp entries:
192.0.2.1 reachable $WS_ISPMAC  router gateway, timeout in T secs
192.0.2.3 reachable $HMAC , timeout in T secs
EOF
diff "$NL_DIR/neighbour.want" "$NL_DIR/neighbour.seen" >&2 || nl_die "neighbour: $(cat "$NL_DIR/neighbour")"

# The gateway's MAC went to the daemon once, W's, learnt by ARP (0); W's
# requests since have not reported it again.
gwrec="code 'D' (0x44) dev 00 00 00 .*| u32 56,"
ws_end "$gwrec"
grep "$gwrec" "$NL_DIR/session.out" | sed 's/.* | //' >"$NL_DIR/gw"
[ "$(cat "$NL_DIR/gw")" = "u32 56, mac $WS_ISPMAC, u32 0" ] || nl_die "gateway MAC reports: $(cat "$NL_DIR/gw")"
echo ok
