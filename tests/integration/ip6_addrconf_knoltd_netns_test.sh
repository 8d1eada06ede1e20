#!/bin/bash
# The first WAN connection over a raw-IP wire: knoltd's wan0 a TUN in
# namespace W (--ip), bound to a slot of encapsulation 8, the interface in
# IPv6 mode native. radvd on W's wan0 (fe80::1, no source link-layer
# option, prefix 2001:db8:aa::/64, MTU 1480, three RDNSS servers) answers
# our router solicitation: the session shows the address ('D' 29), the MTU
# ('D' 46) and the servers ('D' 31); the pipe's "global" shows "IPv6 MTU
# (RA)" 1480 and the advertisement's flags; knoltd stops without leaks.
# Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
. "$(dirname "$0")/wan_session_lib.sh"
nl_init r
nl_need radvd

nl_ns W W
nl_ns L L
nl_knoltd -- --ip wan0,netns=$W --lan-tun 'lan*',netns=$L
nl_until 'ip -n $W link show wan0 >/dev/null 2>&1' "no wan0 in W"
ip -n "$W" link set wan0 up
ip -n "$W" addr add 192.0.2.1/24 dev wan0
ip -n "$W" -6 addr add fe80::1/64 dev wan0 nodad
ip netns exec "$W" sysctl -qw net.ipv6.conf.all.forwarding=1

d=$NL_DIR
cat >"$d/radvd.conf" <<'EOF'
interface wan0 {
  AdvSendAdvert on;
  MinRtrAdvInterval 3;
  MaxRtrAdvInterval 4;
  AdvOtherConfigFlag on;
  AdvSourceLLAddress off;
  AdvLinkMTU 1480;
  prefix 2001:db8:aa::/64 { AdvOnLink on; AdvAutonomous on; };
  RDNSS 2001:db8:d::1 2001:db8:d::2 2001:db8:d::3 { AdvRDNSSLifetime 600; };
};
EOF
nl_bg ip netns exec "$W" radvd -n -C "$d/radvd.conf" -p "$d/radvd.pid" -m stderr 2>"$d/radvd.log"
nl_until '[ -s "$d/radvd.pid" ]' "radvd did not start: $(cat "$d/radvd.log")"

printf 'name = "lan0"\nipaddr = 192.168.178.1\nnetmask = 255.255.255.0\n' >"$d/lan.cfg"
printf 'name = "internet"\nenabled = 1\ndsl_encap = 8\ndisable_ondemand = 1\n' >"$d/wan.cfg"
: >"$d/srv.cfg"
idx=$(nl_ctl netdev list | awk '$1 == "wan0" { print $3 }')
[ -n "$idx" ] || nl_die "no wan0 in knoltd"
ws_open
ws_cmd "knolt vcc_alloc name=wan encap=8"
ws_cmd "knolt vcc_attach_ethdev vcc=0 ifindex=$idx encap=8"
ws_cmd "knolt iface_create iface=0 cfg=@wan lan=@lan srv=@srv ipv6mode=2 --cfg @wan=QN4CFG.dslifaceconfig:$d/wan.cfg $WS_CFGS"
ws_cmd "knolt set_mac iface=0 mac1=$WS_MAC mac2=$WS_MAC"
ws_cmd "knolt iface_attach_vcc iface=0 vcc=0"
# A raw-IP link has no MAC to make the link-local address of: the daemon
# gives it (here the one an Ethernet link would make of $WS_MAC).
ws_cmd "knolt set_linklocal iface=0 addr=fe80::24b:ff:fe00:202"
ws_cmd "knolt set_manual_addresses iface=0 addr=192.0.2.2 netmask=255.255.255.0 gateway=192.0.2.1"
ws_cmd "knolt sync_showtime sync_group=0 showtime=1"
ws_cmd "knolt finish_setup value=0"
ws_cmd "knolt connect value=0"

global() { nl_ctl proc cat knolt/dsliface/internet/datapipe/global; }
nl_until 'global | grep -q "^IPv6 MTU (RA) *: 1480$"' "no RA MTU: $(global | grep "^IPv6") $(cat "$d/radvd.log")"
global | grep -q "^IPv6 ra flags *: other$" || nl_die "ra flags: $(global | grep "^IPv6")"
global >"$d/global"

# The records come out once the session's input has ended.
exec 3>&-
for code in 29 46 31; do
  nl_until 'grep -q "code .D.* | u32 $code," "$d/session.out"' "no record 'D' $code:" "$d/session.out"
done
ws_end
recs=$(grep "code 'D'" "$d/session.out" | sed 's/.*| //')
# 'D' 29: the address from the prefix and the link-local identifier, with
# radvd's lifetimes; 'D' 46: the MTU; 'D' 31: the three servers.
for want in "u32 29, ip6 2001:db8:aa:0:24b:ff:fe00:202, u32 64, u32 86400, u32 14400" "u32 46, u32 1480"; do
  grep -qF "$want" <<<"$recs" || nl_die "no '$want': $recs"
done
for s in 1 2 3; do
  # The record writes every group of the address.
  grep -qF "u32 31, u32 1, ip6 2001:db8:d:0:0:0:0:$s, u32 600" <<<"$recs" || nl_die "no 'D' 31 with 2001:db8:d::$s: $recs"
done
echo ok
