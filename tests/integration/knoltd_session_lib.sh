# Shared by the namespace scenarios that drive knoltd through one knoltctl
# session as the router's daemon does (source it after netns_lib.sh).
#   session_results      the session's result lines (numbers, knoltctl's errors)
#                        in session.out of the current directory
#   stop_knoltd          SIGTERM to knoltd; fails the test unless it exits 0,
#                        unloads and leaves nothing after the unload
#   pppoefw_session MAC [LINE]
#                        a session that starts PPPoE pass-through on slot 0
#                        as the daemon does: the configuration (LAN port
#                        plan0, pass-through MAC MAC), LINE (a command of
#                        its own, e.g. the PAP success text), pass-through
#                        started before wan0 is attached, showtime with
#                        pass-through; held open (its PID in session),
#                        every command's result 0

session_results() { grep "^-\?[0-9][0-9]*$\|^knoltctl:" session.out; }

stop_knoltd() {
  kill -TERM "$KNOLTD_PID"
  nl_wait_pid "$KNOLTD_PID" 60
  [ "$NL_RC" = 0 ] || nl_die "knoltd exited $NL_RC"
  grep -q "left after unload" "$NL_DIR/knoltd.log" && nl_die "leak"
  grep -q "Deinitialisation \[OK\]" "$NL_DIR/knoltd.log" || nl_die "knoltd did not unload"
}

pppoefw_session() {
  local idx n want
  printf 'interfaces = ["plan0"]\nmac = %s\n' "$1" >pf.cfg
  idx=$(nl_ctl netdev list | awk '$1 == "wan0" { print $3 }')
  [ -n "$idx" ] || nl_die "no wan0: $(nl_ctl netdev list)"
  {
    echo "knolt vcc_alloc name=pt encap=9 sync_group=0"
    echo "dev ioctl knolt 0x80584110 @pf --cfg @pf=QN4CFG.pppoefwconfig:pf.cfg"
    [ -z "${2:-}" ] || echo "$2"
    echo "knolt pppoefw_start value=0"
    echo "knolt vcc_attach_ethdev vcc=0 ifindex=$idx encap=9"
    echo "knolt sync_showtime sync_group=0 showtime=1 with_pppoefw=1"
  } >session.in
  n=$(wc -l <session.in)
  want=$(printf '0|%.0s' $(seq "$n"))
  "$NL_KNOLTCTL" --rundir "$NL_RUN" run session.in --hold >session.out 2>&1 &
  session=$!
  NL_PIDS+=("$session")
  nl_until '[ "$(session_results | wc -l)" -ge '"$n"' ]' "session: $(cat session.out 2>/dev/null)"
  [ "$(session_results | tr "\n" "|")" = "$want" ] || nl_die "session: $(cat session.out)"
}
