# The NAT scenarios' two topologies (source it after netns_lib.sh and
# nl_init):
#
#   nw_knoltd            topology A: knoltd with wan0 on a TAP in $W
#                        (192.0.2.1, the WAN side) and its LAN device lan0 a
#                        TUN in $L (the LAN host 192.168.178.20); one held
#                        knoltctl session makes interface 0 with 192.0.2.2,
#                        as the README's "Trying a WAN connection" does;
#                        NW_WAN_CFG, more lines of its configuration record
#   nw_session           topology A's held session alone, for a caller that
#                        starts knoltd and sets W's side up itself
#   nw_knoltd_stop       ends the session and knoltd: lan0 gone, no leak
#   nw_clear             the peers stopped and the namespaces deleted, for the
#                        next topology
#   nw_linux             topology B: the same addresses, a router namespace
#                        $R masquerading through Linux's nft (masquerade on
#                        its WAN side, forwarding on); RULES, extra nft lines
#                        in its table
#   nw_mappings          the NAT's "mappings" view of interface 0's pipe
#   nl_until CMD MSG [FILE]
#                        until CMD (a shell text) holds, at most 20 s; else
#                        fails with MSG and FILE's text
#
# W is the WAN (192.0.2.1/24, more addresses by the caller), L the LAN host
# (192.168.178.20/24, default route towards the router).

nw_session_pid=

nw_ns_pair() {
  nl_ns W W
  nl_ns L L
  local ns
  for ns in "$W" "$L"; do
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  done
}

nw_knoltd() {
  nw_ns_pair
  nl_knoltd -- --eth wan0,netns="$W",mac=02:4b:00:00:02:02 --lan-tun 'lan*',netns="$L"
  nl_until 'ip -n "$W" link show wan0 >/dev/null 2>&1' "no wan0 in $W"
  ip -n "$W" link set wan0 address 02:00:5e:00:02:01 up
  ip -n "$W" addr add 192.0.2.1/24 dev wan0
  nw_session
}

# The held session of topology A once knoltd runs and W's side of wan0 is
# up: interface 0 made, L's lan0 addressed with its default route.
nw_session() {
  local d=$NL_DIR
  printf 'name = "lan0"\nipaddr = 192.168.178.1\nnetmask = 255.255.255.0\n' >"$d/lan.cfg"
  printf 'name = "internet"\nenabled = 1\ndsl_encap = 4\n%s' "${NW_WAN_CFG:+$NW_WAN_CFG$'\n'}" >"$d/wan.cfg"
  : >"$d/srv.cfg"
  local idx cfgs
  idx=$(nl_ctl netdev list | awk '$1 == "wan0" { print $3 }')
  [ -n "$idx" ] || nl_die "no wan0 in knoltd"
  cfgs="--cfg @lan=QN4CFG.ifaceconfig:$d/lan.cfg --cfg @srv=QN4CFG.servercfg:$d/srv.cfg"
  cat >"$d/session.in" <<EOF
knolt setup lan=@lan srv=@srv $cfgs
knolt vcc_alloc name=wan encap=4
knolt vcc_attach_ethdev vcc=0 ifindex=$idx encap=4
knolt iface_create iface=0 cfg=@wan lan=@lan srv=@srv --cfg @wan=QN4CFG.dslifaceconfig:$d/wan.cfg $cfgs
knolt iface_attach_vcc iface=0 vcc=0
knolt set_mac iface=0 mac1=02:4b:00:00:02:02 mac2=02:4b:00:00:02:02
knolt set_manual_addresses iface=0 addr=192.0.2.2 netmask=255.255.255.0 gateway=192.0.2.1
knolt sync_showtime sync_group=0 showtime=1
knolt finish_setup value=0
EOF
  # Not through nl_bg: an asynchronous command's own redirection is the
  # only one that replaces its /dev/null stdin.
  "$NL_KNOLTCTL" --rundir "$NL_RUN" run - --hold <"$d/session.in" >"$d/session.out" 2>&1 &
  nw_session_pid=$!
  NL_PIDS+=("$nw_session_pid")
  nl_until '[ "$(grep -c "^0$" "$d/session.out")" -ge 9 ]' "session:" "$d/session.out"
  grep -q "^knoltctl:" "$d/session.out" && nl_die "session: $(cat "$d/session.out")"
  nl_wait_link "$L" lan0
  ip -n "$L" addr add 192.168.178.20/24 dev lan0
  ip -n "$L" route add default via 192.168.178.1 dev lan0 onlink
}

nw_knoltd_stop() {
  kill -TERM "$nw_session_pid"
  nl_wait_pid "$nw_session_pid" 20
  nl_until '! ip -n "$L" link show lan0 >/dev/null 2>&1' "lan0 still in $L"
  kill -TERM "$KNOLTD_PID"
  nl_wait_pid "$KNOLTD_PID" 30
  [ "$NL_RC" = 0 ] || nl_die "knoltd exited $NL_RC"
  grep -q "left after unload" "$NL_DIR/knoltd.log" && nl_die "leak"
  grep -q "Deinitialisation \[OK\]" "$NL_DIR/knoltd.log" || nl_die "knoltd did not unload"
}

nw_clear() {
  # The harness's own clean-up, keeping the test's directory.
  local keep=$NL_DIR
  NL_DIR=
  nl_cleanup
  NL_DIR=$keep
  NL_PIDS=() NL_NSS=()
}

nw_linux() {
  nw_ns_pair
  nl_ns R R
  ip link add "${NL_ID}l" netns "$L" type veth peer name lan0 netns "$R"
  ip link add "${NL_ID}w" netns "$R" type veth peer name wan0 netns "$W"
  ip -n "$W" link set wan0 up
  ip -n "$W" addr add 192.0.2.1/24 dev wan0
  ip -n "$R" addr add 192.168.178.1/24 dev lan0
  ip -n "$R" addr add 192.0.2.2/24 dev "${NL_ID}w"
  ip -n "$R" link set lan0 up
  ip -n "$R" link set "${NL_ID}w" up
  ip netns exec "$R" sysctl -qw net.ipv4.ip_forward=1
  ip -n "$L" link set "${NL_ID}l" name lan0
  ip -n "$L" addr add 192.168.178.20/24 dev lan0
  ip -n "$L" link set lan0 up
  ip -n "$L" route add default via 192.168.178.1
  cat >"$NL_DIR/nat.nft" <<EOF
table ip ref {
  chain post { type nat hook postrouting priority 100; oifname "${NL_ID}w" masquerade; }
${1:-}
}
EOF
  ip netns exec "$R" nft -f "$NL_DIR/nat.nft" || nl_die "nft: $(cat "$NL_DIR/nat.nft")"
}

nw_mappings() { nl_ctl proc cat knolt/dsliface/internet/ipmasq/mappings; }
