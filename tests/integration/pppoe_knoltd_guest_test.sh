#!/bin/bash
# knoltd dials PPPoE, driven by knoltctl as the router's daemon drives it,
# into the QEMU guest whose pppd requires PAP, then CHAP (one guest a
# role): discovery, LCP with MRU 1492, authentication, IPCP and IPV6CP as
# pppd logs them (the link-local addresses from the identifiers both sides
# hold); "pppdp" shows IPv4 connected and both PPP states OPENED; in the
# PAP role radvd on the session (pppd's ipv6-up) answers our router
# solicitation and the IPv6 chain connects with the advertised MTU; the
# connected record and get_ipinfo carry the address pppd handed out and its
# ms-dns servers; a
# LAN host's pings reach the guest (the guest routes the LAN back, the
# connection does not masquerade); echoes hold the link 30 s (PAP role);
# pppd killed on the guest ends the session: a disconnected record, then
# the interface redials by itself; our disconnect ends with LCP Terminate
# and our PADT, which the concentrator acts on: it ends pppd and logs the
# session closed; knoltd stops cleanly. Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
. "$(dirname "$0")/wan_session_lib.sh"
. "$(dirname "$0")/guest_session_lib.sh"
nl_init g
nl_need ping tshark python3

# An IPv6 address as one text: pppd writes every group in full.
v6() { python3 -c 'import ipaddress, sys; print(ipaddress.ip_address(sys.argv[1]).compressed)' "$1"; }
# The link-local address of MAC's EUI-64 identifier (universal/local bit set).
eui64_ll() {
  python3 -c 'import ipaddress, sys
m = bytes.fromhex(sys.argv[1].replace(":", ""))
print(ipaddress.IPv6Address(bytes([0xfe, 0x80] + [0] * 6 + [m[0] | 2, m[1], m[2], 0xff, 0xfe, m[3], m[4], m[5]])))' "$1"
}

# role  pppd's log of the authentication             echoes held (s)
roles=(
  "pap  PAP peer authentication succeeded for knolt  30"
  "chap sent [CHAP Success id=                        0"
)

run_role() {
  local role=$1 auth=$2 hold=$3
  WS_RESULTS=0 GS_READS=0
  gs_start "$role"
  # The concentrator logs through syslog: into a file read at the end.
  gs_guest "syslogd -O /tmp/messages"
  gs_session 0 2
  gs_wait_connected
  nl_until 'gs_pppdp | grep -q "IPv6 PPP state : OPENED"' "$role: IPV6CP: $(gs_pppdp)"
  gs_pppdp | grep -q "IPv4 PPP state : OPENED" || nl_die "$role: pppdp: $(gs_pppdp)"
  if [ "$role" = pap ]; then
    nl_until 'gs_pppdp | grep -q "IPv6 connstatus: connected"' \
      "$role: IPv6 not connected: $(gs_pppdp) $(gs_console | grep -i "radvd\|ipv6-up" | tail -5)"
    nl_ctl proc cat knolt/dsliface/internet/datapipe/global | grep -q "^IPv6 MTU (RA) *: 1480$" ||
      nl_die "$role: $(nl_ctl proc cat knolt/dsliface/internet/datapipe/global | grep "^IPv6")"
  fi
  gs_pppdp | grep -q "Channel Engine : pppoe" || nl_die "$role: pppdp: $(gs_pppdp)"
  gs_wait_console "remote IP address 192.0.2."
  local log ours
  log=$(gs_console)
  ours=$(sed -n 's/^remote IP address \(192\.0\.2\.[0-9]*\)$/\1/p' <<<"$log" | tail -1)
  for want in "<mru 1492>" "$auth" "local  IP address 192.0.2.1"; do
    grep -qF -- "$want" <<<"$log" || nl_die "$role: no '$want' in pppd's log: $log"
  done

  # IPV6CP: pppd's link-local addresses are ours swapped, ours the EUI-64
  # identifier of our MAC.
  gs_wait_console "remote LL address "
  log=$(gs_console)
  local pl pr kl kr
  pl=$(v6 "$(sed -n 's/^local  LL address \(.*\)$/\1/p' <<<"$log" | tail -1)")
  pr=$(v6 "$(sed -n 's/^remote LL address \(.*\)$/\1/p' <<<"$log" | tail -1)")
  read -r kl kr < <(sed -n 's/^.*IPv6: internet: link local \([^ ]*\) remote \([^ ]*\)$/\1 \2/p' \
    "$NL_DIR/knoltd.log" | tail -1)
  [ "$pr" = "$(eui64_ll "$WS_MAC")" ] ||
    nl_die "$role: pppd's remote link-local $pr is not our MAC's"
  [ "$pr" = "$(v6 "${kl:-::}")" ] && [ "$pl" = "$(v6 "${kr:-::}")" ] ||
    nl_die "$role: pppd $pl/$pr, ours $kl/$kr"

  # The connected record names the guest's concentrator and MAC; the IP
  # information is what pppd handed out.
  local recs
  gs_records
  recs=$GS_RECS
  grep -q "^D 0 connected(6): .*acname=\"knolt-$role\".*peermac=52:54:00:4b:4e:01$" "$recs" ||
    nl_die "$role: no connected record: $(cat "$recs")"
  ws_cmd "knolt get_ipinfo iface=0"
  # Not masquerading, the interface sends with the LAN's address; the
  # pipe took pppd's first: gateway, MTU 1492 and the name servers follow.
  local hex
  hex=$(grep "^@arg" "$NL_DIR/session.out" | tail -1)
  grep -q "^@arg 00 00 00 00 c0 a8 b2 01 .* c0 00 02 01 05 d4 00 00 c0 00 02 35 c0 00 02 36 " <<<"$hex" ||
    nl_die "$role: get_ipinfo: $hex"
  grep -q "internet: set_snd_ipaddr: $ours$" "$NL_DIR/knoltd.log" || nl_die "$role: $ours not taken"

  nl_ping "$L" 192.0.2.1 3 >"$NL_DIR/ping" || nl_die "$role: pings: $(cat "$NL_DIR/ping")"
  grep -q "3 packets transmitted, 3 received" "$NL_DIR/ping" || nl_die "$role: pings: $(cat "$NL_DIR/ping")"

  if [ "$hold" -gt 0 ]; then
    # pppd asks every 5 s and gives up after 4 unanswered; we ask too.
    # pppd does not log echoes: they are counted on the bridge.
    nl_bg timeout $((hold * 3 + 20)) ip netns exec "$W" tshark -n -i br0 -f "ether proto 0x8864" -w "$NL_DIR/echo.pcap" \
      >/dev/null 2>&1
    local cap=$NL_LAST
    nl_capture_live "$NL_DIR/echo.pcap" 'ip netns exec $L ping -c 1 -W 1 192.0.2.1'
    # The link holds while pppd's echoes of $hold s (one each 5 s) are
    # answered: the capture runs until it holds them and one of each other
    # kind, however slowly a loaded guest sends them.
    local from
    for from in "52:54:00:4b:4e:01 9 $((hold / 5))" "$WS_MAC 10 1" "$WS_MAC 9 1" "52:54:00:4b:4e:01 10 1"; do
      set -- $from
      nl_until_captured "$NL_DIR/echo.pcap" "eth.src == $1 && lcp && ppp.code == $2" "$3" $((hold * 3))
    done
    kill "$cap"
    nl_wait_pid "$cap" 10
    gs_pppdp | grep -q "IPv4 connstatus: connected" || nl_die "$role: the link did not hold: $(gs_pppdp)"
    for from in "52:54:00:4b:4e:01 9" "$WS_MAC 10" "$WS_MAC 9" "52:54:00:4b:4e:01 10"; do
      set -- $from
      local n
      n=$(tshark -n -r "$NL_DIR/echo.pcap" -Y "eth.src == $1 && lcp && ppp.code == $2" 2>/dev/null | wc -l)
      [ "$n" -ge 1 ] || nl_die "$role: no LCP code $2 from $1 in $hold s"
      [ "$1" = "$WS_MAC" ] || [ "$2" = 10 ] || [ "$n" -ge $((hold / 5 - 1)) ] ||
        nl_die "$role: only $n echo requests of pppd in $hold s"
    done
  fi

  # pppd ends the session: the interface goes down and redials.
  gs_guest "killall pppd"
  gs_wait_console "remote IP address 192.0.2." 2 60
  gs_wait_connected
  gs_records
  recs=$GS_RECS
  grep -q "^D 0 disconnected(7)" "$recs" || nl_die "$role: no disconnected record: $(cat "$recs")"
  grep -q "^D 0 connected(6)" "$recs" || nl_die "$role: no second connected record: $(cat "$recs")"
  [ "$(grep -n "^D 0 disconnected(7)" "$recs" | head -1 | cut -d: -f1)" -lt \
    "$(grep -n "^D 0 connected(6)" "$recs" | tail -1 | cut -d: -f1)" ] || nl_die "$role: order: $(cat "$recs")"

  # Ours: LCP Terminate and PADT. pppd logs the Terminate; the PADT makes
  # the concentrator end pppd at once (a signal where pppd would otherwise
  # wait for the line to drop) and log the session closed.
  local ends cap
  ends=$(gs_console | grep -c "Terminating on signal 15")
  nl_bg timeout 60 ip netns exec "$W" tshark -n -i br0 -f "ether proto 0x8863 or ether proto 0x8864" \
    -w "$NL_DIR/disc.pcap" >/dev/null 2>&1
  cap=$NL_LAST
  nl_capture_live "$NL_DIR/disc.pcap" 'ip netns exec $L ping -c 1 -W 1 192.0.2.1'
  ws_cmd "knolt disconnect value=0"
  # At once, before the interface redials (always online).
  nl_until '! gs_pppdp | grep -q "IPv4 connstatus: connected"' "$role: still connected: $(gs_pppdp)"
  gs_wait_console "Terminating on signal 15" $((ends + 1))
  log=$(gs_console | sed -n '/^rcvd \[LCP TermReq/,$p')
  for want in "LCP terminated by peer" "sent [LCP TermAck" "Terminating on signal 15"; do
    grep -qF -- "$want" <<<"$log" || nl_die "$role: no '$want' after our Terminate: $log"
  done
  gs_records
  recs=$GS_RECS
  grep -q "^D 0 disconnected(7)" "$recs" || nl_die "$role: no disconnected record after ours: $(cat "$recs")"
  # Our PADT as tshark reads it: the first from our MAC since the
  # disconnect, with the number of the session it ends (the capture
  # writes what it took a moment after the peers saw it).
  local sid=
  padt() {
    tshark -n -r "$NL_DIR/disc.pcap" -T fields -e pppoe.session_id \
      -Y "eth.src == $WS_MAC && pppoed && pppoe.code == 0xa7" 2>/dev/null | head -1
  }
  nl_until 'sid=$(padt); [ -n "$sid" ] || { tshark -n -r "$NL_DIR/disc.pcap" >"$NL_DIR/disc.txt" 2>&1; false; }' \
    "$role: no PADT of ours:" "$NL_DIR/disc.txt"
  kill "$cap"
  nl_wait_pid "$cap" 10
  gs_guest "sed -n 's/^.*pppoe-server\[[0-9]*\]: /knolt-guest: server: /p' /tmp/messages; echo knolt-guest: log end"
  gs_wait_console "knolt-guest: log end"
  log=$(gs_console)
  grep -q "^knolt-guest: server: Session $((sid)) closed for client $WS_MAC (192\.0\.2\.[0-9]*) on eth0$" <<<"$log" ||
    nl_die "$role: the concentrator did not close session $((sid)): $(grep "knolt-guest: server" <<<"$log")"
  ! grep -q "knolt-guest: server: PADT for session $((sid)) received from .* should be" <<<"$log" ||
    nl_die "$role: our PADT was refused: $(grep "knolt-guest: server" <<<"$log")"

  ws_end
  kill "$(cat "$NL_DIR/guest/qemu.pid")"
  ip netns del "$W"
  ip netns del "$L"
  rm -rf "$NL_DIR/guest" "$NL_DIR/session.in"
}

for r in "${roles[@]}"; do
  read -r role rest <<<"$r"
  hold=${rest##* }
  auth=$(sed 's/ *[0-9]*$//' <<<"$rest")
  run_role "$role" "$auth" "$hold"
done
echo ok
