#!/bin/bash
# Hostile DNS through knoltd set up by the core's commands as the README's
# "Trying a WAN connection" does (the LAN host asks 203.0.113.53, the
# connection's server is 192.0.2.53 in W). Malformed queries from L, one
# at a time: each is dropped with 53 ("dns: format error" in the pipe's
# drop counters) by "dnspreconn", which a query meets before "dnsmasq" on
# the way out, so no masquerading entry is made for it and none reaches W.
# Then answers from W: one with the query's port and ID but from 192.0.2.54
# (scapy) is dropped on receive, not rewritten, and the server's own after
# it is; one whose record's RDLENGTH runs past the message is rewritten and
# otherwise untouched. "ctx" and "entries" show no entry left.
# Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
nl_init q
nl_need scapy
. "$(dirname "$0")/wan_session_lib.sh"

ws_dns_session

# The server: every query it gets is logged; spoof.test is answered first
# by 192.0.2.54 (192.0.2.66) and then by itself (192.0.2.80); long.test gets
# a record whose RDLENGTH of 200 runs past the message.
cat >"$NL_DIR/server.py" <<'PY'
import socket, struct, sys
from scapy.all import IP, UDP, Raw, send, conf
conf.verb = 0
d = sys.argv[1]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("192.0.2.53", 53))
open(d + "/server.up", "w").close()
def answer(q, rr):
    end = 12
    while q[end]:
        end += q[end] + 1
    end += 5
    return q[:2] + b"\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00" + q[12:end] + rr
def a(addr): return b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x0a\x00\x04" + socket.inet_aton(addr)
while True:
    q, peer = s.recvfrom(512)
    with open(d + "/server.log", "a") as f:
        f.write("%s %d %s\n" % (peer[0], peer[1], q.hex()))
    if b"\x05spoof\x04test" in q:
        # To the LAN host's own port, past the masquerading of the pipe's
        # address, so that the answer meets the DNS entry.
        lport = int(open(d + "/client.port").read())
        send(IP(src="192.0.2.54", dst="192.168.178.2") / UDP(sport=53, dport=lport) / Raw(answer(q, a("192.0.2.66"))))
        s.sendto(answer(q, a("192.0.2.80")), peer)
    elif b"\x04long\x04test" in q:
        r = answer(q, b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x0a\x00\xc8" + socket.inet_aton("192.0.2.81"))
        open(d + "/long.sent", "w").write(r.hex() + "\n")
        s.sendto(r, peer)
PY
nl_bg timeout 120 ip netns exec "$W" /usr/bin/python3 "$NL_DIR/server.py" "$NL_DIR"
nl_until '[ -f "$NL_DIR/server.up" ]' "the server did not start"

# One datagram from L to 203.0.113.53:53, hex given; with WAIT, every
# datagram back until one from 203.0.113.53 (at most 5 s), "source hex" a line.
cat >"$NL_DIR/client.py" <<'PY'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("192.168.178.2", 0))
open(sys.argv[2] + "/client.port", "w").write("%d" % s.getsockname()[1])
s.settimeout(5)
s.sendto(bytes.fromhex(sys.argv[1]), ("203.0.113.53", 53))
while len(sys.argv) > 3:
    m, peer = s.recvfrom(2048)
    print(peer[0], m.hex())
    if peer[0] == "203.0.113.53":
        break
PY
lq() { timeout 20 ip netns exec "$L" /usr/bin/python3 "$NL_DIR/client.py" "$1" "$NL_DIR" ${2:+"$2"}; }

format_drops() { ws_proc datapipe dropcounter | awk '/^dns: format error / { print $NF; n = 1 } END { if (!n) print 0 }'; }
rcv_drops() { ws_proc datapipe dropcounter | awk '{ n += $(NF - 1) } END { print n + 0 }'; }
requests() { ws_proc dnsmasq ctx | sed -nE 's/^# requests   : ([0-9]+)$/\1/p'; }

hx() { printf %s "$1" | od -v -An -tx1 | tr -d ' \n'; }
H=123401000001000000000000 # ID 0x1234, RD, one question
QT=00010001
label63=3f$(hx "$(printf 'a%.0s' $(seq 63))")
# name | hex of the message | requests dnsmasq counts for it
while IFS='|' read -r name msg counted; do
  d0=$(format_drops) r0=$(requests)
  lq "$msg" || nl_die "$name: client"
  nl_until '[ "$(format_drops)" -gt $d0 ]' "$name: not dropped: $(ws_proc datapipe dropcounter)"
  [ "$(format_drops)" = $((d0 + 1)) ] && [ "$(requests)" = $((r0 + counted)) ] ||
    nl_die "$name: drops $d0 -> $(format_drops), requests $r0 -> $(requests)"
done <<ROWS
pointer to itself|${H}c00c$QT|0
two pointers to each other|${H}c00ec00c$QT|0
label of 64|${H}40$(hx "$(printf 'a%.0s' $(seq 64))")00$QT|0
name of 257 bytes|${H}$label63$label63$label63${label63}00$QT|0
name past the packet|${H}05616263|0
11-byte header|${H:0:22}|0
ROWS
[ ! -s "$NL_DIR/server.log" ] || nl_die "malformed queries reached W: $(cat "$NL_DIR/server.log")"

# The spoofed answer, sent to the LAN host's port before the server's own:
# were it rewritten it would come first from 203.0.113.53 and take the
# entry. It never comes; the server's answer after it is rewritten.
rd0=$(rcv_drops)
spoofq=${H}05$(hx spoof)04$(hx test)00$QT
lq "$spoofq" wait >"$NL_DIR/spoof.txt" || nl_die "spoof.test: $(cat "$NL_DIR/spoof.txt")"
grep -qxE "203\.0\.113\.53 1234818000010001.*0004c0000250" "$NL_DIR/spoof.txt" && [ "$(wc -l <"$NL_DIR/spoof.txt")" = 1 ] ||
  nl_die "answers to spoof.test: $(cat "$NL_DIR/spoof.txt")"
# The pipe took the spoof in and dropped it (the masquerading before the DNS
# module keeps unasked traffic from the LAN host).
[ "$(rcv_drops)" = $((rd0 + 1)) ] || nl_die "spoof not dropped on receive: $(ws_proc datapipe dropcounter)"

# A record running past the message: rewritten, its bytes as sent.
longq=${H}04$(hx long)04$(hx test)00$QT
lq "$longq" wait >"$NL_DIR/long.txt" || nl_die "long.test: $(cat "$NL_DIR/long.txt")"
[ "$(cat "$NL_DIR/long.txt")" = "203.0.113.53 $(cat "$NL_DIR/long.sent")" ] ||
  nl_die "long.test: got $(cat "$NL_DIR/long.txt"), sent $(cat "$NL_DIR/long.sent")"
[ "$(wc -l <"$NL_DIR/server.log")" = 2 ] || nl_die "server: $(cat "$NL_DIR/server.log")"
# Two queries masqueraded, both answered: no entry is left.
ws_dnsctx 192.0.2.53 0 2
[ -z "$(ws_proc dnsmasq entries)" ] || nl_die "entries: $(ws_proc dnsmasq entries)"

ws_end
echo ok
