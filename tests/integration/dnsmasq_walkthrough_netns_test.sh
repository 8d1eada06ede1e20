#!/bin/bash
# DNS masquerading through knoltd set up by the core's commands as the
# README's "Trying a WAN connection" does: the LAN host in L asks the fixed
# address 203.0.113.53, the connection's server is 192.0.2.53 in W (the
# server settings give the first, the interface's addresses the second).
# dig in L gets dnsmasq's answer from 203.0.113.53 with its own ID; with
# dnsmasq stopped, W's port unreachable comes back quoting 203.0.113.53
# with good checksums (tshark); an answer to a query sent before the server
# changed is still rewritten; "ctx" and "entries" show the state exactly.
# Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
nl_init d
nl_need tshark dig dnsmasq python3
. "$(dirname "$0")/wan_session_lib.sh"

ws_dns_session

nl_bg ip netns exec "$W" dnsmasq -k -C /dev/null --no-resolv --address=/probe.test/192.0.2.80 \
  --listen-address=192.0.2.53 --bind-interfaces -x "$NL_DIR/dnsmasq.pid" --log-facility="$NL_DIR/dnsmasq.log"
dnsmasq=$NL_LAST
nl_until 'ip netns exec "$W" dig @192.0.2.53 probe.test +tries=1 +time=1 +short 2>/dev/null | grep -q 192.0.2.80' \
  "dnsmasq does not answer in W"

# Everything the LAN host sees, checked at the end: three queries, two
# answers and a port unreachable.
nl_bg timeout 90 ip netns exec "$L" tshark -n -i lan0 -c 6 -w "$NL_DIR/lan.pcap" -f "udp port 53 or icmp" \
  2>"$NL_DIR/tshark.err"
cap=$NL_LAST
nl_until 'tshark -r "$NL_DIR/lan.pcap" >/dev/null 2>&1' "tshark did not start"

ldig() { timeout 20 ip netns exec "$L" dig @203.0.113.53 "$@"; }

ldig probe.test +tries=1 +time=3 >"$NL_DIR/dig1" 2>&1
grep -qE "^probe\.test\.[[:space:]]+[0-9]+[[:space:]]+IN[[:space:]]+A[[:space:]]+192\.0\.2\.80$" "$NL_DIR/dig1" &&
  grep -q "SERVER: 203.0.113.53#53" "$NL_DIR/dig1" && grep -q "status: NOERROR" "$NL_DIR/dig1" &&
  ! grep -qi "mismatch\|unexpected" "$NL_DIR/dig1" || nl_die "dig: $(cat "$NL_DIR/dig1")"
id1=$(sed -nE 's/.*opcode: QUERY, status: NOERROR, id: ([0-9]+)$/\1/p' "$NL_DIR/dig1")

ws_dnsctx 192.0.2.53 0 1
[ -z "$(ws_proc dnsmasq entries)" ] || nl_die "entries after the answer: $(ws_proc dnsmasq entries)"

# No server: W's kernel answers with port unreachable, which must come back
# quoting the address the host asked.
kill -TERM $dnsmasq
nl_wait_pid $dnsmasq 10
ldig probe.test +tries=1 +time=3 >"$NL_DIR/dig2" 2>&1
grep -qi "refused" "$NL_DIR/dig2" || nl_die "dig without dnsmasq: $(cat "$NL_DIR/dig2")"

# A server that answers when told to: the query is sent to 192.0.2.53, the
# servers change to 192.0.2.54, then the answer comes.
cat >"$NL_DIR/late.py" <<'PY'
import os, socket, struct, sys, time
d = sys.argv[1]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("192.0.2.53", 53))
open(d + "/late.up", "w").close()
q, peer = s.recvfrom(512)
open(d + "/late.got", "w").write("%s %d %d\n" % (peer[0], peer[1], struct.unpack(">H", q[:2])[0]))
for _ in range(400):
    if os.path.exists(d + "/late.go"):
        break
    time.sleep(0.05)
end = 12
while q[end]:
    end += q[end] + 1
end += 5
a = q[:2] + b"\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00" + q[12:end]
a += b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x0a\x00\x04" + socket.inet_aton("192.0.2.81")
s.sendto(a, peer)
PY
nl_bg timeout 40 ip netns exec "$W" /usr/bin/python3 "$NL_DIR/late.py" "$NL_DIR"
late=$NL_LAST
nl_until '[ -f "$NL_DIR/late.up" ]' "the late server did not start"
# The query's entry is made after this: its 60 s run down from then on with
# the real clock knoltd follows.
sent_at=$SECONDS
nl_bg timeout 30 ip netns exec "$L" dig @203.0.113.53 late.test +tries=1 +time=15 >"$NL_DIR/dig3" 2>&1
dig3=$NL_LAST
nl_until '[ -s "$NL_DIR/late.got" ]' "no query at 192.0.2.53"
read -r qsrc qport qid <"$NL_DIR/late.got"
ws_cmd "knolt set_manual_addresses iface=0 addr=192.0.2.2 netmask=255.255.255.0 gateway=192.0.2.1 dns1=192.0.2.54"
ws_dnsctx 192.0.2.54 1 3
# The entry of the outstanding query: its client port is dig's, checked
# against the capture below.
ws_proc dnsmasq entries >"$NL_DIR/entries"
left=$(sed -nE 's/.* expire in ([0-9]+) secs.*/\1/p' "$NL_DIR/entries")
# However long the commands took on a loaded machine: no more than the 60 s,
# and no less than what is left of them since the query was sent.
[ -n "$left" ] && [ "$left" -le 60 ] && [ "$left" -ge $((60 - (SECONDS - sent_at) - 1)) ] ||
  nl_die "entries: expiry $left after $((SECONDS - sent_at)) s: $(cat "$NL_DIR/entries")"
sed -E 's/:[0-9]+ \(/:P (/; s/expire in [0-9]+ secs/expire in T secs/' "$NL_DIR/entries" >"$NL_DIR/entries.seen"
diff - "$NL_DIR/entries.seen" >&2 <<EOF || nl_die "entries: $(cat "$NL_DIR/entries")"
Hash $(sed -nE 's/^Hash ([0-9]+):$/\1/p' "$NL_DIR/entries"):
   192.168.178.2:P (192.0.2.53) => 203.0.113.53, dnsoid $qid, expire in T secs, flags H>
EOF
lport=$(sed -nE 's/.*192\.168\.178\.2:([0-9]+) .*/\1/p' "$NL_DIR/entries")
: >"$NL_DIR/late.go"
nl_wait_pid $dig3 30
grep -qE "^late\.test\.[[:space:]]+10[[:space:]]+IN[[:space:]]+A[[:space:]]+192\.0\.2\.81$" "$NL_DIR/dig3" &&
  grep -q "SERVER: 203.0.113.53#53" "$NL_DIR/dig3" && grep -q "status: NOERROR, id: $qid$" "$NL_DIR/dig3" &&
  ! grep -qi "mismatch\|unexpected" "$NL_DIR/dig3" || nl_die "late answer: $(cat "$NL_DIR/dig3")"
nl_wait_pid $late 10

# What the LAN host received, decoded by tshark with every checksum checked
# (1: good): each answer from 203.0.113.53 with its query's ID; the port
# unreachable from W's server quoting the query to 203.0.113.53.
nl_wait_pid $cap 20
tshark -n -r "$NL_DIR/lan.pcap" -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -T fields -E occurrence=a \
  -e ip.src -e ip.dst -e udp.srcport -e udp.dstport -e dns.id -e dns.flags.response -e icmp.type -e icmp.code \
  -e ip.checksum.status -e udp.checksum.status -e icmp.checksum.status >"$NL_DIR/lan.txt" 2>"$NL_DIR/lan.err" ||
  nl_die "tshark: $(cat "$NL_DIR/lan.err")"
read -r p1 p2 _ < <(awk -F'\t' '$4 == 53 && $7 == "" { printf "%s ", $3 }' "$NL_DIR/lan.txt")
x1=$(printf '0x%04x' "$id1")
x2=$(awk -F'\t' 'NR == 3 { print $5 }' "$NL_DIR/lan.txt")
x3=$(printf '0x%04x' "$qid")
C=203.0.113.53 H=192.168.178.2
diff - "$NL_DIR/lan.txt" >&2 <<EOF || nl_die "LAN capture: $(cat "$NL_DIR/lan.txt")"
$H	$C	$p1	53	$x1	0			1	1	
$C	$H	53	$p1	$x1	1			1	1	
$H	$C	$p2	53	$x2	0			1	1	
192.0.2.53,$H	$H,$C	$p2	53	$x2	0	3	3	1,1	1	1
$H	$C	$lport	53	$x3	0			1	1	
$C	$H	53	$lport	$x3	1			1	1	
EOF

ws_end
echo ok
