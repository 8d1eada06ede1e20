# Shared by the scenarios that run knoltd as a process (source it from sh).
# Arguments of a test: knoltd knoltctl. KNOLT_EMU: the emulator of a cross
# build. Sets dir (a temporary directory, removed at exit), run (the run
# directory in it) and pid (knoltd's, killed at exit when still set).
#   start_knoltd ARGS...  knoltd --rundir $run ARGS, waited for until it runs
#   ctl ARGS...           knoltctl on $run
#   stop_knoltd           SIGTERM, then fails the test unless knoltd exits
#                         0 with nothing left after the unload
#   die MSG               fails the test, with knoltd's log
set -u
knoltd=$1
knoltctl=$2
emu=${KNOLT_EMU:-}
dir=$(mktemp -d)
run="$dir/run"
pid=
cleanup() {
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT

die() { echo "FAIL: $*"; echo "--- knoltd log"; cat "$dir/log"; exit 1; }
ctl() { $emu "$knoltctl" --rundir "$run" "$@"; }

start_knoltd() {
  : >"$dir/log"
  $emu "$knoltd" --rundir "$run" "$@" 2>"$dir/log" &
  pid=$!
  i=0
  until grep -q "knoltd: running" "$dir/log"; do
    i=$((i + 1))
    [ $i -gt 1200 ] && die "knoltd not running after 60 s"
    kill -0 $pid 2>/dev/null || die "knoltd exited"
    sleep 0.05
  done
}

stop_knoltd() {
  kill -TERM $pid
  wait $pid
  rc=$?
  pid=
  [ $rc -eq 0 ] || die "knoltd exited $rc"
  grep -q "left after unload" "$dir/log" && die "leak"
}
