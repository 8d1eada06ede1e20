# knoltd dialling PPPoE into the QEMU guest (source it from bash after
# netns_lib.sh, wan_session_lib.sh and nl_init): the guest on a bridge br0
# of namespace W, knoltd's wan0 a port of that bridge, lan0 a TUN in
# namespace L, and one knoltctl session holding "knolt" as the daemon does.
#
#   gs_start ROLE         namespaces W and L, the guest in ROLE booted
#                         (scripts/guest/start-guest; its files in
#                         $NL_DIR/guest), knoltd, wan0 bridged to the guest
#   gs_boot ROLE          gs_start up to the guest: the namespaces and the
#                         guest booted, no knoltd
#   gs_session MASQ [MODE6]
#                         the PPPoE connection: slot 0 on a PPPoE socket of
#                         wan0, interface 0 "internet" with user "knolt",
#                         always online, masquerading when MASQ is 1, IPv6
#                         in the interface's mode MODE6 (0: off); lan0
#                         in L 192.168.178.2/24 with its default route
#   gs_guest CMD          CMD run on the guest (its output on the console)
#   gs_console            the guest's console so far
#   gs_wait_console TEXT [N] [SECS]
#                         until the console holds TEXT N (1) times
#   gs_wait_connected     until "pppdp" shows IPv4 connected
#   gs_records            the session's queued records, decoded
#                         (dev read knolt:0 --decode in the session) into
#                         the file named by GS_RECS
#
# KNOLT_GUEST_BUILD's directory (scripts/guest) is found beside this file.

GS_GUEST=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../scripts/guest" && pwd)
GS_READS=0

gs_start() {
  gs_boot "$1"
  nl_knoltd -- --eth wan0,netns=$W,mac=$WS_MAC --lan-tun 'lan*',netns=$L
  nl_until 'ip -n $W link show wan0 >/dev/null 2>&1' "no wan0 in W"
  ip -n "$W" link set wan0 master br0 up
  nl_until '[ "$(bridge -n $W link show | grep -c "state forwarding")" -eq 2 ]' "the bridge does not forward"
}

gs_boot() {
  nl_need qemu-system-x86_64 bridge
  nl_ns W W
  nl_ns L L
  KNOLT_GUEST_SECONDS=${GS_SECONDS:-$((280 * NL_SLOW))} "$GS_GUEST/start-guest" "$1" "$W" "$NL_DIR/guest" \
    >"$NL_DIR/guest.out" 2>&1 &
  local starter=$!
  # Stopped by its PID on every exit, also while it still boots. The
  # starter may first build the guest image (a first run on a machine, or
  # another checkout's image in the cache): up to ten minutes.
  local i=0
  until [ -s "$NL_DIR/guest/qemu.pid" ] || ! kill -0 $starter 2>/dev/null; do
    i=$((i + 1))
    [ $i -gt 12000 ] && nl_die "the guest did not start: $(cat "$NL_DIR/guest.out")"
    sleep 0.05
  done
  [ -s "$NL_DIR/guest/qemu.pid" ] && NL_PIDS+=("$(cat "$NL_DIR/guest/qemu.pid")")
  wait $starter || nl_die "the guest did not come up: $(cat "$NL_DIR/guest.out")"
}

gs_session() {
  local d=$NL_DIR
  printf 'name = "lan0"\nipaddr = 192.168.178.1\nnetmask = 255.255.255.0\n' >"$d/lan.cfg"
  printf 'name = "internet"\nenabled = 1\ndsl_encap = 1\nstay_always_online = 1\nno_masquerading = %d\n' \
    $((1 - $1)) >"$d/wan.cfg"
  printf 'name = "internet"\nlocal {\n  username = "knolt"\n  passwd = "knolt-secret"\n}\n' >"$d/ppp.cfg"
  : >"$d/srv.cfg"
  ws_open
  local cfgs=$WS_CFGS
  ws_cmd "knolt vcc_alloc name=wan encap=1"
  ws_cmd "knolt vcc_attach_pppoesock vcc=0 dev=wan0"
  ws_cmd "knolt iface_create iface=0 cfg=@wan lan=@lan srv=@srv ppp=@ppp ipv6mode=${2:-0} --cfg @wan=QN4CFG.dslifaceconfig:$d/wan.cfg --cfg @ppp=PPPCFG.pppcfg_target:$d/ppp.cfg $cfgs"
  ws_cmd "knolt iface_attach_vcc iface=0 vcc=0"
  ws_cmd "knolt set_mac iface=0 mac1=$WS_MAC mac2=$WS_MAC"
  ws_finish
}

gs_guest() { printf '%s\n' "$1" >"$NL_DIR/guest/ctl.in"; }
gs_console() { tr -d '\r' <"$NL_DIR/guest/console"; }

gs_wait_console() {
  local i=0 secs=$((${3:-60} * NL_SLOW))
  until [ "$(gs_console | grep -cF -- "$1")" -ge "${2:-1}" ]; do
    i=$((i + 1))
    [ $i -gt $((secs * 10)) ] && nl_die "no '$1' (${2:-1}) on the guest's console: $(gs_console | tail -30)"
    sleep 0.1
  done
}

gs_pppdp() { nl_ctl proc cat knolt/dsliface/internet/pppdp; }

gs_wait_connected() {
  local i=0
  until gs_pppdp 2>/dev/null | grep -q "IPv4 connstatus: connected"; do
    i=$((i + 1))
    [ $i -gt $((600 * NL_SLOW)) ] && nl_die "not connected after $((60 * NL_SLOW)) s: $(gs_pppdp 2>&1) $(gs_console | tail -30)"
    sleep 0.1
  done
}

# The records queued since the last read; the read ends with the queue.
# The slots' list after it marks where the read's records end.
gs_records() {
  GS_READS=$((GS_READS + 1))
  GS_RECS=$NL_DIR/records-$GS_READS
  printf 'dev read knolt:0 --decode\nproc cat knolt/main/vccs\n' >&3
  nl_until '[ "$(grep -c "^ *0: wan_0 *:" "$NL_DIR/session.out")" -ge $GS_READS ]' \
    "no records: $(tail -5 "$NL_DIR/session.out")"
  awk -v n=$GS_READS '/^ *0: wan_0 *:/ { if (++k == n) exit } k == n - 1' "$NL_DIR/session.out" |
    grep "^D 0 " >"$GS_RECS"
}
