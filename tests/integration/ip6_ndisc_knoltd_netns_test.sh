#!/bin/bash
# Router discovery on an Ethernet WAN: knoltd's wan0 a TAP in W, a port of
# W's bridge br0 beside two routers' namespaces R1 and R2, each running
# radvd (Prf high in R1, medium in R2; both 2001:db8:ab::/64 with A and L,
# an RDNSS server, MTU 1480, their link-layer addresses). The interface in
# IPv6 mode native: our solicitation carries our link-layer address and R1
# answers it by unicast at once (the delay is printed); "router" lists
# both by preference with their MACs, "prefixes" the /64 with its timer;
# the DHCPv6 client solicits once addrconf is ok; the session reports the
# gateway MAC ('D' 56, source 1) of R1 and the address ('D' 29). R1's
# radvd stopping (its last advertisement has lifetime 0) removes it at once.
# Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
. "$(dirname "$0")/wan_session_lib.sh"
nl_init n
nl_need radvd tshark

R1MAC=02:00:5e:00:0a:01
R2MAC=02:00:5e:00:0a:02
ws_start
ws_bridge R1 R1 $R1MAC 192.0.2.11/24
ws_bridge_port R2 R2 $R2MAC 192.0.2.12/24
# Only the routers speak IPv6 on the link besides us.
ip netns exec "$W" sysctl -qw net.ipv6.conf.br0.disable_ipv6=1
d=$NL_DIR
for r in 1 2; do
  ns=R$r
  ns=${!ns}
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.forwarding=1
  nl_until '[ -n "$(ip -n $ns -6 addr show dev eth0 scope link)" ] && ! ip -n $ns -6 addr show dev eth0 | grep -q tentative' \
    "no link-local address in $ns"
  pref=$([ $r = 1 ] && echo high || echo medium)
  cat >"$d/radvd$r.conf" <<EOF
interface eth0 {
  AdvSendAdvert on;
  MinRtrAdvInterval 60;
  MaxRtrAdvInterval 90;
  AdvDefaultPreference $pref;
  AdvSourceLLAddress on;
  AdvLinkMTU 1480;
  prefix 2001:db8:ab::/64 { AdvOnLink on; AdvAutonomous on; };
  RDNSS 2001:db8:d::$r { AdvRDNSSLifetime 600; };
};
EOF
done
R1LL=fe80::5eff:fe00:a01
R2LL=fe80::5eff:fe00:a02
# R1's link: everything of neighbour discovery and DHCPv6.
nl_bg timeout $((90 * NL_SLOW)) ip netns exec "$R1" tshark -n -i eth0 -w "$d/r1.pcap" -f "icmp6 or udp port 547"
cap=$NL_LAST
nl_capture_live "$d/r1.pcap" "ip netns exec $R1 ping -6 -c 1 -W 1 ff02::1%eth0"
for r in 1 2; do
  ns=R$r
  nl_bg ip netns exec "${!ns}" radvd -n -C "$d/radvd$r.conf" -p "$d/radvd$r.pid" -m stderr 2>"$d/radvd$r.log"
  eval "RADVD$r=\$NL_LAST"
  nl_until '[ -s "$d/radvd$r.pid" ]' "radvd $r did not start: $(cat "$d/radvd$r.log")"
done

ws_native_connect

# Our solicitation with our link-layer address, and R1's unicast answer.
rs="icmpv6.type == 133 && eth.src == $WS_MAC && icmpv6.opt.linkaddr == $WS_MAC"
nl_until_captured "$d/r1.pcap" "$rs"
OURLL=$(tshark -n -r "$d/r1.pcap" -Y "$rs" -T fields -e ipv6.src | head -n 1)
[ "${OURLL#fe80::}" != "$OURLL" ] || nl_die "our solicitation's source: '$OURLL'"
ura="icmpv6.type == 134 && ipv6.src == $R1LL && ipv6.dst == $OURLL && eth.dst == $WS_MAC"
nl_until_captured "$d/r1.pcap" "$ura"
t_rs=$(tshark -n -r "$d/r1.pcap" -Y "$rs" -T fields -e frame.time_epoch | head -n 1)
t_ra=$(tshark -n -r "$d/r1.pcap" -Y "$ura" -T fields -e frame.time_epoch | head -n 1)
delay=$(awk -v a="$t_rs" -v b="$t_ra" 'BEGIN { printf "%.4f", b - a }')
echo "measured: R1's unicast advertisement ${delay} s after our solicitation"
awk -v x="$delay" 'BEGIN { exit !(x >= 0 && x < 4) }' || nl_die "the unicast answer came ${delay} s after the solicitation"

# Both routers by preference, with their link-layer addresses.
routers() { ws_proc ip6_ndisc router; }
nl_until '[ "$(routers | wc -l)" = 2 ]' "routers: $(routers)"
routers | sed -n 1p | grep -q "^$R1LL stale $R1MAC, pref 1, inuse [0-9]*, timer in [0-9]* secs$" || nl_die "router 1: $(routers)"
routers | sed -n 2p | grep -q "^$R2LL stale $R2MAC, pref 0, inuse [0-9]*, timer in [0-9]* secs$" || nl_die "router 2: $(routers)"
ws_proc ip6_ndisc prefixes | grep -qx "2001:db8:ab::/64 onlink, timer in [0-9]* secs" ||
  nl_die "prefixes: $(ws_proc ip6_ndisc prefixes)"
ws_proc ip6_ndisc neighbour | grep -q "^$R1LL stale $R1MAC inuse [0-9]*, router" || nl_die "neighbours: $(ws_proc ip6_ndisc neighbour)"
# Addrconf ok: the DHCPv6 client solicits.
nl_until_captured "$d/r1.pcap" "dhcpv6.msgtype == 1 && eth.src == $WS_MAC"

# R1's radvd ends with an advertisement of lifetime 0: R1 goes at once.
kill -TERM "$RADVD1"
nl_wait_pid "$RADVD1" 20
nl_until_captured "$d/r1.pcap" "icmpv6.type == 134 && ipv6.src == $R1LL && icmpv6.nd.ra.router_lifetime == 0"
nl_until '[ "$(routers | wc -l)" = 1 ]' "R1 not removed: $(routers)"
routers | grep -q "^$R2LL " || nl_die "routers after R1: $(routers)"

# The records come out once the session's input has ended.
exec 3>&-
for want in "u32 56, mac $R1MAC, u32 1" "u32 29, ip6 2001:db8:ab:"; do
  nl_until 'grep -qF "$want" "$d/session.out"' "no record '$want':" "$d/session.out"
done
ws_end
recs=$(grep "code 'D'" "$d/session.out" | sed 's/.*| //')
grep -qF "u32 56, mac $R1MAC, u32 1" <<<"$recs" || nl_die "no gateway MAC of R1: $recs"
ifid=${OURLL#fe80::}
grep -qE "u32 29, ip6 2001:db8:ab:0:[0-9a-f:]*, u32 64," <<<"$recs" || nl_die "no address record: $recs"
addr=$(grep -oE "u32 29, ip6 2001:db8:ab:0:[0-9a-f:]*" <<<"$recs" | head -n 1 | sed 's/.*ip6 //')
echo "address $addr, link-local $OURLL"
[ "$(printf '%s' "$addr" | sed 's/^2001:db8:ab:0://; s/\(^\|:\)0*\([0-9a-f]\)/\1\2/g')" = "$(printf '%s' "$ifid" | sed 's/\(^\|:\)0*\([0-9a-f]\)/\1\2/g')" ] ||
  nl_die "the address $addr is not the prefix and our identifier $ifid"
echo ok
