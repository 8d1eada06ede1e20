#!/bin/bash
# The README's WAN connection with `use_dhcp` on interface 0, driven as the
# router's daemon drives it, against dnsmasq in the ISP's namespace W (its
# leases in the test's directory, a two-minute lease with T1 at 10 s and T2
# at 20 s so that the renewal comes soon), tshark in W from before the
# connect: the DISCOVER broadcast from 0.0.0.0 is answered by an OFFER to
# our MAC, and knoltd's DHCP client gets the lease (options 3, 6, 15, 26,
# 42, 121, and 43 and 125 sent unasked): GET_IPINFO shows address, netmask,
# gateway, MTU 1400, both DNS and the NTP server; W's pings to the leased
# address are answered. At T1 a REQUEST goes unicast to the server's MAC
# with ciaddr set, is ACKed and the renewal is reported once. The daemon's
# DISCONNECT sends a RELEASE (unicast to the server on the wire), after
# which dnsmasq's lease file no longer holds the lease. The session's
# records show the connection, the DNS domain, the MTU, the TR-069 and USP
# texts, the gateway's MAC, one renewal and the disconnect; knoltd ends
# without leaks. (The classless route's kind-2 entry is checked in-process
# by dhcpc_netns: the interface's route walk is not real yet.)
# Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
. "$(dirname "$0")/wan_session_lib.sh"
. "$(dirname "$0")/dhcpc_knoltd_lib.sh"
nl_init q
nl_need dnsmasq tshark ping
cd "$NL_DIR" || nl_die "no test directory"
dk_start
nl_bg ip netns exec "$W" dnsmasq --no-daemon --conf-file=/dev/null --port=0 --user=root --bind-interfaces \
  --interface=wan0 --dhcp-range=192.0.2.100,192.0.2.150,255.255.255.0,2m --dhcp-leasefile="$NL_DIR/leases" \
  --no-ping --dhcp-authoritative --log-dhcp --dhcp-option=option:T1,10s --dhcp-option=option:T2,20s \
  --dhcp-option=3,192.0.2.1 --dhcp-option=6,192.0.2.53,192.0.2.54 --dhcp-option=15,example.net \
  --dhcp-option=26,1400 --dhcp-option=42,192.0.2.123 --dhcp-option=121,10.0.0.0/8,192.0.2.1 \
  --dhcp-option-force=43,http://acs.example.net:7547/ --dhcp-option-force=vi-encap:3561,25,usp://controller.example \
  --dhcp-option-force=vi-encap:3561,26,proto::usp.controller 2>dnsmasq.log
nl_until 'grep -q "DHCP, IP range" dnsmasq.log' "dnsmasq did not start:" dnsmasq.log
dk_capture wan
dk_session

nl_until 'grep -q "DHCPACK" dnsmasq.log && [ -s leases ]' "no lease:" dnsmasq.log
DK_ADDR=$(awk '$2 == "'$WS_MAC'" { print $3 }' leases)
[ -n "$DK_ADDR" ] || nl_die "no lease for $WS_MAC: $(cat leases)"
# The server logs its lease before the ACK is out: bound once the pipe has
# it and the lease's values.
dk_bound "$DK_ADDR 255.255.255.0 192.0.2.1 1400 192.0.2.53 192.0.2.54 192.0.2.123 0.0.0.0 1"
nl_ping "$W" "$DK_ADDR" 3 >ping.out || nl_die "pings: $(cat ping.out)"
grep -q "3 packets transmitted, 3 received" ping.out || nl_die "pings: $(cat ping.out)"

# T1, 10 s after the ACK: the unicast renewal.
nl_until 'dk_dhcp wan | grep -q "	192.0.2.1	$DK_ADDR	5	$DK_ADDR$"' "no ACK of a renewal:" dnsmasq.log
dk_dhcp wan >wan.txt
grep -q "^$WS_ISPMAC	$DK_ADDR	192.0.2.1	3	$DK_ADDR$" wan.txt || nl_die "no unicast REQUEST: $(cat wan.txt)"

# The daemon disconnects: a RELEASE, and dnsmasq forgets the lease.
ws_cmd "knolt disconnect value=0"
nl_until 'grep -q "DHCPRELEASE" dnsmasq.log' "no RELEASE:" dnsmasq.log
nl_until '! grep -q "$WS_MAC" leases' "the lease is still held:" leases
# On the wire (tshark in W): the DISCOVER broadcast from 0.0.0.0, the
# server's OFFER, and the RELEASE unicast to the server.
nl_until 'dk_dhcp wan | grep -q "^$WS_ISPMAC	$DK_ADDR	192.0.2.1	7	$DK_ADDR$"' "no RELEASE on the wire: $(dk_dhcp wan)"
dk_dhcp wan >wan.txt
[ "$(head -n 1 wan.txt)" = "ff:ff:ff:ff:ff:ff	0.0.0.0	255.255.255.255	1	0.0.0.0" ] || nl_die "no DISCOVER first: $(cat wan.txt)"
grep -q "^$WS_MAC	192.0.2.1	[0-9.]*	2	0.0.0.0$" wan.txt || nl_die "no OFFER: $(cat wan.txt)"
ws_end "| u32 7,"
# What the daemon was told: connected, the DNS domain and the MTU (at the
# lease and again at each renewal), the gateway's MAC learned, the
# renewals, disconnected. A renewal comes every 10 s of the real clock
# knoltd follows: a loaded machine may take long enough for a second.
renewals=$(dk_events 25 | wc -l)
[ "$renewals" -ge 1 ] || nl_die "renewals: $(dk_events 25)"
leases=$((renewals + 1))
[ "$(dk_events 6 | wc -l)" = 1 ] || nl_die "connected: $(dk_events 6)"
[ "$(dk_events 23 | grep -c 'text "example.net"')" = $leases ] || nl_die "DNS domain ($renewals renewals): $(dk_events 23)"
[ "$(dk_events 45 | grep -c "u32 1400")" = $leases ] || nl_die "MTU ($renewals renewals): $(dk_events 45)"
dk_events 56 | grep -q "mac $WS_ISPMAC" || nl_die "gateway MAC: $(dk_events 56)"
# The ACS URL of option 43 and the USP texts of option 125 (enterprise
# 3561, sub-options 25 and 26), sent unasked, at the lease and each renewal.
[ "$(dk_events 18 | grep -c 'u32 18, text "http://acs.example.net:7547/", text ""$')" = $leases ] ||
  nl_die "TR-069 ($renewals renewals): $(dk_events 18)"
[ "$(dk_events 19 | grep -c 'text "usp://controller.example", text "proto::usp.controller", text "", text "", text ""$')" = $leases ] ||
  nl_die "USP ($renewals renewals): $(dk_events 19)"
dk_events 7 | grep -q . || nl_die "not disconnected: $(cat session.out)"
echo ok
