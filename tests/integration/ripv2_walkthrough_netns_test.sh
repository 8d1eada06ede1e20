#!/bin/bash
# RIPv2 reception on the Ethernet WAN with knoltd set up by the core's
# commands as the README's "Trying a WAN connection" does, the interface's
# settings enabling the RIP receiver: bird2 in namespace R (192.0.2.5, not
# the pipe's gateway W 192.0.2.1) on W's bridge announces its static
# 198.18.7.0/24; the pipe learns it with bird as next hop ("rcvroutes") and
# a LAN packet to that network leaves to bird's MAC, not the gateway's. In
# each authentication mode: none, plaintext and keyed MD5; another
# password or key id ignored with its message; with keyed MD5 one of
# bird's packets sent again (scapy) is ignored for its old sequence.
# Arguments: knoltd knoltctl [MODE] (without MODE, one run per mode).
if [ -z "${3:-}" ]; then
  for mode in none plaintext md5 wrongpw wrongkeyid; do
    bash "$0" "$1" "$2" $mode || exit $?
  done
  exit 0
fi
case $3 in
  none) ours='' theirs='authentication none;' ;;
  plaintext) ours='ripv2authmode = 1\nripv2passwd = "knolt-pw"\n'
    theirs='authentication plaintext; password "knolt-pw";' ;;
  md5) ours='ripv2authmode = 2\nripv2md5_keyid = 5\nripv2passwd = "knolt-md5"\n'
    theirs='authentication cryptographic; password "knolt-md5" { id 5; algorithm keyed md5; };' ;;
  # bird's packets with another password or key id: ignored, with the message.
  wrongpw) ours='ripv2authmode = 1\nripv2passwd = "knolt-pw"\n'
    theirs='authentication plaintext; password "other";' reject='192.0.2.5: passwd mismatch' ;;
  wrongkeyid) ours='ripv2authmode = 2\nripv2md5_keyid = 5\nripv2passwd = "knolt-md5"\n'
    theirs='authentication cryptographic; password "knolt-md5" { id 6; algorithm keyed md5; };'
    reject='192.0.2.5: have no key for keyid 6' ;;
  *) echo "mode $3?" >&2; exit 2 ;;
esac
. "$(dirname "$0")/netns_lib.sh"
nl_init r
nl_need bird birdc tshark ping scapy
. "$(dirname "$0")/wan_session_lib.sh"

RMAC=02:00:5e:00:02:05
ws_start
ws_bridge R R $RMAC 192.0.2.5/24

cat >"$NL_DIR/bird.conf" <<EOF
router id 192.0.2.5;
log "$NL_DIR/bird.log" all;
protocol device { scan time 1; }
protocol static { ipv4; route 198.18.7.0/24 via "eth0"; }
protocol rip rip1 {
  ipv4 { import all; export all; };
  interface "eth0" { version only; update time 2; $theirs };
}
EOF
nl_bg ip netns exec "$R" bird -f -c "$NL_DIR/bird.conf" -s "$NL_DIR/bird.ctl" -P "$NL_DIR/bird.pid"
BIRD=$NL_LAST
nl_until '[ -S "$NL_DIR/bird.ctl" ]' "bird did not start:" "$NL_DIR/bird.log"

WS_WANCFG="ripv2receiver_enabled = 1\n$ours"
ws_session "" 0.0.0.0
nl_ping "$L" 192.0.2.1 >"$NL_DIR/ping" || nl_die "ping to W: $(cat "$NL_DIR/ping")"

if [ -n "${reject:-}" ]; then
  nl_until 'grep -q "internet: ripv2: $reject$" "$NL_DIR/knoltd.log"' "no '$reject':" "$NL_DIR/knoltd.log"
  [ -z "$(ws_proc ripv2 rcvroutes)" ] || nl_die "learned ($3): $(ws_proc ripv2 rcvroutes)"
  kill -TERM "$BIRD"
  nl_wait_pid "$BIRD" 20
  ws_end
  echo ok
  exit 0
fi
# bird's entries carry next hop 0.0.0.0: the route is through their sender.
nl_until 'ws_proc ripv2 rcvroutes >"$NL_DIR/rcvroutes"; grep -q "^family 2 198.18.7.0 255.255.255.0 via 0.0.0.0 metric 1 tag 0$" "$NL_DIR/rcvroutes"' \
  "not learned ($3):" "$NL_DIR/rcvroutes"

# A LAN packet to the learned network: to bird's MAC.
nl_tshark "$R" eth0 1 "$NL_DIR/r.cap" "icmp[icmptype] == icmp-echo" eth.src eth.dst ip.dst
cap=$NL_LAST
timeout 10 ip netns exec "$L" ping -n -c 1 -W 1 198.18.7.1 >/dev/null 2>&1
nl_wait_pid $cap 20
[ "$(cat "$NL_DIR/r.cap")" = "$WS_MAC	$RMAC	198.18.7.1" ] || nl_die "frame to bird: $(cat "$NL_DIR/r.cap")"

if [ "$3" = md5 ]; then
  # One of bird's packets replayed (RIP bytes as bird sent them): its
  # sequence is not above the last taken.
  timeout 30 ip netns exec "$R" tshark -n -i eth0 -c 1 -f "udp src port 520 and src host 192.0.2.5" \
    -w "$NL_DIR/rip.pcap" 2>"$NL_DIR/rip.err" || nl_die "no packet of bird's: $(cat "$NL_DIR/rip.err")"
  seq=$(nl_scapy "$R" "
from scapy.all import rdpcap, sendp, UDP
p = rdpcap('$NL_DIR/rip.pcap')[0]
# Captured before the veth filled in its checksum.
del p[UDP].chksum
sendp(p.__class__(bytes(p)), iface='eth0', verbose=False)
print(int.from_bytes(bytes(p[UDP].payload)[12:16], 'big'))")
  [ -n "$seq" ] || nl_die "no replay"
  nl_until 'grep -q "internet: ripv2: 192.0.2.5: wrong sequence, got $seq, have [0-9]*$" "$NL_DIR/knoltd.log"' \
    "replay of sequence $seq taken:" "$NL_DIR/knoltd.log"
fi

kill -TERM "$BIRD"
nl_wait_pid "$BIRD" 20
ws_end
echo ok
