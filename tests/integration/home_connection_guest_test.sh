#!/bin/bash
# The README's "A home connection end to end", run as a new user runs it,
# twice in one shell as a user may paste it again: its command blocks are
# taken from the README itself, in order, and run in one shell (their
# background jobs and %N specs carry over), with only the first line's
# paths and namespace names made this test's own. Blocks that wait for the
# connection run bounded in a child shell. Between the blocks the test
# checks what the commands showed: the connected record, the IP information
# and the status view, pings, the download by name with its SHA-256, FTP
# passive and active, the masqueraded source on the wire with sound
# checksums, the redial after the guest's pppd is killed with the session's
# status of it, knoltd ending with 0 and nothing left. Beside the first
# round, as figures only (no assertion): the download's time through knoltd
# and through a Linux router namespace (routing and nft masquerade on a veth
# path into the same guest), and knoltd's CPU time per MiB. Arguments:
# knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
. "$(dirname "$0")/walkthrough_lib.sh"
nl_init h
nl_need qemu-system-x86_64 bridge tshark curl ping nft
G=$(cd "$(dirname "$0")/../../scripts/guest" && pwd)
export KNOLT_GUEST_SECONDS=$((280 * NL_SLOW))

wt_section "A home connection end to end" home 6
trap 'rm -rf "/etc/netns/$L"; nl_cleanup' EXIT
# bounded N SECS: block N in a child shell, at most SECS.
bounded() {
  B=$B R=$R G=$G W=$W L=$L timeout "$2" bash -c "$(cat "$NL_DIR/home$1")" >"$NL_DIR/outhome$1" 2>&1 ||
    nl_die "block $1: $(cat "$NL_DIR/outhome$1") $(tr -d '\r' <guest/console | tail -20)"
}
console() { tr -d '\r' <guest/console; }

for round in 1 2; do
wt_run home 1 1
[ -s guest/qemu.pid ] && NL_PIDS+=("$(cat guest/qemu.pid)")
grep -q "knolt-guest: isp ready" guest/console || nl_die "no guest: $(cat "$NL_DIR/outhome1")"
sha=$(console | sed -n 's/^knolt-guest: isp \([0-9a-f]\{64\}\)  big$/\1/p')
[ -n "$sha" ] || nl_die "the guest did not say its file's SHA-256"

wt_run home 2
nl_until '[ "$(grep -c "^0$" session.out)" -ge 8 ]' "session: $(cat session.out 2>/dev/null) $(cat "$NL_DIR/outhome2")"
grep -q "^knoltctl:" session.out && nl_die "session: $(cat session.out)"

bounded 3 90
grep -q "^D 0 connected(6): .*acname=\"knolt-isp\".*peermac=52:54:00:4b:4e:01$" session.out ||
  nl_die "no connected record: $(cat session.out)"
ours=$(console | sed -n 's/^remote IP address \(203\.0\.113\.[0-9]*\)$/\1/p' | tail -1)
hex=$(printf '%02x ' ${ours//./ })
# Address, netmask, masquerading address, gateway, MTU, the two DNS servers:
# by name on the block's last line, in the record's bytes before it.
grep -q "^get_ipinfo: iface=0 address=$ours netmask=.* gateway=203.0.113.1 mtu=1492 dns1=198.51.100.53 " \
  "$NL_DIR/outhome3" || nl_die "get_ipinfo ($ours): $(cat "$NL_DIR/outhome3")"
grep -q "^@arg 00 00 00 00 ${hex}.* cb 00 71 01 05 d4 00 00 c6 33 64 35 " session.out ||
  nl_die "get_ipinfo's bytes ($ours): $(grep "^@arg" session.out)"
# The status view from another shell: the same from /proc, the session's
# records not known to it.
grep -q "^internet  *connected  *PPPoE  *$ours via 203.0.113.1 mtu 1492$" "$NL_DIR/outhome3" &&
  grep -q "^    dns 198.51.100.53  rx [0-9]* packets [0-9]* bytes  tx [0-9]* packets [0-9]* bytes$" \
    "$NL_DIR/outhome3" || nl_die "status ($ours): $(cat "$NL_DIR/outhome3")"
grep -q "since" "$NL_DIR/outhome3" && nl_die "status outside the session knows its records: $(cat "$NL_DIR/outhome3")"
"$B/knoltctl" -r "$R" status --json | python3 -c '
import json, sys
[i] = json.load(sys.stdin)
want = {"name": "internet", "nr": 0, "state": "connected", "encap": "PPPoE", "address": sys.argv[1],
        "gateway": "203.0.113.1", "mtu": 1492, "dns": ["198.51.100.53"], "since": None, "last_disconnect": None}
bad = {k: (i.get(k), v) for k, v in want.items() if i.get(k) != v}
assert not bad and all(isinstance(i[k], int) for k in ("rx_packets", "rx_bytes", "tx_packets", "tx_bytes")), (bad, i)
' "$ours" || nl_die "status --json"

wt_run home 4
out=$(cat "$NL_DIR/outhome4")
grep -q "3 packets transmitted, 3 received" <<<"$out" || nl_die "pings: $out"
[ "$(grep -c "^$sha  big$" <<<"$out")" = 2 ] || nl_die "the download: $out"
grep -q "^$sha  big.pasv" <<<"$out" && grep -q "^$sha  big.port" <<<"$out" || nl_die "FTP: $out"
# Every IP packet of the session leaves with the provider's address, its
# checksums sound.
srcs=$(tshark -r wan.pcap -Y "pppoes && ip" -T fields -e ip.src 2>/dev/null | sort -u | tr '\n' ' ')
[ "$srcs" = "$ours " ] || nl_die "sources on the wire: '$srcs' (ours $ours)"
bad=$(tshark -r wan.pcap -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE -o udp.check_checksum:TRUE \
  -Y "pppoes && (ip.checksum.status == 0 || tcp.checksum.status == 0 || udp.checksum.status == 0 || _ws.malformed)" \
  2>/dev/null | wc -l)
[ "$bad" = 0 ] || nl_die "$bad frames with bad checksums in wan.pcap"
# The name's lookup is the UDP exchange: the DNS proxy sent it on to the
# server the link announced.
for f in "ftp" "udp.dstport == 53 && ip.dst == 198.51.100.53"; do
  [ "$(tshark -r wan.pcap -Y "pppoes && $f" 2>/dev/null | wc -l)" -gt 0 ] || nl_die "no '$f' on the wire"
done

# The traffic of the downloads is in the interface's counters.
"$B/knoltctl" -r "$R" status --json | python3 -c '
import json, sys
[i] = json.load(sys.stdin)
assert i["rx_bytes"] > 2 * 10 * 1024 * 1024 and i["rx_packets"] > 1000 and i["tx_packets"] > 100, i
' || nl_die "counters after the downloads: $("$B/knoltctl" -r "$R" status)"

# The figures: the same download through knoltd and through a Linux
# router, as this machine's load allows (once).
if [ "$round" = 1 ]; then
cpu() { awk '{ print $14 + $15 }' "/proc/$KNOLTD_PID/stat"; }
jobs -p %1 >"$NL_DIR/knoltd.pid"
KNOLTD_PID=$(cat "$NL_DIR/knoltd.pid")
c0=$(cpu)
t_knolt=$(ip netns exec "$L" curl -sS --max-time 60 -o /dev/null -w '%{time_total}' http://198.51.100.80/big)
c1=$(cpu)
nl_ns R RT
nl_ns H HOST
ip -n "$W" link add rt0 type veth peer name wan netns "$RT"
ip -n "$W" link set rt0 master br0 up
ip -n "$RT" link add lan type veth peer name eth0 netns "$HOST"
ip -n "$RT" link set wan up
ip -n "$RT" link set lan up
ip -n "$RT" addr add 192.0.2.2/24 dev wan
ip -n "$RT" addr add 192.168.179.1/24 dev lan
ip -n "$RT" route add 198.51.100.0/24 via 192.0.2.1
ip netns exec "$RT" sysctl -qw net.ipv4.ip_forward=1
ip netns exec "$RT" nft -f - <<'EOF'
table ip nat { chain post { type nat hook postrouting priority 100; oifname "wan" masquerade; }; }
EOF
ip -n "$HOST" link set eth0 up
ip -n "$HOST" addr add 192.168.179.2/24 dev eth0
ip -n "$HOST" route add default via 192.168.179.1
t_linux=$(ip netns exec "$HOST" curl -sS --max-time 60 -o /dev/null -w '%{time_total}' http://198.51.100.80/big) ||
  nl_die "no download through the Linux router"
awk -v k="$t_knolt" -v l="$t_linux" -v c="$((c1 - c0))" -v hz="$(getconf CLK_TCK)" -v load="$(cut -d' ' -f1-3 /proc/loadavg)" 'BEGIN {
  printf "figures: 10 MiB through knoltd %.2f s (%.1f MiB/s), through a Linux router %.2f s (%.1f MiB/s): ratio %.2f;", k, 10 / k, l, 10 / l, k / l
  printf " knoltd CPU %.1f ms/MiB; load %s\n", c * 1000 / hz / 10, load }'
ip netns del "$HOST"
ip netns del "$RT"
fi

bounded 5 120
grep -q "^$sha  big2" "$NL_DIR/outhome5" || nl_die "after the redial: $(cat "$NL_DIR/outhome5")"
printf 'dev read knolt:0 --decode\n' >&3
nl_until 'grep -q "^D 0 disconnected(7)" session.out' "no disconnected record:" session.out
# The redial's connected record follows the disconnected one and may still be
# on its way: wait for it as for the first.
nl_until '[ "$(grep -c "^D 0 connected(6)" session.out)" -ge 2 ]' "no second connected record:" session.out
# Block 5's status had read the disconnected record (the redial's connected
# one may have come after it); once the session has read that too, its
# status has the connection up again.
grep -q "^    \(up\|down\) since .*  last disconnect: IPv4 connection ended" session.out ||
  nl_die "the session's status: $(cat session.out)"
printf 'status\n' >&3
nl_until 'grep -q "^    up since .*  last disconnect: IPv4 connection ended" session.out' "the session's status:" session.out

wt_run home 6
grep -q "^knoltd: 0$" "$NL_DIR/outhome6" || nl_die "knoltd: $(cat "$NL_DIR/outhome6")"
grep -q "left after unload" knoltd.log && nl_die "leak"
grep -q "Deinitialisation \[OK\]" knoltd.log || nl_die "knoltd did not unload"
ip netns list | grep -q "^$W\b\|^$L\b" && nl_die "a namespace is left"
[ -e "/etc/netns/$L" ] && nl_die "the LAN host's DNS setting is left"
ip link show wan0 >/dev/null 2>&1 && nl_die "a TAP is left"
done
echo ok
