#!/bin/sh
# knoltd starts, logs its start-up as the module writes it, and on SIGINT
# or SIGTERM logs the shutdown and exits 0.
# Arguments: the knoltd command (with its emulator when cross-built).
set -u
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

run() {
  sig=$1
  shift
  log="$dir/$sig.log"
  "$@" -r "$dir/$sig.run" 2>"$log" &
  pid=$!
  i=0
  while ! grep -q "knoltd: running" "$log"; do
    i=$((i + 1))
    if [ $i -gt 600 ] || ! kill -0 $pid 2>/dev/null; then
      echo "knoltd did not come up"; cat "$log"; kill -9 $pid 2>/dev/null; return 1
    fi
    sleep 0.05
  done
  kill -$sig $pid
  wait $pid
  rc=$?
  if [ $rc -ne 0 ]; then echo "knoltd exited $rc on $sig"; cat "$log"; return 1; fi
  for want in "<6>knolt: init start (sizeof(struct sk_buff) = " \
              "<6>knolt[0]: Initialisation of debughandles ..." \
              "<6>knolt[0]: Initialisation of etherdriver [OK]" \
              "<6>knolt[0]: Initialisation [OK]" \
              "<6>knolt: Deinitialisation ..." \
              "<6>knolt: Deinitialisation [OK]"; do
    if ! grep -qF "$want" "$log"; then echo "missing on $sig: $want"; cat "$log"; return 1; fi
  done
  # The start-up log is the module's own, row for row, until knoltd says it runs.
  grep -qx "knoltd: running, serving $dir/$sig.run" "$log" || { echo "no running line naming the directory"; cat "$log"; return 1; }
  if sed '/^knoltd: running/,$d' "$log" | grep -vqE '^<[0-7]>knolt'; then
    echo "start-up log not as the module wrote it on $sig"; cat "$log"; return 1
  fi
  if grep -q "left after unload" "$log"; then echo "leak on $sig"; cat "$log"; return 1; fi
  return 0
}

run INT "$@" && run TERM "$@"
