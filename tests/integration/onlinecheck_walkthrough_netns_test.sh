#!/bin/bash
# The WAN pipe's online check against a real DNS server, with knoltd set up
# by the core's commands as the README's "Trying a WAN connection" does and
# the check configured by ONLINECHECK: dnsmasq in W (192.0.2.1, the pipe's
# DNS server) answers "localhost"; mode auto, interval 5 s, base 1 s, 2
# retries, disconnect when offline. The pipe goes online; with dnsmasq
# stopped the next check's probes leave at 0, 5 and 7 s and the pipe is
# offline at 11 s; the daemon is told each change. tshark in W decodes
# every probe. The clock is the real one here: times are checked to the second.
# With ONLINECHECK_DNS=unbound (onlinecheck_unbound_walkthrough_netns_test.sh)
# unbound is the server instead, answering "localhost" from its own zone.
# Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
nl_init o
dns=${ONLINECHECK_DNS:-dnsmasq}
nl_need tshark "$dns" ss
. "$(dirname "$0")/wan_session_lib.sh"

ws_start
ip -n "$W" addr add 192.0.2.1/24 dev wan0
if [ "$dns" = unbound ]; then
  cat >"$NL_DIR/unbound.conf" <<EOF
server:
  interface: 192.0.2.1
  do-daemonize: no
  username: ""
  chroot: ""
  directory: "$NL_DIR"
  pidfile: "$NL_DIR/unbound.pid"
  logfile: "$NL_DIR/dns.log"
  use-syslog: no
  do-ip6: no
  access-control: 192.0.2.0/24 allow
  module-config: "iterator"
  root-hints: ""
  auto-trust-anchor-file: ""
EOF
  nl_bg ip netns exec "$W" unbound -d -c "$NL_DIR/unbound.conf"
else
  printf '127.0.0.1 localhost\n' >"$NL_DIR/hosts"
  nl_bg ip netns exec "$W" dnsmasq -k --conf-file=/dev/null --no-resolv --no-hosts --addn-hosts="$NL_DIR/hosts" \
    --listen-address=192.0.2.1 --bind-interfaces --user=root --pid-file="$NL_DIR/dnsmasq.pid" \
    --log-facility="$NL_DIR/dns.log"
fi
DNS=$NL_LAST
nl_until 'ip netns exec "$W" ss -Hlun | grep -q "192.0.2.1:53 "' "$dns not listening:" "$NL_DIR/dns.log"
ws_session "" 192.0.2.1
# The IPv4 chain comes up once the gateway is resolved: a LAN packet asks.
nl_ping "$L" 192.0.2.1 >"$NL_DIR/ping" || nl_die "ping to W: $(cat "$NL_DIR/ping")"

# Every DNS packet on W's link, with its time.
nl_tshark "$W" wan0 100 "$NL_DIR/w.dns" "udp port 53" frame.time_epoch udp.srcport udp.dstport \
  dns.flags.response dns.flags.recdesired dns.qry.name dns.qry.type dns.qry.class dns.a
cap=$NL_LAST
nl_until 'grep -q "internet: onlinecheck: disabled => connected" "$NL_DIR/knoltd.log"' "not connected:" "$NL_DIR/knoltd.log"
# Offline mode auto, interval checks every 5 s, timeout base 1 s, 2
# retries, disconnect when offline, the provider's DNS server for IPv4 and IPv6.
ws_cmd "knolt onlinecheck iface=0 family=4 operation=0 w0=2 w1=0 w2=0 w3=0 w4=5 w5=1 w6=1 w7=2 w8=0 w9=1 w10=1"
# The daemon names the provider's server (192.0.2.1, not a fallback) and commits.
ws_cmd "knolt onlinecheck iface=0 family=4 operation=2 w0=$((0xC0000201)) w1=0"
ws_cmd "knolt onlinecheck iface=0 family=4 operation=3"
nl_until 'grep -q "internet: onlinecheck: .* => online" "$NL_DIR/knoltd.log"' "not online:" "$NL_DIR/knoltd.log"
status=$(ws_proc onlinecheck4 status)
grep -q "^dnsserver        : 192.0.2.1 1 requests, 1 replies, best$" <<<"$status" &&
  grep -q "^status           : online$" <<<"$status" || nl_die "status: $status"

kill -TERM "$DNS"
nl_wait_pid "$DNS" 20
stopped=$(date +%s.%N)
nl_until 'grep -q "internet: onlinecheck: online => offline" "$NL_DIR/knoltd.log"' "not offline:" "$NL_DIR/knoltd.log"
offline_at=$(date +%s.%N)
kill -TERM "$cap"
nl_wait_pid "$cap" 20

# Each probe: localhost, A, IN, recursion desired, from 50000-58191 to 53;
# the answer 127.0.0.1.
awk -F'\t' '
  $4 == "False" || $4 == "0" {
    if ($2 < 50000 || $2 > 58191 || $3 != 53 || ($5 != "True" && $5 != "1") ||
        $6 != "localhost" || $7 != 1 || $8 != "0x0001") { print "bad probe: " $0; exit 1 }
    next
  }
  { if ($2 != 53 || $9 != "127.0.0.1") { print "bad answer: " $0; exit 1 } }
' "$NL_DIR/w.dns" >&2 || nl_die "DNS on W's link: $(cat "$NL_DIR/w.dns")"
# The probes after dnsmasq stopped, in seconds from the first of them, and
# the offline report from the same start.
awk -F'\t' -v t0="$stopped" -v off="$offline_at" '
  ($4 == "False" || $4 == "0") && $1 > t0 { if (!n++) first = $1; printf "%d\n", $1 - first + 0.5 }
  END { printf "offline %d\n", off - first + 0.5 }
' "$NL_DIR/w.dns" >"$NL_DIR/late"
printf '0\n5\n7\noffline 11\n' >"$NL_DIR/late.want"
diff "$NL_DIR/late.want" "$NL_DIR/late" >&2 || nl_die "probes after the stop: $(cat "$NL_DIR/w.dns")"

# The daemon was told each change: connected, online, offline, and then,
# since the check disconnects when offline, disconnected (the static
# connection may be back already: connected again).
ws_end "u32 54, u32 2$"
told=$(sed -n 's/^knolt:0: code .D. .*| u32 54, u32 \([0-9]*\)$/\1/p' "$NL_DIR/session.out" | tr '\n' ' ')
case "$told" in "1 3 4 2 " | "1 3 4 2 1 ") ;; *) nl_die "status records: '$told'" ;; esac
echo ok
