#!/bin/bash
# knoltd started twice with the same configuration, against the same peers,
# draws different random numbers each time. Each start: the README's WAN
# connection with `use_dhcp` and the LAN's DNS address 203.0.113.53, dnsmasq
# in W leasing it an address with DNS server 192.0.2.53; once bound, the LAN
# host L sends one DNS query from its port 40000 to 203.0.113.53, which the
# DNS masquerading sends on to 192.0.2.53 and the NAT from a port of its own
# choosing (a symmetric mapping: the query goes to a port below 1024). What
# the peers saw: the first DISCOVER's xid (dnsmasq's log) and the query's
# source port (a UDP server in W). Both differ between the two starts.
# Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
. "$(dirname "$0")/wan_session_lib.sh"
nl_init r
nl_need dnsmasq
cd "$NL_DIR" || nl_die "no test directory"
nl_ns W W
nl_ns L L

cat >server.py <<'PY'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("192.0.2.53", 53))
open(sys.argv[1] + ".up", "w").close()
while True:
    q, peer = s.recvfrom(512)
    with open(sys.argv[1], "a") as f:
        f.write("%s %d %s\n" % (peer[0], peer[1], q.hex()))
PY
cat >client.py <<'PY'
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("192.168.178.2", 40000))
q = bytes.fromhex("123401000001000000000000") + b"\x05probe\x04test\x00\x00\x01\x00\x01"
s.sendto(q, ("203.0.113.53", 53))
PY

# One start; its xid and port into XID_n and PORT_n.
run() {
  local n=$1
  nl_knoltd -- --eth wan0,netns=$W,mac=$WS_MAC --lan-tun 'lan*',netns=$L
  nl_until 'ip -n $W link show wan0 >/dev/null 2>&1' "no wan0 in W"
  ip -n "$W" link set wan0 address $WS_ISPMAC up
  ip -n "$W" addr add 192.0.2.1/24 dev wan0
  ip -n "$W" addr add 192.0.2.53/24 dev wan0
  nl_bg ip netns exec "$W" dnsmasq --no-daemon --conf-file=/dev/null --port=0 --user=root --bind-interfaces \
    --interface=wan0 --dhcp-range=192.0.2.100,192.0.2.150,255.255.255.0,2m --dhcp-leasefile="$NL_DIR/leases.$n" \
    --no-ping --dhcp-authoritative --log-dhcp --dhcp-option=3,192.0.2.1 --dhcp-option=6,192.0.2.53 \
    2>"dnsmasq.$n.log"
  local dns=$NL_LAST
  nl_until 'grep -q "DHCP, IP range" dnsmasq.$n.log' "dnsmasq did not start:" "dnsmasq.$n.log"
  nl_bg timeout 120 ip netns exec "$W" /usr/bin/python3 server.py "$NL_DIR/queries.$n"
  local srv=$NL_LAST
  nl_until '[ -f queries.$n.up ]' "the DNS server did not start"

  rm -f session.in
  WS_RESULTS=0
  WS_DHCP=1 WS_WANCFG='disable_ondemand = 1\netherencapcfg {\n  use_dhcp = 1\n}\n' \
    ws_session 'dns1 = 203.0.113.53\n' 0.0.0.0
  nl_until 'grep -q "DHCPACK" dnsmasq.$n.log && [ -s leases.$n ]' "no lease:" "dnsmasq.$n.log"
  local addr
  addr=$(awk '$2 == "'$WS_MAC'" { print $3 }' "leases.$n")
  [ -n "$addr" ] || nl_die "no lease for $WS_MAC: $(cat "leases.$n")"
  nl_until 'grep -q "set_snd_ipaddr: $addr" "$NL_DIR/knoltd.log"' "not bound to $addr:" "$NL_DIR/knoltd.log"
  timeout 20 ip netns exec "$L" /usr/bin/python3 client.py || nl_die "client"
  nl_until '[ -s queries.$n ]' "no query reached W: $(ws_proc dnsmasq ctx)"
  read -r src port hex <"queries.$n"
  [ "$src" = "$addr" ] && [ "${hex:0:4}" = 1234 ] || nl_die "query $n: $(cat "queries.$n")"
  printf -v "PORT_$n" %s "$port"
  # dnsmasq's DHCP lines begin with the exchange's xid.
  local xid
  xid=$(sed -nE 's/^dnsmasq-dhcp[^:]*: ([0-9]+) DHCPDISCOVER\(wan0\).*/\1/p' "dnsmasq.$n.log" | head -n 1)
  [ -n "$xid" ] || nl_die "no DISCOVER logged: $(cat "dnsmasq.$n.log")"
  printf -v "XID_$n" %s "$xid"
  ws_end
  kill -TERM "$dns" "$srv"
  nl_wait_pid "$dns" 10
  nl_wait_pid "$srv" 10
}

run 1
run 2
echo "xids $XID_1 $XID_2, ports $PORT_1 $PORT_2"
[ "$XID_1" != "$XID_2" ] || nl_die "the same xid $XID_1 after a restart"
[ "$PORT_1" != "$PORT_2" ] || nl_die "the same upstream port $PORT_1 after a restart"
[ "$PORT_1" != 40000 ] && [ "$PORT_2" != 40000 ] || nl_die "the LAN host's port went out: $PORT_1 $PORT_2"
echo ok
