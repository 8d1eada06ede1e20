#!/bin/bash
# What a LAN host may take through the PCP server and what a WAN host may
# make the NAT hold, through knoltd on the README's WAN connection
# (interface 0 at 192.0.2.2; two LAN hosts behind lan0, 192.168.178.2 and
# 192.168.178.40):
# - IGMP from the WAN: 2000 membership queries (scapy in W) to as many
#   groups no LAN host is in leave "# Entries" of "global" as it was; the
#   general query to 224.0.0.1 sent after them opens the one entry that
#   carries it to the IGMP gateway.
# - .40 has a live UDP flow from port 40000 to 192.0.2.1:5000, leaving
#   from external port P. A MAP from .2 for UDP 40000 suggesting P, as a
#   PCP and as a UPnP request, is answered 0 on another port; with prefer
#   failure 11. The WAN's next datagram to P reaches .40, nothing .2.
# - THIRD_PARTY: .2 asking TCP 22 for .40 is answered 2 and "openports"
#   stays empty; naming itself it is answered 0.
# Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
. "$(dirname "$0")/wan_session_lib.sh"
nl_init c
nl_need scapy
ws_need_pyroute2
d=$NL_DIR

ws_pcp_session
ip -n "$L" addr add 192.168.178.40/24 dev lan0

entries() { ws_proc ipmasq global | sed -n 's/^# Entries: //p'; }

# --- The IGMP flood.
before=$(entries)
nl_scapy "$W" '
from scapy.all import Ether, IP, sendp, conf
from scapy.contrib.igmp import IGMP
conf.verb = 0
def query(g):
    o = [int(x) for x in g.split(".")]
    mac = "01:00:5e:%02x:%02x:%02x" % (o[1] & 0x7f, o[2], o[3])
    return Ether(src="02:00:5e:00:02:01", dst=mac) / IP(src="192.0.2.1", dst=g, ttl=1) / IGMP(type=0x11, mrcode=100, gaddr=g)
flood = [query("239.16.%d.%d" % (i >> 8, i & 255)) for i in range(2000)]
sendp(flood, iface="wan0")
general = query("224.0.0.1")
general[IGMP].gaddr = "0.0.0.0"
del general[IGMP].chksum
sendp(general, iface="wan0")
'
nl_until '[ "$(entries)" = $((before + 1)) ]' "the general query opened no entry: $(ws_proc ipmasq global)"
ws_expect "entries after the flood and the general query" "$(entries)" $((before + 1))

# --- The live flow of .40 and the MAP requests of .2 for its port.
ip netns exec "$W" /usr/bin/python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("192.0.2.1", 5000))
s.settimeout(40)
b, peer = s.recvfrom(2048)
print(peer[1], flush=True)
' >"$d/port" 2>&1 &
wpid=$!
nl_until '[ "$(ip netns exec "$W" ss -Huln "sport = :5000" | wc -l)" = 1 ]' "no listener on 5000 in W"
# The LAN hosts' sockets on 40000: .40's flow, and .2's, which must hear nothing.
lan_socket() {
  ip netns exec "$L" /usr/bin/python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 40000))
if sys.argv[2] == "send":
    s.sendto(b"flow", ("192.0.2.1", 5000))
s.settimeout(60)
while True:
    b, peer = s.recvfrom(2048)
    print("%s from %s:%d" % (b.decode(), peer[0], peer[1]), flush=True)
    if b == b"to-P":
        break
' "$1" "$2"
}
nl_bg lan_socket 192.168.178.2 listen >"$d/host2.out" 3>&-
nl_bg lan_socket 192.168.178.40 send >"$d/host40.out" 3>&-
nl_wait_pid "$wpid" 45
P=$(cat "$d/port")
[[ "$P" =~ ^[0-9]+$ ]] || nl_die "the flow of .40 did not reach W: $P"

for how in "" "--item-type=1"; do
  ans=$(ws_pcp map 60 17 192.168.178.2 40000 "$P" $how)
  port=$(sed -n 's/^cmd=2 result=0 lifetime=60 external=192\.0\.2\.2:\([0-9]*\)$/\1/p' <<<"$ans")
  [ -n "$port" ] || nl_die "the MAP for .40's port ($how): $ans"
  [ "$port" != "$P" ] || nl_die "the MAP ($how) took .40's port $P"
  ws_expect "its delete ($how)" "$(ws_pcp map 0 17 192.168.178.2 40000 "$P" $how)" \
    "cmd=2 result=0 lifetime=0 external=192.0.2.2:$port"
done
ans=$(ws_pcp map 60 17 192.168.178.2 40000 "$P" --prefer-failure)
ws_expect "the MAP with prefer failure" "${ans%% external=*}" "cmd=2 result=11 lifetime=0"
ws_expect "openports after the MAPs" "$(ws_proc ipmasq openports)" ""

nl_scapy "$W" '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("192.0.2.1", 5000))
s.sendto(b"to-P", ("192.0.2.2", '"$P"'))
'
nl_until 'grep -q "^to-P from 192.0.2.1:5000$" "$d/host40.out"' "the WAN's datagram did not reach .40:" "$d/host40.out"
ws_expect "what .2 heard" "$(cat "$d/host2.out")" ""
# .2's socket ends by a word from its own host.
ip netns exec "$L" /usr/bin/python3 -c '
import socket
socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b"to-P", ("192.168.178.2", 40000))
'

# --- THIRD_PARTY.
ans=$(ws_pcp map 60 6 192.168.178.2 22 22 --third-party=192.168.178.40)
ws_expect "the MAP for .40" "${ans%% external=*}" "cmd=2 result=2 lifetime=0"
ws_expect "openports after it" "$(ws_proc ipmasq openports)" ""
ws_expect "the MAP naming the sender" "$(ws_pcp map 60 6 192.168.178.2 22 22 --third-party=192.168.178.2)" \
  "cmd=2 result=0 lifetime=60 external=192.0.2.2:22"
ws_expect "openports" "$(ws_proc ipmasq openports)" 'PCP TCP 192.168.178.2 22 192.0.2.2 22 ""'
ws_expect "its delete" "$(ws_pcp map 0 6 192.168.178.2 22 22 --third-party=192.168.178.2)" \
  "cmd=2 result=0 lifetime=0 external=192.0.2.2:22"

ws_end
echo ok
