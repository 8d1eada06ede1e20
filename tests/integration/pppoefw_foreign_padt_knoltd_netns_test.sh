#!/bin/bash
# PPPoE pass-through through knoltd (WAN port wan0 on a TAP in namespace W,
# LAN port plan0 on a TAP in namespace L) between scapy peers: a client in
# L opens a session with a scapy access concentrator in W. Another host of
# W's segment then sends a PADT of that session to the pass-through MAC:
# the session stays up (its /proc record "complete", no PADT reaches the
# client, and the concentrator's next session frame still does). The
# concentrator's own PADT ends it. Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
. "$(dirname "$0")/knoltd_session_lib.sh"
nl_init f
nl_need scapy
peer="/usr/bin/python3 $(dirname "$(readlink -f "$0")")/pppoe_peer.py"
nl_ns W wan
nl_ns L lan
cd "$NL_DIR" || nl_die "no test directory"
pt_mac=02:4b:00:00:0f:01
lan_port_mac=02:4b:00:00:0f:02
foreign=02:4b:00:00:0f:66
sid=0x1234
nl_knoltd -- --eth "wan0,netns=$wan,mac=02:4b:00:00:02:02" --eth "plan0,netns=$lan,mac=$lan_port_mac"
for ns in "$wan" "$lan"; do ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1; done
ip -n "$wan" link set wan0 up
ip -n "$lan" link set plan0 up
ac_mac=$(ip netns exec "$wan" cat /sys/class/net/wan0/address)

pppoefw_session "$pt_mac"

forwards() { nl_ctl proc cat knolt/pppoefw/forwards 2>&1; }
nl_bg ip netns exec "$wan" $peer ac wan0 $sid ac.log
nl_until '[ -f ac.log ]' "no concentrator"
nl_bg ip netns exec "$lan" $peer client plan0 client.log
nl_until 'grep -q "^DISC 0x65 $lan_port_mac 4660$" client.log 2>/dev/null' "no PADS at the client:" client.log
nl_until 'forwards | grep -q "state         : complete"' "no complete session: $(forwards)"

# send SRC KIND CODE HEX: a frame of the session from W to the pass-through MAC.
send() { ip netns exec "$wan" $peer send wan0 "$1" "$pt_mac" "$2" "$3" $sid "$4"; }
send "$foreign" disc 0xa7 ""
send "$foreign" sess 0 "c021 09 50 0008 00000000"
# Frames on one wire are handled in order: once the concentrator's echo
# request has reached the client, the foreign frames before it have been.
send "$ac_mac" sess 0 "c021 09 51 0008 00000000"
nl_until 'grep -q "^SESS $lan_port_mac 4660 0xc021 9 81$" client.log' "no echo request at the client: $(cat client.log)"
grep -q "^DISC 0xa7 " client.log && nl_die "the foreign PADT reached the client: $(cat client.log)"
grep -q " 0xc021 9 80$" client.log && nl_die "the foreign session frame reached the client: $(cat client.log)"
forwards | grep -q "state         : complete" || nl_die "the foreign PADT ended the session: $(forwards)"
send "$ac_mac" disc 0xa7 ""
nl_until 'grep -q "^DISC 0xa7 $lan_port_mac 4660$" client.log' "no PADT at the client: $(cat client.log)"
nl_until 'forwards | grep -q "state         : deleted"' "the concentrator's PADT left the session: $(forwards)"

kill -TERM "$session"
nl_wait_pid "$session"
nl_until '! nl_ctl proc cat knolt/pppoefw/config >/dev/null 2>&1' "pass-through outlives the daemon"
stop_knoltd
echo ok
