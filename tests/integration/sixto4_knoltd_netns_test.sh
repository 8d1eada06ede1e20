#!/bin/bash
# IPv6 through the 6to4 tunnel, through knoltd: the README's WAN
# connection (wan0 a TAP in W, lan0 a TUN in L) in IPv6 mode tunnel with the
# address 192.0.2.2. W holds the anycast relay address 192.88.99.1 and runs
# tunnel_relay.py, which takes protocol 41 out to a TUN whose kernel side
# holds 2001:db8:ffff::1 and puts the kernel's answers back into protocol
# 41. L's lan0 takes an address of the delegated prefix by hand (the LAN's
# advertisements are the daemon's), and its ping6 to 2001:db8:ffff::1 must
# come back; tshark in W decodes both as eth:ip:ipv6:icmpv6, the request
# from and the reply to 2002:c000:202::/48 (the relay answers from W's own
# 192.0.2.1, as relays do). The session's records hold the tunnel's
# address ('D' 29) and prefix ('D' 50).
# Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
. "$(dirname "$0")/wan_session_lib.sh"
nl_init 6t
nl_need tshark ping
/usr/bin/python3 -c 'import scapy' 2>/dev/null || nl_need scapy

ws_start
ip -n "$W" addr add 192.0.2.1/24 dev wan0
ip -n "$W" addr add 192.88.99.1/32 dev wan0
nl_bg ip netns exec "$W" /usr/bin/python3 "$(dirname "$0")/tunnel_relay.py" tun6 192.0.2.2 90 >"$NL_DIR/relay.out" 2>&1
nl_until 'grep -q "^ready" "$NL_DIR/relay.out"' "the relay did not start:" "$NL_DIR/relay.out"
ip -n "$W" link set tun6 up
ip -n "$W" addr add 2001:db8:ffff::1/128 dev tun6 nodad
ip -n "$W" -6 route add 2002::/16 dev tun6

d=$NL_DIR
ws_native_connect 1
nl_wait_link "$L" lan0
ip -n "$L" addr add 192.168.178.2/24 dev lan0
ip -n "$L" -6 addr add 2002:c000:202:1::2/64 dev lan0 nodad
ip -n "$L" -6 route add default dev lan0

# L's own router solicitations (every 4 s after lan0 came up) take the
# tunnel too: the capture leaves them out (inner ICMPv6 type 133 behind a
# 20-byte IPv4 header).
nl_tshark "$W" wan0 2 "$d/cap" "ip proto 41 and not (ip[26] = 58 and ip[60] = 133)" frame.protocols ipv6.src \
  ipv6.dst icmpv6.type
cap=$NL_LAST
ok=
for i in 1 2 3; do nl_ping "$L" 2001:db8:ffff::1 >/dev/null && ok=1 && break; done
[ -n "$ok" ] || nl_die "no answer to ping6: $(cat "$d/relay.out")"
nl_wait_pid "$cap" 25
want="eth:ethertype:ip:ipv6:icmpv6:data	2002:c000:202:1::2	2001:db8:ffff::1	128"
grep -qxF "$want" "$d/cap" || nl_die "no request in the capture: $(cat "$d/cap")"
want="eth:ethertype:ip:ipv6:icmpv6:data	2001:db8:ffff::1	2002:c000:202:1::2	129"
grep -qxF "$want" "$d/cap" || nl_die "no reply in the capture: $(cat "$d/cap")"

# The daemon heard of the tunnel's address ('D' 29) and prefix ('D' 50).
ws_end "| u32 50, u32 0, ip6 2002:c000:202:0:0:0:0:0, u32 56, u32 7200, u32 3600,"
grep -qF "| u32 29, ip6 2002:c000:202:8000:24b:ff:fe00:202, u32 64, u32 7200, u32 3600," "$NL_DIR/session.out" ||
  nl_die "no address record: $(grep "code 'D'" "$NL_DIR/session.out")"
echo ok
