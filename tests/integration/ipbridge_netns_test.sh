#!/bin/bash
# The IP bridge as a daemon builds it: knoltd with a WAN wire (wan0, its
# TAP in namespace W) and a LAN wire (eth3, in L); one knoltctl session
# holding "knolt" allocates a slot, attaches wan0 to it, reports showtime and
# sets the bridge up on eth3. A host in L then pings a host in W across the
# bridge (ARP included), /proc lists the slot as the bridge's, and after the
# take-down the pings fail. With VLAN 10 as the slot's first VLAN parameter
# tshark in W sees the bridged ARP requests tagged with VID 10.
# Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
nl_init i
nl_need tshark ping
nl_ns w W
nl_ns l L

nl_knoltd -- --eth wan0,netns="$W",mac=02:00:5e:00:02:01 --eth eth3,netns="$L",mac=02:00:5e:00:03:01
nl_wait_link "$W" wan0
nl_wait_link "$L" eth3
ip -n "$W" addr add 192.0.2.2/24 dev wan0
ip -n "$L" addr add 192.0.2.1/24 dev eth3
wanidx=$(nl_ctl netdev list | awk '$1 == "wan0" { print $3 }')
[ -n "$wanidx" ] || nl_die "wan0 not in: $(nl_ctl netdev list)"
printf 'enabled = 1\nnetinterface = "eth3"\n' >"$NL_DIR/bridge.cfg"

# session VLANID: a knoltctl run holding "knolt", fed line by line; its
# output in $NL_DIR/session.out. SESSION_FD writes to it.
session() {
  rm -f "$NL_DIR/session.in"
  mkfifo "$NL_DIR/session.in"
  # Opened both ways first, so that neither end waits for the other.
  exec {SESSION_FD}<>"$NL_DIR/session.in"
  # Started here, not through nl_bg: a background command's own
  # redirection is what keeps its input from being /dev/null.
  "$NL_KNOLTCTL" --rundir "$NL_RUN" run - --hold <"$NL_DIR/session.in" >"$NL_DIR/session.out" 2>&1 &
  SESSION_PID=$!
  NL_PIDS+=("$SESSION_PID")
  local vlan=
  [ "$1" != 0 ] && vlan="vlanencap=1 vlanid=$1"
  cat >&$SESSION_FD <<EOF
knolt vcc_alloc name=br encap=4 sync_group=0
knolt vcc_attach_ethdev vcc=0 ifindex=$wanidx encap=4 $vlan
knolt sync_showtime sync_group=0 showtime=1
dev ioctl knolt 0x800C4104 @arg --rec @arg=u32:0,u32:0,ptr:@cfg --cfg @cfg=QN4CFG.ipbridgeconfig:$NL_DIR/bridge.cfg
EOF
  local i=0
  until [ "$(grep -c '^0$' "$NL_DIR/session.out" 2>/dev/null)" -ge 4 ]; do
    i=$((i + 1))
    [ $i -gt 200 ] && nl_die "session: $(cat "$NL_DIR/session.out")"
    kill -0 "$SESSION_PID" 2>/dev/null || nl_die "session ended: $(cat "$NL_DIR/session.out")"
    sleep 0.05
  done
}
# Ends the session: closing "knolt" tears the daemon's state down.
session_end() {
  exec {SESSION_FD}>&-
  kill -TERM "$SESSION_PID"
  nl_wait_pid "$SESSION_PID"
}

session 0
nl_ctl proc cat knolt/main/vccs >"$NL_DIR/vccs" || nl_die "proc cat vccs"
grep -q " ipbridge" "$NL_DIR/vccs" || nl_die "vccs: $(cat "$NL_DIR/vccs")"
nl_ping "$L" 192.0.2.2 3 >"$NL_DIR/ping1" || nl_die "ping across the bridge: $(cat "$NL_DIR/ping1")"
ip -n "$L" neigh show 192.0.2.2 | grep -q "lladdr" || nl_die "no ARP entry in L"

echo "knolt ipbridge_unsetup" >&$SESSION_FD
i=0
until [ "$(grep -c '^0$' "$NL_DIR/session.out")" -ge 5 ]; do
  i=$((i + 1))
  [ $i -gt 200 ] && nl_die "unsetup: $(cat "$NL_DIR/session.out")"
  sleep 0.05
done
nl_ctl proc cat knolt/main/vccs | grep -q " ipbridge" && nl_die "slot still marked after the take-down"
ip -n "$L" neigh flush dev eth3
nl_ping "$L" 192.0.2.2 2 >"$NL_DIR/ping2" && nl_die "ping after the take-down: $(cat "$NL_DIR/ping2")"
session_end

# VLAN 10 on the slot: the bridged ARP requests carry VID 10.
session 10
ip -n "$L" neigh flush dev eth3
nl_tshark "$W" wan0 1 "$NL_DIR/vlan" "vlan and arp" vlan.id arp.dst.proto_ipv4
cap=$NL_LAST
nl_ping "$L" 192.0.2.2 1 >/dev/null
nl_wait_pid $cap
[ "$(cat "$NL_DIR/vlan")" = "$(printf '10\t192.0.2.2')" ] ||
  nl_die "tshark saw: $(cat "$NL_DIR/vlan") $(cat "$NL_DIR/vlan.err")"
session_end

kill -TERM "$KNOLTD_PID"
nl_wait_pid "$KNOLTD_PID"
[ "$NL_RC" = 0 ] || nl_die "knoltd exited $NL_RC"
grep -q "left after unload" "$NL_DIR/knoltd.log" && nl_die "leak"
echo ok
