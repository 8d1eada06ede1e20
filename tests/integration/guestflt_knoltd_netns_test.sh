#!/bin/bash
# The guest filter over knoltd's bridges. First the bridge "guest" with
# ports guest0 (namespace G) and guest1 (S): a TCP connection from G to S
# announces MSS 1416 both ways, and tshark finds both SYNs' checksums good.
# Then the bridge "lan" with lan0 (into a Linux bridge in H that joins the
# home hosts H1 and H2 on veths) and guest0 (G); its own side is a TAP into
# R, the router's stack with dnsmasq at 192.168.178.1. With the
# guests-on-homenet-bridge mode on and 192.168.178.0/24 listed through the
# "guestflt" device, G cannot reach H1 (fw_drop grows), its DNS query to R
# is answered, and TCP 8181 on R is refused (in_drop); with the mode off G
# reaches H1 and H2.
# Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
nl_init gf
nl_need tshark dig dnsmasq curl
nl_ns g G
nl_ns s S
PY=/usr/bin/python3

# serve NS ADDR PORT: a TCP server answering HTTP in NS (ended at exit).
serve() {
  nl_bg ip netns exec "$1" "$PY" -m http.server "$3" --bind "$2" --directory "$NL_DIR"
  local pid=$NL_LAST
  nl_until "ip netns exec $1 ss -ltn 2>/dev/null | grep -q '$2:$3 '" "no server on $2:$3 in $1"
  kill -0 "$pid" 2>/dev/null || nl_die "server $2:$3 in $1 ended"
}
# reach NS ADDR PORT: 0 when a TCP connection from NS is answered.
reach() {
  ip netns exec "$1" timeout $((8 * NL_SLOW)) curl -s -o /dev/null --connect-timeout $((3 * NL_SLOW)) "http://$2:$3/"
}
# capsum NS IF FILTER OUT: one frame's MSS and checksum status into OUT,
# waited for until the capture runs; NL_LAST its PID.
capsum() {
  nl_bg timeout $((30 * NL_SLOW)) ip netns exec "$1" tshark -n -l -o tcp.check_checksum:TRUE -i "$2" -c 1 -f "$3" \
    -T fields -e tcp.options.mss_val -e tcp.checksum.status >"$4" 2>"$4.err"
  nl_until "grep -q 'Capture started' $4.err" "tshark in $1 did not start" "$4.err"
}
stat_of() { nl_ctl proc cat knolt/guestflt/stats | awk -v k="$1" '$1 == k { print $3 }'; }

# ---- the guest bridge clamps the MSS ----
nl_knoltd -- --eth guest0,netns="$G",mac=02:00:5e:00:0a:01 --eth guest1,netns="$S",mac=02:00:5e:00:0a:02 \
  --bridge guest:guest0:guest1
nl_wait_link "$G" guest0
nl_wait_link "$S" guest1
ip -n "$G" addr add 192.168.179.20/24 dev guest0
ip -n "$S" addr add 192.168.179.30/24 dev guest1
nl_ctl proc cat knolt/guestflt/devices | grep -q " guest guest-bridge$" ||
  nl_die "no guest bridge: $(nl_ctl proc cat knolt/guestflt/devices)"
serve "$S" 192.168.179.30 80
# The first SYN at S and SYN-ACK at G: MSS and tshark's checksum verdict
# (1: good).
capsum "$S" guest1 "tcp[tcpflags] == tcp-syn" "$NL_DIR/syn"
SYNCAP=$NL_LAST
capsum "$G" guest0 "tcp[tcpflags] == (tcp-syn|tcp-ack)" "$NL_DIR/synack"
ACKCAP=$NL_LAST
reach "$G" 192.168.179.30 80 || nl_die "G does not reach S across the guest bridge"
nl_wait_pid "$SYNCAP"
nl_wait_pid "$ACKCAP"
read -r mss sum <"$NL_DIR/syn"
[ "$mss" = 1416 ] && [ "$sum" = 1 ] || nl_die "G's SYN at S (mss, checksum status): '$(cat "$NL_DIR/syn")'"
read -r mss sum <"$NL_DIR/synack"
[ "$mss" = 1416 ] && [ "$sum" = 1 ] || nl_die "S's SYN-ACK at G (mss, checksum status): '$(cat "$NL_DIR/synack")'"
nl_ctl proc cat knolt/guestflt/l2tpmss >"$NL_DIR/mss"
patched=$(awk '$1 == "patched:" { print $2 }' "$NL_DIR/mss")
[ "${patched:-0}" -ge 2 ] || nl_die "l2tpmss: $(cat "$NL_DIR/mss")"
kill -TERM "$KNOLTD_PID"
nl_wait_pid "$KNOLTD_PID"

# ---- guests on the home bridge ----
nl_ns h H
nl_ns h1 H1
nl_ns h2 H2
nl_ns r R
ip -n "$H" link add br0 type bridge
ip -n "$H" link set br0 up
for n in 1 2; do
  hn=$H1
  [ $n = 2 ] && hn=$H2
  ip -n "$H" link add "h$n" type veth peer name eth0 netns "$hn"
  ip -n "$H" link set "h$n" master br0 up
  ip -n "$hn" addr add "192.168.178.2$((n - 1))/24" dev eth0
  ip -n "$hn" link set eth0 up
done
nl_knoltd -- --eth lan0,netns="$H",mac=02:00:5e:00:0b:01 --eth guest0,netns="$G",mac=02:00:5e:00:0b:02 \
  --bridge lan:lan0:guest0 --lan-tap lan,netns="$R"
nl_wait_link "$G" guest0
ip -n "$H" link set lan0 master br0
nl_wait_link "$H" lan0
nl_until "ip -n $R link show lan >/dev/null 2>&1" "no TAP of the bridge in R"
ip -n "$R" link set lan up
ip -n "$R" addr add 192.168.178.1/24 dev lan
ip -n "$G" addr flush dev guest0
ip -n "$G" addr add 192.168.178.100/24 dev guest0
serve "$H1" 192.168.178.20 80
serve "$H2" 192.168.178.21 80
serve "$R" 192.168.178.1 8181
nl_bg ip netns exec "$R" dnsmasq -k -C /dev/null --no-resolv --no-hosts --bind-interfaces -i lan \
  --listen-address=192.168.178.1 --address=/router.test/192.168.178.1 --pid-file="$NL_DIR/dnsmasq.pid"
nl_until "ip netns exec $R ss -lun 2>/dev/null | grep -q '192.168.178.1:53 '" "dnsmasq not listening"
# Outside the mode the bridge is a plain one.
reach "$G" 192.168.178.20 80 || nl_die "G does not reach H1 before the mode"

nl_ctl guestflt mode value=1 >/dev/null || nl_die "mode on"
nl_ctl guestflt mark >/dev/null || nl_die "mark"
nl_ctl guestflt net4 addr=192.168.178.0 mask=255.255.255.0 >/dev/null || nl_die "net4"
nl_ctl guestflt sweep >/dev/null || nl_die "sweep"
nl_ctl proc cat knolt/guestflt/mode | grep -q "mode: 1" || nl_die "mode: $(nl_ctl proc cat knolt/guestflt/mode)"
nl_ctl proc cat knolt/guestflt/homenet_nets | grep -qx "192.168.178.0/255.255.255.0 broadcast 192.168.178.255" ||
  nl_die "homenet_nets: $(nl_ctl proc cat knolt/guestflt/homenet_nets)"
fw0=$(stat_of fw_drop)
reach "$G" 192.168.178.20 80 && nl_die "G reached H1 in the mode"
fw1=$(stat_of fw_drop)
[ "$fw1" -gt "$fw0" ] || nl_die "fw_drop did not grow: $fw0 -> $fw1"
ans=$(ip netns exec "$G" timeout $((10 * NL_SLOW)) dig +short +time=2 +tries=3 @192.168.178.1 router.test A)
[ "$ans" = 192.168.178.1 ] || nl_die "dig from G: '$ans'"
in0=$(stat_of in_drop)
reach "$G" 192.168.178.1 8181 && nl_die "G reached the router's 8181 in the mode"
in1=$(stat_of in_drop)
[ "$in1" -gt "$in0" ] || nl_die "in_drop did not grow: $in0 -> $in1"

nl_ctl guestflt mode value=0 >/dev/null || nl_die "mode off"
[ -z "$(nl_ctl proc cat knolt/guestflt/homenet_nets)" ] || nl_die "home networks kept after the mode"
reach "$G" 192.168.178.20 80 || nl_die "G does not reach H1 after the mode"
reach "$G" 192.168.178.21 80 || nl_die "G does not reach H2 after the mode"
echo "PASS"
