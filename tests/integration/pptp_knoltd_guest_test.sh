#!/bin/bash
# A real PPTP call through knoltd's NAT and its PPTP gateway, then through
# Linux's NAT with its PPTP helper: two QEMU guests (their kernels have
# PPP), the server (role pptp: pptpd, its pppd requiring PAP) on 192.0.2.1
# on a bridge br0 of namespace W, the client (role pptp-client: pptp and
# its pppd) on 192.168.178.30 on a bridge br0 of namespace L.
# - knoltd: its WAN port wan0 on W's bridge, interface 0 at 192.0.2.2 as
#   in the README's WAN walk-through; its LAN TUN lan0 in L, which routes
#   to the client's bridge (proxy ARP for the router's 192.168.178.1).
# - Linux: a router namespace R (192.168.178.1 on L's bridge, 192.0.2.2
#   on W's) masquerading with nft, the helper `ct helper` of type "pptp".
# knoltd carries two calls (pptpd numbers its first call 0, the next from
# 128 on: the GRE child's server side is "any" and then a real ID), Linux
# one. Each: the client dials, pppd comes up on both guests, the client
# pings the server's end of the call (10.73.0.1) three times through the
# tunnel, then ends the call (pppd stopped: pptp sends call-clear-request,
# pptpd closes the control connection). tshark on both bridges decodes the
# control connection (start-control and outgoing-call request and reply,
# the clear) and the GRE packets with PPP inside, none malformed: the WAN
# side carries the router's address and the public call ID of the call,
# the client's side its own ID; GRE keys are the peer's call IDs, each
# side the one it was told; the echoes and their replies cross inside GRE
# on both sides. knoltd's "mappings" show the gateway's call established
# with its GRE child (client's ID, public ID, server's ID), then
# "disconnecting" after the clear, the child kept while its control entry
# lives.
# Then, on knoltd, a second LAN host (L, 192.168.178.20; pptp_pns.py, a
# control connection only) calls pptpd with the client's call ID while
# that ID's public GRE entry is still held: the WAN side sees another
# public ID, pptpd answers it, the host gets its own ID back in the reply.
# Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
nl_init t
nl_need qemu-system-x86_64 bridge tshark nft
. "$(dirname "$0")/nat_wan_lib.sh"
guest=$(cd "$(dirname "$0")/../../scripts/guest" && pwd)
d=$NL_DIR
client=192.168.178.30
server=192.0.2.1

nl_ns W W
nl_ns L L
for ns in "$W" "$L"; do
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
done

# boot ROLE NS NAME MAC: the guest started in the background, its files in
# $d/NAME; booted NAME waits until it is ready.
boot() {
  KNOLT_GUEST_SECONDS=280 "$guest/start-guest" "$1" "$2" "$d/$3" "$4" >"$d/$3.out" 2>&1 &
  eval "starter_$3=$!"
}
booted() {
  local starter i=0
  eval "starter=\$starter_$1"
  # The first run on a machine builds the image: up to ten minutes.
  until [ -s "$d/$1/qemu.pid" ] || ! kill -0 "$starter" 2>/dev/null; do
    i=$((i + 1))
    [ $i -gt 12000 ] && nl_die "guest $1 did not start: $(cat "$d/$1.out")"
    sleep 0.05
  done
  [ -s "$d/$1/qemu.pid" ] && NL_PIDS+=("$(cat "$d/$1/qemu.pid")")
  wait "$starter" || nl_die "guest $1 did not come up: $(cat "$d/$1.out")"
}
on() { printf '%s\n' "$2" >"$d/$1/ctl.in"; }
console() { tr -d '\r' <"$d/$1/console"; }
seen() { console "$1" | grep -cF -- "$2"; }
# wait_console NAME TEXT N: until NAME's console holds TEXT N times.
wait_console() {
  local i=0
  until [ "$(seen "$1" "$2")" -ge "$3" ]; do
    i=$((i + 1))
    [ $i -gt 900 ] && nl_die "no '$2' ($3) on $1's console: $(console "$1" | tail -40)
server: $(console srv | tail -40)"
    sleep 0.1
  done
}

boot pptp "$W" srv 52:54:00:4b:4e:21
boot pptp-client "$L" cli 52:54:00:4b:4e:22
booted srv
booted cli

cat >"$d/probe.py" <<'EOF'
import socket, sys
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind((sys.argv[1], 0))
s.send(b"\xff" * 6 + bytes.fromhex("024b00000099") + b"\x88\xb5" + bytes(46))
EOF
# capture NS SIDE: the bridge of NS into SIDE.pcap, live once a probe of an
# ethertype of local use has been taken (no peer answers it).
capture() {
  rm -f "$d/$2.pcap"
  nl_bg ip netns exec "$1" timeout 150 tshark -n -i br0 -f "tcp port 1723 or ip proto 47 or ether proto 0x88b5" \
    -w "$d/$2.pcap" 2>"$d/$2.tshark"
  eval "cap_$2=$NL_LAST"
  nl_until "grep -q Capturing $d/$2.tshark" "tshark:" "$d/$2.tshark"
  nl_capture_live "$d/$2.pcap" "ip netns exec $1 /usr/bin/python3 $d/probe.py br0"
}
stop_capture() {
  local pid
  eval "pid=\$cap_$1"
  kill -INT "$pid"
  nl_wait_pid "$pid" 30
}

# a_call TOPO: a call, its ping, its end; the captures' rows into
# $d/TOPO.{lan,wan}; the client's call ID into lan_cid, the one the WAN
# side saw into wan_cid, the server's into srv_cid.
a_call() {
  local topo=$1 out up="knolt-guest: ip-up ppp0 " end="Connection terminated."
  local up_c up_s ping end_c end_s
  up_c=$(($(seen cli "$up") + 1)) up_s=$(($(seen srv "$up") + 1)) ping=$(($(seen cli "knolt-ping rc=") + 1))
  end_c=$(($(seen cli "$end") + 1)) end_s=$(($(seen srv "$end") + 1))
  capture "$L" lan
  capture "$W" wan
  on cli "pptp-call $server &"
  wait_console cli "$up" $up_c
  wait_console srv "$up" $up_s
  on cli "ping -c 3 -W 10 10.73.0.1; echo knolt-ping rc=\$?"
  wait_console cli "knolt-ping rc=" $ping
  out=$(console cli | grep -F "knolt-ping rc=" | tail -n 1)
  [ "$out" = "knolt-ping rc=0" ] || nl_die "ping through the $topo call: $(console cli | tail -30)"
  console cli | grep "packets transmitted" | tail -n 1 | grep -q "^3 packets transmitted, 3 packets received" ||
    nl_die "ping on $topo: $(console cli | tail -30)"
  [ "$topo" = knoltd ] && nw_mappings >"$d/$topo.during"
  # pppd's end sends LCP's Terminate, pptp its call clear and the end of
  # the control connection.
  on cli 'kill $(cat /var/run/ppp0.pid)'
  wait_console cli "$end" $end_c
  wait_console srv "$end" $end_s
  # The control connection has ended once the server's FIN is seen on
  # both sides.
  local fin="tcp.srcport == 1723 && tcp.flags.fin == 1"
  nl_until "tshark -n -r $d/wan.pcap -Y '$fin' 2>/dev/null | grep -q . && tshark -n -r $d/lan.pcap -Y '$fin' 2>/dev/null | grep -q ." \
    "the control connection of the $topo call does not end"
  [ "$topo" = knoltd ] && nw_mappings >"$d/$topo.after"
  stop_capture lan
  stop_capture wan
  local side
  for side in lan wan; do
    tshark -n -r "$d/$side.pcap" -Y pptp -T fields -E separator=' ' -E occurrence=f -e ip.src -e ip.dst \
      -e pptp.control_message_type -e pptp.call_id -e pptp.peer_call_id 2>/dev/null | sed 's/ *$//' >"$d/$topo.$side"
    tshark -n -r "$d/$side.pcap" -Y "gre && icmp" -T fields -E separator=' ' -E occurrence=f -e ip.src -e ip.dst \
      -e gre.key.call_id -e ppp.protocol -e icmp.type 2>/dev/null | sort -u >"$d/$topo.$side.gre"
  done
  # Outgoing-call request (7) from the client, reply (8) from the server.
  lan_cid=$(awk -v c=$client -v s=$server '$1 == c && $2 == s && $3 == 7 { print $4 }' "$d/$topo.lan")
  wan_cid=$(awk -v s=$server '$2 == s && $3 == 7 && $1 == "192.0.2.2" { print $4 }' "$d/$topo.wan")
  srv_cid=$(awk -v s=$server -v p="$wan_cid" '$1 == s && $3 == 8 && $5 == p { print $4 }' "$d/$topo.wan")
  [ -n "$lan_cid" ] && [ -n "$wan_cid" ] && [ -n "$srv_cid" ] ||
    nl_die "no call on $topo: LAN $(cat "$d/$topo.lan") WAN $(cat "$d/$topo.wan")"
  # Both sides: start-control request and reply, the call's request and reply.
  grep -qx "$client $server 1" "$d/$topo.lan" && grep -qx "$server $client 2" "$d/$topo.lan" ||
    nl_die "no start-control on the LAN side of $topo: $(cat "$d/$topo.lan")"
  grep -qx "192.0.2.2 $server 1" "$d/$topo.wan" && grep -qx "$server 192.0.2.2 2" "$d/$topo.wan" ||
    nl_die "no start-control on the WAN side of $topo: $(cat "$d/$topo.wan")"
  grep -qx "$server $client 8 $srv_cid $lan_cid" "$d/$topo.lan" ||
    nl_die "the reply in L of $topo does not name the client's call $lan_cid: $(cat "$d/$topo.lan")"
  # The clear (12) names each side's own view of the client's call.
  grep -qx "$client $server 12 $lan_cid" "$d/$topo.lan" && grep -qx "192.0.2.2 $server 12 $wan_cid" "$d/$topo.wan" ||
    nl_die "the call's clear on $topo: LAN $(cat "$d/$topo.lan") WAN $(cat "$d/$topo.wan")"
  grep -q "$client\|192\.168\." "$d/$topo.wan" "$d/$topo.wan.gre" && nl_die "a LAN address in W on $topo"
  # The echoes (8) and replies (0) inside the tunnel, GRE keyed by the
  # peer's call ID; PPP's protocol 0x0021 (IPv4).
  local want
  for want in "lan $client $server $srv_cid 0x0021 8" "lan $server $client $lan_cid 0x0021 0" \
    "wan 192.0.2.2 $server $srv_cid 0x0021 8" "wan $server 192.0.2.2 $wan_cid 0x0021 0"; do
    grep -qx "${want#* }" "$d/$topo.${want%% *}.gre" ||
      nl_die "no GRE '$want' on $topo: LAN $(cat "$d/$topo.lan.gre") WAN $(cat "$d/$topo.wan.gre")"
  done
  [ "$(tshark -n -r "$d/lan.pcap" -Y _ws.malformed 2>/dev/null | wc -l)" = 0 ] &&
    [ "$(tshark -n -r "$d/wan.pcap" -Y _ws.malformed 2>/dev/null | wc -l)" = 0 ] || nl_die "malformed packets on $topo"
}

# Topology A: knoltd.
nl_knoltd -- --eth wan0,netns="$W",mac=02:4b:00:00:02:02 --lan-tun 'lan*',netns="$L"
nl_until 'ip -n "$W" link show wan0 >/dev/null 2>&1' "no wan0 in $W"
ip -n "$W" link set wan0 master br0 up
nl_until '[ "$(bridge -n $W link show | grep -c "state forwarding")" -eq 2 ]' "W's bridge does not forward"
nw_session
# L routes between knoltd's LAN and the client's bridge.
ip -n "$L" route add $client/32 dev br0
ip netns exec "$L" sysctl -qw net.ipv4.ip_forward=1 net.ipv4.conf.br0.proxy_arp=1
# Two calls: pptpd numbers its first call 0, the next ones from 128 on.
for call in 1 2; do
  a_call knoltd
  grep -q "(outside) $client:[0-9]* <-> $server:1723 established- GRE $lan_cid($wan_cid) <-> $srv_cid" "$d/knoltd.during" ||
    nl_die "the gateway's call $call in mappings: $(cat "$d/knoltd.during")"
  grep -q "(outside) $client:[0-9]* <-> $server:1723 disconnecting- GRE $lan_cid($wan_cid) <-> $srv_cid" "$d/knoltd.after" ||
    nl_die "the gateway's call $call after its clear: $(cat "$d/knoltd.after")"
  echo "knoltd: call $call: client call $lan_cid, public $wan_cid, server $srv_cid"
done
[ "$srv_cid" != 0 ] || nl_die "pptpd's second call has ID 0 too"

# A second LAN host (L itself, 192.168.178.20) calls with the client's call
# ID while the last call's GRE entry still holds that public ID (the
# entry lives as long as its control entry): the gateway gives the second
# call another public ID, pptpd answers that one, and the host gets its own
# back.
nl_bg ip netns exec "$L" timeout 60 tshark -n -i lan0 -f "tcp port 1723 or icmp" -w "$d/lan0.pcap" 2>"$d/lan0.tshark"
cap_lan0=$NL_LAST
nl_until "grep -q Capturing $d/lan0.tshark" "tshark:" "$d/lan0.tshark"
nl_capture_live "$d/lan0.pcap" "ip netns exec $L ping -n -c 1 -W 1 192.168.178.1"
capture "$W" wan
timeout 60 ip netns exec "$L" /usr/bin/python3 "$(dirname "$0")/pptp_pns.py" $server "$lan_cid" >"$d/pns.out" 2>&1 ||
  nl_die "the second host's call: $(cat "$d/pns.out")"
nw_mappings >"$d/clash.mappings"
# The host's last message, the stop of its control connection, on both sides.
stopcc="pptp.control_message_type == 3"
nl_until "tshark -n -r $d/wan.pcap -Y '$stopcc' 2>/dev/null | grep -q . && tshark -n -r $d/lan0.pcap -Y '$stopcc' 2>/dev/null | grep -q ." \
  "the second host's stop of its control connection is not seen on both sides"
stop_capture lan0
stop_capture wan
for side in lan0 wan; do
  tshark -n -r "$d/$side.pcap" -Y pptp -T fields -E separator=' ' -E occurrence=f -e ip.src -e ip.dst \
    -e pptp.control_message_type -e pptp.call_id -e pptp.peer_call_id 2>/dev/null | sed 's/ *$//' >"$d/clash.$side"
done
pub2=$(awk -v s=$server '$1 == "192.0.2.2" && $2 == s && $3 == 7 { print $4 }' "$d/clash.wan")
srv2=$(awk -v s=$server -v p="$pub2" '$1 == s && $3 == 8 && $5 == p { print $4 }' "$d/clash.wan")
[ -n "$pub2" ] && [ -n "$srv2" ] && [ "$pub2" != "$lan_cid" ] ||
  nl_die "the second call's ID in W: $(cat "$d/clash.wan") (the first's $lan_cid)"
grep -qx "OCRP $srv2 $lan_cid 1" "$d/pns.out" || nl_die "the second host's reply: $(cat "$d/pns.out")"
grep -qx "192.168.178.20 $server 7 $lan_cid" "$d/clash.lan0" && grep -qx "$server 192.168.178.20 8 $srv2 $lan_cid" "$d/clash.lan0" ||
  nl_die "the second call in L: $(cat "$d/clash.lan0")"
grep -qx "192.0.2.2 $server 12 $pub2" "$d/clash.wan" || nl_die "the second call's clear in W: $(cat "$d/clash.wan")"
grep -q "^GRE 192.168.178.20:$lan_cid 192.0.2.2:$pub2 " "$d/clash.mappings" ||
  nl_die "the second call's GRE entry: $(cat "$d/clash.mappings")"
echo "knoltd: second host's call $lan_cid, public $pub2, server $srv2"
nw_knoltd_stop

# Topology B: Linux's NAT with its PPTP helper.
nl_ns R R
ip link add "${NL_ID}l" netns "$R" type veth peer name rl0 netns "$L"
ip link add "${NL_ID}w" netns "$R" type veth peer name rw0 netns "$W"
ip -n "$L" link set rl0 master br0 up
ip -n "$W" link set rw0 master br0 up
ip -n "$R" addr add 192.168.178.1/24 dev "${NL_ID}l"
ip -n "$R" addr add 192.0.2.2/24 dev "${NL_ID}w"
ip -n "$R" link set "${NL_ID}l" up
ip -n "$R" link set "${NL_ID}w" up
ip netns exec "$R" sysctl -qw net.ipv4.ip_forward=1
cat >"$d/nat.nft" <<EOF
table ip ref {
  ct helper pptp { type "pptp" protocol tcp; }
  chain pre { type filter hook prerouting priority 0; tcp dport 1723 ct helper set "pptp"; }
  chain post { type nat hook postrouting priority 100; oifname "${NL_ID}w" masquerade; }
}
EOF
ip netns exec "$R" nft -f "$d/nat.nft" || nl_die "nft: $(cat "$d/nat.nft")"
nl_until '[ "$(bridge -n $W link show | grep -c "state forwarding")" -ge 2 ] && [ "$(bridge -n $L link show | grep -c "state forwarding")" -ge 2 ]' "the bridges do not forward"
# The router's MACs are new to both guests.
on cli "ip neigh flush dev eth0"
on srv "ip neigh flush dev eth0"
a_call linux
echo "linux: client call $lan_cid, public $wan_cid, server $srv_cid"
echo ok
