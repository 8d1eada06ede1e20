#!/bin/bash
# IPv4 over MAP-E through knoltd, its softwire from kea-dhcp6: the WAN over
# a raw-IP wire (knoltd's wan0 a TUN in W), IPv6 mode native, IPv4 mode
# softwire only with the softwire wish. radvd advertises with M set; kea
# delegates 2001:db8:12:3400::/56 and serves s46-cont-mape: the rule
# 2001:db8::/40 192.0.2.0/24 EA 16 with port parameters offset 6, and the
# border relay 2001:db8:ffff::1. The pipe then holds the shared address
# 192.0.2.18 with PSID 0x34 (the NAT's "port_restriction" view). W runs
# tunnel_relay.py as the border relay, which takes only packets from
# 192.0.2.18 whose source port (echo identifier) lies in that set; the IPv4
# server 198.51.100.1 on its TUN answers ping, a UDP echo and HTTP.
# With SOFTWIRE_LW4O6=1 (lw4o6_kea_knoltd_netns_test.sh) kea serves
# s46-cont-lw instead: the binding 192.0.2.5 to the delegated /56 with port
# parameters offset 0, PSID length 8, PSID 0x34, the same relay as lwAFTR.
# With SOFTWIRE_PRIORITY=1 (s46prio_kea_knoltd_netns_test.sh) kea serves
# both containers and S46_PRIORITY (111, an option-def of kea's) 96, 94:
# the run is lw4o6's, though MAP-E comes first without the priority.
# Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
. "$(dirname "$0")/wan_session_lib.sh"
nl_init mp
nl_need radvd kea-dhcp6 tshark ping
/usr/bin/python3 -c 'import scapy' 2>/dev/null || nl_need scapy
prio=${SOFTWIRE_PRIORITY:-0}
lw=${SOFTWIRE_LW4O6:-$prio}
if [ "$lw" = 1 ]; then
  shared=192.0.2.5 offset=0 ce=2001:db8:12:3400:0:c000:205:34 mode=lw4o6 ce_text=2001:db8:12:3400::c000:205:34
else
  shared=192.0.2.18 offset=6 ce=2001:db8:12:3400:0:c000:212:34 mode=mape ce_text=2001:db8:12:3400::c000:212:34
fi

nl_ns W W
nl_ns L L
nl_knoltd -- --ip wan0,netns=$W --lan-tun 'lan*',netns=$L
nl_until 'ip -n $W link show wan0 >/dev/null 2>&1' "no wan0 in W"
ip -n "$W" link set wan0 up
ip -n "$W" -6 addr add fe80::1/64 dev wan0 nodad
ip -n "$W" -6 addr add 2001:db8:1::1/64 dev wan0 nodad
ip -n "$W" -6 addr add 2001:db8:ffff::1/128 dev lo
ip -n "$W" link set lo up
ip -n "$W" -6 route add 2001:db8:12:3400::/56 dev wan0
ip netns exec "$W" sysctl -qw net.ipv6.conf.all.forwarding=1

d=$NL_DIR
nl_bg ip netns exec "$W" /usr/bin/python3 "$(dirname "$0")/tunnel_relay.py" $mode tun4 2001:db8:ffff::1 150 wan0 \
  $shared $offset 8 0x34 >"$d/relay.out" 2>&1
nl_until 'grep -q "^ready" "$d/relay.out"' "the relay did not start:" "$d/relay.out"
ip -n "$W" link set tun4 up
ip -n "$W" addr add 198.51.100.1/32 dev tun4
ip -n "$W" route add $shared/32 dev tun4
ip netns exec "$W" sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.tun4.rp_filter=0
nl_bg ip netns exec "$W" /usr/bin/python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("198.51.100.1", 7))
while True:
    d, a = s.recvfrom(2048)
    s.sendto(d, a)
'
mkdir -p "$d/www" && echo "hello from the IPv4 server" >"$d/www/index.html"
nl_bg ip netns exec "$W" /usr/bin/python3 -m http.server --bind 198.51.100.1 --directory "$d/www" 80 \
  >"$d/httpd.out" 2>&1

cat >"$d/radvd.conf" <<EOF
interface wan0 {
  AdvSendAdvert on;
  MinRtrAdvInterval 3;
  MaxRtrAdvInterval 4;
  AdvManagedFlag on;
  AdvOtherConfigFlag on;
  AdvSourceLLAddress off;
  prefix 2001:db8:1::/64 { AdvOnLink on; AdvAutonomous off; };
};
EOF
mape='{"name": "s46-cont-mape"},
       {"space": "s46-cont-mape-options", "name": "s46-rule", "data": "0, 16, 24, 192.0.2.0, 2001:db8::/40"},
       {"space": "s46-rule-options", "name": "s46-portparams", "data": "6, 0/0"},
       {"space": "s46-cont-mape-options", "name": "s46-br", "data": "2001:db8:ffff::1"}'
defs=
if [ "$lw" = 1 ]; then
  s46='{"name": "s46-cont-lw"},
       {"space": "s46-cont-lw-options", "name": "s46-v4v6bind", "data": "192.0.2.5, 2001:db8:12:3400::/56"},
       {"space": "s46-v4v6bind-options", "name": "s46-portparams", "data": "0, 52/8"},
       {"space": "s46-cont-lw-options", "name": "s46-br", "data": "2001:db8:ffff::1"}'
else
  s46=$mape
fi
if [ "$prio" = 1 ]; then
  # kea 2.2 knows the containers by name but not S46_PRIORITY.
  defs='"option-def": [{"name": "s46-priority", "code": 111, "type": "uint16", "array": true, "space": "dhcp6"}],'
  s46="$s46, $mape, {\"name\": \"s46-priority\", \"data\": \"96, 94\"}"
fi
cat >"$d/kea6.json" <<EOF
{"Dhcp6": {
  "interfaces-config": {"interfaces": ["wan0"]}, $defs
  "server-id": {"type": "EN", "enterprise-id": 2495, "identifier": "0102030405", "persist": false},
  "lease-database": {"type": "memfile", "persist": false},
  "renew-timer": 1000, "rebind-timer": 2000, "preferred-lifetime": 3000, "valid-lifetime": 4000,
  "subnet6": [{"subnet": "2001:db8:1::/64", "interface": "wan0", "id": 1,
    "pools": [{"pool": "2001:db8:1::100 - 2001:db8:1::1ff"}],
    "pd-pools": [{"prefix": "2001:db8:12:3400::", "prefix-len": 56, "delegated-len": 56}],
    "option-data": [{"name": "dns-servers", "data": "2001:db8:1::53"}, $s46]}],
  "loggers": [{"name": "kea-dhcp6", "severity": "DEBUG", "debuglevel": 55,
               "output_options": [{"output": "$d/kea6.log"}]}]}}
EOF
nl_bg ip netns exec "$W" radvd -n -C "$d/radvd.conf" -p "$d/radvd.pid" -m stderr 2>"$d/radvd.log"
nl_until '[ -s "$d/radvd.pid" ]' "radvd did not start: $(cat "$d/radvd.log")"
nl_bg ip netns exec "$W" env KEA_PIDFILE_DIR="$d" KEA_LOCKFILE_DIR="$d" kea-dhcp6 -c "$d/kea6.json" >"$d/kea6.out" 2>&1
nl_until 'grep -q DHCP6_STARTED "$d/kea6.log" 2>/dev/null' "kea did not start:" "$d/kea6.out"

printf 'name = "lan0"\nipaddr = 192.168.178.1\nnetmask = 255.255.255.0\n' >"$d/lan.cfg"
printf 'name = "internet"\nenabled = 1\ndsl_encap = 8\ndisable_ondemand = 1\n' >"$d/wan.cfg"
: >"$d/srv.cfg"
idx=$(nl_ctl netdev list | awk '$1 == "wan0" { print $3 }')
[ -n "$idx" ] || nl_die "no wan0 in knoltd"
ws_open
ws_cmd "knolt vcc_alloc name=wan encap=8"
ws_cmd "knolt vcc_attach_ethdev vcc=0 ifindex=$idx encap=8"
ws_cmd "knolt iface_create iface=0 cfg=@wan lan=@lan srv=@srv ipv6mode=2 ipv4mode=10 --cfg @wan=QN4CFG.dslifaceconfig:$d/wan.cfg $WS_CFGS"
ws_cmd "knolt set_mac iface=0 mac1=$WS_MAC mac2=$WS_MAC"
ws_cmd "knolt iface_attach_vcc iface=0 vcc=0"
ws_cmd "knolt set_linklocal iface=0 addr=fe80::24b:ff:fe00:202"
ws_cmd "knolt set_dhcpv6c_params iface=0 use_prefixlen=1 prefixlen=56 rapid_commit=0"
ws_cmd "knolt request_softwire iface=0 flag=1"
ws_cmd "knolt sync_showtime sync_group=0 showtime=1"
ws_cmd "knolt finish_setup value=0"
ws_cmd "knolt connect value=0"

info() { nl_ctl proc cat knolt/dsliface/internet/ip4to6/info; }
nl_until 'info | grep -q "^Activated      : yes"' "no softwire: $(info) $(grep -i "s46\|error" "$d/kea6.log" | tail -5)"
info >"$d/info"
# The module writes even one zero group as "::".
grep -qF "WAN IPv6 Addr  : $ce_text  (valid)" "$d/info" || nl_die "softwire address: $(cat "$d/info")"
if [ "$lw" = 1 ]; then
  grep -qF "PORTPARAMS     : offset_bits 0 psid_bits 8 psid 52" "$d/info" || nl_die "binding: $(cat "$d/info")"
fi
grep -q "^4to6 Type *: $([ "$lw" = 1 ] && echo lw4o6 || echo map-e)" "$d/info" || nl_die "softwire type: $(cat "$d/info")"
nl_ctl proc cat knolt/dsliface/internet/ipmasq/port_restriction >"$d/restriction"
grep -q "52\|0x34" "$d/restriction" || nl_die "port restriction: $(cat "$d/restriction")"
nl_wait_link "$L" lan0
ip -n "$L" addr add 192.168.178.2/24 dev lan0
ip -n "$L" route add default via 192.168.178.1

nl_tshark "$W" wan0 2 "$d/cap" "ip6 and ip6[6] = 4 and ip6[49] = 1" frame.protocols ipv6.src ipv6.dst ip.src ip.dst icmp.type
cap=$NL_LAST
ok=
for i in 1 2 3 4 5; do nl_ping "$L" 198.51.100.1 >/dev/null && ok=1 && break; done
[ -n "$ok" ] || nl_die "no answer to ping: $(cat "$d/relay.out"; cat "$d/info")"
nl_wait_pid "$cap" 25
want="raw:ipv6:ip:icmp:data	$ce	2001:db8:ffff::1	$shared	198.51.100.1	8"
grep -qxF "$want" "$d/cap" || nl_die "no request in the capture: $(cat "$d/cap")"
want="raw:ipv6:ip:icmp:data	2001:db8:ffff::1	$ce	198.51.100.1	$shared	0"
grep -qxF "$want" "$d/cap" || nl_die "no reply in the capture: $(cat "$d/cap")"

got=$(ip netns exec "$L" timeout 10 /usr/bin/python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(3)
for i in range(3):
    s.sendto(b"softwire udp", ("198.51.100.1", 7))
    try:
        print(s.recv(100).decode()); break
    except socket.timeout:
        pass
')
[ "$got" = "softwire udp" ] || nl_die "no UDP echo: '$got' $(tail -n 5 "$d/relay.out")"
for i in 1 2 3; do
  got=$(ip netns exec "$L" timeout 20 /usr/bin/python3 -c '
import urllib.request
print(urllib.request.urlopen("http://198.51.100.1/index.html", timeout=10).read().decode().strip())
')
  [ "$got" = "hello from the IPv4 server" ] || nl_die "no HTTP answer: '$got' $(tail -n 5 "$d/relay.out")"
done
# Every port that left lies in the set: the relay found none outside.
grep -q "^bad" "$d/relay.out" && nl_die "a packet outside the port set: $(grep "^bad" "$d/relay.out")"
[ "$(grep -c "^in" "$d/relay.out")" -ge 5 ] || nl_die "too few packets relayed: $(cat "$d/relay.out")"
ws_end
echo ok
