#!/bin/bash
# knoltd's --eth wire with its TAP in another namespace: a frame sent with
# an out-of-band 802.1Q tag leaves with the tag in the frame (tshark); a
# QinQ frame from scapy reaches the stack with both tags in band; a taken
# name or a missing namespace stops knoltd at start; SIGTERM ends it with
# no TAP left in any namespace.
# Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
nl_init e
nl_need tshark scapy
nl_ns a A
nl_ns b B

# knoltd lives in A, its wan0 TAP in B.
nl_knoltd "$A" -- --eth wan0,netns="$B",mac=02:00:5e:00:02:01
nl_wait_link "$B" wan0
nl_ctl netdev list >"$NL_DIR/list" || nl_die "netdev list"
grep -qE "^wan0 ifindex [0-9]+ type 1 flags 0x[0-9a-f]+ mac 02:00:5e:00:02:01 netns $B binding tap " \
  "$NL_DIR/list" || nl_die "netdev list: $(cat "$NL_DIR/list")"
ip -n "$A" link show wan0 >/dev/null 2>&1 && nl_die "wan0 made in knoltd's namespace"

# Out of band in, in band out: VID 7, priority 5.
nl_tshark "$B" wan0 1 "$NL_DIR/tag" "vlan" vlan.etype vlan.id vlan.priority ip.dst
cap=$NL_LAST
frame="ffffffffffff 02005e000201 0800 45000014000100004000b9e6c0000201c0000202"
nl_ctl netdev send wan0 $frame --vlan 0x8100/5/7 || nl_die "netdev send"
nl_wait_pid $cap
[ "$(cat "$NL_DIR/tag")" = "$(printf '0x0800\t7\t5\t192.0.2.2')" ] ||
  nl_die "tshark saw: $(cat "$NL_DIR/tag") $(cat "$NL_DIR/tag.err")"

# QinQ from the peer: 802.1ad VID 100 outside, 802.1Q VID 7 inside.
nl_ctl netdev recv wan0 >/dev/null
nl_scapy "$B" '
from scapy.all import Ether, Dot1AD, Dot1Q, IP, UDP, sendp
sendp(Ether(dst="02:00:5e:00:02:01", src="02:00:5e:00:02:02") / Dot1AD(vlan=100) / Dot1Q(vlan=7) /
      IP(src="192.0.2.2", dst="192.0.2.1") / UDP(sport=4000, dport=4001), iface="wan0", verbose=0)
' || nl_die "scapy"
i=0
until nl_ctl netdev recv wan0 >>"$NL_DIR/recv" && grep -q "^02005e00020102005e00020288a8006481000007080045" "$NL_DIR/recv"; do
  i=$((i + 1))
  [ $i -gt 200 ] && nl_die "QinQ frame not received: $(cat "$NL_DIR/recv")"
  sleep 0.05
done

# Bad bindings stop a second knoltd at start. (The module's own devices,
# "adsl", "ppptty" and "ing0", are listed beside the wire's.)
devs_before=$(nl_ctl netdev list | awk '{print $1}')
run2="$NL_DIR/run2"
out=$("$NL_KNOLTD" --rundir "$run2" --eth wan9,netns="${NL_ID}missing" 2>&1)
rc=$?
[ $rc = 1 ] || nl_die "missing namespace: exit $rc"
echo "$out" | grep -q "knoltd: --eth wan9: no network namespace '${NL_ID}missing'" || nl_die "said: $out"
out=$(ip netns exec "$A" "$NL_KNOLTD" --rundir "$run2" --eth wan0,netns="$B" 2>&1)
rc=$?
[ $rc = 1 ] || nl_die "taken name: exit $rc"
echo "$out" | grep -q "knoltd: wan0: interface 'wan0' exists in $B" || nl_die "said: $out"
out=$("$NL_KNOLTD" --rundir "$run2" --eth wan1,netns="$A" --ip wan1,netns="$A" 2>&1)
rc=$?
[ $rc = 1 ] || nl_die "name taken twice: exit $rc"
echo "$out" | grep -q "interface 'wan1' exists in $A" || nl_die "said: $out"
ip -n "$A" link show wan1 >/dev/null 2>&1 && nl_die "a refused start left its TAP"
[ "$(nl_ctl netdev list | awk '{print $1}')" = "$devs_before" ] || nl_die "the first knoltd changed"

# SIGTERM: exit 0, and no TAP or TUN left anywhere.
kill -TERM "$KNOLTD_PID"
nl_wait_pid "$KNOLTD_PID"
[ "$NL_RC" = 0 ] || nl_die "knoltd exited $NL_RC"
for ns in "$A" "$B"; do
  ip -n "$ns" -d link show | grep -q "tun type" && nl_die "a TAP or TUN left in $ns"
done
grep -q "left after unload" "$NL_DIR/knoltd.log" && nl_die "leak"
echo ok
