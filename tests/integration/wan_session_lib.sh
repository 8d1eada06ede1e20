# The README's WAN connection as the walk-throughs of the IPv4 services set
# it up (source it from bash after netns_lib.sh and nl_init): knoltd with
# wan0 on a TAP in namespace W and lan0 a TUN in namespace L, and one
# knoltd session holding "knolt" as the daemon does, fed through a FIFO so
# that a test can send more commands while the connection is up.
#
#   ws_start              namespaces W and L (names in $W, $L), knoltd, wan0 in
#                         W with the ISP's MAC and up (no address yet)
#   ws_bridge NAME VAR MAC ADDR
#                         W's link as a bridge br0 (W 192.0.2.1/24, the ISP's
#                         MAC) holding wan0 and a veth to a new namespace
#                         NAME (its name in VAR), whose eth0 has MAC and ADDR
#   ws_bridge_port NAME VAR MAC ADDR
#                         one more port of ws_bridge's br0: a veth to a new
#                         namespace NAME, its eth0 with MAC and ADDR
#   ws_session SRV DNS    the README's session: servercfg text SRV, interface 0
#                         192.0.2.2/24 via 192.0.2.1 with DNS server DNS (or
#                         0.0.0.0); lan0 in L 192.168.178.2/24 with its default route;
#                         $WS_WANCFG, if set, is more text of the interface's settings;
#                         with WS_DHCP=1 no addresses are given and the session
#                         ends its set-up with the connect (the DHCP client's run)
#   ws_open               the session's knoltctl on fd 3 and its set-up
#                         command (lan.cfg, srv.cfg); their options in WS_CFGS
#   ws_finish             showtime, finish_setup (with WS_DHCP=1 the connect),
#                         lan0 in L with its address
#   ws_cmd LINE [WANT]    one more command of the session, waited for; its
#                         result line in WS_RC, which must be WANT (default 0)
#   ws_ipsec_pipe         the VPN pipe: interface 1 "tez-ipsec" on a slot of
#                         its own (VCC 1), after ws_session
#   ws_vpn_session        ws_start, ws_session towards 192.0.2.1 and
#                         ws_ipsec_pipe; fake_vpnd's path in FAKE_VPND
#   ws_proc MOD FILE      prints /proc file FILE of module MOD in interface 0's pipe
#   ws_dns_session        ws_start and ws_session for DNS: the LAN host asks
#                         203.0.113.53, the server is 192.0.2.53; W holds
#                         192.0.2.1, .53 and .54 and routes the LAN to us
#   ws_dnsctx SRV N R     "dnsmasq"'s "ctx" is exact: 203.0.113.53 masqueraded
#                         "only from" to server SRV, N entries, R requests
#   ws_need_pyroute2      skips without Debian's python3-pyroute2 (fails in CI)
#   ws_pcp_session        ws_start and ws_session for the PCP server's runs:
#                         IPv6 off in W and L, W at 192.0.2.1, no DNS server
#   ws_ip6_static_session LAN SERVER
#                         the IPv6 firewall's runs: wan0 a TUN in W (raw IP,
#                         encapsulation 8), interface 0 in IPv6 mode static
#                         with 2001:db8:1234::/48 routed to it by W, the LAN
#                         host L at LAN by hand, a server namespace S at
#                         SERVER behind a veth of MTU 1280 in W
#   ws_pcp ARGS           one request of the LAN client (pcp_knoltd_client.py
#                         over knoltd's netlink socket), its answer's line
#   ws_radvd NS           radvd in NS on its eth0: the on-link, autonomous
#                         2001:db8:ab::/64, every 30 to 60 s
#   ws_native_connect [MODE [CMD...]]
#                         interface 0 on wan0 in IPv6 mode MODE (2, native;
#                         IPv4 192.0.2.2/24 via .1), the session commands CMD
#                         after its attach, set up and connected
#   ws_native_up PCAP     waits for the connected interface's probe in PCAP
#                         (its link-local address in $OURLL), its detection
#                         and R's prefix; our global address in $GUA
#   ws_expect WHAT GOT WANT
#                         fails the test with WHAT unless GOT is WANT
#   ws_end [PATTERN]      closes the session: the queued records follow in
#                         $NL_DIR/session.out (waited for until PATTERN is
#                         there); the session ends, lan0 goes, knoltd stops
#                         without leaks

WS_HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
WS_MAC=02:4b:00:00:02:02
WS_ISPMAC=02:00:5e:00:02:01
WS_RESULTS=0
WS_CTL=
WS_RC=

ws_start() {
  nl_ns W W
  nl_ns L L
  nl_knoltd -- --eth wan0,netns=$W,mac=$WS_MAC --lan-tun 'lan*',netns=$L
  nl_until 'ip -n $W link show wan0 >/dev/null 2>&1' "no wan0 in W"
  ip -n "$W" link set wan0 address $WS_ISPMAC up
}

ws_bridge() {
  nl_ns "$1" "$2"
  local ns=${!2}
  # W's own MAC is the bridge's; the TAP is only a port of it.
  ip -n "$W" link set wan0 address 02:00:5e:00:02:fe
  ip -n "$W" link add br0 address $WS_ISPMAC type bridge
  ip -n "$W" link set br0 type bridge stp_state 0 forward_delay 0
  ip -n "$W" link set wan0 master br0
  ip -n "$W" link add port1 type veth peer name eth0 netns "$ns"
  ip -n "$W" link set port1 master br0 up
  ip -n "$W" link set br0 up
  ip -n "$W" addr add 192.0.2.1/24 dev br0
  ip -n "$ns" link set eth0 address "$3" up
  ip -n "$ns" addr add "$4" dev eth0
  nl_wait_link "$W" br0
}

ws_bridge_port() {
  nl_ns "$1" "$2"
  local ns=${!2} port=port$((++WS_PORTS))
  ip -n "$W" link add $port type veth peer name eth0 netns "$ns"
  ip -n "$W" link set $port master br0 up
  ip -n "$ns" link set eth0 address "$3" up
  ip -n "$ns" addr add "$4" dev eth0
  nl_wait_link "$ns" eth0
}
WS_PORTS=1

# The results are lines of one number; records and events follow them.
ws_results() { grep -cE '^-?[0-9]+$' "$NL_DIR/session.out"; }

ws_cmd() {
  printf '%s\n' "$1" >&3
  WS_RESULTS=$((WS_RESULTS + 1))
  nl_until '[ "$(ws_results)" -ge $WS_RESULTS ]' "no result of '$1': $(cat "$NL_DIR/session.out")"
  WS_RC=$(grep -E '^-?[0-9]+$' "$NL_DIR/session.out" | sed -n "${WS_RESULTS}p")
  grep -q "^knoltctl:" "$NL_DIR/session.out" && nl_die "session: $(cat "$NL_DIR/session.out")"
  [ "$WS_RC" = "${2:-0}" ] || nl_die "'$1' gave $WS_RC"
}

# The VPN scenarios' start: the README's WAN connection towards 192.0.2.1
# (DNS 192.0.2.53) with the VPN pipe, and fake_vpnd in FAKE_VPND.
ws_vpn_session() {
  FAKE_VPND=${KNOLT_FAKE_VPND:-$(dirname "$NL_KNOLTCTL")/../tests/integration/fake_vpnd}
  [ -x "$FAKE_VPND" ] || nl_die "no fake_vpnd at $FAKE_VPND"
  ws_start
  ip -n "$W" addr add 192.0.2.1/24 dev wan0
  ws_session '' 192.0.2.53
  ws_ipsec_pipe
}

ws_ipsec_pipe() {
  printf 'name = "tez-ipsec"\nenabled = 1\ndsl_encap = 8\n' >"$NL_DIR/ipsec.cfg"
  ws_cmd "knolt vcc_alloc name=ipsec encap=8" 1
  ws_cmd "knolt iface_create iface=1 cfg=@v lan=@lan srv=@srv --cfg @v=QN4CFG.dslifaceconfig:$NL_DIR/ipsec.cfg $WS_CFGS"
  ws_cmd "knolt iface_attach_vcc iface=1 vcc=1"
}

# The session's knoltctl, fed through a FIFO on fd 3, and its first
# command: the LAN's and the server settings' set-up from lan.cfg and
# srv.cfg; their --cfg options in WS_CFGS.
ws_open() {
  local d=$NL_DIR
  WS_CFGS="--cfg @lan=QN4CFG.ifaceconfig:$d/lan.cfg --cfg @srv=QN4CFG.servercfg:$d/srv.cfg"
  mkfifo "$d/session.in"
  "$NL_KNOLTCTL" -r "$NL_RUN" run - --hold <"$d/session.in" >"$d/session.out" 2>&1 &
  WS_CTL=$!
  NL_PIDS+=("$WS_CTL")
  exec 3>"$d/session.in"
  ws_cmd "knolt setup lan=@lan srv=@srv $WS_CFGS"
}

ws_session() {
  local d=$NL_DIR
  printf 'name = "lan0"\nipaddr = 192.168.178.1\nnetmask = 255.255.255.0\n' >"$d/lan.cfg"
  printf 'name = "internet"\nenabled = 1\ndsl_encap = 4\n%b' "${WS_WANCFG:-}" >"$d/wan.cfg"
  printf '%b' "$1" >"$d/srv.cfg"
  local idx cfgs
  idx=$(nl_ctl netdev list | awk '$1 == "wan0" { print $3 }')
  [ -n "$idx" ] || nl_die "no wan0 in knoltd"
  ws_open
  cfgs=$WS_CFGS
  ws_cmd "knolt vcc_alloc name=wan encap=4"
  ws_cmd "knolt vcc_attach_ethdev vcc=0 ifindex=$idx encap=4"
  ws_cmd "knolt iface_create iface=0 cfg=@wan lan=@lan srv=@srv --cfg @wan=QN4CFG.dslifaceconfig:$d/wan.cfg $cfgs"
  ws_cmd "knolt iface_attach_vcc iface=0 vcc=0"
  ws_cmd "knolt set_mac iface=0 mac1=$WS_MAC mac2=$WS_MAC"
  [ -n "${WS_DHCP:-}" ] ||
    ws_cmd "knolt set_manual_addresses iface=0 addr=192.0.2.2 netmask=255.255.255.0 gateway=192.0.2.1 dns1=$2"
  ws_finish
}

# The line's showtime and the end of the set-up (with WS_DHCP=1 the
# connect); then lan0 in L gets 192.168.178.2/24 and its default route.
ws_finish() {
  ws_cmd "knolt sync_showtime sync_group=0 showtime=1"
  ws_cmd "knolt finish_setup value=0"
  [ -z "${WS_DHCP:-}" ] || ws_cmd "knolt connect value=0"
  nl_wait_link "$L" lan0
  ip -n "$L" addr add 192.168.178.2/24 dev lan0
  ip -n "$L" route add default dev lan0
}

ws_proc() {
  nl_ctl proc cat "knolt/dsliface/internet/$1/$2" ||
    nl_die "no /proc file $1/$2: $(nl_ctl proc ls knolt/dsliface/internet 2>&1)"
}

ws_dns_session() {
  ws_start
  local a
  for a in 1 53 54; do ip -n "$W" addr add 192.0.2.$a/24 dev wan0; done
  ip -n "$W" route add 192.168.178.0/24 via 192.0.2.2
  ws_session 'dns1 = 203.0.113.53\n' 192.0.2.53
}

ws_dnsctx() {
  ws_proc dnsmasq ctx >"$NL_DIR/ctx"
  diff - "$NL_DIR/ctx" >&2 <<EOF || nl_die "ctx: $(cat "$NL_DIR/ctx")"
masqmode     : only from
from dns     : 203.0.113.53 203.0.113.53
to dns       : $1 $1
normal to dns: $1 0.0.0.0
# entries    : $2
# requests   : $3
EOF
}

ws_end() {
  exec 3>&-
  # The records the module queued come out once the script has ended.
  WS_WANT=${1:-}
  [ -n "$WS_WANT" ] && nl_until 'grep -q "$WS_WANT" "$NL_DIR/session.out"' "no '$WS_WANT':" "$NL_DIR/session.out"
  kill -TERM "$WS_CTL"
  nl_wait_pid "$WS_CTL" 20
  nl_until '! ip -n "$L" link show lan0 >/dev/null 2>&1' "lan0 still in L"
  nl_until 'nl_ctl knolt is_connected value=0 2>&1 | grep -q ESRCH' "teardown not over"
  kill -TERM "$KNOLTD_PID"
  nl_wait_pid "$KNOLTD_PID" 20
  grep -q "WARNING: ThreadSanitizer" "$NL_DIR/knoltd.log" &&
    nl_die "$(grep -A30 -m1 "WARNING: ThreadSanitizer" "$NL_DIR/knoltd.log")"
  [ "$NL_RC" = 0 ] || nl_die "knoltd exited $NL_RC"
  grep -q "left after unload" "$NL_DIR/knoltd.log" && nl_die "leak"
  return 0
}

ws_need_pyroute2() {
  /usr/bin/python3 -c 'import pyroute2' 2>/dev/null && return 0
  [ "${CI:-}" = true ] && { echo "FAIL: pyroute2 is required in CI"; exit 1; }
  nl_skip "no pyroute2"
}

ws_pcp_session() {
  ws_start
  ip netns exec "$L" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  ip netns exec "$W" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  ip -n "$W" addr add 192.0.2.1/24 dev wan0
  ws_session '' 0.0.0.0
}

ws_ip6_static_session() {
  nl_ns W W
  nl_ns L L
  nl_ns S S
  nl_knoltd -- --ip wan0,netns=$W --lan-tun 'lan*',netns=$L
  nl_until 'ip -n $W link show wan0 >/dev/null 2>&1' "no wan0 in W"
  ip -n "$W" link set wan0 up
  ip -n "$W" -6 addr add 2001:db8:1234:1::1/64 dev wan0 nodad
  ip -n "$W" -6 route add 2001:db8:1234::/48 dev wan0
  ip netns exec "$W" sysctl -qw net.ipv6.conf.all.forwarding=1
  ip -n "$W" link add ws type veth peer name eth0 netns "$S"
  ip -n "$W" link set ws mtu 1280 up
  ip -n "$S" link set eth0 mtu 1280 up
  ip -n "$W" -6 addr add 2001:db8:5::1/64 dev ws nodad
  ip -n "$S" -6 addr add $2/64 dev eth0 nodad
  ip -n "$S" -6 route add default via 2001:db8:5::1

  printf 'name = "lan0"\nipaddr = 192.168.178.1\nnetmask = 255.255.255.0\n' >"$NL_DIR/lan.cfg"
  printf 'name = "internet"\nenabled = 1\ndsl_encap = 8\ndisable_ondemand = 1\n' >"$NL_DIR/wan.cfg"
  : >"$NL_DIR/srv.cfg"
  idx=$(nl_ctl netdev list | awk '$1 == "wan0" { print $3 }')
  [ -n "$idx" ] || nl_die "no wan0 in knoltd"
  ws_open
  ws_cmd "knolt vcc_alloc name=wan encap=8"
  ws_cmd "knolt vcc_attach_ethdev vcc=0 ifindex=$idx encap=8"
  ws_cmd "knolt iface_create iface=0 cfg=@wan lan=@lan srv=@srv ipv6mode=11 --cfg @wan=QN4CFG.dslifaceconfig:$NL_DIR/wan.cfg $WS_CFGS"
  ws_cmd "knolt set_mac iface=0 mac1=$WS_MAC mac2=$WS_MAC"
  ws_cmd "knolt iface_attach_vcc iface=0 vcc=0"
  ws_cmd "knolt set_linklocal iface=0 addr=fe80::24b:ff:fe00:202"
  ws_cmd "knolt set_manual_addresses iface=0 addr=192.0.2.2 netmask=255.255.255.0 gateway=192.0.2.1"
  ws_cmd "knolt set_ip6static iface=0 prefix=2001:db8:1234:: prefixlen=48 wanprefix=2001:db8:1234:1:: ifid_auto=1 dns1=2001:db8::53"
  ws_cmd "knolt sync_showtime sync_group=0 showtime=1"
  ws_cmd "knolt finish_setup value=0"
  ws_cmd "knolt connect value=0"
  nl_wait_link "$L" lan0
  ip -n "$L" -6 addr add $1/64 dev lan0 nodad
  ip -n "$L" -6 route add default dev lan0
}

ws_pcp() {
  timeout 30 ip netns exec "$L" /usr/bin/python3 "$WS_HERE/pcp_knoltd_client.py" "$NL_RUN" "$@" 2>&1
}

ws_expect() { [ "$2" = "$3" ] || nl_die "$1: '$2', not '$3'"; }
ws_radvd() {
  cat >"$NL_DIR/radvd.conf" <<EOF
interface eth0 {
  AdvSendAdvert on;
  MinRtrAdvInterval 30;
  MaxRtrAdvInterval 60;
  AdvSourceLLAddress on;
  prefix 2001:db8:ab::/64 { AdvOnLink on; AdvAutonomous on; };
};
EOF
  nl_bg ip netns exec "$1" radvd -n -C "$NL_DIR/radvd.conf" -p "$NL_DIR/radvd.pid" -m stderr 2>"$NL_DIR/radvd.log"
  nl_until '[ -s "$NL_DIR/radvd.pid" ]' "radvd did not start: $(cat "$NL_DIR/radvd.log")"
}
ws_native_connect() {
  local d=$NL_DIR idx mode=${1:-2} extra
  [ $# -gt 0 ] && shift
  printf 'name = "lan0"\nipaddr = 192.168.178.1\nnetmask = 255.255.255.0\n' >"$d/lan.cfg"
  printf 'name = "internet"\nenabled = 1\ndsl_encap = 4\ndisable_ondemand = 1\n' >"$d/wan.cfg"
  : >"$d/srv.cfg"
  idx=$(nl_ctl netdev list | awk '$1 == "wan0" { print $3 }')
  [ -n "$idx" ] || nl_die "no wan0 in knoltd"
  ws_open
  ws_cmd "knolt vcc_alloc name=wan encap=4"
  ws_cmd "knolt vcc_attach_ethdev vcc=0 ifindex=$idx encap=4"
  ws_cmd "knolt iface_create iface=0 cfg=@wan lan=@lan srv=@srv ipv6mode=$mode --cfg @wan=QN4CFG.dslifaceconfig:$d/wan.cfg $WS_CFGS"
  ws_cmd "knolt set_mac iface=0 mac1=$WS_MAC mac2=$WS_MAC"
  ws_cmd "knolt iface_attach_vcc iface=0 vcc=0"
  for extra in "$@"; do ws_cmd "$extra"; done
  ws_cmd "knolt set_manual_addresses iface=0 addr=192.0.2.2 netmask=255.255.255.0 gateway=192.0.2.1"
  ws_cmd "knolt sync_showtime sync_group=0 showtime=1"
  ws_cmd "knolt finish_setup value=0"
  ws_cmd "knolt connect value=0"
}
ws_native_up() {
  local probe="icmpv6.type == 135 && ipv6.src == :: && eth.src == $WS_MAC"
  nl_until_captured "$1" "$probe"
  OURLL=$(tshark -n -r "$1" -Y "$probe" -T fields -e icmpv6.nd.ns.target_address | head -n 1)
  [ "${OURLL#fe80::}" != "$OURLL" ] || nl_die "the probe's target: '$OURLL'"
  nl_until '[ "$(ws_proc ip6_ndisc dad)" = complete ]' "dad: $(ws_proc ip6_ndisc dad)"
  nl_until 'ws_proc ip6_ndisc prefixes | grep -q "^2001:db8:ab::/64 onlink"' "prefixes: $(ws_proc ip6_ndisc prefixes)"
  GUA=2001:db8:ab:0:${OURLL#fe80::}
}
