#!/bin/bash
# A LAN client's whole PPPoE session through knoltd's pass-through to the
# QEMU guest's access concentrator, whose pppd requires PAP: knoltd's WAN
# port wan0 on the guest's bridge in namespace W, its LAN port plan0 a TAP
# in namespace L, where a scapy client (pppoefw_client.py) runs discovery,
# LCP, PAP, IPCP, one ping to pppd's end over the session and PADT. The
# daemon's session sets the pass-through up as in pppoefw_knoltd_netns and
# configures the PAP success text. Checked: the client gets the text in
# the Authenticate-Ack (Msg-Length 7, PAP length 12, PPPoE length 14);
# pppd logs the peer authenticated, IPCP up and, after the PADT, the
# session ended; tshark in W sees only the
# pass-through MAC speak for the client, and pppd's own text, in L only
# the LAN port's MAC and ours; the session is deleted at the PADT and
# "forwards" says when it expires. Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
. "$(dirname "$0")/knoltd_session_lib.sh"
. "$(dirname "$0")/guest_session_lib.sh"
nl_init f
nl_need tshark scapy
client=$(cd "$(dirname "$0")" && pwd)/pppoefw_client.py
pt_mac=02:4b:00:00:0f:01
lan_port_mac=02:4b:00:00:0f:02
guest_mac=52:54:00:4b:4e:01
msg=Welcome

gs_boot pap
cd "$NL_DIR" || nl_die "no test directory"
nl_knoltd -- --eth "wan0,netns=$W,mac=02:4b:00:00:02:02" --eth "plan0,netns=$L,mac=$lan_port_mac"
nl_until 'ip -n $W link show wan0 >/dev/null 2>&1 && ip -n $L link show plan0 >/dev/null 2>&1' "no wan0 or plan0"
ip netns exec "$L" sysctl -qw net.ipv6.conf.all.disable_ipv6=1
ip -n "$W" link set wan0 master br0 up
ip -n "$L" link set plan0 up
nl_until '[ "$(bridge -n $W link show | grep -c "state forwarding")" -eq 2 ]' "the bridge does not forward"
client_mac=$(ip netns exec "$L" cat /sys/class/net/plan0/address)

pppoefw_session "$pt_mac" "dev ioctl knolt 0x80044196 @m --rec '@m=text16:\"$msg\"'"

# capture NS DEV: PPPoE frames into DEV.pcap, live once a probe of an
# ethertype of local use has been taken (it never reaches a peer).
cat >probe.py <<'EOF'
import socket, sys
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind((sys.argv[1], 0))
s.send(b"\xff" * 6 + bytes.fromhex("024b00000099") + b"\x88\xb5" + bytes(46))
EOF
capture() {
  nl_bg ip netns exec "$1" timeout 120 tshark -n -i "$2" -f "ether proto 0x8863 or ether proto 0x8864 or ether proto 0x88b5" \
    -w "$2.pcap" 2>"$2.tshark"
  eval "cap_$2=$NL_LAST"
  nl_until "grep -q Capturing $2.tshark" "tshark:" "$2.tshark"
  nl_capture_live "$2.pcap" "ip netns exec $1 /usr/bin/python3 probe.py $2"
}
capture "$L" plan0
capture "$W" wan0

timeout 90 ip netns exec "$L" /usr/bin/python3 "$client" plan0 knolt knolt-secret 192.0.2.1 >client.out 2>&1 ||
  nl_die "client: $(cat client.out) $(gs_console | tail -30)"
grep -qx "PADO $lan_port_mac knolt-pap" client.out || nl_die "no offer from the LAN port: $(cat client.out)"
sid=$(awk '$1 == "PADS" { print $3 }' client.out)
[ -n "$sid" ] || nl_die "no session: $(cat client.out)"
# code 2 (Ack) id 1, PAP length 12, Msg-Length 7, PPPoE length 14.
grep -qx "PAP 2 1 12 7 14 $msg" client.out || nl_die "PAP: $(cat client.out)"
grep -qx "IPCP 192.0.2.10" client.out || nl_die "IPCP: $(cat client.out)"
grep -qx "PING 192.0.2.1" client.out || nl_die "ping: $(cat client.out)"

# pppd's session is with the pass-through MAC; the PADT ends it.
gs_wait_console "Connection terminated."
log=$(gs_console)
for want in "-e $sid:$pt_mac" "PAP peer authentication succeeded for knolt" "local  IP address 192.0.2.1" \
  "remote IP address 192.0.2.10" "<mru 1492>" "sent [IPCP ConfAck id=0x2 <addr 192.0.2.10>]"; do
  grep -qF -- "$want" <<<"$log" || nl_die "no '$want' in pppd's log: $log"
done

# The PADT deleted the session; it stays listed until it expires.
nl_until 'nl_ctl proc cat knolt/pppoefw/forwards | grep -q "state         : deleted"' \
  "not deleted: $(nl_ctl proc cat knolt/pppoefw/forwards 2>&1)"
fwd=$(nl_ctl proc cat knolt/pppoefw/forwards)
grep -qi "cmac          : $client_mac" <<<"$fwd" || nl_die "forwards: $fwd"
grep -qi "smac          : $guest_mac" <<<"$fwd" || nl_die "forwards: $fwd"
grep -q "expire in     : 1[0-9][0-9] seconds" <<<"$fwd" || nl_die "forwards: $fwd"
grep -qx "sessions : 0" <<<"$(nl_ctl proc cat knolt/pppoefw/status)" || nl_die "status: $(nl_ctl proc cat knolt/pppoefw/status)"

rows() {
  local pid
  eval "pid=\$cap_$1"
  kill -TERM "$pid"
  nl_wait_pid "$pid" 10
  tshark -n -r "$1.pcap" -Y "pppoed or pppoes" -T fields -E separator=" " -e eth.src -e eth.dst -e pppoe.code -e ppp.protocol \
    -e pap.code -e pap.message 2>/dev/null | sort -u
}
# Each capture is stopped once it holds the session's last frame: the
# client's PADT in L, the pass-through's in W.
nl_until_captured plan0.pcap "pppoe.code == 0xa7 && eth.src == $client_mac"
nl_until_captured wan0.pcap "pppoe.code == 0xa7 && eth.src == $pt_mac"
lanrows=$(rows plan0)
wanrows=$(rows wan0)
printf '%s\n' "$lanrows" >lan.rows
printf '%s\n' "$wanrows" >wan.rows
# In L the client talks to the LAN port's MAC only.
grep -q "$guest_mac\|$pt_mac" lan.rows && nl_die "a WAN MAC reached L: $lanrows"
grep -qx "$lan_port_mac $client_mac 0x00 0xc023 2 $msg" lan.rows || nl_die "no Ack with our text in L: $lanrows"
# In W only the pass-through MAC speaks for the client: PADI, PADR, PAP,
# the ping and the PADT; pppd's own text is what the client did not get.
grep -q "$client_mac\|$lan_port_mac" wan.rows && nl_die "a LAN MAC reached W: $wanrows"
for row in "$pt_mac ff:ff:ff:ff:ff:ff 0x09" "$pt_mac $guest_mac 0x19" "$pt_mac $guest_mac 0xa7" \
  "$pt_mac $guest_mac 0x00 0xc023 1" "$pt_mac $guest_mac 0x00 0x0021" "$guest_mac $pt_mac 0x00 0x0021"; do
  grep -q "^$row" wan.rows || nl_die "no '$row' in W: $wanrows"
done
grep "^$guest_mac $pt_mac 0x00 0xc023 2 " wan.rows | grep -qv " $msg$" || nl_die "pppd's own text not seen in W: $wanrows"

kill -TERM "$session"
nl_wait_pid "$session"
stop_knoltd
echo ok
