#!/bin/bash
# H.323 call signalling through knoltd's NAT and its H.323 gateway, and
# the NAT-slipstreaming case: knoltd set up as the README's WAN
# walk-through does (interface 0 at 192.0.2.2, the LAN host 192.168.178.20
# behind lan0), a server on 192.0.2.1:1720 in the WAN namespace that
# acknowledges every byte, a client in the LAN namespace that sends each
# part of a connection in a segment of its own. The messages are whole
# Setup-UUIE and Connect-UUIE in aligned PER inside Q.931 and TPKT.
# - A web page's request split by its server: a first segment with an HTTP
#   POST's head, then one beginning with a TPKT CONNECT naming the LAN
#   host's H.245 port 22, or 3000: the server gets both as sent, and
#   "mappings" lists no entry for the port.
# - A call: SETUP, then a CONNECT naming port 22: the CONNECT crosses as
#   sent, nothing is opened (no child below port 1024).
# - A call: SETUP, then a CONNECT naming port 3001: tshark in W reads the
#   public endpoint as SETUP's call-signalling address (the connection's
#   own public port) and as CONNECT's H.245 address, neither message
#   malformed; "mappings" lists the H.245 entry; a connection from W to the
#   public endpoint reaches a listener on the LAN host's port 3001.
# Then that call through a Linux router namespace masquerading with nft and
# Linux's H.323 helper (`ct helper` of type "Q.931"), read alike.
# Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
nl_init h
nl_need tshark
. "$(dirname "$0")/nat_wan_lib.sh"
peer=$(dirname "$0")/h323_peer.py
d=$NL_DIR
lan=192.168.178.20

py() { /usr/bin/python3 "$peer" "$@"; }
hex() { printf %s "$1" | od -An -v -tx1 | tr -d ' \n'; }

# peers: the server in W, a capture of W's side live.
peers() {
  rm -rf "$d/got" "$d/w.pcap"
  mkdir "$d/got"
  n=0
  nl_bg ip netns exec "$W" /usr/bin/python3 "$peer" server 192.0.2.1 1720 "$d/got"
  nl_until "ip netns exec $W ss -Htln 'sport = :1720' | grep -qF 192.0.2.1" "no server on 192.0.2.1:1720"
  nl_bg timeout 90 ip netns exec "$W" tshark -n -i wan0 -f "tcp port 1720 or icmp" -w "$d/w.pcap" 2>"$d/w.tshark"
  cap=$NL_LAST
  nl_capture_live "$d/w.pcap" "ip netns exec $W ping -n -c 1 -W 1 192.0.2.2"
}
# call SPORT PART...: one connection from L's port SPORT, each hex PART in
# a segment of its own; what the server got into `got`.
call() {
  local sport=$1
  shift
  timeout 30 ip netns exec "$L" /usr/bin/python3 "$peer" client 192.0.2.1 1720 "$sport" "$@" >"$d/client.out" 2>&1 ||
    nl_die "client from port $sport on $topo: $(cat "$d/client.out")"
  n=$((n + 1))
  nl_until "[ -s $d/got/$n ]" "the server has no connection $n on $topo"
  got=$(cat "$d/got/$n")
}
no_entry() {
  local m
  m=$(nw_mappings)
  grep -q "^TCP $lan:$1 " <<<"$m" && nl_die "$2: an entry for port $1: $m"
  return 0
}
# a_call [offloaded]: SETUP and a CONNECT naming port 3001 from L's port
# 41102, read by tshark in W (the TCP sums too unless offloaded); the H.245
# port the CONNECT shows into h245port; W's connection to it reaches a
# listener on L's port 3001.
a_call() {
  local setup connect seen mal sev sum sport body addrs ports h245 check
  setup=$(py message setup $lan 41102 192.0.2.1 1720)
  connect=$(py message connect $lan 3001)
  call 41102 "$setup" "$connect"
  [ "${got: -${#connect}}" = "$connect" ] && nl_die "CONNECT of port 3001 not translated on $topo: $got"
  nl_until "tshark -n -r $d/w.pcap -Y 'h225.h245Ip == 192.0.2.2' 2>/dev/null | grep -q ." \
    "no CONNECT of port 3001 captured on $topo"
  kill -INT "$cap"
  nl_wait_pid "$cap" 30
  local check=TRUE
  [ "${1:-}" = offloaded ] && check=FALSE
  seen=$(tshark -n -r "$d/w.pcap" -o tcp.analyze_sequence_numbers:FALSE -o tcp.check_checksum:$check \
    -Y "h225 && tcp.srcport != 1720" -T fields -E separator='|' -e _ws.malformed -e _ws.expert.severity \
    -e tcp.checksum.status -e tcp.srcport -e h225.h323_message_body -e h225.ipV4 -e h225.ipV4_port -e h225.h245Ip \
    -e h225.h245IpPort 2>/dev/null)
  [ "${1:-}" = offloaded ] && seen=$(sed 's/^\([^|]*|[^|]*\)|[^|]*|/\1|1|/' <<<"$seen")
  # The last call's SETUP names the connection's public port.
  IFS='|' read -r mal sev sum sport body addrs ports _ _ <<<"$(grep '|0|' <<<"$seen" | tail -n 1)"
  [ -z "$mal$sev" ] && [ "$sum" = 1 ] || nl_die "SETUP malformed, marked or with a bad sum on $topo: $seen"
  [ "$addrs" = "192.0.2.1,192.0.2.2" ] && [ "$ports" = "1720,$sport" ] || nl_die "SETUP on $topo: $seen"
  IFS='|' read -r mal sev sum _ body _ _ h245 h245port <<<"$(grep '|2|' <<<"$seen" | grep -F '192.0.2.2' | tail -n 1)"
  [ -z "$mal$sev" ] && [ "$sum" = 1 ] && [ "$h245" = 192.0.2.2 ] && [ -n "$h245port" ] ||
    nl_die "CONNECT on $topo: $seen"
  # The remote's H.245 connection reaches the terminal's listener.
  rm -f "$d/h245.got"
  nl_bg timeout 40 ip netns exec "$L" /usr/bin/python3 "$peer" listen $lan 3001 "$d/h245.got" >"$d/listen.out" 2>&1
  nl_until "grep -q ready $d/listen.out" "no listener on port 3001:" "$d/listen.out"
  timeout 20 ip netns exec "$W" /usr/bin/python3 "$peer" connect 192.0.2.2 "$h245port" "h245 from the remote" ||
    nl_die "no connection to 192.0.2.2:$h245port on $topo"
  nl_until "[ -s $d/h245.got ]" "nothing reached the listener on port 3001 on $topo"
  [ "$(cat "$d/h245.got")" = "192.0.2.1 h245 from the remote" ] || nl_die "the listener got: $(cat "$d/h245.got")"
}

# Topology A: knoltd.
topo=knoltd
nw_knoltd
peers
post=$(hex $'POST /call HTTP/1.1\r\nHost: 192.0.2.1:1720\r\nContent-Type: text/plain\r\nContent-Length: 200\r\n\r\n')
for port in 22 3000; do
  connect=$(py message connect $lan $port)
  call $((41000 + port % 100)) "$post" "$connect"
  [ "$got" = "$post$connect" ] || nl_die "slipstreamed CONNECT of port $port changed: $got"
  no_entry $port "slipstreamed CONNECT"
done
setup=$(py message setup $lan 41101 192.0.2.1 1720)
connect=$(py message connect $lan 22)
call 41101 "$setup" "$connect"
[ "${got: -${#connect}}" = "$connect" ] || nl_die "CONNECT of port 22 changed: $got"
no_entry 22 "CONNECT of port 22"
a_call
grep -q "^TCP $lan:3001 192.0.2.2:$h245port " <<<"$(nw_mappings)" ||
  nl_die "no H.245 entry at public $h245port: $(nw_mappings)"
nw_knoltd_stop
nw_clear

# Topology B: Linux's NAT with its H.323 helper (its call-signalling part,
# "Q.931"). The router's veth leaves its sums to an offload that never
# comes: the capture sees them unfilled.
topo=linux
nw_linux '  ct helper q931 { type "Q.931" protocol tcp; }
  chain pre { type filter hook prerouting priority 0; tcp dport 1720 ct helper set "q931"; }'
peers
a_call offloaded
echo ok
