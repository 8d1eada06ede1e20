#!/bin/bash
# IPv4 over DS-Lite through knoltd: the README's static IPv6 connection in
# IPv4 mode ds-lite (2), the AFTR 2001:db8::1 handed over by "knolt
# set_aftr" as the daemon does once it has resolved the AFTR's name. W
# holds the AFTR address and runs tunnel_relay.py in its DS-Lite mode: the
# IPv4 packets inside IPv6 (next header 4) go to a TUN whose kernel side is
# the IPv4 server 198.51.100.1 (ping, a UDP echo, an HTTP server), and its
# answers go back inside IPv6 from the AFTR to the B4 address. tshark in W
# decodes the tunnel as eth:ipv6:ip; a 1472-byte ping with DF learns the
# softwire's MTU 1460 from knoltd's "fragmentation needed".
# Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
. "$(dirname "$0")/wan_session_lib.sh"
nl_init ds
nl_need tshark ping
/usr/bin/python3 -c 'import scapy' 2>/dev/null || nl_need scapy

ws_start
ip -n "$W" -6 addr add 2001:db8:1234:1::1/64 dev wan0 nodad
ip -n "$W" -6 addr add 2001:db8::1/128 dev wan0 nodad
# W is the pipe's router: radvd advertises it as default router (no
# prefix: the addresses are static), the pipe resolves it for the AFTR,
# and W resolves the B4 address through the pipe's answers.
nl_need radvd
ip netns exec "$W" sysctl -qw net.ipv6.conf.all.forwarding=1
cat >"$NL_DIR/radvd.conf" <<CONF
interface wan0 {
  AdvSendAdvert on;
  MinRtrAdvInterval 3;
  MaxRtrAdvInterval 4;
  AdvDefaultLifetime 1800;
  AdvSourceLLAddress on;
};
CONF
nl_bg ip netns exec "$W" radvd -n -C "$NL_DIR/radvd.conf" -p "$NL_DIR/radvd.pid" -m stderr 2>"$NL_DIR/radvd.log"
nl_until '[ -s "$NL_DIR/radvd.pid" ]' "radvd did not start: $(cat "$NL_DIR/radvd.log")"
nl_bg ip netns exec "$W" /usr/bin/python3 "$(dirname "$0")/tunnel_relay.py" dslite tun4 2001:db8::1 120 wan0 \
  >"$NL_DIR/relay.out" 2>&1
nl_until 'grep -q "^ready" "$NL_DIR/relay.out"' "the relay did not start:" "$NL_DIR/relay.out"
ip -n "$W" link set tun4 up
ip -n "$W" addr add 198.51.100.1/32 dev tun4
# DS-Lite leaves the LAN's addresses to the AFTR: the relay does not
# translate, so the server answers the LAN host itself.
ip -n "$W" route add 192.168.178.0/24 dev tun4
ip netns exec "$W" sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.tun4.rp_filter=0
nl_bg ip netns exec "$W" /usr/bin/python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("198.51.100.1", 7))
while True:
    d, a = s.recvfrom(2048)
    s.sendto(d, a)
'
mkdir -p "$NL_DIR/www" && echo "hello from the IPv4 server" >"$NL_DIR/www/index.html"
nl_bg ip netns exec "$W" /usr/bin/python3 -m http.server --bind 198.51.100.1 --directory "$NL_DIR/www" 80 \
  >"$NL_DIR/httpd.out" 2>&1

d=$NL_DIR
printf 'name = "lan0"\nipaddr = 192.168.178.1\nnetmask = 255.255.255.0\n' >"$d/lan.cfg"
printf 'name = "internet"\nenabled = 1\ndsl_encap = 4\ndisable_ondemand = 1\n' >"$d/wan.cfg"
: >"$d/srv.cfg"
idx=$(nl_ctl netdev list | awk '$1 == "wan0" { print $3 }')
[ -n "$idx" ] || nl_die "no wan0 in knoltd"
ws_open
ws_cmd "knolt vcc_alloc name=wan encap=4"
ws_cmd "knolt vcc_attach_ethdev vcc=0 ifindex=$idx encap=4"
ws_cmd "knolt iface_create iface=0 cfg=@wan lan=@lan srv=@srv ipv6mode=11 ipv4mode=2 --cfg @wan=QN4CFG.dslifaceconfig:$d/wan.cfg $WS_CFGS"
ws_cmd "knolt set_mac iface=0 mac1=$WS_MAC mac2=$WS_MAC"
ws_cmd "knolt iface_attach_vcc iface=0 vcc=0"
ws_cmd "knolt set_ip6static iface=0 prefix=2001:db8:1234:: prefixlen=48 wanprefix=2001:db8:1234:1:: ifid_auto=1 dns1=2001:db8::53"
ws_cmd "knolt sync_showtime sync_group=0 showtime=1"
ws_cmd "knolt finish_setup value=0"
ws_cmd "knolt connect value=0"
ws_cmd "knolt set_aftr iface=0 aftr=2001:db8::1"
nl_wait_link "$L" lan0
ip -n "$L" addr add 192.168.178.2/24 dev lan0
ip -n "$L" route add default via 192.168.178.1

nl_tshark "$W" wan0 2 "$d/cap" "ip6 and ip6[6] = 4 and ip6[49] = 1" frame.protocols ipv6.src ipv6.dst ip.src ip.dst icmp.type
cap=$NL_LAST
nl_bg ip netns exec "$W" tshark -n -i wan0 -w "$d/all.pcap" >/dev/null 2>&1
ok=
for i in 1 2 3 4 5; do nl_ping "$L" 198.51.100.1 >/dev/null && ok=1 && break; done
[ -n "$ok" ] || nl_die "no answer to ping: $(cat "$d/relay.out"; tshark -n -r "$d/all.pcap" -T fields -e eth.dst -e ipv6.src -e ipv6.dst -e ipv6.nxt -e ip.src 2>&1 | tail -n 20)"
nl_wait_pid "$cap" 25
b4=$(awk -F'\t' 'NR == 1 { print $2 }' "$d/cap")
case "$b4" in 2001:db8:1234:1:*) ;; *) nl_die "the request is not from the B4 address: $(cat "$d/cap")" ;; esac
want="eth:ethertype:ipv6:ip:icmp:data	$b4	2001:db8::1	192.168.178.2	198.51.100.1	8"
grep -qxF "$want" "$d/cap" || nl_die "no request in the capture: $(cat "$d/cap")"
want="eth:ethertype:ipv6:ip:icmp:data	2001:db8::1	$b4	198.51.100.1	192.168.178.2	0"
grep -qxF "$want" "$d/cap" || nl_die "no reply in the capture: $(cat "$d/cap")"

# UDP and TCP.
got=$(ip netns exec "$L" timeout 10 /usr/bin/python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(3)
for i in range(3):
    s.sendto(b"ds-lite udp", ("198.51.100.1", 7))
    try:
        print(s.recv(100).decode()); break
    except socket.timeout:
        pass
')
[ "$got" = "ds-lite udp" ] || nl_die "no UDP echo: '$got' $(tail -n 5 "$d/relay.out")"
got=$(ip netns exec "$L" timeout 20 /usr/bin/python3 -c '
import urllib.request
print(urllib.request.urlopen("http://198.51.100.1/index.html", timeout=10).read().decode().strip())
')
[ "$got" = "hello from the IPv4 server" ] || nl_die "no HTTP answer: '$got' $(tail -n 5 "$d/relay.out")"

# DF and 1500 bytes: knoltd answers "fragmentation needed" 1460, and the
# LAN host's route learns it.
ip netns exec "$L" ping -n -c 1 -W 2 -M do -s 1472 198.51.100.1 >"$d/bigping.out" 2>&1
grep -q "mtu = 1460\|mtu=1460" "$d/bigping.out" ||
  ip -n "$L" route get 198.51.100.1 | grep -q "mtu 1460" ||
  nl_die "no MTU 1460 learned: $(cat "$d/bigping.out"; ip -n "$L" route get 198.51.100.1)"
ip -n "$L" route get 198.51.100.1 | grep -q "mtu 1460" || nl_die "the route has no mtu 1460: $(ip -n "$L" route get 198.51.100.1)"
ok=
for i in 1 2 3; do
  ip netns exec "$L" ping -n -c 1 -W 2 -s 1432 -M do 198.51.100.1 >/dev/null && ok=1 && break
done
[ -n "$ok" ] || nl_die "no answer to a 1460-byte ping: $(tail -n 5 "$d/relay.out")"

ws_end
echo ok
