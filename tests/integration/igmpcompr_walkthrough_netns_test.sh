#!/bin/bash
# The LAN device's IGMP proxy through knoltd, set up as the README's
# "Trying a WAN connection" does, the interface an upstream for multicast
# (its IGMP send filter then passes every group but RIP's): W's link is a
# Linux bridge querying with IGMP version V. A kernel socket in L joins a
# group on lan0's TUN (L's IGMP forced to V): the group shows in lan0's
# "igmpcompr/groups" and reaches W as reports of one host, the connection's
# address (the NAT's IGMP gateway); W's queries are answered within their
# response times; the last leave reaches W robustness times (twice).
# Arguments: knoltd knoltctl [V] (without V, one run per version 2 and 3).
if [ -z "${3:-}" ]; then
  for v in 2 3; do
    bash "$0" "$1" "$2" $v || exit $?
  done
  exit 0
fi
V=$3
. "$(dirname "$0")/netns_lib.sh"
nl_init ig
nl_need tshark
. "$(dirname "$0")/wan_session_lib.sh"

G=239.77.2.$V
ws_start
ws_bridge Q Q 02:00:5e:00:02:09 192.0.2.9/24
WS_WANCFG="is_mcupstream = 1\n"
ws_session "" 0.0.0.0
nl_ping "$L" 192.0.2.1 >"$NL_DIR/ping" || nl_die "ping to W: $(cat "$NL_DIR/ping")"

nl_bg timeout $((120 * NL_SLOW)) ip netns exec "$W" tshark -n -i wan0 -f igmp -w "$NL_DIR/w.pcap"
CAP=$NL_LAST
# The capture is live once a report W sends itself (of 239.255.0.9, which
# the checks leave out) is in its file.
probe() {
  nl_scapy "$W" "from scapy.all import Ether, IP, sendp
from scapy.contrib.igmp import IGMP
sendp(Ether(dst='01:00:5e:7f:00:09')/IP(src='192.0.2.9', dst='239.255.0.9', ttl=1)/IGMP(type=0x16, gaddr='239.255.0.9'), iface='wan0', verbose=False)"
}
nl_capture_live "$NL_DIR/w.pcap" probe

groups() { nl_ctl proc cat knolt/netiface/lan0/igmpcompr/groups; }
# Fields: time, source, type, groups, record types, max response (tenths).
frames() {
  tshark -n -r "$NL_DIR/w.pcap" -Y "igmp && !(igmp.maddr == 239.255.0.9)" -T fields -E occurrence=a -E aggregator=, \
    -e frame.time_epoch -e ip.src -e igmp.type -e igmp.maddr -e igmp.record_type -e igmp.max_resp 2>/dev/null
}
# Our messages for the group: reports (v2 0x16, v3 0x22 with record types
# $2) or leaves.
ours() { frames | awk -F'\t' -v g="$G" -v t="$1" -v r="${2:-}" \
  '$2 == "192.0.2.2" && $3 == t && ("," $4 ",") ~ ("," g ",") && (r == "" || ("," $5 ",") ~ ("," r ",")) { n++ } END { print n + 0 }'; }

ip netns exec "$L" sysctl -qw net.ipv4.conf.lan0.force_igmp_version=$V
nl_bg timeout $((120 * NL_SLOW)) ip netns exec "$L" /usr/bin/python3 -c "
import socket, os, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton('$G') + socket.inet_aton('192.168.178.2'))
while not os.path.exists('$NL_DIR/leave'): time.sleep(0.05)
s.close()
time.sleep(0.5)"
JOIN=$NL_LAST
nl_until 'groups | grep -q "^$G "' "no $G in groups:" /dev/null
groups | grep -q "^   192.168.178.2 EXCLUDE()$" || nl_die "member: $(groups)"
if [ "$V" = 3 ]; then want=0x22; else want=0x16; fi
# The join upstream, as the proxy's version-3 change or (after a query of
# W's) a version-2 report.
nl_until '[ $(( $(ours 0x22) + $(ours 0x16) )) -ge 1 ]' "no report of $G in W: $(frames)"

# W queries every 5 s with 3 s to answer.
ip -n "$W" link set br0 type bridge mcast_igmp_version $V mcast_query_interval 500 \
  mcast_query_response_interval 300 mcast_startup_query_interval 500 mcast_query_use_ifaddr 1 mcast_querier 1
nl_until '[ "$(frames | awk -F"\t" "\$3 == \"0x11\"" | wc -l)" -ge 3 ]' "fewer than 3 queries in W: $(frames)"
frames >"$NL_DIR/frames"
# A general query counts once a later one shows that its answer had time
# to come; an answer is a current-state report (version 3: IS_EXCLUDE).
if [ "$V" = 3 ]; then rec=2; else rec=; fi
awk -F'\t' -v g="$G" -v want=$want -v rec="$rec" '
  $3 == "0x11" && $4 == "0.0.0.0" { if (q) { asked++; if (ok) answered++ } q = $1; resp = $6 / 10; ok = 0; next }
  q && $2 == "192.0.2.2" && $3 == want && ("," $4 ",") ~ ("," g ",") && (rec == "" || ("," $5 ",") ~ ("," rec ",")) &&
    $1 - q <= resp + 0.2 { ok = 1 }
  END { print asked + 0, answered + 0 }' "$NL_DIR/frames" >"$NL_DIR/answers"
read -r asked answered <"$NL_DIR/answers"
[ "$asked" -ge 2 ] && [ "$asked" = "$answered" ] ||
  nl_die "$answered of $asked queries answered in time: $(cat "$NL_DIR/frames")"
# One host: everything the proxy sent came from the connection's address.
others=$(awk -F'\t' '$3 != "0x11" && $2 != "192.0.2.2" && $2 != "0.0.0.0" && $2 != "192.0.2.1"' "$NL_DIR/frames")
[ -z "$others" ] || nl_die "reports of another source: $others"

# A group query of W's own, the bridge querying no more: answered within
# its 1 s.
ip -n "$W" link set br0 type bridge mcast_querier 0
before=$(frames | wc -l)
nl_scapy "$W" "from scapy.all import Ether, IP, IPOption_Router_Alert, Raw, sendp, checksum
import socket, struct
g = socket.inet_aton('$G')
m = bytes([0x11, 10, 0, 0]) + g + (bytes([2, 125, 0, 0]) if $V == 3 else b'')
m = m[:2] + struct.pack('!H', checksum(m)) + m[4:]
sendp(Ether(dst='01:00:5e:4d:02:0$V')/IP(src='192.0.2.1', dst='$G', ttl=1, options=[IPOption_Router_Alert()], proto=2)/Raw(m), iface='wan0', verbose=False)"
nl_until '[ "$(frames | tail -n +$((before + 1)) | awk -F"\t" -v g="$G" "\$2 == \"192.0.2.2\" && \$4 == g" | wc -l)" -ge 1 ]' \
  "no answer to the group query: $(frames)"
frames | tail -n +$((before + 1)) >"$NL_DIR/gq"
awk -F'\t' -v g="$G" -v want=$want -v rec="$rec" '
  $3 == "0x11" && $4 == g && !q { q = $1; next }
  q && $2 == "192.0.2.2" && $3 == want && $4 == g && (rec == "" || $5 == rec) { d = $1 - q; exit }
  END { exit !(q && d != "" && d <= 1.2) }' "$NL_DIR/gq" || nl_die "group query answered late or wrongly: $(cat "$NL_DIR/gq")"

touch "$NL_DIR/leave"
nl_wait_pid $JOIN 20
if [ "$V" = 3 ]; then leaves() { ours 0x22 3; }; else leaves() { frames | awk -F'\t' \
  -v g="$G" '$2 == "192.0.2.2" && $3 == "0x17" && ("," $4 ",") ~ ("," g ",") { n++ } END { print n + 0 }'; }; fi
nl_until '[ "$(leaves)" -ge 2 ]' "the leave did not reach W twice: $(frames)"
nl_until '! groups | grep -q "^$G "' "$G still in groups:" /dev/null
[ "$(leaves)" = 2 ] || nl_die "$(leaves) leaves: $(frames)"
# W's queries after the first leave (its last-member queries among them)
# got no report that would join the group again.
late=$(frames | awk -F'\t' -v g="$G" -v want=$want -v rec="${rec:-}" '
  $2 == "192.0.2.2" && ("," $4 ",") ~ ("," g ",") {
    if ($3 == "0x17" || ($3 == "0x22" && ("," $5 ",") ~ /,3,/)) left = 1
    else if (left && $3 == want && (rec == "" || ("," $5 ",") ~ ("," rec ","))) print
  }')
[ -z "$late" ] || nl_die "reports after the leave: $late"

[ -n "${IGMP_WALK_SHOW:-}" ] && frames >&2
kill -TERM $CAP
nl_wait_pid $CAP 20
ws_end
echo ok
