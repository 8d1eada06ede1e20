#!/bin/bash
# The interface's "dsliface" view in knoltd as the daemon's commands change
# its state, read with knoltctl's proc cat: the README's WAN connection up at
# showtime with its static address; a sync loss takes line, attach and the
# IPv4 side down; the line back, the slot attached again and finished bring
# them back; a disconnect starts the reconnect delay, during which a connect
# is refused with reason 13 and which the view shows running; a connect
# after its end brings IPv4 up again.
# Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
nl_init s
. "$(dirname "$0")/wan_session_lib.sh"

ws_start
ip -n "$W" addr add 192.0.2.1/24 dev wan0
WS_WANCFG='stay_always_online = 1\nreconnect_delay_after_disconnect = 3\n'
ws_session "" 0.0.0.0

# view NAME: the view now, kept as view.NAME; field NAME KEY: one line's value.
view() {
  nl_ctl proc cat knolt/dsliface/internet/dsliface >"$NL_DIR/view.$1" 2>&1 ||
    nl_die "no view: $(cat "$NL_DIR/view.$1") $(nl_ctl proc ls knolt/dsliface/internet 2>&1)"
}
field() { sed -n "s/^$2 *: //p" "$NL_DIR/view.$1"; }
expect() {
  local name=$1
  shift
  while [ $# -gt 0 ]; do
    [ "$(field "$name" "$1")" = "$2" ] || nl_die "$name: $1 is '$(field "$name" "$1")', not '$2':" "$NL_DIR/view.$name"
    shift 2
  done
}
# cmd LINE RC: a session command whose result is RC.
cmd() {
  printf '%s\n' "$1" >&3
  WS_RESULTS=$((WS_RESULTS + 1))
  nl_until '[ "$(ws_results)" -ge $WS_RESULTS ]' "no result of '$1': $(cat "$NL_DIR/session.out")"
  WS_RC=$(grep -E '^-?[0-9]+$' "$NL_DIR/session.out" | sed -n "${WS_RESULTS}p")
  [ "$WS_RC" = "$2" ] || nl_die "'$1' gave $WS_RC, not $2"
}

view up
expect up Name internet attached 1 showtime 1 encap RBE connected_ipv4 1 uses_dhcp 0 \
  redial_nretry 0 doreconnect off reconnectdelaytimer "timer deleted" rediallock_timer "timer deleted"

cmd "knolt sync_lost sync_group=0" 0
view lost
expect lost attached 0 showtime 0 connected_ipv4 0 redial_nretry 0 redial_lock_activated 0

cmd "knolt sync_showtime sync_group=0 showtime=1" 0
cmd "knolt iface_attach_vcc iface=0 vcc=0" 0
cmd "knolt finish_setup value=0" 0
# The reconnect round runs from the one-second tick: the view settles once
# it has run, however late a loaded machine runs it.
nl_until 'view back; [ "$(field back doreconnect)" = off ]' "the reconnect did not end:" "$NL_DIR/view.back"
expect back attached 1 showtime 1 connected_ipv4 1 doreconnect off

cmd "knolt disconnect value=0" 0
view down
expect down showtime 1 connected_ipv4 0 doreconnect off
case "$(field down reconnectdelaytimer)" in
  *ctimer*) ;;
  *) nl_die "no reconnect delay running:" "$NL_DIR/view.down" ;;
esac
cmd "knolt connect value=0" 13

# Once the delay is over the always-online interface is wanted again; the
# connect brings IPv4 back.
nl_until 'view wait; [ "$(field wait reconnectdelaytimer)" = "timer deleted" ]' "the delay did not end:" "$NL_DIR/view.wait"
cmd "knolt connect value=0" 0
view again
expect again connected_ipv4 1 showtime 1 reconnectdelaytimer "timer deleted"

ws_end
echo ok
