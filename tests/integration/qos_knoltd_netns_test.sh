#!/bin/bash
# QoS as a new user tries it over the README's WAN connection, by knoltctl
# lines in the daemon's session: result 1 {tos 0xB8, queue 2} for the
# router's own ICMP ("ip.proto icmp", local), a WAN rate limit of ICMP of
# 3 per 10 s, a SIP application (RTP class 3) whose rule takes UDP to
# 5060 from the WAN, then the start. W's six pings of the router get three
# replies and "ratelimitwanset" shows three blocked; a LAN ping reaches W
# with DSCP 46 and a good header checksum in tshark; an INVITE with SDP
# (audio 49170) from a UDP socket in W makes "wandynset" list source ports
# 49170 and 49171. Before the start W's pings get every reply.
# Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
nl_init q
nl_need tshark ping
. "$(dirname "$0")/wan_session_lib.sh"

qproc() { nl_ctl proc cat "knolt/nqos/$1" || nl_die "no /proc file nqos/$1"; }
replies() { ip netns exec "$W" ping -c 6 -i 0.2 -W 1 192.0.2.2 2>&1 | sed -n 's/.* \([0-9]*\) received.*/\1/p'; }

ws_start
ip -n "$W" addr add 192.0.2.1/24 dev wan0
ws_session "" 0.0.0.0

# QoS never started: nothing is limited, nothing rewritten.
[ "$(replies)" = 6 ] || nl_die "before the start W's pings were not all answered"
[ "$(qproc earlyrecvhook)" = "early_recvhook:
   disabled" ] || nl_die "earlyrecvhook: $(qproc earlyrecvhook)"

ws_cmd "knqos result index=1 tos=0xB8 vlan_prio=-1 queue=2 appl=-1 bridge=-1 fwd=-1"
ws_cmd "knqos classifier flags=4 rule=\"ip.proto icmp\" result=1"
ws_cmd "knqos ratelimit flags=2 rule=\"ip.proto icmp\" packets=3 interval=10 early=0"
ws_cmd "knqos appl index=0 type=sip value=3"
ws_cmd "knqos result index=2 tos=-1 vlan_prio=-1 queue=0 appl=0 bridge=-1 fwd=-1"
ws_cmd "knqos classifier flags=2 rule=\"ip.proto udp udp.dport 5060\" result=2"
ws_cmd "knqos start value=0"
qproc results | grep -qx "  1: queue 2 tos 184" || nl_die "results: $(qproc results)"
[ "$(qproc earlyrecvhook)" = "early_recvhook:
   enabled" ] || nl_die "earlyrecvhook: $(qproc earlyrecvhook)"

got=$(replies)
[ "$got" = 3 ] || nl_die "$got replies to six pings under the limit: $(qproc ratelimitwanset)"
qproc ratelimitwanset | grep -q "(# 6, blocked # 3) pakets 3 interval 10 seconds" ||
  nl_die "ratelimitwanset: $(qproc ratelimitwanset)"

nl_bg timeout 60 ip netns exec "$W" tshark -n -i wan0 -f "icmp[icmptype] == 8 and src host 192.0.2.2" \
  -w "$NL_DIR/lan.pcap"
cap=$NL_LAST
nl_until '[ -s "$NL_DIR/lan.pcap" ]' "no capture file"
# Its reply may fall to the window the pings opened: only the request counts.
nl_until 'ip netns exec "$L" ping -c 1 -W 1 192.0.2.1 >/dev/null 2>&1; 
  [ "$(tshark -n -r "$NL_DIR/lan.pcap" 2>/dev/null | wc -l)" -ge 1 ]' "no LAN ping in W"
kill -INT "$cap"
nl_wait_pid "$cap" 20
tshark -n -r "$NL_DIR/lan.pcap" -o ip.check_checksum:TRUE -T fields -E separator=, \
  -e ip.dsfield.dscp -e ip.checksum.status >"$NL_DIR/lan.txt" 2>"$NL_DIR/lan.err"
[ "$(sort -u "$NL_DIR/lan.txt")" = "46,1" ] || nl_die "LAN pings in W (dscp, checksum status 1: good): $(cat "$NL_DIR/lan.txt")"

ip netns exec "$W" /usr/bin/python3 - <<'EOF' || nl_die "no INVITE sent"
import socket
sdp = ("v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n"
       "m=audio 49170 RTP/AVP 0\r\n")
msg = ("INVITE sip:user@192.0.2.2 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.1:5060\r\n"
       "Content-Type: application/sdp\r\nContent-Length: %d\r\n\r\n%s" % (len(sdp), sdp))
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("192.0.2.1", 5060))
s.sendto(msg.encode(), ("192.0.2.2", 5060))
EOF
nl_until 'qproc wandynset | grep -q "49171"' "no media rules: $(qproc wandynset)"
for port in 49170 49171; do
  qproc wandynset | grep -qw "$port" || nl_die "no rule of source port $port: $(qproc wandynset)"
done
ws_end
echo ok
