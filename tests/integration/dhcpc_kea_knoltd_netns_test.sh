#!/bin/bash
# The README's WAN connection with `use_dhcp` on interface 0, driven as the
# router's daemon drives it, against kea-dhcp4 in the ISP's namespace W
# (memfile leases in the test's directory; valid lifetime 30 s, renew 5 s,
# rebind 10 s), tshark in W from before the connect: kea answers the
# DISCOVER broadcast from 0.0.0.0 with an OFFER to our MAC and knoltd's
# DHCP client binds: GET_IPINFO shows the address kea gave with netmask,
# gateway and DNS server; at 5 s the REQUEST goes unicast to the server's
# MAC with ciaddr set and is ACKed, and the next one 5 s later; the
# daemon's DISCONNECT sends a RELEASE, unicast to the server, that kea
# takes. kea logs no malformed packet; the session's records show the
# connection, two renewals and the disconnect; knoltd ends without leaks.
# Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
. "$(dirname "$0")/wan_session_lib.sh"
. "$(dirname "$0")/dhcpc_knoltd_lib.sh"
nl_init y
nl_need kea-dhcp4 tshark ping
cd "$NL_DIR" || nl_die "no test directory"
dk_start
cat >kea.json <<EOF2
{"Dhcp4": {"interfaces-config": {"interfaces": ["wan0"]},
  "lease-database": {"type": "memfile", "persist": true, "name": "$NL_DIR/leases.csv"},
  "authoritative": true, "valid-lifetime": 30, "renew-timer": 5, "rebind-timer": 10,
  "subnet4": [{"subnet": "192.0.2.0/24", "pools": [{"pool": "192.0.2.100 - 192.0.2.150"}],
    "option-data": [{"name": "routers", "data": "192.0.2.1"},
                    {"name": "domain-name-servers", "data": "192.0.2.53"}]}],
  "loggers": [{"name": "kea-dhcp4", "severity": "DEBUG", "debuglevel": 40,
               "output_options": [{"output": "$NL_DIR/kea.log"}]}]}}
EOF2
nl_bg env KEA_PIDFILE_DIR="$NL_DIR" KEA_LOCKFILE_DIR="$NL_DIR" ip netns exec "$W" kea-dhcp4 -c "$NL_DIR/kea.json" \
  >kea.out 2>&1
nl_until 'grep -q DHCP4_STARTED kea.log 2>/dev/null' "kea did not start: $(cat kea.out)" kea.log
dk_capture wan
dk_session

nl_until 'grep -q "DHCP4_LEASE_ALLOC" kea.log' "no lease:" kea.log
DK_ADDR=$(sed -n 's/.*DHCP4_LEASE_ALLOC .*lease \([0-9.]*\) has been allocated.*/\1/p' kea.log | head -n 1)
[ -n "$DK_ADDR" ] || nl_die "no leased address in kea's log: $(grep DHCP4_LEASE_ALLOC kea.log)"
# The server logs its lease before the ACK is out: bound once the pipe has
# it and the lease's values.
# One server given: the DNS proxy takes it as its second one too.
dk_bound "$DK_ADDR 255.255.255.0 192.0.2.1 1500 192.0.2.53 192.0.2.53 0.0.0.0 0.0.0.0 1"

# The renewals at 5 s: unicast, ACKed.
nl_until '[ "$(dk_dhcp wan | grep -c "	192.0.2.1	$DK_ADDR	5	$DK_ADDR$")" -ge 2 ]' "no two renewals ACKed:" kea.log
dk_dhcp wan >wan.txt
[ "$(grep -c "^$WS_ISPMAC	$DK_ADDR	192.0.2.1	3	$DK_ADDR$" wan.txt)" -ge 2 ] ||
  nl_die "no unicast REQUESTs: $(cat wan.txt)"

ws_cmd "knolt disconnect value=0"
nl_until 'grep -q "DHCP4_RELEASE " kea.log' "no RELEASE:" kea.log
# On the wire (tshark in W): the DISCOVER broadcast from 0.0.0.0, the
# server's OFFER, and the RELEASE unicast to the server.
nl_until 'dk_dhcp wan | grep -q "^$WS_ISPMAC	$DK_ADDR	192.0.2.1	7	$DK_ADDR$"' "no RELEASE on the wire: $(dk_dhcp wan)"
dk_dhcp wan >wan.txt
[ "$(head -n 1 wan.txt)" = "ff:ff:ff:ff:ff:ff	0.0.0.0	255.255.255.255	1	0.0.0.0" ] || nl_die "no DISCOVER first: $(cat wan.txt)"
grep -q "^$WS_MAC	192.0.2.1	[0-9.]*	2	0.0.0.0$" wan.txt || nl_die "no OFFER: $(cat wan.txt)"
grep -qi "malformed" kea.log && nl_die "kea: $(grep -i malformed kea.log)"
ws_end "| u32 7,"
[ "$(dk_events 6 | wc -l)" = 1 ] || nl_die "connected: $(dk_events 6)"
[ "$(dk_events 25 | wc -l)" -ge 2 ] || nl_die "renewals: $(dk_events 25)"
echo ok
