#!/bin/bash
# Next hops and redirects on an Ethernet WAN, through knoltd: wan0 a TAP
# port of W's bridge br0 beside router R (radvd: the on-link
# 2001:db8:ab::/64; R forwards to host S on 2001:db8:5::/64 behind it) and
# host H. L's kernel holds our global address on lan0, as the router's own
# stack does. H's and W's pings to it are answered; L's pings to S go to
# R's MAC (the default router's neighbour for an off-link destination).
# Redirects for S sent by scapy on H: one from H (not S's first hop) is
# refused naming R and its MAC; one from R whose target is a destination
# itself makes it on-link and adds no router; one from R to H as the
# better first hop moves S's destination to H's MAC. Then H holds our
# link-local address: our next detection reports it and the IPv6 chain
# goes down. tshark decodes each redirect.
# Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
. "$(dirname "$0")/wan_session_lib.sh"
nl_init rd
nl_need radvd tshark ping scapy

RMAC=02:00:5e:00:0c:01
HMAC=02:00:5e:00:0c:07
S_ADDR=2001:db8:5::2
ws_start
ws_bridge R R $RMAC 192.0.2.11/24
ws_bridge_port H H $HMAC 192.0.2.17/24
d=$NL_DIR
# S behind R.
nl_ns S S
ip -n "$R" link add eth1 type veth peer name eth0 netns "$S"
ip -n "$R" link set eth1 up
ip -n "$S" link set eth0 up
ip -n "$R" -6 addr add 2001:db8:5::1/64 dev eth1 nodad
ip -n "$R" -6 addr add 2001:db8:ab::1/64 dev eth0 nodad
ip -n "$S" -6 addr add $S_ADDR/64 dev eth0 nodad
ip -n "$S" -6 route add default via 2001:db8:5::1
ip netns exec "$R" sysctl -qw net.ipv6.conf.all.forwarding=1
ip netns exec "$H" sysctl -qw net.ipv6.conf.eth0.accept_redirects=0
for ns in "$R" "$H"; do
  nl_until '[ -n "$(ip -n $ns -6 addr show dev eth0 scope link)" ] && ! ip -n $ns -6 addr show dev eth0 | grep -q tentative' \
    "no link-local address in $ns"
done
RLL=fe80::5eff:fe00:c01
HLL=fe80::5eff:fe00:c07
nl_bg timeout $((120 * NL_SLOW)) ip netns exec "$H" tshark -n -i eth0 -w "$d/h.pcap" -f icmp6
nl_capture_live "$d/h.pcap" "ip netns exec $H ping -6 -c 1 -W 1 ff02::1%eth0"
ws_radvd "$R"
for ns in "$H" "$W"; do
  dev=eth0
  [ "$ns" = "$W" ] && dev=br0
  nl_until '[ -n "$(ip -n $ns -6 addr show dev $dev scope global)" ] && ! ip -n $ns -6 addr show dev $dev scope global | grep -q tentative' \
    "$ns formed no address: $(ip -n "$ns" -6 addr show dev $dev)"
done

ws_native_connect
ws_native_up "$d/h.pcap"
nl_until 'ws_proc ip6_ndisc router | grep -q "^$RLL "' "routers: $(ws_proc ip6_ndisc router)"
echo "ours: $OURLL $GUA"

ip -n "$L" link set lan0 up
ip -n "$L" -6 addr add "$GUA/128" dev lan0 nodad
ip -n "$L" -6 route add default dev lan0
# H's and W's pings to our global address.
nl_ping "$H" "$GUA" 3 >"$d/hping.out" 2>&1 || nl_die "H's ping to us: $(cat "$d/hping.out")"
ip -n "$H" -6 neigh show "$GUA" dev eth0 | grep -q "lladdr $WS_MAC .*REACHABLE" ||
  nl_die "H's entry for us: $(ip -n "$H" -6 neigh show dev eth0)"
nl_ping "$W" "$GUA" 3 >"$d/wping.out" 2>&1 || nl_die "W's ping to us: $(cat "$d/wping.out")"
# L's pings to S through R.
ip netns exec "$L" ping -6 -c 2 -W 3 -I "$GUA" $S_ADDR >"$d/sping.out" 2>&1 || nl_die "L's ping to S: $(cat "$d/sping.out")"
ws_proc ip6_ndisc destinations | grep -q "^$S_ADDR [a-z]* $RMAC " || nl_die "destinations: $(ws_proc ip6_ndisc destinations)"
# A destination of its own for the on-link redirect (R answers it unreachable).
ip netns exec "$L" ping -6 -c 1 -W 1 -I "$GUA" 2001:db8:6::9 >/dev/null 2>&1
nl_until 'ws_proc ip6_ndisc destinations | grep -q "^2001:db8:6::9 "' "destinations: $(ws_proc ip6_ndisc destinations)"

redirect() {
  nl_scapy "$H" "
from scapy.all import *
conf.verb = 0
p = Ether(src='$HMAC', dst='$WS_MAC') / IPv6(src='$1', dst='$OURLL', hlim=255) / ICMPv6ND_Redirect(tgt='$2', dst='$3') / ICMPv6NDOptDstLLAddr(lladdr='$HMAC')
sendp(p, iface='eth0')
" || nl_die "scapy: redirect $*"
  nl_until_captured "$d/h.pcap" "icmpv6.type == 137 && ipv6.src == $1 && icmpv6.rd.na.destination_address == $3 && icmpv6.nd.rd.target_address == $2 && icmpv6.opt.linkaddr == $HMAC && icmpv6.checksum.status == 1"
}
# Not from S's first hop: refused, naming it.
redirect "$HLL" "$HLL" $S_ADDR
nl_until 'grep -q "ndisc_recv_redirect: $HLL is not first-hop router for $S_ADDR (first-hop router is $RLL (LLA $RMAC))" "$d/knoltd.log"' \
  "no refusal:" "$d/knoltd.log"
ws_proc ip6_ndisc destinations | grep -q "^$S_ADDR [a-z]* $RMAC " || nl_die "destinations: $(ws_proc ip6_ndisc destinations)"
# Target the destination itself: on-link at H's MAC, no router added.
redirect "$RLL" 2001:db8:6::9 2001:db8:6::9
nl_until 'ws_proc ip6_ndisc destinations | grep -q "^2001:db8:6::9 [a-z]* $HMAC "' "destinations: $(ws_proc ip6_ndisc destinations)"
ws_proc ip6_ndisc router | grep -q "2001:db8:6::9" && nl_die "routers: $(ws_proc ip6_ndisc router)"
# From R to H as the better first hop: S's packets go to H's MAC.
redirect "$RLL" "$HLL" $S_ADDR
nl_until 'ws_proc ip6_ndisc destinations | grep -q "^$S_ADDR [a-z]* $HMAC "' "destinations: $(ws_proc ip6_ndisc destinations)"
cnt() { tshark -n -r "$d/h.pcap" -Y "icmpv6.type == 128 && eth.src == $WS_MAC && eth.dst == $HMAC && ipv6.dst == $S_ADDR" 2>/dev/null | wc -l; }
before=$(cnt)
ip netns exec "$L" ping -6 -c 1 -W 1 -I "$GUA" $S_ADDR >/dev/null 2>&1
nl_until '[ "$(cnt)" -gt "$before" ]' "no echo request to S by H's MAC"

# H holds our link-local address: our next detection reports it and the
# control takes the IPv6 chain down (0x6007), which without it comes up.
state() { ws_proc datapipe global | sed -n 's/^IPv6 State *: //p'; }
nl_until '[ "$(state)" = connected ]' "IPv6 state: $(state)"
ip -n "$H" -6 addr add "$OURLL/64" dev eth0 nodad
ws_cmd "knolt disconnect value=0"
ws_cmd "knolt connect value=0"
nl_until 'grep -q "DAD: $OURLL duplicate" "$d/knoltd.log"' "no duplicate reported:" "$d/knoltd.log"
nl_until '[ "$(state)" = disconnected ]' "IPv6 state: $(state)"
ws_end
echo ok
