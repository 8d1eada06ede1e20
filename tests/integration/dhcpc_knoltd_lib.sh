# The DHCP client of the README's WAN connection, run by knoltd (source it
# after netns_lib.sh, wan_session_lib.sh and nl_init):
#
#   dk_start             ws_start with W holding 192.0.2.1/24 on wan0, L without IPv6
#   dk_session           the README's session with use_dhcp on interface 0,
#                        no addresses and the connect at its end
#   dk_ipinfo            the interface's GET_IPINFO through the session, as
#                        "addr mask gateway mtu dns1 dns2 ntp1 ntp2 dhcp" in DK_INFO
#   dk_bound WANT        until the address of the lease is the pipe's and
#                        dk_ipinfo says WANT: the lease's values reach the
#                        interface one by one after the address
#   dk_events CODE       the decoded 'D' records of CODE the session has shown
#                        (it shows them once its script has ended: after ws_end)
#   dk_capture OUT       tshark in W on wan0 (DHCP, ICMP, ARP) into OUT.pcap,
#                        live: it has taken a probe first (W's ping to
#                        192.0.2.99, nobody's: its ARP request goes out)
#   dk_dhcp OUT          the capture's DHCP messages, a line each: eth.dst
#                        ip.src ip.dst type ciaddr

dk_start() {
  ws_start
  # No router solicitations from the LAN: they would dial on demand again
  # after the daemon's disconnect.
  ip netns exec "$L" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  ip -n "$W" addr add 192.0.2.1/24 dev wan0
}

dk_session() {
  WS_DHCP=1 WS_WANCFG='disable_ondemand = 1\netherencapcfg {\n  use_dhcp = 1\n}\n' ws_session '' 0.0.0.0
}

dk_bound() {
  nl_until 'grep -q "set_snd_ipaddr: $DK_ADDR" "$NL_DIR/knoltd.log"' "not bound to $DK_ADDR:" "$NL_DIR/knoltd.log"
  local i=0
  until dk_ipinfo; [ "$DK_INFO" = "$1" ]; do
    i=$((i + 1))
    [ $i -gt $((200 * NL_SLOW)) ] && nl_die "ipinfo: $DK_INFO, not $1 (lease $DK_ADDR)"
    sleep 0.05
  done
}

dk_ipinfo() {
  ws_cmd "knolt get_ipinfo iface=0"
  local b=() x o ip=
  for x in $(grep "^@arg " "$NL_DIR/session.out" | tail -n 1 | cut -c6-); do b+=($((16#$x))); done
  [ ${#b[@]} -ge 44 ] || nl_die "get_ipinfo: ${b[*]}"
  q() { ip+="${b[$1]}.${b[$1 + 1]}.${b[$1 + 2]}.${b[$1 + 3]} "; }
  for o in 4 8 16; do q $o; done
  ip+="$((b[20] * 256 + b[21])) "
  for o in 24 28 32 36; do q $o; done
  DK_INFO="$ip$((b[43] + b[42] * 256))"
}

dk_events() { grep "^knolt:0: code 'D' .* | u32 $1\(,\|\$\)" "$NL_DIR/session.out" | sed 's/.* | //'; }

dk_capture() {
  # Not holding the session's FIFO open: its end must reach the session.
  nl_bg timeout 120 ip netns exec "$W" tshark -n -i wan0 -f "udp port 67 or icmp or arp" -w "$1.pcap" 2>"$1.err" 3>&-
  nl_capture_live "$1.pcap" 'ip netns exec "$W" ping -c 1 -W 1 192.0.2.99'
}

dk_dhcp() {
  tshark -n -r "$1.pcap" -Y dhcp -T fields -e eth.dst -e ip.src -e ip.dst -e dhcp.option.dhcp -e dhcp.ip.client \
    2>/dev/null
}
