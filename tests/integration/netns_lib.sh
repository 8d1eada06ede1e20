# Harness of the namespace scenarios (source it from bash).
#
#   nl_init TAG            root and /dev/net/tun or skip (77); unique names; traps
#   nl_need TOOL...        a tool the test needs: skip (77) without it, fail in CI
#   nl_ns NAME VAR         a new namespace with lo up; its full name into VAR
#   nl_bg CMD...           a background process ended at exit (by PID); NL_LAST is its PID
#   nl_knoltd [NS] -- ARGS knoltd (in namespace NS, or here) serving $NL_RUN,
#                          waited for until it runs; KNOLTD_PID
#   nl_ctl ARGS            knoltctl on $NL_RUN
#   nl_wait_link NS IF     until the interface is there and up
#   nl_tshark NS IF N OUT FILTER FIELD...
#                          a capture of N frames into OUT as tab-separated
#                          fields, waited for until it captures; NL_LAST its PID
#   nl_wait_pid PID [SECS] until the process has ended; its exit code in NL_RC
#   nl_until_captured PCAP FILTER [N [SECS]]
#                          until the capture file holds N (1) frames FILTER takes
#   nl_scapy NS SCRIPT     a scapy script (Debian's /usr/bin/python3) in NS, bounded
#   nl_ping NS ADDR [N]    N (1) kernel pings from NS, bounded; its exit code
#   nl_die MSG             fails the test, with knoltd's log
#
# Every wait ends as soon as what it waits for holds; its bound only ends a
# test that hangs. KNOLT_TEST_SLOW (a whole number, 1 when unset) makes
# every bound that many times longer: a machine loaded far beyond its cores
# (make test-load) takes longer to get there, and is no failure.
#
# Every namespace made is deleted and every process started is ended, by
# PID, on every exit. Addresses: 192.0.2.0/24, 198.51.100.0/24,
# 192.88.99.1, 192.0.0.0/29, 2001:db8::/32 and 2002::/16, inside the test's own
# namespaces only.
# Arguments of a test: knoltd knoltctl.

NL_KNOLTD=${1:?knoltd}
NL_SLOW=${KNOLT_TEST_SLOW:-1}
[[ "$NL_SLOW" =~ ^[1-9][0-9]*$ ]] || NL_SLOW=1
NL_KNOLTCTL=${2:?knoltctl}
NL_PIDS=()
NL_NSS=()
NL_LAST=
NL_RC=
KNOLTD_PID=

nl_skip() {
  echo "SKIP: $*"
  exit 77
}

nl_cleanup() {
  local p i
  for p in "${NL_PIDS[@]}"; do
    kill -TERM "$p" 2>/dev/null
  done
  for p in "${NL_PIDS[@]}"; do
    i=0
    while kill -0 "$p" 2>/dev/null && [ $i -lt 100 ]; do
      i=$((i + 1))
      sleep 0.05
    done
    kill -KILL "$p" 2>/dev/null
    wait "$p" 2>/dev/null
  done
  for p in "${NL_NSS[@]}"; do
    ip netns del "$p" 2>/dev/null
  done
  [ -n "${NL_DIR:-}" ] && rm -rf "$NL_DIR"
}

nl_init() {
  [ "$(id -u)" = 0 ] || nl_skip "not root"
  [ -c /dev/net/tun ] || nl_skip "no /dev/net/tun"
  command -v ip >/dev/null || nl_need ip
  # Short and unique: parallel tests, and interface names of at most 15.
  NL_ID="k$1$$"
  NL_DIR=$(mktemp -d)
  NL_RUN="$NL_DIR/run"
  trap nl_cleanup EXIT
  trap 'exit 1' INT TERM HUP
}

nl_need() {
  local t
  for t in "$@"; do
    if [ "$t" = scapy ]; then
      /usr/bin/python3 -c 'import scapy' 2>/dev/null && continue
    elif command -v "$t" >/dev/null; then
      continue
    fi
    if [ "${CI:-}" = true ]; then
      echo "FAIL: $t is required in CI"
      exit 1
    fi
    nl_skip "no $t"
  done
}

nl_die() {
  echo "FAIL: $*"
  if [ -f "$NL_DIR/knoltd.log" ]; then
    echo "--- knoltd log"
    grep -v "^<6>knolt\[0\]: Initialisation of" "$NL_DIR/knoltd.log" | tail -n 40
  fi
  exit 1
}

nl_ns() {
  local ns="$NL_ID$1"
  ip netns add "$ns" || nl_die "ip netns add $ns"
  NL_NSS+=("$ns")
  ip -n "$ns" link set lo up
  printf -v "$2" %s "$ns"
}

nl_bg() {
  "$@" &
  NL_LAST=$!
  NL_PIDS+=("$NL_LAST")
}

nl_ctl() { "$NL_KNOLTCTL" --rundir "$NL_RUN" "$@"; }

# nl_client_burst KNOLTCTL...: eight clients at once, each reading /proc
# views, listing devices and trying the main device (held by the session),
# while knoltd serves the connection: the load under which a
# ThreadSanitizer build shows races. Every client's calls must be answered.
nl_client_burst() {
  local i pids=() rc=0 out=$NL_DIR/burst
  for i in 1 2 3 4 5 6 7 8; do
    (
      for _ in 1 2 3 4 5; do
        "$@" proc cat knolt/kmodcmddev/devices >/dev/null || exit 1
        "$@" proc cat knolt/debug/show >/dev/null || exit 1
        "$@" netdev list >/dev/null || exit 1
        # The main device has its one opener: the open's refusal is its answer.
        "$@" knolt is_connected value=0 2>&1 | grep -q "EEXIST\|ESRCH\|^-\?[0-9]" || exit 1
      done
    ) 2>"$out.$i" &
    pids+=($!)
  done
  for i in "${pids[@]}"; do wait "$i" || rc=1; done
  [ $rc = 0 ] || nl_die "a client of the burst was not answered: $(cat "$out".*)"
}

nl_knoltd() {
  local ns=
  if [ "$1" != -- ]; then
    ns=$1
    shift
  fi
  shift
  : >"$NL_DIR/knoltd.log"
  if [ -n "$ns" ]; then
    nl_bg ip netns exec "$ns" "$NL_KNOLTD" --rundir "$NL_RUN" "$@" 2>>"$NL_DIR/knoltd.log"
  else
    nl_bg "$NL_KNOLTD" --rundir "$NL_RUN" "$@" 2>>"$NL_DIR/knoltd.log"
  fi
  KNOLTD_PID=$NL_LAST
  local i=0
  until grep -q "knoltd: running" "$NL_DIR/knoltd.log"; do
    i=$((i + 1))
    [ $i -gt $((1200 * NL_SLOW)) ] && nl_die "knoltd not running after $((60 * NL_SLOW)) s"
    kill -0 "$KNOLTD_PID" 2>/dev/null || nl_die "knoltd exited"
    sleep 0.05
  done
}

nl_wait_link() {
  local i=0
  until ip -n "$1" link show "$2" 2>/dev/null | grep -q "[<,]UP[,>]"; do
    i=$((i + 1))
    [ $i -gt $((400 * NL_SLOW)) ] && nl_die "link $2 in $1 not up after $((20 * NL_SLOW)) s"
    sleep 0.05
  done
}

nl_tshark() {
  local ns=$1 dev=$2 n=$3 out=$4 filter=$5
  shift 5
  local fields=() f
  for f in "$@"; do fields+=(-e "$f"); done
  nl_bg timeout $((30 * NL_SLOW)) ip netns exec "$ns" tshark -n -l -i "$dev" -c "$n" -f "$filter" -T fields \
    "${fields[@]}" >"$out" 2>"$out.err"
  local i=0
  until grep -q "Capture started" "$out.err"; do
    i=$((i + 1))
    [ $i -gt $((400 * NL_SLOW)) ] && nl_die "tshark did not start: $(cat "$out.err")"
    kill -0 "$NL_LAST" 2>/dev/null || nl_die "tshark ended: $(cat "$out.err")"
    sleep 0.05
  done
}

# nl_until CMD MSG [FILE]: until CMD (eval'd) holds, at most 400 polls
# (20 s and CMD's own time), else fails with MSG (and FILE's text).
nl_until() {
  local i=0
  until eval "$1"; do
    i=$((i + 1))
    [ $i -gt $((400 * NL_SLOW)) ] && nl_die "$2${3:+ $(cat "$3" 2>/dev/null)}"
    sleep 0.05
  done
}

# nl_capture_live PCAP PROBE: tshark says "Capturing on" a moment before
# its capture is live; runs PROBE (eval'd; it sends one packet the
# capture's filter takes) every 100 ms until PCAP grows, at most 10 s.
nl_capture_live() {
  local i=0 before
  until [ -s "$1" ]; do
    i=$((i + 1))
    [ $i -gt $((200 * NL_SLOW)) ] && nl_die "no capture file $1"
    sleep 0.05
  done
  sleep 0.05
  before=$(stat -c %s "$1")
  i=0
  until [ "$(stat -c %s "$1")" -gt "$before" ]; do
    i=$((i + 1))
    [ $i -gt $((100 * NL_SLOW)) ] && nl_die "the capture into $1 took nothing in $((10 * NL_SLOW)) s"
    eval "$2" >/dev/null 2>&1
    sleep 0.1
  done
}

# nl_until_captured PCAP FILTER [N [SECS]]: until the capture file PCAP
# holds at least N (1) frames that the display filter FILTER takes, at most
# SECS (20) s. tshark writes its file frame by frame, but what its capture
# socket still holds when it is stopped can be lost: a capture is stopped
# only once its file holds the last frame a check counts on.
nl_until_captured() {
  local end=$((SECONDS + ${4:-20} * NL_SLOW))
  until [ "$(tshark -n -r "$1" -Y "$2" 2>/dev/null | wc -l)" -ge "${3:-1}" ]; do
    [ $SECONDS -gt $end ] &&
      nl_die "the capture $1 holds fewer than ${3:-1} frames of '$2' after $((${4:-20} * NL_SLOW)) s: $(tshark -n -r "$1" 2>&1 | tail -n 5)"
    sleep 0.05
  done
}

nl_wait_pid() {
  local i=0 secs=$((${2:-30} * NL_SLOW))
  while kill -0 "$1" 2>/dev/null; do
    i=$((i + 1))
    [ $i -gt $((secs * 20)) ] && nl_die "process $1 still running after $secs s"
    sleep 0.05
  done
  wait "$1"
  NL_RC=$?
}

nl_scapy() {
  timeout $((30 * NL_SLOW)) ip netns exec "$1" /usr/bin/python3 -c "$2"
}

nl_ping() {
  timeout $((20 * NL_SLOW)) ip netns exec "$1" ping -n -c "${3:-1}" -W 2 "$2"
}
