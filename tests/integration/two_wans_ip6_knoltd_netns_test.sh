#!/bin/bash
# IPv6 over two Internet connections through knoltd: wan0 and wan1 raw-IP
# TUNs in namespaces W0 and W1 (the ISPs), each with radvd (M set) and
# kea-dhcp6 delegating its own /56 (W0 2001:db8:7900::/56, W1
# 2001:db8:8a00::/56) and routing it to its TUN; both hold the server
# 2001:db8:5::9. Interfaces 0 and 1, IPv6 native, bind their prefixes; the
# LAN host in L holds an address from each (::10:...:2 of the /56) and
# knoltd's user manager (--user) gives the first one a profile whose set,
# installed through "knolt_user", denies UDP 5010. Then:
#   - ping6 from each source leaves on its own WAN (tshark in W0 and W1);
#   - from the first source UDP 5010 never arrives while 5011 does, and
#     "access_sets" of interface 0 shows the set;
#   - a TCP connection from the first source, established before interface
#     1 disconnects, carries its next line on wan0 after it;
#   - after the disconnect, `ping -6` from the second prefix reports no
#     route, while the first still reaches the server.
# knoltd stops without leaks. Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
. "$(dirname "$0")/wan_session_lib.sh"
nl_init r6
nl_need radvd
nl_need kea-dhcp6
nl_need tshark
nl_need ping

nl_ns W0 W0
nl_ns W1 W1
nl_ns L L
d=$NL_DIR
pd=(2001:db8:7900 2001:db8:8a00)
src=("${pd[0]}:10::2" "${pd[1]}:10::2")
srv=2001:db8:5::9
nl_knoltd -- --ip "wan0,netns=$W0" --ip "wan1,netns=$W1" --lan-tun "lan*,netns=$L" --user "${src[0]}=7:0x10001"
# COUNT (1) pings from L's SOURCE to ADDR, bounded; its exit code.
ping_from() { timeout $((20 * NL_SLOW)) ip netns exec "$L" ping -6 -n -c "${3:-1}" -W 2 -I "$1" "$2"; }
ns_of() { if [ "$1" = 0 ]; then echo "$W0"; else echo "$W1"; fi; }
for i in 0 1; do
  ns=$(ns_of $i)
  nl_until "ip -n $ns link show wan$i >/dev/null 2>&1" "no wan$i"
  ip -n "$ns" link set "wan$i" up
  ip -n "$ns" -6 addr add fe80::1/64 dev "wan$i" nodad
  ip -n "$ns" -6 addr add "2001:db8:$((i + 1))::1/64" dev "wan$i" nodad
  ip -n "$ns" -6 addr add $srv/128 dev lo
  ip -n "$ns" -6 route add "${pd[$i]}::/56" dev "wan$i"
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.forwarding=1
  cat >"$d/radvd$i.conf" <<EOF
interface wan$i {
  AdvSendAdvert on;
  MinRtrAdvInterval 3;
  MaxRtrAdvInterval 4;
  AdvManagedFlag on;
  AdvOtherConfigFlag on;
  AdvSourceLLAddress off;
  prefix 2001:db8:$((i + 1))::/64 { AdvOnLink on; AdvAutonomous off; };
};
EOF
  cat >"$d/kea6_$i.json" <<EOF
{"Dhcp6": {
  "interfaces-config": {"interfaces": ["wan$i"]},
  "server-id": {"type": "EN", "enterprise-id": 2495, "identifier": "010203040$i", "persist": false},
  "lease-database": {"type": "memfile", "persist": true, "name": "$d/leases6_$i.csv"},
  "renew-timer": 100, "rebind-timer": 160, "preferred-lifetime": 200, "valid-lifetime": 400,
  "subnet6": [{"subnet": "2001:db8:$((i + 1))::/64", "interface": "wan$i", "id": $((i + 1)),
    "pools": [{"pool": "2001:db8:$((i + 1))::100 - 2001:db8:$((i + 1))::1ff"}],
    "pd-pools": [{"prefix": "${pd[$i]}::", "prefix-len": 56, "delegated-len": 56}],
    "option-data": [{"name": "dns-servers", "data": "2001:db8:$((i + 1))::53"}]}],
  "loggers": [{"name": "kea-dhcp6", "severity": "INFO",
               "output_options": [{"output": "$d/kea6_$i.log"}]}]}}
EOF
  nl_bg ip netns exec "$ns" radvd -n -C "$d/radvd$i.conf" -p "$d/radvd$i.pid" -m stderr 2>"$d/radvd$i.log"
  nl_until "[ -s $d/radvd$i.pid ]" "radvd $i did not start: $(cat "$d/radvd$i.log")"
  mkdir -p "$d/kea$i"
  nl_bg ip netns exec "$ns" env KEA_PIDFILE_DIR="$d/kea$i" KEA_LOCKFILE_DIR="$d/kea$i" kea-dhcp6 -c "$d/kea6_$i.json" \
    >"$d/kea6_$i.out" 2>&1
  nl_until "grep -q DHCP6_STARTED $d/kea6_$i.log 2>/dev/null" "kea $i did not start:" "$d/kea6_$i.out"
done

# One more command of the session whose result is WANT.
cmd_want() {
  printf '%s\n' "$1" >&3
  WS_RESULTS=$((WS_RESULTS + 1))
  nl_until '[ "$(ws_results)" -ge $WS_RESULTS ]' "no result of '$1': $(cat "$d/session.out")"
  [ "$(grep -E '^-?[0-9]+$' "$d/session.out" | sed -n "${WS_RESULTS}p")" = "$2" ] || nl_die "'$1': $(cat "$d/session.out")"
}
printf 'name = "lan0"\nipaddr = 192.168.178.1\nnetmask = 255.255.255.0\n' >"$d/lan.cfg"
: >"$d/srv.cfg"
ws_open
for i in 0 1; do
  name=internet
  [ $i = 1 ] && name=internet2
  printf 'name = "%s"\nenabled = 1\ndsl_encap = 8\ndisable_ondemand = 1\n' "$name" >"$d/wan$i.cfg"
  idx=$(nl_ctl netdev list | awk -v n="wan$i" '$1 == n { print $3 }')
  [ -n "$idx" ] || nl_die "no wan$i in knoltd"
  cmd_want "knolt vcc_alloc name=wan$i encap=8" $i
  ws_cmd "knolt vcc_attach_ethdev vcc=$i ifindex=$idx encap=8"
  ws_cmd "knolt iface_create iface=$i cfg=@wan lan=@lan srv=@srv ipv6mode=2 ipv4mode=2 --cfg @wan=QN4CFG.dslifaceconfig:$d/wan$i.cfg $WS_CFGS"
  ws_cmd "knolt set_mac iface=$i mac1=02:4b:00:00:0$i:02 mac2=02:4b:00:00:0$i:02"
  ws_cmd "knolt iface_attach_vcc iface=$i vcc=$i"
  ws_cmd "knolt set_linklocal iface=$i addr=fe80::24b:ff:fe00:$((i + 2))02"
  ws_cmd "knolt set_dhcpv6c_params iface=$i use_prefixlen=1 prefixlen=56 rapid_commit=0"
done
ws_cmd "knolt sync_showtime sync_group=0 showtime=1"
ws_cmd "knolt finish_setup value=0"
ws_cmd "knolt finish_setup value=1"
# The per-user set of entry 1 (first generation): permit, UDP 5010 denied.
cmd_want "dev ioctl knolt_user 0x80084201 @a --rec @a=u32:1,ptr:@n --rec @n=ptr:0,ptr:@t --rec '@t=text40:\"deny udp any any eq 5010\"'" \
  $((0x10001))
ws_cmd "knolt connect value=0"
ws_cmd "knolt connect value=1"

global() { nl_ctl proc cat "knolt/dsliface/$1/datapipe/global"; }
for i in 0 1; do
  name=internet
  [ $i = 1 ] && name=internet2
  nl_until "global $name | grep -q '^IPv6 prefix *: ${pd[$i]}:'" \
    "no prefix on $name: $(global $name | grep '^IPv6') $(tail -20 "$d/kea6_$i.log")"
done
nl_wait_link "$L" lan0
for i in 0 1; do ip -n "$L" -6 addr add "${src[$i]}/64" dev lan0 nodad; done
ip -n "$L" -6 route add default dev lan0

# The server's echo requests from SOURCE as WAN I's tshark sees them.
seen_on() {
  local i=$1 from=$2 out="$d/seen$1_$3"
  nl_tshark "$(ns_of "$i")" "wan$i" 1 "$out" "icmp6 and ip6[40] == 128 and src host $from" ipv6.src
  local cap=$NL_LAST
  ping_from $from $srv >/dev/null 2>&1
  for _ in 1 2 3 4; do grep -q . "$out" && break; ping_from $from $srv >/dev/null 2>&1; done
  nl_wait_pid "$cap" 30
  grep -q "^$from$" "$out" || { echo "seen on wan$i: $(cat "$out" "$out.err")"; return 1; }
}
for i in 0 1; do
  ok=
  for _ in 1 2 3 4 5; do ping_from ${src[$i]} $srv >/dev/null && ok=1 && break; done
  [ -n "$ok" ] || nl_die "no answer to ping6 from ${src[$i]}"
  seen_on $i "${src[$i]}" own || nl_die "ping6 from ${src[$i]} not seen on wan$i"
done
# Each source on its own WAN only: a ping from the other source is not
# seen on this one while it arrives on its own.
other() { echo $((1 - $1)); }
for i in 0 1; do
  o=$(other $i)
  ip netns exec "$(ns_of "$i")" tshark -n -i "wan$i" -a duration:6 -f "icmp6 and src host ${src[$o]}" -w "$d/cross$i.pcap" \
    2>"$d/cross$i.err" &
  cap=$!
  NL_PIDS+=("$cap")
  nl_until "grep -qs 'Capturing on' $d/cross$i.err" "no capture on wan$i"
  ping_from ${src[$o]} $srv 3 >/dev/null || nl_die "ping6 from ${src[$o]} lost"
  nl_wait_pid "$cap" 20
  [ "$(tshark -n -r "$d/cross$i.pcap" 2>/dev/null | wc -l)" = 0 ] || nl_die "${src[$o]} seen on wan$i"
done

# The per-user set of the first source: UDP 5010 never arrives, 5011 does.
for port in 5010 5011; do
  nl_bg timeout 30 ip netns exec "$W0" /usr/bin/python3 -c "import socket
s=socket.socket(socket.AF_INET6,socket.SOCK_DGRAM)
s.bind(('$srv',$port))
s.settimeout(4)
print('ready',flush=True)
try:
  while True:
    d,a=s.recvfrom(2048)
    print(d.decode(),flush=True)
except socket.timeout:
  pass" >"$d/udp$port"
  rcv=$NL_LAST
  nl_until "grep -q . $d/udp$port" "no receiver on $port"
  timeout 10 ip netns exec "$L" /usr/bin/python3 -c "import socket,time
for n in range(5):
  s=socket.socket(socket.AF_INET6,socket.SOCK_DGRAM)
  s.bind(('${src[0]}',0))
  s.sendto(b'p$port',('$srv',$port))
  time.sleep(0.05)"
  nl_wait_pid "$rcv" 30
  got=$(grep -c "^p$port$" "$d/udp$port")
  if [ $port = 5010 ]; then [ "$got" = 0 ] || nl_die "UDP 5010 arrived $got times"; fi
  if [ $port = 5011 ]; then [ "$got" -ge 1 ] || nl_die "UDP 5011 did not arrive"; fi
done
# The same table as the IPv4 per-user firewall's.
nl_ctl proc cat knolt/dsliface/internet/ip6_fw_user/access_sets >"$d/sets.txt"
printf '%s\n' "space for 16 sets (configured)" "0: set user_ipfw permit" "  IPv4 deny udp any any eq 5010" \
  "  IPv6 deny udp any any eq 5010" "1 sets configured" >"$d/want.txt"
diff "$d/want.txt" "$d/sets.txt" >"$d/view.diff" || nl_die "access_sets: $(cat "$d/view.diff")"

# An established TCP connection from the first source: a line before and
# one after interface 1 disconnects, both echoed, all on wan0.
nl_bg timeout 60 ip netns exec "$W0" /usr/bin/python3 -c "import socket
s=socket.socket(socket.AF_INET6,socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)
s.bind(('$srv',7007))
s.listen(1)
c,a=s.accept()
while True:
  d=c.recv(100)
  if not d: break
  c.sendall(d)"
nl_until "ip netns exec $W0 ss -Htln 'sport = :7007' | grep -q ." "no TCP echo in W0"
mkfifo "$d/tcp.in"
# Opened both ways first; the client started here, not through nl_bg (a
# job started in a function reads /dev/null).
exec 4<>"$d/tcp.in"
timeout 60 ip netns exec "$L" /usr/bin/python3 -c "import socket,sys
s=socket.create_connection(('$srv',7007),source_address=('${src[0]}',0))
for line in sys.stdin:
  s.sendall(line.encode())
  print(s.recv(100).decode().strip(),flush=True)" <"$d/tcp.in" >"$d/tcp.out" 2>&1 &
NL_PIDS+=("$!")
echo before >&4
nl_until "grep -q '^before$' $d/tcp.out" "no echo before the disconnect"

ws_cmd "knolt disconnect value=1"
nl_until "! global internet2 | grep -q '^IPv6 prefix *: ${pd[1]}:'" "internet2 keeps its prefix"
echo after >&4
nl_until "grep -q '^after$' $d/tcp.out" "the connection did not carry on"
exec 4>&-
# The second prefix has no route now; the first still reaches the server.
out=$(ip netns exec "$L" ping -6 -n -c 1 -W 2 -I "${src[1]}" $srv 2>&1)
grep -qi "no route" <<<"$out" || nl_die "ping -6 from ${src[1]}: $out"
ping_from ${src[0]} $srv >/dev/null || nl_die "ping6 from ${src[0]} after the disconnect"

ws_cmd "knolt disconnect value=0"
ws_end
echo ok
