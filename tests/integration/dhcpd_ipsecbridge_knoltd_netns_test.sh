#!/bin/bash
# The DHCPv4 server of an IPsec bridge, set up through knoltd as the
# router's daemons do: the README's WAN connection (knolt), the VPN pipe
# "tez-ipsec", a bridge of LAN device vlan0 (a TAP in namespace C) to the
# LAN-to-LAN connection "office" (kvpnd), 198.51.100.0/24 with DNS server
# 198.51.100.53. ISC dhclient in C gets 198.51.100.2 with the bridge's
# lease time (300 s): tshark in C decodes the OFFER and the ACK (53, 54,
# 51, 58 = L/2, 59 = 7L/8, 1, 3, 6, 28, sname empty, UDP 67 to 68);
# `knoltctl proc cat` shows the server's "config" and "leases" exactly;
# `dhclient -r` releases and "leases" shows 0 seconds left. Closing the
# main session leaves the VPN daemon's associations without their pipe;
# knoltd ends (closing the VPN daemon's device) without leaks.
# Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
. "$(dirname "$0")/wan_session_lib.sh"
nl_init b
nl_need dhclient tshark
cd "$NL_DIR" || nl_die "no test directory"

BR_MAC=02:4b:00:00:03:01
nl_ns W W
nl_ns L L
nl_ns C C
nl_knoltd -- --eth wan0,netns=$W,mac=$WS_MAC --eth vlan0,netns=$C,mac=$BR_MAC --lan-tun 'lan*',netns=$L
nl_until 'ip -n $W link show wan0 >/dev/null 2>&1' "no wan0 in W"
nl_until 'ip -n $C link show vlan0 >/dev/null 2>&1' "no vlan0 in C"
ip -n "$W" link set wan0 address $WS_ISPMAC up
ip -n "$W" addr add 192.0.2.1/24 dev wan0
ip -n "$C" link set vlan0 up
ws_session '' 192.0.2.53

# The VPN pipe, on a VCC of its own (the second: number 1).
ws_ipsec_pipe
# The bridge first, then the connection whose association it joins.
cat >bridge.cfg <<EOF
enabled = 1
netinterface = "vlan0"
vpnconnectionname = "office"
prefix = 198.51.100.0
netmask = 255.255.255.0
dns1 = 198.51.100.53
EOF
printf 'enabled = 1\nconn_type = 3\nname = "office"\n' >conn.cfg
# The VPN daemon's session of its own, held past the main one's end: the
# associations outlive the pipe they were bound to until knoltd stops.
mkfifo vpn.in
"$NL_KNOLTCTL" -r "$NL_RUN" run - --hold <vpn.in >vpn.out 2>&1 &
NL_PIDS+=("$!")
exec 4>vpn.in
vpn_cmd() {
  printf '%s\n' "$1" >&4
  VPN_RESULTS=$((VPN_RESULTS + 1))
  nl_until '[ "$(grep -cE "^-?[0-9]+$" vpn.out)" -ge $VPN_RESULTS ]' "no result of '$1': $(cat vpn.out)"
  [ "$(grep -E '^-?[0-9]+$' vpn.out | sed -n "${VPN_RESULTS}p")" = 0 ] || nl_die "'$1': $(cat vpn.out)"
}
VPN_RESULTS=0
vpn_cmd "dev ioctl kvpnd 0x80044135 @b --cfg @b=QN4CFG.ipsecbridgeconfig:$NL_DIR/bridge.cfg"
vpn_cmd "kvpnd config global=0 conns=@c rules=0 --cfg @c=VPNCFG.vpnconnection:$NL_DIR/conn.cfg"
proc="knolt/ipsecbridge/office"
nl_until 'nl_ctl proc cat $proc/dhcpd/config >/dev/null 2>&1' "no bridge pipe; the VPN session:" vpn.out

nl_ctl proc cat $proc/ipsecbridge >bridge
diff - bridge >&2 <<EOF || nl_die "bridge: $(cat bridge)"
Device    : vlan0
Assocname : office
Prefix    : 198.51.100.0/255.255.255.0
DNS       : 198.51.100.53/0.0.0.0
EOF
nl_ctl proc cat $proc/dhcpd/config >config
diff - config >&2 <<EOF || nl_die "config: $(cat config)"
Default lease time: 300
Max lease time    : 172800
DNS server 1      : 198.51.100.53
DNS server 2      : 0.0.0.0
Gateway           : 198.51.100.1
EOF
[ -z "$(nl_ctl proc cat $proc/dhcpd/leases)" ] || nl_die "leases before any client"

# tshark in C, live before the client asks: a probe datagram to port 9 of
# a made-up neighbour is taken first.
ip -n "$C" addr add 198.51.100.9/24 dev vlan0
ip -n "$C" neigh add 198.51.100.10 lladdr 02:00:00:00:00:10 dev vlan0
nl_bg timeout 60 ip netns exec "$C" tshark -n -i vlan0 -f "udp port 67 or udp port 68 or udp port 9" -w "$NL_DIR/c.pcap" \
  >tshark.log 2>&1
cap=$NL_LAST
nl_capture_live "$NL_DIR/c.pcap" \
  'ip netns exec $C bash -c "echo probe >/dev/udp/198.51.100.10/9"'
ip -n "$C" addr del 198.51.100.9/24 dev vlan0

# The client's script records what it was given and puts the address on.
cat >script.sh <<EOF
#!/bin/sh
case "\$reason" in BOUND|REBOOT)
  ip addr add "\$new_ip_address/24" dev "\$interface" 2>/dev/null
  echo "\$reason \$new_ip_address \$new_subnet_mask \$new_routers \$new_domain_name_servers \$new_dhcp_lease_time" >>$NL_DIR/bound;;
esac
exit 0
EOF
chmod +x script.sh
# A host name and a client identifier of the test's own.
cat >dhclient.conf <<EOF
send host-name "office-pc";
send dhcp-client-identifier 01:02:4b:00:00:03:99;
request subnet-mask, broadcast-address, routers, domain-name-servers;
EOF
files="-cf $NL_DIR/dhclient.conf -lf $NL_DIR/dhclient.leases -pf $NL_DIR/dhclient.pid -sf $NL_DIR/script.sh"
asked=$(date +%s)
nl_bg timeout 60 ip netns exec "$C" dhclient -d -1 -v $files vlan0 >dhclient.log 2>&1
client=$NL_LAST
nl_until '[ -s bound ]' "no lease:" dhclient.log
[ "$(cat bound)" = "BOUND 198.51.100.2 255.255.255.0 198.51.100.1 198.51.100.53 300" ] || nl_die "bound: $(cat bound)"

# "leases": the client's MAC and address, the seconds left of 300 (less
# the seconds since the client asked, the clock running on while we look),
# its host name and client identifier.
mac=$(ip -n "$C" -br link show vlan0 | awk '{ print toupper($3) }')
uid=01024b00000399
nl_ctl proc cat $proc/dhcpd/leases >leases
least=$((300 - ($(date +%s) - asked) - 1))
read -r l_mac l_addr l_left l_name l_uid rest <leases
[ "$(wc -l <leases)" = 1 ] && [ "$l_mac $l_addr $l_name $l_uid" = "$mac 198.51.100.2 \"office-pc\" $uid" ] &&
  [ -z "$rest" ] && [ "$l_left" -le 300 ] && [ "$l_left" -ge $least ] || nl_die "leases: $(cat leases) (client $mac)"

# The OFFER and the ACK as tshark reads them, once both are in the file.
replies() {
  tshark -n -r "$NL_DIR/c.pcap" -Y 'dhcp.option.dhcp == 2 || dhcp.option.dhcp == 5' -T fields -E separator=+ \
    -e udp.srcport -e udp.dstport -e dhcp.option.dhcp -e dhcp.option.dhcp_server_id \
    -e dhcp.option.ip_address_lease_time -e dhcp.option.renewal_time_value -e dhcp.option.rebinding_time_value \
    -e dhcp.option.subnet_mask -e dhcp.option.router -e dhcp.option.domain_name_server \
    -e dhcp.option.broadcast_address -e dhcp.server -e dhcp.ip.your 2>/dev/null
}
nl_until '[ "$(replies | wc -l)" -ge 2 ]' "no OFFER and ACK in the capture: $(replies)"
rest="+198.51.100.1+300+150+262+255.255.255.0+198.51.100.1+198.51.100.53+198.51.100.255++198.51.100.2"
replies >replies.txt
diff - replies.txt >&2 <<EOF || nl_die "replies: $(cat replies.txt)"
67+68+2$rest
67+68+5$rest
EOF

# dhclient -r stops the running client and releases: 0 seconds left.
timeout 30 ip netns exec "$C" dhclient -r -v $files vlan0 >>dhclient.log 2>&1 || nl_die "dhclient -r:" dhclient.log
nl_wait_pid "$client" 20
nl_until 'nl_ctl proc cat $proc/dhcpd/leases | grep -q "^$mac 198.51.100.2 0 \"office-pc\" $uid$"' \
  "not released: $(nl_ctl proc cat $proc/dhcpd/leases)" dhclient.log
# The capture writes what it took a moment later than the server saw it.
nl_until "tshark -n -r \"\$NL_DIR/c.pcap\" -Y 'dhcp.option.dhcp == 7 && ip.dst == 198.51.100.1' 2>/dev/null | grep -q ." \
  "no RELEASE to the server on the wire"
kill "$cap"
nl_wait_pid "$cap" 10

ws_end
echo ok
