#!/bin/bash
# Router solicitations without our link-layer address, through knoltd on an
# Ethernet WAN (the interface's modem flag 1): radvd in R, on W's bridge,
# must resolve us before it can answer by unicast: we answer its
# solicitation (unicast, S and O, our link-layer address), its entry for us
# becomes REACHABLE and its unicast advertisement reaches us; the pipe is
# configured (R listed as router). Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
. "$(dirname "$0")/wan_session_lib.sh"
nl_init o
nl_need radvd tshark

RMAC=02:00:5e:00:0c:01
RLL=fe80::5eff:fe00:c01
ws_start
ws_bridge R R $RMAC 192.0.2.11/24
ip netns exec "$W" sysctl -qw net.ipv6.conf.br0.disable_ipv6=1
ip netns exec "$R" sysctl -qw net.ipv6.conf.all.forwarding=1
nl_until '[ -n "$(ip -n $R -6 addr show dev eth0 scope link)" ] && ! ip -n $R -6 addr show dev eth0 | grep -q tentative' \
  "no link-local address in R"
d=$NL_DIR
cat >"$d/radvd.conf" <<EOF
interface eth0 {
  AdvSendAdvert on;
  MinRtrAdvInterval 3;
  MaxRtrAdvInterval 4;
  AdvSourceLLAddress on;
  prefix 2001:db8:ab::/64 { AdvOnLink on; AdvAutonomous on; };
};
EOF
nl_bg timeout $((90 * NL_SLOW)) ip netns exec "$R" tshark -n -i eth0 -w "$d/r.pcap" -f "icmp6"
nl_capture_live "$d/r.pcap" "ip netns exec $R ping -6 -c 1 -W 1 ff02::1%eth0"
nl_bg ip netns exec "$R" radvd -n -C "$d/radvd.conf" -p "$d/radvd.pid" -m stderr 2>"$d/radvd.log"
nl_until '[ -s "$d/radvd.pid" ]' "radvd did not start: $(cat "$d/radvd.log")"

ws_native_connect 2 "knolt set_modem_flags iface=0 flags=1"

# Our solicitation: 48 bytes of IPv6, no option.
rs="icmpv6.type == 133 && eth.src == $WS_MAC"
nl_until_captured "$d/r.pcap" "$rs"
[ "$(tshark -n -r "$d/r.pcap" -Y "$rs && !icmpv6.opt && ipv6.plen == 8" 2>/dev/null | wc -l)" -ge 1 ] ||
  nl_die "our solicitation: $(tshark -n -r "$d/r.pcap" -Y "$rs" -V 2>&1 | tail -n 20)"
OURLL=$(tshark -n -r "$d/r.pcap" -Y "$rs" -T fields -e ipv6.src | head -n 1)
# R resolves us for its unicast answer: our advertisement answers it.
nl_until_captured "$d/r.pcap" "icmpv6.type == 135 && ipv6.src == $RLL && icmpv6.nd.ns.target_address == $OURLL"
nl_until_captured "$d/r.pcap" "icmpv6.type == 136 && eth.src == $WS_MAC && ipv6.dst == $RLL && icmpv6.nd.na.target_address == $OURLL && icmpv6.nd.na.flag.s == 1 && icmpv6.nd.na.flag.o == 1 && icmpv6.opt.linkaddr == $WS_MAC && icmpv6.checksum.status == 1"
nl_until 'ip -n "$R" neigh show "$OURLL" dev eth0 | grep -qE "REACHABLE|STALE|DELAY"' "R's entry of us: $(ip -n "$R" neigh show dev eth0)"
nl_until_captured "$d/r.pcap" "icmpv6.type == 134 && ipv6.dst == $OURLL && eth.dst == $WS_MAC"
# The pipe is configured.
nl_until 'ws_proc ip6_ndisc router | grep -q "^$RLL stale $RMAC, pref 0, "' "routers: $(ws_proc ip6_ndisc router)"
ws_end
echo ok
