#!/bin/bash
# Hostile routers and hosts on an Ethernet WAN, through knoltd: a host A
# on W's bridge (scapy) sends, after our first solicitation,
#  - an advertisement whose RDNSS option (length byte 4) hides a forged MTU
#    option in its last 8 bytes: one server, no MTU;
#  - one whose RDNSS option has length byte 255: three servers;
#  - a prefix option of length 200 with L and A: no prefix, no address;
#  - medium-preference advertisements from 1000 link-local sources, then
#    1000 more: 16 routers, the first one first and resolved, the same
#    after the second flood (knoltd's resident memory before and after it
#    is printed);
#  - neighbour solicitations from 2000 sources: the cache holds at most
#    1024 entries and the first router's neighbour is intact.
# knoltd is the sanitizer build: an over-read ends it; it stops without
# leaks. Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
. "$(dirname "$0")/wan_session_lib.sh"
nl_init a
nl_need tshark scapy

AMAC=02:00:5e:00:0b:01
ws_start
ws_bridge A A $AMAC 192.0.2.21/24
ip netns exec "$W" sysctl -qw net.ipv6.conf.br0.disable_ipv6=1
# Room for an RDNSS option of 2040 bytes.
for dev in wan0 port1 br0; do ip -n "$W" link set $dev mtu 2100; done
ip -n "$A" link set eth0 mtu 2100
ip netns exec "$A" sysctl -qw net.ipv6.conf.eth0.accept_ra=0
d=$NL_DIR
nl_tshark "$A" eth0 1 "$d/rs" "icmp6 and ether src $WS_MAC and ip6[40] == 133" ipv6.src

ws_native_connect
nl_until '[ -s "$d/rs" ]' "no router solicitation from us:" "$d/rs.err"
OURLL=$(head -n 1 "$d/rs")

scapy() {
  nl_scapy "$A" "
import sys
from scapy.all import *
conf.verb = 0
me = '$AMAC'
us = '$WS_MAC'
def ra(src, opts, prf=0, life=1800):
    return Ether(src=me, dst=us) / IPv6(src=src, dst='ff02::1', hlim=255) / ICMPv6ND_RA(prf=prf, routerlifetime=life) / opts
$1
" || nl_die "scapy: $1"
}
routers() { ws_proc ip6_ndisc router; }
rss() { awk '/^VmRSS/ { print $2 }' "/proc/$KNOLTD_PID/status"; }

# Bad Neighbor: a forged MTU option inside an RDNSS option of length 4,
# then an RDNSS of length byte 255.
scapy "
hidden = bytes(ICMPv6NDOptRDNSS(len=2, lifetime=600, dns=['2001:db8:d::1'])) + bytes(ICMPv6NDOptMTU(mtu=1400))
hidden = hidden[:1] + bytes([4]) + hidden[2:]
sendp(ra('fe80::dead', Raw(hidden), life=0), iface='eth0')
big = bytes([25, 255, 0, 0]) + (600).to_bytes(4, 'big') + b''.join(
    inet_pton(socket.AF_INET6, '2001:db8:e::%x' % (i + 1)) for i in range(127))
sendp(ra('fe80::dead', Raw(big), life=0), iface='eth0')
p = ICMPv6NDOptPrefixInfo(prefixlen=200, L=1, A=1, prefix='2001:db8:bad::')
sendp(ra('fe80::dead', p, life=0), iface='eth0')
"
# The medium-preference flood: 1000 sources, each with its MAC.
flood() {
  scapy "
pk = [ra('fe80::1:%x' % i, ICMPv6NDOptSrcLLAddr(lladdr='02:00:5e:01:%02x:%02x' % (i >> 8, i & 255)))
      for i in range($1, $1 + 1000)]
sendp(pk, iface='eth0')
"
}
flood 1
nl_until '[ "$(routers | wc -l)" = 16 ]' "routers after the flood: $(routers | wc -l)"
first="^fe80::1:1 stale 02:00:5e:01:00:01, pref 0, "
routers | head -n 1 | grep -q "$first" || nl_die "first router: $(routers | head -n 3)"
before=$(rss)
flood 1001
# Wait for the last of them to have been read: an advertisement of a
# known router that changes what "router" shows (its preference).
scapy "sendp(ra('fe80::1:1', ICMPv6NDOptSrcLLAddr(lladdr='02:00:5e:01:00:01'), prf=1), iface='eth0')"
nl_until 'routers | head -n 1 | grep -q "^fe80::1:1 stale 02:00:5e:01:00:01, pref 1, "' "first router: $(routers | head -n 3)"
[ "$(routers | wc -l)" = 16 ] || nl_die "routers after the second flood: $(routers | wc -l)"
after=$(rss)
echo "measured: knoltd resident $before kB before the second flood, $after kB after"

# Neighbour solicitations from 2000 sources.
scapy "
pk = [Ether(src=me, dst='33:33:ff:00:02:02') / IPv6(src='2001:db8:ab::%x' % (i + 1), dst='ff02::1:ff00:202', hlim=255) /
      ICMPv6ND_NS(tgt='$OURLL') / ICMPv6NDOptSrcLLAddr(lladdr='02:00:5e:02:%02x:%02x' % (i >> 8, i & 255))
      for i in range(2000)]
sendp(pk, iface='eth0')
sendp(ra('fe80::1:1', ICMPv6NDOptSrcLLAddr(lladdr='02:00:5e:01:00:01'), prf=-1 & 3), iface='eth0')
"
nl_until 'routers | grep -q "^fe80::1:1 stale 02:00:5e:01:00:01, pref -1, "' "first router: $(routers | head -n 3)"
n=$(ws_proc ip6_ndisc neighbour | wc -l)
[ "$n" -le 1024 ] || nl_die "$n neighbours"
ws_proc ip6_ndisc neighbour | grep -q "^fe80::1:1 stale 02:00:5e:01:00:01 inuse [0-9]*, router" ||
  nl_die "the first router's neighbour: $(ws_proc ip6_ndisc neighbour | head -n 3)"
ws_proc ip6_ndisc prefixes | grep -q bad && nl_die "prefixes: $(ws_proc ip6_ndisc prefixes)"

exec 3>&-
nl_until 'grep -q "u32 31, u32 1, ip6 2001:db8:e:0:0:0:0:3," "$d/session.out"' "no third server of the long RDNSS:" "$d/session.out"
ws_end
recs=$(grep "code 'D'" "$d/session.out" | sed 's/.*| //')
grep -qF "u32 31, u32 1, ip6 2001:db8:d:0:0:0:0:1, u32 600" <<<"$recs" || nl_die "no server of the short RDNSS: $recs"
grep -qF "ip6 2001:db8:e:0:0:0:0:4," <<<"$recs" && nl_die "a fourth server: $recs"
grep -q "u32 46," <<<"$recs" && nl_die "an MTU was taken: $recs"
grep -q "2001:db8:bad:" <<<"$recs" && nl_die "an address of the length-200 prefix: $recs"
echo ok
