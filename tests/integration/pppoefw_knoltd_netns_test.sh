#!/bin/bash
# PPPoE pass-through set up from outside, as the router's daemon does it:
# knoltd with its WAN port wan0 on a TAP in namespace W, where Debian's
# pppoe-server runs, and a LAN port plan0 on a TAP in namespace L, where
# Debian's pppoe client asks for access concentrators. One knoltd session
# allocates a slot, hands over the pass-through configuration (plan0,
# the pass-through MAC), starts pass-through on the slot (before its
# transport is attached), attaches wan0 to it and reports showtime with
# pass-through. `pppoe -A` in L then lists the
# server's AC, and tshark on both sides sees the MAC translation: towards
# the WAN only the pass-through MAC speaks for the client, towards the
# client the LAN port's own MAC; the client's MAC never reaches W. An
# event record says pass-through is on ('P' 1) and, at the session's end,
# the module has stopped it (its /proc files are gone).
# Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
. "$(dirname "$0")/knoltd_session_lib.sh"
nl_init p
nl_need tshark pppoe pppoe-server
nl_ns W wan
nl_ns L lan
cd "$NL_DIR" || nl_die "no test directory"
pt_mac=02:4b:00:00:0f:01
lan_port_mac=02:4b:00:00:0f:02
nl_knoltd -- --eth "wan0,netns=$wan,mac=02:4b:00:00:02:02" --eth "plan0,netns=$lan,mac=$lan_port_mac"
for ns in "$wan" "$lan"; do ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1; done
ip -n "$wan" link set wan0 up
ip -n "$lan" link set plan0 up
server_mac=$(ip netns exec "$wan" cat /sys/class/net/wan0/address)
client_mac=$(ip netns exec "$lan" cat /sys/class/net/plan0/address)

nl_bg ip netns exec "$wan" timeout 60 pppoe-server -F -I wan0 -C knoltac -L 10.67.0.1 -R 10.67.0.10
pppoefw_session "$pt_mac"

# capture NS DEV: discovery frames into DEV.pcap, live once a client's
# discovery has crossed.
capture() {
  nl_bg ip netns exec "$1" timeout 60 tshark -n -i "$2" -f "ether proto 0x8863" -w "$2.pcap" 2>"$2.tshark"
  eval "cap_$2=$NL_LAST"
  nl_until "grep -q Capturing $2.tshark" "tshark:" "$2.tshark"
  nl_capture_live "$2.pcap" "ip netns exec $lan timeout 3 pppoe -I plan0 -A -t 1"
}
capture "$lan" plan0
capture "$wan" wan0
ip netns exec "$lan" timeout 15 pppoe -I plan0 -A >ac.txt 2>&1
grep -q "Access-Concentrator: knoltac" ac.txt || nl_die "pppoe -A: $(cat ac.txt)"
rows() {
  local pid
  eval "pid=\$cap_$1"
  kill -TERM "$pid"
  nl_wait_pid "$pid" 10
  tshark -n -r "$1.pcap" -T fields -E separator=" " -e pppoe.code -e eth.src -e eth.dst 2>/dev/null | sort -u
}
# Each capture is stopped once it holds the offer its rows need.
nl_until_captured plan0.pcap "pppoe.code == 0x07 && eth.dst == $client_mac"
nl_until_captured wan0.pcap "pppoe.code == 0x07 && eth.dst == $pt_mac"
lanrows=$(rows plan0)
wanrows=$(rows wan0)
# The client's PADI as it left, the offer as it reached the client.
grep -qx "0x09 $client_mac ff:ff:ff:ff:ff:ff" <<<"$lanrows" || nl_die "no client PADI in L: $lanrows"
grep -qx "0x07 $lan_port_mac $client_mac" <<<"$lanrows" || nl_die "no PADO from the LAN port in L: $lanrows"
# On the WAN only the pass-through MAC speaks for the client.
grep -qx "0x09 $pt_mac ff:ff:ff:ff:ff:ff" <<<"$wanrows" || nl_die "no PADI from the pass-through MAC in W: $wanrows"
grep -qx "0x07 $server_mac $pt_mac" <<<"$wanrows" || nl_die "no PADO to the pass-through MAC in W: $wanrows"
grep -q "$client_mac" <<<"$wanrows" && nl_die "the client's MAC reached W: $wanrows"

# Pass-through on the slot, untagged, reported to the daemon.
grep -q "code 'P' .* | u32 1, u32 1, u32 0, u32 0, u32 0$" session.out || nl_die "no 'P' record: $(cat session.out)"
kill -TERM "$session"
nl_wait_pid "$session"
# Closing "knolt" stops pass-through: nothing of it is left.
nl_until '! nl_ctl proc cat knolt/pppoefw/config >/dev/null 2>&1' "pass-through outlives the daemon: $(nl_ctl proc cat knolt/pppoefw/config 2>&1)"
stop_knoltd
echo ok
