#!/bin/bash
# Neighbour solicitations and advertisements on an Ethernet WAN, through
# knoltd: wan0 a TAP port of W's bridge br0 beside router R (radvd: the
# on-link 2001:db8:ab::/64 with A and L) and host H on the same link. The
# interface in IPv6 mode native probes its link-local address once (a
# solicitation from :: without link-layer option), then takes R's prefix.
# L's kernel holds our global address on lan0, as the router's own stack
# does: H's pings to it are answered, so H resolved us (its entry for us
# REACHABLE, our unicast advertisement with S and O) and we learned H (in
# "neighbour" with its MAC); L's pings to H from that address come back
# through the destination cache, whose probe of H is our solicitation with
# our link-layer address. H probing for our
# link-local address fails its detection on our advertisement; H holding
# it makes our next detection report the duplicate. tshark decodes each
# message.
# Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
. "$(dirname "$0")/wan_session_lib.sh"
nl_init ns
nl_need radvd tshark ping

RMAC=02:00:5e:00:0b:01
HMAC=02:00:5e:00:0b:07
ws_start
ws_bridge R R $RMAC 192.0.2.11/24
ws_bridge_port H H $HMAC 192.0.2.17/24
ip netns exec "$W" sysctl -qw net.ipv6.conf.br0.disable_ipv6=1
d=$NL_DIR
ip netns exec "$R" sysctl -qw net.ipv6.conf.all.forwarding=1
for ns in "$R" "$H"; do
  nl_until '[ -n "$(ip -n $ns -6 addr show dev eth0 scope link)" ] && ! ip -n $ns -6 addr show dev eth0 | grep -q tentative' \
    "no link-local address in $ns"
done
RLL=fe80::5eff:fe00:b01
# H's side of the link: everything of ICMPv6.
nl_bg timeout $((90 * NL_SLOW)) ip netns exec "$H" tshark -n -i eth0 -w "$d/h.pcap" -f icmp6
nl_capture_live "$d/h.pcap" "ip netns exec $H ping -6 -c 1 -W 1 ff02::1%eth0"
ws_radvd "$R"
# Its global address past its own detection: H's packets and
# solicitations come from it, not from its link-local address.
nl_until '[ -n "$(ip -n $H -6 addr show dev eth0 scope global)" ] && ! ip -n $H -6 addr show dev eth0 scope global | grep -q tentative' \
  "H formed no address: $(ip -n "$H" -6 addr show dev eth0)"
HGUA=$(ip -n "$H" -6 addr show dev eth0 scope global | awk '/inet6/ { sub("/.*", "", $2); print $2; exit }')

ws_native_connect

# The probe: to our solicited-node group from ::, no option, 24 bytes.
probe="icmpv6.type == 135 && ipv6.src == :: && eth.src == $WS_MAC"
nl_until_captured "$d/h.pcap" "$probe"
OURLL=$(tshark -n -r "$d/h.pcap" -Y "$probe" -T fields -e icmpv6.nd.ns.target_address | head -n 1)
[ "${OURLL#fe80::}" != "$OURLL" ] || nl_die "the probe's target: '$OURLL'"
line=$(tshark -n -r "$d/h.pcap" -Y "$probe" -T fields -e ipv6.dst -e ipv6.plen -e icmpv6.checksum.status -e icmpv6.opt.type | head -n 1)
sn=$(tshark -n -r "$d/h.pcap" -Y "$probe" -T fields -e ipv6.dst | head -n 1)
case "$sn" in ff02::1:ff*) ;; *) nl_die "probe to $sn" ;; esac
ws_expect "the probe" "$(cut -f2- <<<"$line")" "$(printf '24\t1\t')"
# Our router solicitation follows detection, from the link-local address.
nl_until_captured "$d/h.pcap" "icmpv6.type == 133 && ipv6.src == $OURLL"
nl_until '[ "$(ws_proc ip6_ndisc dad)" = complete ]' "dad: $(ws_proc ip6_ndisc dad)"
nl_until 'ws_proc ip6_ndisc prefixes | grep -q "^2001:db8:ab::/64 onlink"' "prefixes: $(ws_proc ip6_ndisc prefixes)"
GUA=2001:db8:ab:0:${OURLL#fe80::}
echo "ours: $OURLL $GUA; H: $HGUA"

# L's stack owns our global address; H pings it.
ip -n "$L" link set lan0 up
ip -n "$L" -6 addr add "$GUA/128" dev lan0 nodad
ip -n "$L" -6 route add default dev lan0
ip netns exec "$H" ping -6 -c 3 -W 3 "$GUA" >"$d/hping.out" 2>&1 || nl_die "H's ping to us: $(cat "$d/hping.out")"
ip -n "$H" -6 neigh show "$GUA" dev eth0 | grep -q "lladdr $WS_MAC .*REACHABLE" ||
  nl_die "H's entry for us: $(ip -n "$H" -6 neigh show dev eth0)"
ws_proc ip6_ndisc neighbour | grep -q "^$HGUA [a-z]* $HMAC " || nl_die "our neighbours: $(ws_proc ip6_ndisc neighbour)"
# Our answer to H's solicitation.
na="icmpv6.type == 136 && eth.src == $WS_MAC && ipv6.src == $GUA && icmpv6.nd.na.target_address == $GUA"
nl_until_captured "$d/h.pcap" "$na && icmpv6.nd.na.flag.s == 1 && icmpv6.nd.na.flag.o == 1 && icmpv6.opt.linkaddr == $WS_MAC && icmpv6.checksum.status == 1"
# L's pings to H leave from our address, resolved by the destination cache.
ip netns exec "$L" ping -6 -c 2 -W 3 -I "$GUA" "$HGUA" >"$d/lping.out" 2>&1 || nl_die "L's ping to H: $(cat "$d/lping.out")"
ws_proc ip6_ndisc destinations | grep -q "^$HGUA [a-z]* $HMAC " || nl_die "destinations: $(ws_proc ip6_ndisc destinations)"
# H was learned stale from its solicitation: our first packet to it starts
# the delay, and the probe that follows is our own solicitation of H.
nl_until_captured "$d/h.pcap" "icmpv6.type == 135 && eth.src == $WS_MAC && icmpv6.nd.ns.target_address == $HGUA && icmpv6.opt.linkaddr == $WS_MAC && icmpv6.checksum.status == 1"

# A host probing for our link-local address gets our advertisement (to all
# nodes, override set) and fails its detection.
ip netns exec "$H" sysctl -qw net.ipv6.conf.eth0.dad_transmits=1 net.ipv6.conf.eth0.accept_dad=1
ip -n "$H" -6 addr add "$OURLL/64" dev eth0
nl_until 'ip -n "$H" -6 addr show dev eth0 | grep -q "$OURLL/64 .*dadfailed"' "H's address: $(ip -n "$H" -6 addr show dev eth0)"
nl_until_captured "$d/h.pcap" "icmpv6.type == 136 && eth.src == $WS_MAC && ipv6.dst == ff02::1 && icmpv6.nd.na.target_address == $OURLL && icmpv6.nd.na.flag.o == 1 && icmpv6.nd.na.flag.s == 0"
ip -n "$H" -6 addr del "$OURLL/64" dev eth0

# A host holding our link-local address: our next detection reports it
# (0x6007, on which the control disconnects the IPv6 chain).
ip -n "$H" -6 addr add "$OURLL/64" dev eth0 nodad
ws_cmd "knolt disconnect value=0"
ws_cmd "knolt connect value=0"
dup="icmpv6.type == 136 && eth.src == $HMAC && icmpv6.nd.na.target_address == $OURLL"
nl_until_captured "$d/h.pcap" "$dup"
nl_until 'grep -q "DAD: $OURLL duplicate" "$d/knoltd.log"' "no duplicate reported:" "$d/knoltd.log"
grep "DAD: $OURLL duplicate" "$d/knoltd.log" | head -n 1
ws_end
echo ok
