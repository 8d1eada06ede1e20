#!/bin/bash
# The IPv6 PCP proxy through knoltd, as the router's PCP server and a LAN
# client use it: wan0 a TUN in namespace W (raw IP, encapsulation 8), the
# interface in IPv6 mode static with the routed prefix 2001:db8:1234::/48
# (the LAN host L at 2001:db8:1234:10::2 with a TCP echo listener on 8080),
# W routing the prefix to wan0 and a server namespace S (2001:db8:5::2)
# behind a veth (ws_ip6_static_session).
# - S's connection to L's TCP 8080 is refused by the pipe before the MAP;
# - a MAP for TCP 8080 asking 3600 s, sent with pyroute2's message classes
#   over knoltd's netlink socket, is answered 0 with L's own endpoint and
#   120 s; S's connection then reaches L and its 1 MiB comes back (sha256
#   equal);
# - "openports", "pcpmapcnt", "pcppeercnt", "pcpserver", "pcpinfo" and
#   "pcpitems" are exact through `knoltctl proc cat`, "pcp66" exact but for
#   its seconds left and the requester's id;
# - the open-port query ('A' 147) gives 'D' 53 of kind 3 and 'G' 4; the
#   delete is answered 0 with lifetime 0, S's next connection is refused
#   and 'D' 53 says gone. The session's 'D' 53 records are decoded from the
#   daemon's 152-byte layout: new, listed, gone, in this order.
# Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
. "$(dirname "$0")/wan_session_lib.sh"
nl_init c6
ws_need_pyroute2
here=$(dirname "$0")
peer=$here/nat_peer.py
d=$NL_DIR
Lad=2001:db8:1234:10::2
Sad=2001:db8:5::2

ws_ip6_static_session $Lad $Sad

nl_bg ip netns exec "$L" /usr/bin/python3 "$peer" tcp-echo $Lad 8080 3>&-
nl_until "ip netns exec $L ss -Htln 'sport = :8080' | grep -q ." "no TCP echo in L"
# The path from S is up once W's echo to the pipe is answered.
ok=
for i in 1 2 3 4 5; do nl_ping "$W" 2001:db8:1234:1:24b:ff:fe00:202 >/dev/null && ok=1 && break; done
[ -n "$ok" ] || nl_die "no echo reply from the pipe"

from_s() { timeout 20 ip netns exec "$S" /usr/bin/python3 "$peer" tcp-closed $Lad 8080; }
out=$(from_s)
case $out in refused | unreachable) ;; *) nl_die "S to L before the MAP: $out" ;; esac

ws_expect "the MAP" "$(ws_pcp map 3600 6 $Lad 8080 8080)" "cmd=2 result=0 lifetime=120 external=[$Lad]:8080"
out=$(timeout 60 ip netns exec "$S" /usr/bin/python3 "$peer" tcp-send $Lad 8080)
ws_expect "S's connection to L" "$out" "sha256 equal"

ws_expect "openports" "$(ws_proc ip6_ct openports)" "PCP TCP $Lad 8080 $Lad 8080 \"\""
ws_expect "pcpmapcnt" "$(ws_proc ip6_ct pcpmapcnt)" "$(printf '%-30s: %u' new_local 1)"
ws_expect "pcppeercnt" "$(ws_proc ip6_ct pcppeercnt)" ""
ws_expect "pcpserver" "$(ws_proc ip6_ct pcpserver)" ""
ws_expect "pcpinfo" "$(ws_proc ip6_ct pcpinfo)" ""
ws_expect "pcpitems" "$(ws_proc ip6_ct pcpitems)" ""
ws_proc ip6_ct pcp66 | sed 's/expire in [0-9]* secs/expire in N secs/; s/^\(     pid \)[0-9]*/\1PID/' >"$d/pcp66"
cat >"$d/pcp66.want" <<EOF
MAP  TCP [$Lad]:8080 [$Lad]:8080 use 1, lifetime 120 secs, expire in N secs
     wanted [::]:8080
     uniqid 0
     nonce 0102030405060708090a0b0c
     wanted_lifetime 120 lifetime 120
     pid PID caddr [$Lad]
EOF
diff "$d/pcp66.want" "$d/pcp66" >"$d/pcp66.diff" || nl_die "pcp66: $(cat "$d/pcp66.diff")"

# The query is the session's last command: the records it queues show once
# the script has ended, and its 'G' 4 comes before the delete.
ws_cmd "knolt openport_query value=0"
exec 3>&-
nl_until "grep -q \"^knolt:0: code 'G' .*| u32 4\$\" \"\$d/session.out\"" "no 'G' 4:" "$d/session.out"

ws_expect "the delete" "$(ws_pcp map 0 6 $Lad 8080 8080)" "cmd=2 result=0 lifetime=0 external=[$Lad]:8080"
ws_expect "openports after the delete" "$(ws_proc ip6_ct openports)" ""
out=$(from_s)
case $out in refused | unreachable) ;; *) nl_die "S to L after the delete: $out" ;; esac

ws_end "u32 53, bytes 00 00 00 02 "
# The 'D' 53 and 'G' records in order, each notice as the daemon reads its
# 152 bytes: kind protocol origin internal first-last external first-last
# filter-count prefix-length.
grep "^knolt:0: code '[DG]' .* | u32 \(53, \|4$\)" "$d/session.out" | /usr/bin/python3 -c '
import socket, struct, sys
for line in sys.stdin:
    if "code '"'"'G'"'"'" in line:
        print("G " + line.rsplit("| ", 1)[1].strip())
        continue
    b = bytes.fromhex(line.split("bytes ", 1)[1].split(",")[0].replace(" ", ""))
    if len(b) != 152:
        print("length %d" % len(b)); continue
    k, = struct.unpack(">I", b[:4])
    t, = struct.unpack(">I", b[8:12])
    i1, i2 = struct.unpack(">HH", b[32:36])
    e1, e2 = struct.unpack(">HH", b[52:56])
    fv, fc = struct.unpack(">II", b[60:68])
    print("D 53 kind %d proto %d type %d %s %d-%d %s %d-%d filters %d/%d plen %d" % (
        k, b[4], t, socket.inet_ntop(socket.AF_INET6, b[16:32]), i1, i2,
        socket.inet_ntop(socket.AF_INET6, b[36:52]), e1, e2, fv, fc, b[148]))
' >"$d/events"
notice="proto 6 type 0 $Lad 8080-8080 $Lad 8080-8080 filters 0/0 plen 0"
cat >"$d/events.want" <<EOF
D 53 kind 0 $notice
D 53 kind 3 $notice
G u32 4
D 53 kind 2 $notice
EOF
diff "$d/events.want" "$d/events" >"$d/events.diff" || nl_die "events: $(cat "$d/events.diff")"
echo ok
