#!/bin/bash
# The caches of neighbour discovery under load, through knoltd: wan0 a TAP
# port of W's bridge br0 beside router R (radvd: the on-link
# 2001:db8:ab::/64) and host H. L's kernel holds our global address. L
# sends to 10000 addresses of the on-link /64 while W sends 10000
# solicitations for our address from random sources of it: the cache keeps
# at most 1024 neighbours and 2048 destinations, and L's pings to H are
# answered throughout (every round of three). After a flush (disconnect) both tables are empty;
# knoltd's resident memory before, at the peak and after is printed.
# knoltd is the sanitizer build: an over-read ends it; it stops without
# leaks. Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
. "$(dirname "$0")/wan_session_lib.sh"
nl_init ex
nl_need radvd tshark ping scapy

RMAC=02:00:5e:00:0d:01
HMAC=02:00:5e:00:0d:07
ws_start
ws_bridge R R $RMAC 192.0.2.11/24
ws_bridge_port H H $HMAC 192.0.2.17/24
d=$NL_DIR
ip netns exec "$R" sysctl -qw net.ipv6.conf.all.forwarding=1
for ns in "$R" "$H"; do
  nl_until '[ -n "$(ip -n $ns -6 addr show dev eth0 scope link)" ] && ! ip -n $ns -6 addr show dev eth0 | grep -q tentative' \
    "no link-local address in $ns"
done
nl_bg timeout $((120 * NL_SLOW)) ip netns exec "$H" tshark -n -i eth0 -w "$d/h.pcap" -f icmp6
nl_capture_live "$d/h.pcap" "ip netns exec $H ping -6 -c 1 -W 1 ff02::1%eth0"
ws_radvd "$R"
nl_until '[ -n "$(ip -n $H -6 addr show dev eth0 scope global)" ] && ! ip -n $H -6 addr show dev eth0 scope global | grep -q tentative' \
  "H formed no address: $(ip -n "$H" -6 addr show dev eth0)"
HGUA=$(ip -n "$H" -6 addr show dev eth0 scope global | awk '/inet6/ { sub("/.*", "", $2); print $2; exit }')

ws_native_connect
ws_native_up "$d/h.pcap"
ip -n "$L" link set lan0 up
ip -n "$L" -6 addr add "$GUA/128" dev lan0 nodad
ip -n "$L" -6 route add default dev lan0
nl_ping "$L" "$HGUA" 2 >"$d/ping0.out" 2>&1 || nl_die "L's ping to H: $(cat "$d/ping0.out")"

rss() { awk '/^VmRSS/ { print $2 }' "/proc/$KNOLTD_PID/status"; }
neighbours() { ws_proc ip6_ndisc neighbour | wc -l; }
destinations() { ws_proc ip6_ndisc destinations | wc -l; }
before=$(rss)
# L's 10000 destinations and W's 10000 solicitations at once.
nl_scapy "$L" "
from scapy.all import *
conf.verb = 0
send([IPv6(src='$GUA', dst='2001:db8:ab::1:%x' % i) / UDP(sport=4000, dport=9) for i in range(10000)])
" >"$d/l.out" 2>&1 &
lpid=$!
nl_scapy "$W" "
from scapy.all import *
import random
conf.verb = 0
rnd = random.Random(7)
pk = []
for i in range(10000):
    src = '2001:db8:ab:0:%x:%x:%x:%x' % tuple(rnd.getrandbits(16) for _ in range(4))
    mac = '02:00:5f:%02x:%02x:%02x' % (rnd.getrandbits(8), rnd.getrandbits(8), rnd.getrandbits(8))
    pk.append(Ether(src=mac, dst='$WS_MAC') / IPv6(src=src, dst='$GUA', hlim=255) /
              ICMPv6ND_NS(tgt='$GUA') / ICMPv6NDOptSrcLLAddr(lladdr=mac))
sendp(pk, iface='br0')
" >"$d/w.out" 2>&1 &
wpid=$!
# Pings to H throughout: each round of three gets an answer (a single
# packet may be lost among the flood's on the link).
peak_n=0 peak_d=0 pings=0
while kill -0 $lpid 2>/dev/null || kill -0 $wpid 2>/dev/null; do
  nl_ping "$L" "$HGUA" 3 >"$d/ping.out" 2>&1 || nl_die "L's ping to H during the flood: $(cat "$d/ping.out")"
  pings=$((pings + 1))
  n=$(neighbours) dn=$(destinations)
  [ "$n" -gt "$peak_n" ] && peak_n=$n
  [ "$dn" -gt "$peak_d" ] && peak_d=$dn
done
wait $lpid || nl_die "L's scapy: $(cat "$d/l.out")"
wait $wpid || nl_die "W's scapy: $(cat "$d/w.out")"
n=$(neighbours) dn=$(destinations)
[ "$n" -gt "$peak_n" ] && peak_n=$n
[ "$dn" -gt "$peak_d" ] && peak_d=$dn
peak=$(rss)
echo "measured: at most $peak_n neighbours, $peak_d destinations; $pings rounds of pings answered during the flood"
[ "$peak_n" -le 1024 ] || nl_die "$peak_n neighbours"
[ "$peak_d" -le 2048 ] || nl_die "$peak_d destinations"
[ "$peak_d" -gt 1024 ] || nl_die "only $peak_d destinations: L's packets did not arrive"
nl_ping "$L" "$HGUA" 2 >"$d/ping1.out" 2>&1 || nl_die "L's ping to H after the flood: $(cat "$d/ping1.out")"

# The flush empties both tables.
ws_cmd "knolt disconnect value=0"
nl_until '[ "$(neighbours)" = 0 ] && [ "$(destinations)" = 0 ]' "after the flush: $(neighbours) neighbours, $(destinations) destinations"
echo "measured: knoltd resident $before kB before the flood, $peak kB after it, $(rss) kB after the flush"
ws_end
echo ok
