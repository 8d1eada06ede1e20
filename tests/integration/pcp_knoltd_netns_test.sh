#!/bin/bash
# The PCP44 server through knoltd, as the router's PCP server and a LAN
# client use it: the README's WAN connection (interface 0 at 192.0.2.2,
# the LAN host 192.168.178.2 behind lan0) with a TCP echo listener on port
# 8080 in the LAN namespace. A MAP for TCP 8080 asking 3600 s, sent with
# pyroute2's message classes over knoltd's netlink socket for interface 0,
# is answered 0 with 192.0.2.2:8080 and 120 s; a WAN host's connection to
# 192.0.2.2:8080 reaches the listener (tshark sees its SYN arrive in the
# LAN from the WAN host) and its 1 MiB comes back. A PEER for UDP
# 5060 -> 192.0.2.1:5061 is answered 0 with an external port that the
# flow's datagram then leaves from (tshark in W). The views "openports",
# "pcpmapcnt", "pcppeercnt", "pcpserver" and "pcpitems" are exact through
# `knoltctl proc cat`, "pcp44" exact but for its seconds left. The
# open-port query ('A' 147) gives 'D' 52 of kind 3 and 'G' 4; the delete
# is answered 0 with lifetime 0, the WAN host's next connection reaches no
# LAN host and 'D' 52 says gone. The session's 'D' 52 records are decoded
# from the daemon's 96-byte layout: new, reported, gone, for TCP,
# 192.168.178.2:8080 -> 192.0.2.2:8080.
# Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
. "$(dirname "$0")/wan_session_lib.sh"
nl_init c
nl_need tshark
ws_need_pyroute2
here=$(cd "$(dirname "$0")" && pwd)
peer=$here/nat_peer.py
d=$NL_DIR

ws_pcp_session

# capture NS IF FILTER PROBE: tshark into $d/cap.pcap, live (PROBE taken).
capture() {
  rm -f "$d/cap.pcap"
  nl_bg timeout 60 ip netns exec "$1" tshark -n -i "$2" -f "$3" -w "$d/cap.pcap" 2>"$d/cap.err" 3>&-
  cap_pid=$NL_LAST
  nl_capture_live "$d/cap.pcap" "$4"
}
# captured ARGS: the capture stopped, tshark ARGS on it.
captured() {
  kill -INT "$cap_pid" 2>/dev/null
  nl_wait_pid "$cap_pid" 20
  tshark -n -r "$d/cap.pcap" "$@" 2>/dev/null
}
# A connection from the WAN host: "sha256 equal", "refused" or "timeout".
# The echo is read while the data is sent: with the two sides' buffers
# smaller than 1 MiB (memory pressure on a loaded machine) a send that
# reads nothing back until its end waits for ever.
wan_connect() {
  timeout 90 ip netns exec "$W" /usr/bin/python3 - <<'EOF' 2>&1
import hashlib, os, socket, threading
data = os.urandom(1 << 20)
try:
    s = socket.create_connection(("192.0.2.2", 8080), timeout=10)
except ConnectionRefusedError:
    print("refused"); raise SystemExit
except OSError:
    print("timeout"); raise SystemExit
s.settimeout(30)
got = []
def reader():
    while sum(map(len, got)) < len(data):
        b = s.recv(65536)
        if not b:
            break
        got.append(b)
t = threading.Thread(target=reader)
t.start()
s.sendall(data)
s.shutdown(socket.SHUT_WR)
t.join()
back = b"".join(got)
print("sha256 equal" if hashlib.sha256(back).digest() == hashlib.sha256(data).digest() else "sha256 differs")
EOF
}
lan_probe='ip netns exec "$L" ping -n -c 1 -W 1 192.168.178.1'
wan_probe='ip netns exec "$W" ping -n -c 1 -W 1 192.0.2.2'

# Not holding the session's FIFO open: its end must reach the session.
nl_bg ip netns exec "$L" /usr/bin/python3 "$peer" tcp-echo 192.168.178.2 8080 3>&-
nl_until '[ "$(ip netns exec "$L" ss -Htln "sport = :8080" | wc -l)" = 1 ]' "no listener on 8080 in L"

ws_expect "the MAP" "$(ws_pcp map 3600 6 192.168.178.2 8080 8080)" "cmd=2 result=0 lifetime=120 external=192.0.2.2:8080"

capture "$L" lan0 "icmp or tcp port 8080" "$lan_probe"
ws_expect "the WAN host's connection" "$(wan_connect)" "sha256 equal"
# A retransmitted SYN (a loaded machine) is the same line again.
syn=$(captured -Y "tcp.flags.syn == 1 && tcp.flags.ack == 0" -T fields -e ip.src -e ip.dst -e tcp.dstport | sort -u)
ws_expect "the SYN in the LAN" "$syn" $'192.0.2.1\t192.168.178.2\t8080'

ans=$(ws_pcp peer 120 17 192.168.178.2 5060 0 192.0.2.1 5061)
port=$(sed -n 's/^cmd=3 result=0 lifetime=120 external=192\.0\.2\.2:\([0-9]*\) remote=192\.0\.2\.1:5061$/\1/p' <<<"$ans")
[ -n "$port" ] || nl_die "the PEER: $ans"
capture "$W" wan0 "icmp or udp port 5061" "$wan_probe"
ip netns exec "$L" /usr/bin/python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("192.168.178.2", 5060))
s.sendto(b"peer", ("192.0.2.1", 5061))
'
nl_until '[ -n "$(tshark -n -r "$d/cap.pcap" -Y udp 2>/dev/null)" ]' "the PEER's datagram not in W"
ws_expect "the PEER's flow" "$(captured -Y "udp && !icmp" -T fields -e ip.src -e udp.srcport -e udp.dstport)" $'192.0.2.2\t'"$port"$'\t5061'

ws_expect "openports" "$(ws_proc ipmasq openports)" 'PCP TCP 192.168.178.2 8080 192.0.2.2 8080 ""'
ws_expect "pcpmapcnt" "$(ws_proc ipmasq pcpmapcnt)" "$(printf '%-30s: %u' new_local 1)"
ws_expect "pcppeercnt" "$(ws_proc ipmasq pcppeercnt)" "$(printf '%-30s: %u' new_local 1)"
ws_expect "pcpserver" "$(ws_proc ipmasq pcpserver)" ""
ws_expect "pcpitems" "$(ws_proc ipmasq pcpitems)" ""
ws_proc ipmasq pcp44 | sed 's/expire in [0-9]* secs/expire in N secs/' >"$d/pcp44"
cat >"$d/pcp44.want" <<EOF
MAP  TCP [192.168.178.2]:8080 => [192.0.2.2]:8080, lifetime 120 secs, expire in N secs
     wanted [0.0.0.0]:8080
     uniqid 0, cfgflags
     nonce 0102030405060708090a0b0c
     wanted_lifetime 120 lifetime 120
     pid PID caddr [192.168.178.2]
     filter version 0
PEER UDP [192.168.178.2]:5060 => [192.0.2.2]:$port => [192.0.2.1]:5061, lifetime 120 secs, expire in N secs
     wanted [0.0.0.0]:0
     uniqid 0, cfgflags
     nonce 0102030405060708090a0b0c
     wanted_lifetime 120 lifetime 120
     pid PID caddr [192.168.178.2]
EOF
sed -i 's/^\(     pid \)[0-9]*/\1PID/' "$d/pcp44"
diff "$d/pcp44.want" "$d/pcp44" >"$d/pcp44.diff" || nl_die "pcp44: $(cat "$d/pcp44.diff")"

# The query is the session's last command: the records it queues show once
# the script has ended, and its 'G' 4 comes before the delete.
ws_cmd "knolt openport_query value=0"
exec 3>&-
nl_until "grep -q \"^knolt:0: code 'G' .*| u32 4\$\" \"\$d/session.out\"" "no 'G' 4:" "$d/session.out"

ws_expect "the delete" "$(ws_pcp map 0 6 192.168.178.2 8080 8080)" "cmd=2 result=0 lifetime=0 external=192.0.2.2:8080"
ws_expect "openports after the delete" "$(ws_proc ipmasq openports)" ""
capture "$L" lan0 "icmp or tcp port 8080" "$lan_probe"
got=$(wan_connect)
[ "$got" = refused ] || [ "$got" = timeout ] || nl_die "the WAN host's connection after the delete: $got"
ws_expect "a SYN in the LAN after the delete" "$(captured -Y tcp -T fields -e ip.src)" ""

ws_end "u32 52, bytes 00 00 00 02 "
# The 'D' 52 and 'G' records in order, each notice as the daemon reads its
# 96 bytes: kind protocol item-type internal first-last external first-last
# filter-count prefix-length.
grep "^knolt:0: code '[DG]' .* | u32 \(52, \|4$\)" "$d/session.out" | /usr/bin/python3 -c '
import socket, struct, sys
for line in sys.stdin:
    if "code '"'"'G'"'"'" in line:
        print("G " + line.rsplit("| ", 1)[1].strip())
        continue
    b = bytes.fromhex(line.split("bytes ", 1)[1].split(",")[0].replace(" ", ""))
    if len(b) != 96:
        print("length %d" % len(b)); continue
    k, p, t, u = struct.unpack(">IIII", b[:16])
    i1, i2 = struct.unpack(">HH", b[20:24])
    e1, e2 = struct.unpack(">HH", b[28:32])
    desc, fv, fc = struct.unpack(">III", b[32:44])
    print("D 52 kind %d proto %d type %d %s %d-%d %s %d-%d desc %d filters %d/%d plen %d" % (
        k, p, t, socket.inet_ntoa(b[16:20]), i1, i2, socket.inet_ntoa(b[24:28]), e1, e2, desc, fv, fc, b[92]))
' >"$d/events"
notice="proto 6 type 0 192.168.178.2 8080-8080 192.0.2.2 8080-8080 desc 0 filters 0/0 plen 0"
cat >"$d/events.want" <<EOF
D 52 kind 0 $notice
D 52 kind 3 $notice
G u32 4
D 52 kind 2 $notice
EOF
diff "$d/events.want" "$d/events" >"$d/events.diff" || nl_die "events: $(cat "$d/events.diff")"
echo ok
