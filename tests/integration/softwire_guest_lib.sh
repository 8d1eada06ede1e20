# The softwire runs against the guest's ip6tnl (source it after
# guest_session_lib.sh): knoltd's interface "internet", the guest in role
# dslite-aftr or mape-br serving 198.51.100.1 (httpd, dnsmasq).
#
#   sg_session MODE6 MODE4
#                         the knoltctl session with the README's Ethernet
#                         WAN connection "internet" on wan0 in IPv6 mode
#                         MODE6 and IPv4 mode MODE4, up to its VCC attached
#   sg_wait_softwire      until the softwire is activated; its address (the
#                         B4's, the CE's) in SG_ADDR, the info in
#                         $NL_DIR/info
#   sg_lan                L's lan0 192.168.178.2/24, its default route
#                         through knoltd
#   sg_run LIMIT SRC6 DST6 SRC4 ROUTE...
#                         the guest's tunnel from DST6 to SRC6 made anew
#                         with encapsulation limit LIMIT and the routes
#                         ROUTE (the guest's command softwire), sg_traffic,
#                         and a ping from L to 203.0.113.1 (W's address on
#                         the bridge, which has no route to the LAN or the
#                         shared address) through the guest's masquerade
#   sg_traffic SRC6 DST6 SRC4 LIMIT
#                         from L: ping, a DNS query for www.example.test
#                         (UDP) and HTTP (TCP) to 198.51.100.1; tshark on
#                         W's bridge sees the echo request from SRC6 to DST6
#                         holding SRC4, and its reply back, behind a
#                         Destination Options header unless LIMIT is
#                         "none"; every IPv4 packet the capture holds is
#                         left in $NL_DIR/cap-LIMIT (fields: ipv6.src,
#                         ip.src, udp.srcport, tcp.srcport, icmp.ident)

sg_session() {
  local d=$NL_DIR idx
  printf 'name = "lan0"\nipaddr = 192.168.178.1\nnetmask = 255.255.255.0\n' >"$d/lan.cfg"
  printf 'name = "internet"\nenabled = 1\ndsl_encap = 4\ndisable_ondemand = 1\n' >"$d/wan.cfg"
  : >"$d/srv.cfg"
  idx=$(nl_ctl netdev list | awk '$1 == "wan0" { print $3 }')
  [ -n "$idx" ] || nl_die "no wan0 in knoltd"
  ws_open
  ws_cmd "knolt vcc_alloc name=wan encap=4"
  ws_cmd "knolt vcc_attach_ethdev vcc=0 ifindex=$idx encap=4"
  ws_cmd "knolt iface_create iface=0 cfg=@wan lan=@lan srv=@srv ipv6mode=$1 ipv4mode=$2 --cfg @wan=QN4CFG.dslifaceconfig:$d/wan.cfg $WS_CFGS"
  ws_cmd "knolt set_mac iface=0 mac1=$WS_MAC mac2=$WS_MAC"
  ws_cmd "knolt iface_attach_vcc iface=0 vcc=0"
}

sg_info() { nl_ctl proc cat knolt/dsliface/internet/ip4to6/info; }

sg_wait_softwire() {
  nl_until 'sg_info 2>/dev/null | grep -q "^Activated      : yes"' "no softwire: $(sg_info 2>&1)"
  sg_info >"$NL_DIR/info"
  # MAP-E and lw4o6 show their own address; DS-Lite's B4 is the
  # connection's global address.
  SG_ADDR=$(awk '/^WAN IPv6 Addr/ { print $5 }' "$NL_DIR/info")
  [ -n "$SG_ADDR" ] || SG_ADDR=$(awk '/IPv6: internet: gu / { a = $5 } END { print a }' "$NL_DIR/knoltd.log")
  [ -n "$SG_ADDR" ] || nl_die "no softwire address: $(cat "$NL_DIR/info")"
}

sg_lan() {
  nl_wait_link "$L" lan0
  ip -n "$L" addr add 192.168.178.2/24 dev lan0
  ip -n "$L" route add default via 192.168.178.1
}

sg_run() {
  local limit=$1 src6=$2 dst6=$3 src4=$4 ok= i
  shift 4
  local routes= r
  for r in "$@"; do routes+=" '$r'"; done
  gs_guest "softwire $dst6 $src6 $limit$routes"
  gs_wait_console "softwire up $limit"
  sg_traffic "$src6" "$dst6" "$src4" "$limit"
  for i in 1 2 3; do nl_ping "$L" 203.0.113.1 >/dev/null && ok=1 && break; done
  [ -n "$ok" ] || nl_die "no answer through the guest's masquerade ($limit): $(gs_console | tail -20)"
}

sg_traffic() {
  local src6=$1 dst6=$2 src4=$3 limit=$4 d=$NL_DIR pcap=$NL_DIR/sw-$4.pcap ok= i got
  nl_bg ip netns exec "$W" tshark -q -n -i wan0 -w "$pcap" -f ip6 2>"$pcap.err"
  local cap=$NL_LAST
  nl_capture_live "$pcap" "ip netns exec $W ping -6 -c 1 -W 1 ff02::1%br0"
  for i in 1 2 3 4 5; do nl_ping "$L" 198.51.100.1 >/dev/null && ok=1 && break; done
  [ -n "$ok" ] || nl_die "no answer to ping ($limit): $(gs_console | tail -20)"
  local dstopts="ipv6.dstopts:"
  [ "$limit" = none ] && dstopts=
  nl_until_captured "$pcap" "ipv6.src == $src6 && ipv6.dst == $dst6 && ip.src == $src4 && icmp.type == 8"
  nl_until_captured "$pcap" "frame.protocols == \"eth:ethertype:ipv6:${dstopts}ip:icmp:data\" && ipv6.src == $dst6 && ipv6.dst == $src6 && ip.dst == $src4 && icmp.type == 0"
  got=$(ip netns exec "$L" timeout 20 /usr/bin/python3 -c '
import socket, struct
q = struct.pack("!6H", 0x4b4e, 0x0100, 1, 0, 0, 0) + b"\x03www\x07example\x04test\x00" + struct.pack("!2H", 1, 1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(3)
for i in range(4):
    s.sendto(q, ("198.51.100.1", 53))
    try:
        r = s.recv(512)
    except socket.timeout:
        continue
    if r[:2] == q[:2] and len(r) >= 4:
        print(socket.inet_ntoa(r[-4:]))
        break
')
  [ "$got" = 198.51.100.80 ] || nl_die "no DNS answer ($limit): '$got' $(gs_console | tail -20)"
  for i in 1 2 3; do
    got=$(ip netns exec "$L" timeout 20 /usr/bin/python3 -c '
import urllib.request
print(urllib.request.urlopen("http://198.51.100.1/index.html", timeout=10).read().decode().strip())
')
    [ "$got" = "hello from the guest's IPv4 server" ] || nl_die "no HTTP answer ($limit): '$got' $(gs_console | tail -20)"
  done
  nl_until_captured "$pcap" "tcp.flags.fin == 1 && ipv6.src == $dst6" 3
  kill "$cap"
  nl_wait_pid "$cap" 10
  tshark -n -r "$pcap" -Y "ip && ipv6.src == $src6" -T fields -e ipv6.src -e ip.src -e udp.srcport -e tcp.srcport \
    -e icmp.ident >"$d/cap-$limit"
  # Every packet from the LAN left inside the softwire, none beside it.
  [ "$(grep -c . "$d/cap-$limit")" -ge 10 ] || nl_die "too few softwire packets: $(cat "$d/cap-$limit")"
  [ -z "$(tshark -n -r "$pcap" -Y "ip && !(ipv6.src == $src6 || ipv6.dst == $src6)" 2>/dev/null)" ] ||
    nl_die "IPv4 outside the softwire: $(tshark -n -r "$pcap" -Y "ip && !(ipv6.src == $src6 || ipv6.dst == $src6)" | head)"
}
