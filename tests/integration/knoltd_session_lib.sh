# Shared by the namespace scenarios that drive knoltd through one knoltctl
# session as the router's daemon does (source it after netns_lib.sh).
#   until_ok CMD MSG     until CMD (eval'd) holds, at most 20 s, else fails with MSG
#   session_results      the session's result lines (numbers, knoltctl's errors)
#                        in session.out of the current directory
#   stop_knoltd          SIGTERM to knoltd; fails the test unless it exits 0,
#                        unloads and leaves nothing after the unload

until_ok() {
  local i=0
  until eval "$1"; do
    i=$((i + 1))
    [ $i -gt 400 ] && nl_die "$2"
    sleep 0.05
  done
}

session_results() { grep "^-\?[0-9][0-9]*$\|^knoltctl:" session.out; }

stop_knoltd() {
  kill -TERM "$KNOLTD_PID"
  nl_wait_pid "$KNOLTD_PID" 60
  [ "$NL_RC" = 0 ] || nl_die "knoltd exited $NL_RC"
  grep -q "left after unload" "$NL_DIR/knoltd.log" && nl_die "leak"
  grep -q "Deinitialisation \[OK\]" "$NL_DIR/knoltd.log" || nl_die "knoltd did not unload"
}
