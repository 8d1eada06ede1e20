#!/bin/bash
# IPv4 over MAP-T through knoltd, its softwire from kea-dhcp6, TAYGA as the
# one-CE border relay: the WAN over a raw-IP wire (knoltd's wan0 a TUN in
# W), IPv6 mode native, IPv4 mode softwire only with the softwire wish.
# radvd advertises with M set; kea delegates 2001:db8:12:3400::/56 and
# serves s46-cont-mapt: the rule 2001:db8::/40 192.0.2.0/24 EA 16 with port
# parameters offset 6 and the DMR 2001:db8:ffff::/64. The pipe then holds
# 192.0.2.18 with PSID 0x34 and the CE address
# 2001:db8:12:3400::c000:212:34. In W, TAYGA (foreground, its own TUN) has
# the DMR as its prefix and a static map of 192.0.2.18 to the CE address;
# the IPv4 server 198.51.100.1 behind it answers ping, a UDP echo and
# HTTP. tshark on the WAN sees only IPv6: ICMPv6 echoes, UDP with a real
# checksum where the host sent none, a SYN with MSS 1412 at most, fragment
# headers for a 3000-byte datagram, and an ICMPv6 error from TAYGA's side
# about a port nobody serves, translated back to the host.
# With XLAT464=1 (xlat464_tayga_knoltd_netns_test.sh) IPv4 mode is
# automatic (6) instead, kea serves no softwire, and scapy's router
# advertisements (in place of radvd's) bring the NAT64 prefix
# 2001:db8:64::/96 (PREF64) before that answer: the answer without a
# softwire then turns on 464XLAT. TAYGA is the PLAT with that prefix and the
# pool 198.51.100.128/25; the same traffic goes from the CLAT address to
# the server under the prefix.
# Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
. "$(dirname "$0")/wan_session_lib.sh"
nl_init mt
nl_need radvd kea-dhcp6 tshark ping tayga
xlat=${XLAT464:-0}
ce=2001:db8:12:3400:0:c000:212:34 ce_text=2001:db8:12:3400::c000:212:34
srv6=2001:db8:ffff:0:c6:3364:100:0
if [ "$xlat" = 1 ]; then
  srv6=2001:db8:64::c633:6401
  nl_need scapy
fi

nl_ns W W
nl_ns L L
nl_knoltd -- --ip wan0,netns=$W --lan-tun 'lan*',netns=$L
nl_until 'ip -n $W link show wan0 >/dev/null 2>&1' "no wan0 in W"
ip -n "$W" link set wan0 up
ip -n "$W" -6 addr add fe80::1/64 dev wan0 nodad
ip -n "$W" -6 addr add 2001:db8:1::1/64 dev wan0 nodad
ip -n "$W" link set lo up
ip -n "$W" -6 route add 2001:db8:12:3400::/56 dev wan0
ip netns exec "$W" sysctl -qw net.ipv6.conf.all.forwarding=1 net.ipv4.ip_forward=1

d=$NL_DIR
mkdir -p "$d/tayga"
if [ "$xlat" = 1 ]; then
  printf 'tun-device nat64\nipv4-addr 198.51.100.254\nprefix 2001:db8:64::/96\ndynamic-pool 198.51.100.128/25\ndata-dir %s\n' \
    "$d/tayga" >"$d/tayga.conf"
else
  printf 'tun-device nat64\nipv4-addr 198.51.100.254\nprefix 2001:db8:ffff::/64\nmap 192.0.2.18 %s\ndata-dir %s\n' \
    "$ce" "$d/tayga" >"$d/tayga.conf"
fi
ip netns exec "$W" tayga -c "$d/tayga.conf" --mktun >"$d/tayga.mktun" 2>&1 || nl_die "tayga --mktun: $(cat "$d/tayga.mktun")"
nl_bg ip netns exec "$W" tayga -c "$d/tayga.conf" -d >"$d/tayga.out" 2>&1
ip -n "$W" link set nat64 up
ip -n "$W" addr add 198.51.100.1/32 dev lo
if [ "$xlat" = 1 ]; then
  ip -n "$W" route add 198.51.100.128/25 dev nat64
  ip -n "$W" -6 route add 2001:db8:64::/96 dev nat64
else
  ip -n "$W" route add 192.0.2.18/32 dev nat64
  ip -n "$W" -6 route add 2001:db8:ffff::/64 dev nat64
fi
ip netns exec "$W" sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.nat64.rp_filter=0
nl_until 'grep -q "TAYGA" "$d/tayga.out" || ip -n $W link show nat64 | grep -q UP' "tayga did not start:" "$d/tayga.out"
nl_bg ip netns exec "$W" /usr/bin/python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("198.51.100.1", 7))
while True:
    d, a = s.recvfrom(4096)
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
s46=', {"name": "s46-cont-mapt"},
       {"space": "s46-cont-mapt-options", "name": "s46-rule", "data": "0, 16, 24, 192.0.2.0, 2001:db8::/40"},
       {"space": "s46-rule-options", "name": "s46-portparams", "data": "6, 0/0"},
       {"space": "s46-cont-mapt-options", "name": "s46-dmr", "data": "2001:db8:ffff::/64"}'
[ "$xlat" = 1 ] && s46=
cat >"$d/kea6.json" <<EOF
{"Dhcp6": {
  "interfaces-config": {"interfaces": ["wan0"]},
  "server-id": {"type": "EN", "enterprise-id": 2495, "identifier": "0102030405", "persist": false},
  "lease-database": {"type": "memfile", "persist": false},
  "renew-timer": 1000, "rebind-timer": 2000, "preferred-lifetime": 3000, "valid-lifetime": 4000,
  "subnet6": [{"subnet": "2001:db8:1::/64", "interface": "wan0", "id": 1,
    "pools": [{"pool": "2001:db8:1::100 - 2001:db8:1::1ff"}],
    "pd-pools": [{"prefix": "2001:db8:12:3400::", "prefix-len": 56, "delegated-len": 56}],
    "option-data": [{"name": "dns-servers", "data": "2001:db8:1::53"}$s46]}],

  "loggers": [{"name": "kea-dhcp6", "severity": "DEBUG", "debuglevel": 55,
               "output_options": [{"output": "$d/kea6.log"}]}]}}
EOF
if [ "$xlat" = 1 ]; then
  # PREF64 (RFC 8781, option 38: lifetime 600 and code 0 for /96, then the
  # prefix's first 96 bits) in W's router advertisements, every 2 s.
  nl_bg ip netns exec "$W" /usr/bin/python3 -c '
from scapy.all import IPv6, ICMPv6ND_RA, ICMPv6NDOptPrefixInfo, Raw, send, conf
import socket, struct, time
pref64 = bytes([38, 2]) + struct.pack("!H", 600) + socket.inet_pton(socket.AF_INET6, "2001:db8:64::")[:12]
ra = IPv6(src="fe80::1", dst="ff02::1", hlim=255) / ICMPv6ND_RA(M=1, O=1, routerlifetime=1800) / \
    ICMPv6NDOptPrefixInfo(prefix="2001:db8:1::", prefixlen=64, L=1, A=0) / Raw(pref64)
conf.verb = 0
print("ready", flush=True)
for i in range(120):
    send(ra, iface="wan0")
    time.sleep(2)
' >"$d/ra.out" 2>&1
  nl_until 'grep -q "^ready" "$d/ra.out"' "no router advertisements:" "$d/ra.out"
else
  nl_bg ip netns exec "$W" radvd -n -C "$d/radvd.conf" -p "$d/radvd.pid" -m stderr 2>"$d/radvd.log"
  nl_until '[ -s "$d/radvd.pid" ]' "radvd did not start: $(cat "$d/radvd.log")"
fi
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
mode4=10
[ "$xlat" = 1 ] && mode4=6
ws_cmd "knolt iface_create iface=0 cfg=@wan lan=@lan srv=@srv ipv6mode=2 ipv4mode=$mode4 --cfg @wan=QN4CFG.dslifaceconfig:$d/wan.cfg $WS_CFGS"
ws_cmd "knolt set_mac iface=0 mac1=$WS_MAC mac2=$WS_MAC"
ws_cmd "knolt iface_attach_vcc iface=0 vcc=0"
ws_cmd "knolt set_linklocal iface=0 addr=fe80::24b:ff:fe00:202"
ws_cmd "knolt set_dhcpv6c_params iface=0 use_prefixlen=1 prefixlen=56 rapid_commit=0"
ws_cmd "knolt request_softwire iface=0 flag=1"
ws_cmd "knolt sync_showtime sync_group=0 showtime=1"
ws_cmd "knolt finish_setup value=0"
ws_cmd "knolt connect value=0"

info() { nl_ctl proc cat knolt/dsliface/internet/ip4to6/info; }
if [ "$xlat" = 1 ]; then
  nl_until 'info | grep -q "^Activated      : yes"' "no 464XLAT: $(info) $(nl_ctl proc cat knolt/dsliface/internet/ip6ctl/ctx)"
  info >"$d/info"
  grep -qF "4to6 Type      : 464xlat" "$d/info" || nl_die "not 464XLAT: $(cat "$d/info")"
  grep -qF "464XLAT Prefix   : 2001:db8:64::/96 lifetime 600 (RA)" "$d/info" || nl_die "PREF64: $(cat "$d/info")"
  ce=$(awk '/^Local IPv6 Addr/ { print $5 }' "$d/info")
  case "$ce" in 2001:db8:1:*) ;; *) nl_die "CLAT address '$ce': $(cat "$d/info")" ;; esac
  # As tshark writes it (no "::" for a single zero group).
  ce=$(/usr/bin/python3 -c 'import ipaddress, sys; print(ipaddress.ip_address(sys.argv[1]).compressed)' "$ce")
  mss_max=1420
else
  nl_until 'info | grep -q "^Activated      : yes"' "no softwire: $(info) $(grep -i "s46\|error" "$d/kea6.log" | tail -5)"
  info >"$d/info"
  grep -qF "4to6 Type      : map-t" "$d/info" || nl_die "not MAP-T: $(cat "$d/info")"
  grep -qF "WAN IPv6 Addr  : $ce_text  (valid)" "$d/info" || nl_die "softwire address: $(cat "$d/info")"
  grep -qF "DMR            : 2001:db8:ffff::/64" "$d/info" || nl_die "DMR: $(cat "$d/info")"
  grep -qF "MSS            : 1412" "$d/info" || nl_die "MSS: $(cat "$d/info")"
  mss_max=1412
fi
nl_wait_link "$L" lan0
ip -n "$L" addr add 192.168.178.2/24 dev lan0
ip -n "$L" route add default via 192.168.178.1

nl_bg ip netns exec "$W" dumpcap -q -i wan0 -w "$d/wan.pcap"
cap=$NL_LAST
nl_until '[ -s "$d/wan.pcap" ]' "no capture"
sleep 0.5

ok=
for i in 1 2 3 4 5; do nl_ping "$L" 198.51.100.1 >/dev/null && ok=1 && break; done
[ -n "$ok" ] || nl_die "no answer to ping: $(cat "$d/info"; cat "$d/tayga.out")"

# UDP echoes: plain, without checksum (SO_NO_CHECK) and of 3000 bytes.
got=$(ip netns exec "$L" timeout 20 /usr/bin/python3 -c '
import socket
def echo(data, nocheck=False):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    if nocheck:
        s.setsockopt(socket.SOL_SOCKET, 11, 1)  # SO_NO_CHECK
    s.settimeout(3)
    for i in range(3):
        s.sendto(data, ("198.51.100.1", 7))
        try:
            return s.recv(4096) == data
        except socket.timeout:
            pass
    return False
print(echo(b"softwire udp"), echo(b"no checksum here", True), echo(bytes(range(256)) * 11 + bytes(184)))
')
[ "$got" = "True True True" ] || nl_die "UDP echoes: '$got' $(cat "$d/tayga.out")"
for i in 1 2 3; do
  got=$(ip netns exec "$L" timeout 20 /usr/bin/python3 -c '
import urllib.request
print(urllib.request.urlopen("http://198.51.100.1/index.html", timeout=10).read().decode().strip())
')
  [ "$got" = "hello from the IPv4 server" ] || nl_die "no HTTP answer: '$got'"
done
# A port nobody serves: W's port unreachable comes back through TAYGA as
# ICMPv6 and reaches the host as ICMP.
got=$(ip netns exec "$L" timeout 10 /usr/bin/python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.connect(("198.51.100.1", 9))
s.settimeout(3)
for i in range(3):
    s.send(b"nobody")
    try:
        s.recv(100)
    except ConnectionRefusedError:
        print("refused"); break
    except socket.timeout:
        pass
')
[ "$got" = refused ] || nl_die "no port unreachable: '$got'"
sleep 0.5
kill "$cap"
nl_wait_pid "$cap" 10

tshark -n -r "$d/wan.pcap" -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -o tcp.check_checksum:TRUE \
  -T fields -E separator='|' -E occurrence=f -e frame.protocols -e ipv6.src -e ipv6.dst -e icmpv6.type -e udp.checksum \
  -e tcp.flags.syn -e tcp.options.mss_val -e ipv6.fraghdr.offset -e _ws.malformed -e _ws.expert.severity \
  -Y 'ipv6 and not icmpv6.type >= 133' >"$d/wan.txt" 2>"$d/tshark.err"
# No IPv4 at all on the WAN, nothing malformed, no checksum error.
tshark -n -r "$d/wan.pcap" -Y 'ip' -T fields -e frame.number >"$d/ip4.txt"
[ -s "$d/ip4.txt" ] && nl_die "IPv4 on the WAN: $(head -3 "$d/ip4.txt")"
tshark -n -r "$d/wan.pcap" -o udp.check_checksum:TRUE -o tcp.check_checksum:TRUE \
  -Y '_ws.malformed || udp.checksum.status == 0 || tcp.checksum.status == 0 || icmpv6.checksum.status == 0' \
  -T fields -e frame.number -e frame.protocols >"$d/bad.txt"
[ -s "$d/bad.txt" ] && nl_die "malformed or bad checksums: $(head -5 "$d/bad.txt")"
grep -q "^raw:ipv6:icmpv6:data|$ce|$srv6|128" "$d/wan.txt" || nl_die "no echo request: $(head -20 "$d/wan.txt")"
grep -q "^raw:ipv6:icmpv6:data|$srv6|$ce|129" "$d/wan.txt" || nl_die "no echo reply: $(head -20 "$d/wan.txt")"
grep -q "|$srv6|$ce|1|" "$d/wan.txt" || nl_die "no destination unreachable from the relay: $(cat "$d/wan.txt")"
# The checksum-less datagram left with a checksum: every UDP one has one.
awk -F'|' '$1 ~ /:udp/ && $5 == "0x0000"' "$d/wan.txt" | grep -q . && nl_die "UDP without checksum on the WAN"
# The SYN's MSS: at most the softwire's.
mss=$(awk -F'|' -v ce="$ce" '$2 == ce && $6 == "1" && $7 != "" { print $7 }' "$d/wan.txt" | sort -n | tail -1)
[ -n "$mss" ] && [ "$mss" -le "$mss_max" ] || nl_die "SYN MSS '$mss': $(grep '|1|' "$d/wan.txt" | head)"
# The 3000-byte datagram went and came back in fragments.
[ "$(awk -F'|' -v ce="$ce" '$2 == ce && $8 != ""' "$d/wan.txt" | wc -l)" -ge 3 ] ||
  nl_die "no fragments from the CE: $(cat "$d/wan.txt")"
[ "$(awk -F'|' -v ce="$ce" '$3 == ce && $8 != ""' "$d/wan.txt" | wc -l)" -ge 3 ] ||
  nl_die "no fragments to the CE: $(cat "$d/wan.txt")"
ws_end
echo ok
