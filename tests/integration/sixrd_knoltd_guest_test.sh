#!/bin/bash
# IPv6 through 6rd, through knoltd, against a kernel 6rd border relay: the
# QEMU guest in role 6rd-br (192.0.2.1, a sit tunnel in 6rd mode for
# 2001:db8:6000::/40 with IPv4 mask length 8, 2001:db8:ffff::1 behind it)
# on W's bridge with knoltd's wan0. The README's WAN connection in IPv6 mode
# 6rd takes its address from kea-dhcp4 in W, whose option-6rd names mask 8,
# 2001:db8:6000::/40 and the relay 192.0.2.1: the tunnel comes up through
# the IPv6 control's sink with the delegated prefix 2001:db8:6000:202::/64
# ('D' 50) for the lease 192.0.2.2. L's lan0 takes an address of that
# prefix by hand, and its ping6 to 2001:db8:ffff::1 comes back through the
# guest's sit relay; knoltd ends without leaks.
# Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
. "$(dirname "$0")/wan_session_lib.sh"
. "$(dirname "$0")/guest_session_lib.sh"
nl_init r
nl_need kea-dhcp4 ping
GS_SECONDS=200 gs_start 6rd-br
# kea listens on W's own address on the bridge; the routers it names is
# the guest.
ip -n "$W" addr add 192.0.2.254/24 dev br0
d=$NL_DIR
cat >"$d/kea.json" <<EOF2
{"Dhcp4": {"interfaces-config": {"interfaces": ["br0"]},
  "lease-database": {"type": "memfile", "persist": true, "name": "$d/leases.csv"},
  "authoritative": true, "valid-lifetime": 600,
  "subnet4": [{"subnet": "192.0.2.0/24", "pools": [{"pool": "192.0.2.2 - 192.0.2.2"}],
    "option-data": [{"name": "routers", "data": "192.0.2.1"},
                    {"name": "option-6rd", "always-send": true, "data": "8, 40, 2001:db8:6000::, 192.0.2.1"}]}],
  "loggers": [{"name": "kea-dhcp4", "severity": "INFO",
               "output_options": [{"output": "$d/kea.log"}]}]}}
EOF2
nl_bg env KEA_PIDFILE_DIR="$d" KEA_LOCKFILE_DIR="$d" ip netns exec "$W" kea-dhcp4 -c "$d/kea.json" >"$d/kea.out" 2>&1
nl_until 'grep -q DHCP4_STARTED "$d/kea.log" 2>/dev/null' "kea did not start: $(cat "$d/kea.out")" "$d/kea.log"

printf 'name = "lan0"\nipaddr = 192.168.178.1\nnetmask = 255.255.255.0\n' >"$d/lan.cfg"
printf 'name = "internet"\nenabled = 1\ndsl_encap = 4\ndisable_ondemand = 1\netherencapcfg {\n  use_dhcp = 1\n}\n' >"$d/wan.cfg"
: >"$d/srv.cfg"
idx=$(nl_ctl netdev list | awk '$1 == "wan0" { print $3 }')
[ -n "$idx" ] || nl_die "no wan0 in knoltd"
ws_open
ws_cmd "knolt vcc_alloc name=wan encap=4"
ws_cmd "knolt vcc_attach_ethdev vcc=0 ifindex=$idx encap=4"
ws_cmd "knolt iface_create iface=0 cfg=@wan lan=@lan srv=@srv ipv6mode=7 --cfg @wan=QN4CFG.dslifaceconfig:$d/wan.cfg $WS_CFGS"
ws_cmd "knolt set_mac iface=0 mac1=$WS_MAC mac2=$WS_MAC"
ws_cmd "knolt iface_attach_vcc iface=0 vcc=0"
ws_cmd "knolt sync_showtime sync_group=0 showtime=1"
ws_cmd "knolt finish_setup value=0"
ws_cmd "knolt connect value=0"
nl_wait_link "$L" lan0
ip -n "$L" addr add 192.168.178.2/24 dev lan0
nl_until 'grep -q "set_snd_ipaddr: 192.0.2.2" "$d/knoltd.log"' "no lease:" "$d/kea.log"
ip -n "$L" -6 addr add 2001:db8:6000:202::2/64 dev lan0 nodad
ip -n "$L" -6 route add default dev lan0

ok=
for i in 1 2 3 4 5; do nl_ping "$L" 2001:db8:ffff::1 >/dev/null && ok=1 && break; done
[ -n "$ok" ] || nl_die "no answer to ping6 through the relay: $(gs_console | tail -20)"

ws_end "| u32 50, u32 0, ip6 2001:db8:6000:202:0:0:0:0, u32 64,"
echo ok
