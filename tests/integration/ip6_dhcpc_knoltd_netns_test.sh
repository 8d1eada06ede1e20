#!/bin/bash
# The DHCPv6 client of a WAN connection over a raw-IP wire: knoltd's wan0 a
# TUN in namespace W (--ip), the interface in IPv6 mode native and IPv4
# mode DS-Lite with the AFTR name wanted. radvd on W's wan0 advertises with
# M set; kea-dhcp6 (its server identifier of type EN: a TUN has no MAC for
# an LLT one) delegates a /56 of a /40 pool with an excluded /64,
# gives an address, DNS and SNTP servers and the AFTR name, renew 10 s,
# rebind 16 s, preferred 20 s, valid 40 s. The pipe binds: the session
# shows the address ('D' 29), the prefix ('D' 50), the DNS server
# ('D' 31), the SNTP server ('D' 32), the AFTR name ('D' 38) and bound
# ('D' 48); `knolt get_ip6info` shows the address; "global" shows the
# prefix. With both IAs wanted (M set) no PD exclude is asked for, so kea
# sends none here; the in-process run asks for the prefix alone. A RENEW goes out at T1 (tshark in W) and kea extends the lease;
# stopping the connection sends a RELEASE that kea logs; knoltd stops
# without leaks.
# With IP6_DHCPC_PD_ONLY=1 (ip6_dhcpc_pd_knoltd_netns_test.sh) radvd sets
# O only and lets the address be formed from its prefix: the client asks
# for the prefix alone with its PD exclude, and 'D' 50 and "global" show
# the excluded /64 (the /56's byte 7 ORed with kea's subnet ID 1).
# Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
. "$(dirname "$0")/wan_session_lib.sh"
nl_init d
nl_need radvd
nl_need kea-dhcp6
nl_need tshark

nl_ns W W
nl_ns L L
nl_knoltd -- --ip wan0,netns=$W --lan-tun 'lan*',netns=$L
nl_until 'ip -n $W link show wan0 >/dev/null 2>&1' "no wan0 in W"
ip -n "$W" link set wan0 up
ip -n "$W" addr add 192.0.2.1/24 dev wan0
ip -n "$W" -6 addr add fe80::1/64 dev wan0 nodad
ip -n "$W" -6 addr add 2001:db8:1::1/64 dev wan0 nodad
ip netns exec "$W" sysctl -qw net.ipv6.conf.all.forwarding=1

d=$NL_DIR
pd_only=${IP6_DHCPC_PD_ONLY:-0}
if [ "$pd_only" = 1 ]; then managed=off autonomous=on; else managed=on autonomous=off; fi
cat >"$d/radvd.conf" <<EOF
interface wan0 {
  AdvSendAdvert on;
  MinRtrAdvInterval 3;
  MaxRtrAdvInterval 4;
  AdvManagedFlag $managed;
  AdvOtherConfigFlag on;
  AdvSourceLLAddress off;
  prefix 2001:db8:1::/64 { AdvOnLink on; AdvAutonomous $autonomous; };
};
EOF
cat >"$d/kea6.json" <<EOF
{"Dhcp6": {
  "interfaces-config": {"interfaces": ["wan0"]},
  "server-id": {"type": "EN", "enterprise-id": 2495, "identifier": "0102030405", "persist": false},
  "lease-database": {"type": "memfile", "persist": true, "name": "$d/leases6.csv"},
  "renew-timer": 10, "rebind-timer": 16, "preferred-lifetime": 20, "valid-lifetime": 40,
  "subnet6": [{"subnet": "2001:db8:1::/64", "interface": "wan0", "id": 1,
    "pools": [{"pool": "2001:db8:1::100 - 2001:db8:1::1ff"}],
    "pd-pools": [{"prefix": "2001:db8:7900::", "prefix-len": 40, "delegated-len": 56,
                  "excluded-prefix": "2001:db8:7900:1::", "excluded-prefix-len": 64}],
    "option-data": [{"name": "dns-servers", "data": "2001:db8:1::53"},
                    {"name": "sntp-servers", "data": "2001:db8:1::123"},
                    {"name": "aftr-name", "data": "aftr.example.net"}]}],
  "loggers": [{"name": "kea-dhcp6", "severity": "DEBUG", "debuglevel": 55,
               "output_options": [{"output": "$d/kea6.log"}]}]}}
EOF
nl_bg ip netns exec "$W" radvd -n -C "$d/radvd.conf" -p "$d/radvd.pid" -m stderr 2>"$d/radvd.log"
nl_until '[ -s "$d/radvd.pid" ]' "radvd did not start: $(cat "$d/radvd.log")"
nl_bg ip netns exec "$W" env KEA_PIDFILE_DIR="$d" KEA_LOCKFILE_DIR="$d" kea-dhcp6 -c "$d/kea6.json" >"$d/kea6.out" 2>&1
nl_until 'grep -q DHCP6_STARTED "$d/kea6.log" 2>/dev/null' "kea did not start:" "$d/kea6.out"
nl_bg ip netns exec "$W" tshark -n -i wan0 -f 'udp port 547 or udp port 546' -w "$d/w.pcap" 2>"$d/tshark.log"
nl_until 'grep -q "Capturing on" "$d/tshark.log"' "no capture: $(cat "$d/tshark.log")"

printf 'name = "lan0"\nipaddr = 192.168.178.1\nnetmask = 255.255.255.0\n' >"$d/lan.cfg"
printf 'name = "internet"\nenabled = 1\ndsl_encap = 8\ndisable_ondemand = 1\n' >"$d/wan.cfg"
: >"$d/srv.cfg"
idx=$(nl_ctl netdev list | awk '$1 == "wan0" { print $3 }')
[ -n "$idx" ] || nl_die "no wan0 in knoltd"
ws_open
ws_cmd "knolt vcc_alloc name=wan encap=8"
ws_cmd "knolt vcc_attach_ethdev vcc=0 ifindex=$idx encap=8"
ws_cmd "knolt iface_create iface=0 cfg=@wan lan=@lan srv=@srv ipv6mode=2 ipv4mode=2 --cfg @wan=QN4CFG.dslifaceconfig:$d/wan.cfg $WS_CFGS"
ws_cmd "knolt set_mac iface=0 mac1=$WS_MAC mac2=$WS_MAC"
ws_cmd "knolt iface_attach_vcc iface=0 vcc=0"
ws_cmd "knolt set_linklocal iface=0 addr=fe80::24b:ff:fe00:202"
ws_cmd "knolt set_dhcpv6c_params iface=0 use_prefixlen=1 prefixlen=56 rapid_commit=0"
ws_cmd "knolt request_aftrfqdn iface=0 flag=1"
ws_cmd "knolt sync_showtime sync_group=0 showtime=1"
ws_cmd "knolt finish_setup value=0"
ws_cmd "knolt connect value=0"

global() { nl_ctl proc cat knolt/dsliface/internet/datapipe/global; }
nl_until 'global | grep -q "^IPv6 prefix *: 2001:db8:79"' "no prefix: $(global | grep "^IPv6") $(tail -30 "$d/kea6.log")"
global >"$d/global"
ws_cmd "knolt get_ip6info iface=0"
# Its record: the interface, then the address (kea's, or the one formed
# from radvd's prefix).
if [ "$pd_only" = 1 ]; then addr="20 01 0d b8 00 01 00 00 02 4b 00 ff fe 00 02 02"; else addr="20 01 0d b8 00 01 00 00 00 00 00 00 00 00 01 00"; fi
grep -q "^@arg 00 00 00 00 $addr" "$d/session.out" || nl_die "get_ip6info: $(grep "^@arg" "$d/session.out" | tail -1)"
# A RENEW at T1 (10 s) and kea's extension of the lease.
nl_until 'grep -q DHCP6_PD_LEASE_RENEW "$d/kea6.log"' "no renew: $(tail -20 "$d/kea6.log")"
ws_cmd "knolt disconnect value=0"
nl_until 'grep -q "DHCP6_RELEASE" "$d/kea6.log"' "no release: $(tail -20 "$d/kea6.log")"

exec 3>&-
for code in 29 50 31 32 38 48; do
  nl_until 'grep -Eq "code .D.* \| u32 $code(,|$)" "$d/session.out"' "no record 'D' $code:" "$d/session.out"
done
ws_end
recs=$(grep "code 'D'" "$d/session.out" | sed 's/.*| //')
if [ "$pd_only" = 1 ]; then
  grep -q "u32 29, ip6 2001:db8:1:0:24b:ff:fe00:202, u32 64" <<<"$recs" || nl_die "no 'D' 29: $recs"
  # The excluded /64: the /56 with byte 7 ORed with 1.
  grep -Eq "u32 50, u32 0, ip6 2001:db8:79([0-9a-f]*):([0-9a-f]*)00:0:0:0:0, u32 56, u32 40, u32 20, ip6 2001:db8:79\1:\201:0:0:0:0, u32 64" <<<"$recs" ||
    grep -Eq "u32 50, u32 0, ip6 2001:db8:79([0-9a-f]*):0:0:0:0:0, u32 56, u32 40, u32 20, ip6 2001:db8:79\1:1:0:0:0:0, u32 64" <<<"$recs" ||
    nl_die "no 'D' 50 with the /56 and its excluded /64: $recs"
  grep -q "^IPv6 exclude prefix *: 2001:db8:79" "$d/global" || nl_die "no exclude prefix: $(grep "^IPv6" "$d/global")"
else
  grep -q "u32 29, ip6 2001:db8:1:0:0:0:0:1[0-9a-f][0-9a-f], u32 64, u32 40, u32 20" <<<"$recs" || nl_die "no 'D' 29: $recs"
  grep -q "u32 50, u32 0, ip6 2001:db8:79[0-9a-f]*:[0-9a-f]*:0:0:0:0, u32 56, u32 40, u32 20" <<<"$recs" ||
    nl_die "no 'D' 50 with the /56: $recs"
fi
grep -q "u32 38, .*aftr.example.net" <<<"$recs" || nl_die "no 'D' 38 with the AFTR name: $recs"
# The RENEW as tshark reads it: our prefix in the IA_PD.
renew=$(tshark -n -r "$d/w.pcap" -Y 'dhcpv6.msgtype == 5' -T fields -e dhcpv6.iaprefix.pref_len -e dhcpv6.iaprefix.pref_addr | head -1)
grep -q "^56	2001:db8:79" <<<"$renew" || nl_die "RENEW: '$renew'"
echo ok
