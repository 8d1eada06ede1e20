#!/bin/bash
# knoltd dials out over a serial line, driven by knoltctl as the router's
# daemon drives it: knoltd's tty ttyS0 is a pty whose slave is the QEMU
# guest's third serial line, where a modem script answers and then pppd
# (ppp_async) requires PAP. The daemon allocates the slot, binds the chat
# script to it, switches the tty to the discipline "tezppp" and builds the
# interface; the chat runs against the guest's modem (the modem logs what
# it got), the tty reads "CONNECTED" once poll says so, LCP negotiates the
# async map, magic, PFC and ACFC, PAP and IPCP complete as pppd logs them,
# "pppdp" shows the tty engine OPENED and connected, the connected record
# follows, and a LAN host's pings cross the serial link (the guest routes
# the LAN back). The daemon's disconnect on the tty ends with LCP Terminate
# in pppd's log, the tty hung up (poll), a disconnected record and the
# slot's "ttyvcc_closed" event. The daemon opens the tty anew and the slot
# is attached again; knoltd stops cleanly. Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
. "$(dirname "$0")/wan_session_lib.sh"
. "$(dirname "$0")/guest_session_lib.sh"
. "$(dirname "$0")/tty_session_lib.sh"
nl_init t
nl_need ping qemu-system-x86_64

# The N-th dial, up to its pings: the chat against the guest's modem, LCP,
# PAP and IPCP as pppd logs them, "pppdp", the records, the pings.
dial_up() {
  local n=$1 log req want
  tty_wait_state CONNECTED
  gs_wait_console "knolt-guest: modem connected" "$n"
  for want in 'modem got AT+CGDCONT=1,"IP","internet"' "modem got ATDT*99#"; do
    [ "$(gs_console | grep -cF -- "knolt-guest: $want")" -ge "$n" ] || nl_die "no '$want' on the guest: $(gs_console | tail -30)"
  done
  gs_wait_connected
  gs_pppdp | grep -q "IPv4 PPP state : OPENED" || nl_die "pppdp: $(gs_pppdp)"
  gs_pppdp | grep -q "Channel Engine : tty" || nl_die "pppdp: $(gs_pppdp)"
  gs_wait_console "remote IP address 192.0.2.10" "$n"
  # This dial's part of pppd's log.
  log=$(gs_console | awk -v n="$n" '/knolt-guest: modem connected/ {k++} k == n')
  # Our request as pppd logs it holds the async map, magic, PFC and ACFC,
  # and pppd acknowledges it; pppd's own (the same and PAP) is acknowledged.
  req=$(grep "^rcvd \[LCP ConfReq " <<<"$log" | tail -1)
  for want in "<asyncmap 0x0>" "<magic 0x" "<pcomp>" "<accomp>"; do
    grep -qF -- "$want" <<<"$req" || nl_die "no $want in our LCP request: $(grep LCP <<<"$log")"
  done
  grep -qF -- "sent [LCP ConfAck ${req#rcvd [LCP ConfReq }" <<<"$log" || nl_die "pppd did not acknowledge: $(grep LCP <<<"$log")"
  grep -q "^rcvd \[LCP ConfAck id=0x[0-9a-f]* <asyncmap 0x0> <auth pap> <magic 0x[0-9a-f]*> <pcomp> <accomp>\]" <<<"$log" ||
    nl_die "we did not acknowledge pppd: $(grep LCP <<<"$log")"
  for want in "PAP peer authentication succeeded for knolt" "local  IP address 192.0.2.1" "rcvd [IPCP ConfAck"; do
    grep -qF -- "$want" <<<"$log" || nl_die "no '$want' in pppd's log: $log"
  done

  gs_records
  grep -q '^D 0 outauth_okay(14): text="Login ok"$' "$GS_RECS" || nl_die "no outauth_okay record: $(cat "$GS_RECS")"
  grep -q "^D 0 connected(6): encap=12, " "$GS_RECS" || nl_die "no connected record: $(cat "$GS_RECS")"
  [ "$(grep -c "internet: set_snd_ipaddr: 192.0.2.10$" "$NL_DIR/knoltd.log")" -ge "$n" ] || nl_die "192.0.2.10 not taken"

  tty_pings
}

tty_guest serial

d=$NL_DIR
printf 'name = "lan0"\nipaddr = 192.168.178.1\nnetmask = 255.255.255.0\n' >"$d/lan.cfg"
printf 'name = "internet"\nenabled = 1\ndsl_encap = 12\nstay_always_online = 1\nno_masquerading = 1\n' >"$d/wan.cfg"
# A serial link asks for header compression (PFC and ACFC).
printf 'name = "internet"\nheader_compression = 1\nlocal {\n  username = "knolt"\n  passwd = "knolt-secret"\n}\n' >"$d/ppp.cfg"
: >"$d/srv.cfg"
# The configuration's default dial: lines NUL-separated, an empty line ends.
script=$(printf '%s\0' "ABORT 'NO CARRIER'" "ABORT BUSY" "TIMEOUT 20" \
  "'' 'AT+CGDCONT=1,\"IP\",\"internet\"'" "OK 'ATDT*99#'" "CONNECT" "WAIT 2" "" | od -An -tx1 -v | tr -d ' \n')
ws_open
cfgs=$WS_CFGS
ws_cmd "knolt vcc_alloc name=wan encap=12"
ws_cmd "knolt set_chatscript vcc=0 len=$((${#script} / 2)) script=$script"
# The discipline on the tty attaches the slot.
tty_open
nl_ctl proc cat knolt/main/vccs | grep -q "^ *0: wan_0 *: tty *attached AsyncPPP" || nl_die "vccs: $(nl_ctl proc cat knolt/main/vccs)"
ws_cmd "knolt iface_create iface=0 cfg=@wan lan=@lan srv=@srv ppp=@ppp --cfg @wan=QN4CFG.dslifaceconfig:$d/wan.cfg --cfg @ppp=PPPCFG.pppcfg_target:$d/ppp.cfg $cfgs"
ws_cmd "knolt iface_attach_vcc iface=0 vcc=0"
ws_finish

dial_up 1

# The daemon's disconnect on the tty: under way (-EINPROGRESS), as
# knoltctl says it.
printf 'dev ioctl ttyS0 0x89f0\n' >&4
nl_until 'grep -q "^knoltctl: \(.*:[0-9]*: \)\?ioctl: error -150 (EINPROGRESS)$" "$TTY_OUT"' "no result of the disconnect: $(tail -5 "$TTY_OUT")"
gs_wait_console "rcvd [LCP TermReq"
gs_wait_console "knolt-guest: pppd ended"
tty_wait_hangup 1
nl_until 'gs_pppdp | grep -q "IPv4 connstatus: disconnected"' "still connected: $(gs_pppdp)"
gs_records
grep -q "^D 0 disconnected(7)" "$GS_RECS" || nl_die "no disconnected record: $(cat "$GS_RECS")"
# The slot's events come with the records.
grep -q "^V 0 ttyvcc_closed(1)$" "$NL_DIR/session.out" || nl_die "no ttyvcc_closed event: $(grep "^V" "$NL_DIR/session.out")"

# The daemon closes the hung-up tty and opens it anew: the discipline
# attaches the slot again.
tty_close
tty_open
gs_records
[ "$(grep -c "^V 0 ttyvcc_available(0)$" "$NL_DIR/session.out")" = 2 ] || nl_die "no second ttyvcc_available: $(grep "^V" "$NL_DIR/session.out")"
nl_ctl proc cat knolt/main/vccs | grep -q "^ *0: wan_0 *: tty *attached AsyncPPP" || nl_die "vccs: $(nl_ctl proc cat knolt/main/vccs)"
# The interface stays always online: it dials again over the new line.
dial_up 2
tty_close

ws_end
echo ok
