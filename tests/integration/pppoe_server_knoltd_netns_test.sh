#!/bin/bash
# knoltd dials PPPoE, driven by knoltctl, against Debian's pppoe-server in
# namespace W on the other end of its WAN TAP: PADI to PADS on the wire
# (tshark), then the server's pppd cannot run here (no PPP in this kernel)
# and the server's PADT "Child pppd process terminated" ends the session:
# with code 0: a disconnected record. Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
. "$(dirname "$0")/wan_session_lib.sh"
. "$(dirname "$0")/guest_session_lib.sh"
nl_init s
nl_need pppoe-server tshark

nl_ns W W
nl_ns L L
nl_knoltd -- --eth wan0,netns=$W,mac=$WS_MAC --lan-tun 'lan*',netns=$L
nl_until 'ip -n $W link show wan0 >/dev/null 2>&1' "no wan0 in W"
ip -n "$W" link set wan0 address $WS_ISPMAC up
nl_bg timeout 60 ip netns exec "$W" tshark -n -i wan0 -f "ether proto 0x8863" -w "$NL_DIR/disc.pcap" >/dev/null 2>&1
cap=$NL_LAST
# The probe: a PADT of no session, which the server ignores.
nl_capture_live "$NL_DIR/disc.pcap" \
  'ip netns exec $W /usr/bin/python3 -c "import socket; s=socket.socket(socket.AF_PACKET, socket.SOCK_RAW); s.bind((\"wan0\", 0)); s.send(bytes.fromhex(\"ffffffffffff02000000000188631100000000 00\".replace(\" \",\"\")))"'
nl_bg timeout 60 ip netns exec "$W" pppoe-server -F -I wan0 -C knolt-ac -L 192.0.2.1 -R 192.0.2.10 -N 2 2>/dev/null
gs_session 1
# Clients and /proc readers crowd knoltd while it dials.
nl_client_burst nl_ctl
nl_until '[ "$(tshark -n -r "$NL_DIR/disc.pcap" -Y "pppoe.code == 0xa7 && eth.src == $WS_ISPMAC" 2>/dev/null | wc -l)" -ge 1 ]' \
  "no PADT of the server"
gs_records
grep -q "^D 0 disconnected(7): second_set=1, first_set=0$" "$GS_RECS" || nl_die "no disconnected record: $(cat "$GS_RECS")"
kill "$cap"
nl_wait_pid "$cap" 10
tshark -n -r "$NL_DIR/disc.pcap" -T fields -e eth.src -e pppoe.code -e pppoed.tags.host_uniq -e pppoed.tags.ac_cookie \
  -Y "pppoed && eth.src != 02:00:00:00:00:01" >"$NL_DIR/disc" 2>/dev/null
# A PADO that reaches knoltd after its discovery timer on a loaded machine
# meets a retransmitted PADI (the same Host-Uniq), which the server answers
# too: up to three PADIs and their PADOs before the PADR count as one
# exchange.
codes=$(awk '
  $2 == "0x19" { padr = 1 }
  !padr && $2 == "0x09" { padis++; if (hu == "") hu = $3; else if ($3 != hu) bad = 1 }
  !padr && ($2 == "0x09" || $2 == "0x07") { if (NR == 1 && $2 != "0x09") bad = 1; offers += $2 == "0x07"; next }
  !padr { bad = 1 }
  { rest = rest $2 " " }
  END {
    if (!bad && padis >= 1 && padis <= 3 && offers >= 1) printf "0x09 0x07 "
    else printf "(discovery before the PADR not one exchange) "
    printf "%s", rest
  }' "$NL_DIR/disc" | cut -d' ' -f1-5)
[ "$codes" = "0x09 0x07 0x19 0x65 0xa7" ] || nl_die "discovery: $codes $(cat "$NL_DIR/disc")"
ws_end
echo ok
