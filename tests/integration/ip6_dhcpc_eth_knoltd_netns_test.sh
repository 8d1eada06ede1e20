#!/bin/bash
# The DHCPv6 client of an Ethernet WAN connection through knoltd: wan0 a
# TAP in W. In IPv6 mode native radvd in W advertises with M set and
# kea-dhcp6 listens on wan0: once router discovery has configured the
# pipe, our SOLICIT reaches Kea from our link-local address (the source of
# our router solicitation) and our MAC, and Kea logs it. With
# IP6_DHCPC_ETH_NATIVEHOST=1 (ip6_dhcpc_nativehost_knoltd_netns_test.sh)
# the interface is in mode nativehost and dnsmasq in W advertises
# stateless service (O only): our INFORMATION-REQUEST's Option Request
# begins 23, 56, 31, 32, and dnsmasq logs it. tshark in W decodes both.
# Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
. "$(dirname "$0")/wan_session_lib.sh"
nl_init e
nl_need tshark
host=${IP6_DHCPC_ETH_NATIVEHOST:-0}
if [ "$host" = 1 ]; then nl_need dnsmasq; mode=12; else nl_need radvd kea-dhcp6; mode=2; fi

ws_start
d=$NL_DIR
nl_until '[ -n "$(ip -n $W -6 addr show dev wan0 scope link)" ] && ! ip -n $W -6 addr show dev wan0 | grep -q tentative' \
  "no link-local address on W's wan0"
ip -n "$W" -6 addr add 2001:db8:1::1/64 dev wan0 nodad
ip netns exec "$W" sysctl -qw net.ipv6.conf.all.forwarding=1
nl_bg ip netns exec "$W" tshark -n -i wan0 -w "$d/w.pcap" -f "icmp6 or udp port 547 or udp port 546"
cap=$NL_LAST
nl_capture_live "$d/w.pcap" "ip netns exec $W ping -6 -c 1 -W 1 ff02::1%wan0"

if [ "$host" = 1 ]; then
  nl_bg ip netns exec "$W" dnsmasq --no-daemon --conf-file=/dev/null --port=0 --user=root --bind-interfaces \
    --interface=wan0 --enable-ra --dhcp-range=::,constructor:wan0,ra-stateless \
    --dhcp-option=option6:dns-server,[2001:db8:1::53] --log-dhcp --pid-file="$d/dnsmasq.pid" 2>"$d/dnsmasq.log"
  nl_until 'grep -q "started" "$d/dnsmasq.log"' "dnsmasq did not start:" "$d/dnsmasq.log"
else
  cat >"$d/radvd.conf" <<CONF
interface wan0 {
  AdvSendAdvert on;
  MinRtrAdvInterval 3;
  MaxRtrAdvInterval 4;
  AdvManagedFlag on;
  AdvOtherConfigFlag on;
  AdvSourceLLAddress on;
  prefix 2001:db8:1::/64 { AdvOnLink on; AdvAutonomous off; };
};
CONF
  cat >"$d/kea6.json" <<CONF
{"Dhcp6": {
  "interfaces-config": {"interfaces": ["wan0"]},
  "server-id": {"type": "LL", "persist": false},
  "lease-database": {"type": "memfile", "persist": false},
  "subnet6": [{"subnet": "2001:db8:1::/64", "interface": "wan0", "id": 1,
    "pools": [{"pool": "2001:db8:1::100 - 2001:db8:1::1ff"}]}],
  "loggers": [{"name": "kea-dhcp6", "severity": "DEBUG", "debuglevel": 55,
               "output_options": [{"output": "$d/kea6.log"}]}]}}
CONF
  nl_bg ip netns exec "$W" radvd -n -C "$d/radvd.conf" -p "$d/radvd.pid" -m stderr 2>"$d/radvd.log"
  nl_until '[ -s "$d/radvd.pid" ]' "radvd did not start: $(cat "$d/radvd.log")"
  nl_bg ip netns exec "$W" env KEA_PIDFILE_DIR="$d" KEA_LOCKFILE_DIR="$d" kea-dhcp6 -c "$d/kea6.json" >"$d/kea6.out" 2>&1
  nl_until 'grep -q DHCP6_STARTED "$d/kea6.log" 2>/dev/null' "kea did not start:" "$d/kea6.out"
fi

ws_native_connect "$mode"

# Our link-local address: the source of our router solicitation.
rs="icmpv6.type == 133 && eth.src == $WS_MAC"
nl_until_captured "$d/w.pcap" "$rs"
OURLL=$(tshark -n -r "$d/w.pcap" -Y "$rs" -T fields -e ipv6.src | head -n 1)
[ "${OURLL#fe80::}" != "$OURLL" ] || nl_die "our solicitation's source: '$OURLL'"
if [ "$host" = 1 ]; then
  ir="dhcpv6.msgtype == 11 && eth.src == $WS_MAC && ipv6.src == $OURLL && ipv6.dst == ff02::1:2"
  nl_until_captured "$d/w.pcap" "$ir"
  oro=$(tshark -n -r "$d/w.pcap" -Y "$ir" -T fields -e dhcpv6.requested_option_code | head -n 1)
  case "$oro" in 23,56,31,32*) ;; *) nl_die "the INFORMATION-REQUEST asks for '$oro'" ;; esac
  nl_until 'grep -q "DHCPINFORMATION-REQUEST" "$d/dnsmasq.log"' "dnsmasq saw no INFORMATION-REQUEST:" "$d/dnsmasq.log"
else
  sol="dhcpv6.msgtype == 1 && eth.src == $WS_MAC && ipv6.src == $OURLL && ipv6.dst == ff02::1:2"
  nl_until_captured "$d/w.pcap" "$sol"
  nl_until 'grep -q "SOLICIT (type 1) received from $OURLL" "$d/kea6.log"' "kea logged no SOLICIT from $OURLL:" "$d/kea6.log"
fi
kill "$cap"
ws_end
echo ok
