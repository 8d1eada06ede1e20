#!/bin/bash
# Masquerading through knoltd beside Linux's own NAT, with real hosts.
# Topology A: the LAN namespace, knoltd set up as the README's WAN
# walk-through does (interface 0 at 192.0.2.2, lan0 192.168.178.1 towards
# the LAN host 192.168.178.20) and the WAN namespace (192.0.2.1).
# Topology B: the same addresses, a router namespace masquerading through
# nft. The same cases run on both and must agree: three pings; 1 MiB over
# TCP echoed back with equal sha256; 100 UDP request-reply pairs; UDP to a
# closed WAN port gives the LAN host port unreachable, TCP connection
# refused; a time-exceeded from a scapy responder in W about a LAN datagram
# reaches the LAN host with the embedded addresses, identification, ports
# and UDP checksum as sent and a valid ICMP checksum; an unsolicited SYN
# from W to the public address reaches no LAN host.
# Allowed differences: the masquerading ports each NAT picks (never
# compared) and W's answer to that SYN (knoltd's follows the pipe's
# security level; not compared).
# On A also: W's pings of the router answered as in the walk-through; UDP, a TCP SYN and scapy-built UDP-Lite and DCCP from L reach
# W from 192.0.2.2 with every checksum valid in tshark; the global view
# says "MasqMode: masquerading" and "mappings" lists the four; the pipe's
# receive address is only ever the LAN's.
# Captures are live (a probe ping taken) before a case sends, and end once
# the case's last packet is in.
# Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
nl_init n
nl_need tshark nft ping scapy
. "$(dirname "$0")/nat_wan_lib.sh"
peer=$(dirname "$0")/nat_peer.py
d=$NL_DIR

# run_in NS CMD...: CMD in NS, bounded, its output.
run_in() {
  local ns=$1
  shift
  timeout 60 ip netns exec "$ns" "$@" 2>&1
}
expect() {
  [ "$2" = "$3" ] || nl_die "$1 on $topo: '$2', not '$3'"
}
# capture NS IF FILTER PROBE: tshark into $d/cap.pcap, live before it
# returns (PROBE's ping taken; FILTER takes ICMP for it); cap_pid.
capture() {
  rm -f "$d/cap.pcap"
  nl_bg timeout 60 ip netns exec "$1" tshark -n -i "$2" -f "$3" -w "$d/cap.pcap" 2>"$d/cap.err"
  cap_pid=$NL_LAST
  nl_capture_live "$d/cap.pcap" "$4"
}
# captured LAST ARGS: once the capture holds a packet of display filter LAST
# (the last one the case sends), it is stopped and tshark ARGS read it.
captured() {
  local last=$1
  shift
  nl_until 'tshark -n -r "$d/cap.pcap" -Y "$last" 2>/dev/null | grep -q .' "no '$last' captured on $topo"
  kill -INT "$cap_pid" 2>/dev/null
  nl_wait_pid "$cap_pid" 30
  tshark -n -r "$d/cap.pcap" "$@" >"$d/cap.txt" 2>/dev/null
}
# Probes of the captures: pings of the router's LAN address, and W's of
# its public one.
lan_probe='run_in "$L" ping -n -c 1 -W 1 192.168.178.1'
wan_probe='run_in "$W" ping -n -c 1 -W 1 192.0.2.2'

echo_servers() {
  nl_bg ip netns exec "$W" /usr/bin/python3 "$peer" tcp-echo 192.0.2.1 7000
  nl_bg ip netns exec "$W" /usr/bin/python3 "$peer" udp-echo 192.0.2.1 7000
  nl_until "[ \$(ip netns exec \"\$W\" ss -Htlnu | grep -c '192.0.2.1:7000') = 2 ]" "echo servers not up on $topo"
}

cases() {
  local out
  out=$(run_in "$L" ping -n -c 3 -W 2 192.0.2.1)
  grep -q "3 packets transmitted, 3 received" <<<"$out" || nl_die "ping on $topo: $out"
  expect "TCP echo" "$(run_in "$L" /usr/bin/python3 "$peer" tcp-send 192.0.2.1 7000)" "sha256 equal"
  expect "UDP pairs" "$(run_in "$L" /usr/bin/python3 "$peer" udp-pairs 192.0.2.1 7000 100)" "100 replies"
  expect "UDP to a closed port" "$(run_in "$L" /usr/bin/python3 "$peer" udp-closed 192.0.2.1 7001)" refused
  expect "TCP to a closed port" "$(run_in "$L" /usr/bin/python3 "$peer" tcp-closed 192.0.2.1 7001)" refused

  # Time exceeded from W about a LAN datagram, as a router on the path
  # would send it: the datagram's IP header and first 8 bytes embedded.
  nl_bg timeout 30 ip netns exec "$W" /usr/bin/python3 -c '
from scapy.all import IP, ICMP, UDP, sniff, send, raw, conf
conf.verb = 0
def answer(p):
    send(IP(src="192.0.2.1", dst=p[IP].src) / ICMP(type=11, code=0) / raw(p[IP])[:28])
sniff(iface="wan0", filter="udp dst port 33434", count=1, prn=answer, started_callback=lambda: print("ready", flush=True))
' >"$d/responder.out" 2>&1
  local rsp=$NL_LAST
  nl_until 'grep -q ready "$d/responder.out"' "responder:" "$d/responder.out"
  capture "$L" lan0 "icmp or udp port 33434" "$lan_probe"
  # Built by scapy: a kernel socket's checksum may be left to a veth's
  # offload, and the capture would not see the checksum as sent.
  run_in "$L" /usr/bin/python3 -c '
from scapy.all import IP, UDP, send, conf
conf.verb = 0
send(IP(src="192.168.178.20", dst="192.0.2.1", id=4711) / UDP(sport=40000, dport=33434) / b"probe")
' >/dev/null
  nl_wait_pid "$rsp" 20
  local f=(-T fields -E separator=";" -e ip.src -e ip.dst -e ip.id -e udp.srcport -e udp.dstport -e udp.checksum)
  local sent got
  captured "icmp.type == 11" -Y "udp && !icmp" "${f[@]}"
  sent=$(cat "$d/cap.txt")
  got=$(tshark -n -r "$d/cap.pcap" -Y "icmp.type == 11" "${f[@]}" -e icmp.checksum.status 2>/dev/null)
  expect "the probe sent" "$sent" "192.168.178.20;192.0.2.1;${sent#*;192.0.2.1;}"
  # Outer then embedded: ip.src, ip.dst and ip.id carry both.
  IFS=";" read -r s0 d0 id0 sp0 dp0 ck0 <<<"$sent"
  expect "the time exceeded" "$got" "$d0,$s0;$s0,$d0;${got#*;*;}"
  IFS=";" read -r s1 d1 id1 sp1 dp1 ck1 st1 <<<"$got"
  expect "the embedded identification" "${id1#*,}" "$id0"
  expect "the embedded ports and UDP checksum" "$sp1/$dp1/$ck1" "$sp0/$dp0/$ck0"
  expect "the ICMP checksum" "$st1" 1

  # An unsolicited SYN to the public address. The answer to a LAN ping
  # sent after it comes in behind it: once that is captured, so would be
  # any SYN let through.
  capture "$L" lan0 "tcp or icmp" "$lan_probe"
  run_in "$W" /usr/bin/python3 -c '
from scapy.all import IP, TCP, send, conf
conf.verb = 0
send(IP(src="192.0.2.1", dst="192.0.2.2") / TCP(sport=50000, dport=p, flags="S") for p in (22, 80, 7000, 40000))
' >/dev/null
  run_in "$L" ping -n -c 1 -W 2 192.0.2.1 >/dev/null
  captured "icmp.type == 0 && ip.src == 192.0.2.1" -Y tcp -T fields -e ip.src
  expect "an unsolicited SYN" "$(cat "$d/cap.txt")" ""
}

# Topology A: knoltd.
topo=knoltd
nw_knoltd
echo_servers
# The walk-through's own ping of the router still answered.
nl_ping "$W" 192.0.2.2 3 | grep -q "3 packets transmitted, 3 received" || nl_die "the router's ping"
nl_ctl proc cat knolt/dsliface/internet/ipmasq/global | grep -q "MasqMode: masquerading" ||
  nl_die "global: $(nl_ctl proc cat knolt/dsliface/internet/ipmasq/global)"
# The manual address is the send side's only: the receive side keeps the
# LAN's, set once.
rcv=$(grep -o "internet: set_rcv_ipaddr: .*" "$NL_DIR/knoltd.log")
[ "$rcv" = "internet: set_rcv_ipaddr: 192.168.178.1" ] || nl_die "receive addresses set: $rcv"
# What leaves the WAN side: UDP, a kernel TCP SYN, UDP-Lite and DCCP built
# by scapy, each from the public address with a valid checksum.
capture "$W" wan0 "src host 192.0.2.2 and (icmp or udp or tcp[tcpflags] & tcp-syn != 0 or ip proto 136 or ip proto 33)" "$wan_probe"
run_in "$L" /usr/bin/python3 -c '
import socket
from scapy.all import IP, UDP, Raw, send, raw, conf, checksum
import struct
conf.verb = 0
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.bind(("192.168.178.20", 41000))
u.sendto(b"udp", ("192.0.2.1", 7100))
t = socket.socket()
t.bind(("192.168.178.20", 41001))
t.settimeout(1)
try:
    t.connect(("192.0.2.1", 7000))
except OSError:
    pass
src, dst = socket.inet_aton("192.168.178.20"), socket.inet_aton("192.0.2.1")
def pseudo(proto, n):
    return src + dst + struct.pack("!BBH", 0, proto, n)
# UDP-Lite, coverage 8: the header only.
body = b"lite"
h = struct.pack("!HHHH", 41002, 7102, 8, 0)
ck = checksum(pseudo(136, 8 + len(body)) + h)
send(IP(src="192.168.178.20", dst="192.0.2.1", proto=136) / Raw(h[:6] + struct.pack("!H", ck) + body))
# DCCP Request, extended sequence numbers, service code 0; whole packet covered.
d = struct.pack("!HHBBHBB", 41003, 7103, 5, 0, 0, 0x01, 0) + (1).to_bytes(6, "big") + struct.pack("!I", 0)
ck = checksum(pseudo(33, len(d)) + d)
send(IP(src="192.168.178.20", dst="192.0.2.1", proto=33) / Raw(d[:6] + struct.pack("!H", ck) + d[8:]))
' >"$d/send.out" || nl_die "sending: $(cat "$d/send.out")"
# DCCP is sent last.
captured dccp -Y '!icmp' -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -o tcp.check_checksum:TRUE -o dccp.check_checksum:TRUE \
  -o udplite.check_checksum:TRUE -o udplite.ignore_checksum_coverage:FALSE \
  -T fields -E separator=";" -e ip.src -e ip.proto -e ip.checksum.status -e udp.checksum.status -e tcp.checksum.status -e dccp.checksum.status \
  -e udp.srcport -e tcp.srcport -e dccp.srcport
seen=$(sort -u "$d/cap.txt")
for proto in 17 6 136 33; do
  grep -q "^192.0.2.2;$proto;" <<<"$seen" || nl_die "protocol $proto did not leave from 192.0.2.2: $seen"
done
# IP's and the protocol's own checksum status 1 ("Good") on every packet.
bad=$(awk -F';' '{ t = ($2 == 17 || $2 == 136) ? $4 : ($2 == 6 ? $5 : $6) } $3 != 1 || t != 1' <<<"$seen")
[ -z "$bad" ] || nl_die "a checksum tshark finds bad or unchecked: $bad"
m=$(nw_mappings)
echo "$m" >"$d/mappings"
# Each as "PROTOCOL LAN-ENDPOINT PUBLIC-ENDPOINT", the public port as W saw
# it.
while IFS=";" read -r _ proto _ _ _ _ up tp dp; do
  case $proto in
    # The internal port is tried first and is free here.
    17) want="UDP 192.168.178.20:41000 192.0.2.2:41000" ;;
    # TCP's public port is the connection's own, in its entry's line.
    6) want="TCP 192.168.178.20:41001 192.0.2.2:\*"
      grep -q "^   $tp 192.0.2.1:7000 " <<<"$m" || nl_die "no TCP entry with port $tp in mappings: $m" ;;
    136) want="UDPLite 192.168.178.20:41002 192.0.2.2:41002" ;;
    33) want="DCCP 192.168.178.20:41003 192.0.2.2:41003" up=$dp ;;
  esac
  [ "$proto" = 6 ] || [ "192.0.2.2:$up" = "${want##* }" ] || nl_die "protocol $proto left from port $up: $seen"
  grep -q "^$want " <<<"$m" || nl_die "no '$want' in mappings: $m"
done <<<"$seen"
cases
nw_knoltd_stop
nw_clear

# Topology B: Linux's NAT.
topo=linux
nw_linux
echo_servers
cases
echo ok
