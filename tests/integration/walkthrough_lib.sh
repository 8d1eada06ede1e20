# The README's walk-throughs run as a new user runs them (source it from
# bash after netns_lib.sh and nl_init): a section's command blocks taken
# from the README itself and run in order in one shell (their background
# jobs and %N specs carry over), with only the first line's run directory
# and namespace names made the test's own: its cd to the top directory T
# (a stand-in whose build/host and scripts are the test's) and into a new
# temporary directory run as written, so a section can run twice.
#
#   wt_blocks SECTION TAG [SUB]
#                          the indented blocks of README section "## SECTION"
#                          before its first subsection, or those of its
#                          subsection "### SUB", one file each: $NL_DIR/TAG1,
#                          TAG2, ...
#   wt_section SECTION TAG N
#                          wt_blocks SECTION TAG, which must give N blocks, the
#                          first starting with the paths and names; then wt_user
#   wt_user                T (the top directory's stand-in), R, W and L for
#                          the blocks, W and L deleted at exit; temporary
#                          directories inside $NL_DIR; into a work directory
#   wt_run TAG N [LINE]    block N of TAG in this shell (without line LINE),
#                          its output in $NL_DIR/outTAGN; its background jobs
#                          are ended at exit like the harness's own. The first
#                          line of a section's first block (cd "${T:=$PWD}";
#                          B=...) is not left out but run with the test's R, W
#                          and L; knoltd.log is then that of its new directory
#   wt_wan_up              "Trying a WAN connection" up to its pings (blocks
#                          1 to 3), checked: the session's results and its
#                          'D' 1 and 'D' 2 events, three answered pings, the
#                          echo frames of trace point 17 decoded by tshark,
#                          lan0 a TUN in L, the status view (and in JSON)
#   wt_wan_down            its end (blocks 4 and 5), checked: lan0 gone, no
#                          interface, no slot, knoltd ending without leaks,
#                          no namespace left

readme="$(dirname "${BASH_SOURCE[0]}")/../../README.md"

wt_blocks() {
  [ -f "$readme" ] || nl_die "no README at $readme"
  mkdir -p "$NL_DIR/work"
  awk -v dir="$NL_DIR" -v sec="## $1" -v tag="$2" -v sub_="${3:+### $3}" '
    /^## / { in_sec = ($0 == sec); on = in_sec && sub_ == ""; next }
    /^### / { on = in_sec && $0 == sub_; next }
    !on { next }
    /^    / { if (!inb) { n++; inb = 1 } print substr($0, 5) > (dir "/" tag n); next }
    /^$/ { next }
    { inb = 0 }
  ' "$readme"
}

wt_section() {
  wt_blocks "$1" "$2"
  [ -f "$NL_DIR/$2$3" ] && [ ! -f "$NL_DIR/$2$(($3 + 1))" ] || nl_die "the section \"$1\" has not $3 blocks"
  local first
  read -r first <"$NL_DIR/${2}1"
  case "$first" in
    'cd "${T:=$PWD}"; B=$T/build/host '*) ;;
    *) nl_die "block 1 does not start with the paths and names: $first" ;;
  esac
  wt_user
}

wt_user() {
  T=$NL_DIR/top
  if [ ! -d "$T" ]; then
    mkdir -p "$T/build/host"
    ln -s "$NL_KNOLTD" "$T/build/host/knoltd"
    ln -s "$NL_KNOLTCTL" "$T/build/host/knoltctl"
    ln -s "$(cd "$(dirname "${BASH_SOURCE[0]}")/../../scripts" && pwd)" "$T/scripts"
  fi
  B=$T/build/host R=$NL_RUN W=${NL_ID}W L=${NL_ID}L
  NL_NSS+=("$W" "$L")
  export TMPDIR=$NL_DIR
  mkdir -p "$NL_DIR/work"
  cd "$NL_DIR/work" || nl_die "no work directory"
  cp /dev/null knoltd.log
  ln -sf "$NL_DIR/work/knoltd.log" "$NL_DIR/knoltd.log"
}

wt_run() {
  local text
  local first=
  text=$(cat "$NL_DIR/$1$2")
  case "${3:-}:$text" in
    :*) ;;
    1:'cd "${T:=$PWD}"; B=$T/build/host '*)
      first=1
      text=$(sed -e "1s| R=[^ ;]*| R=$R|" -e "1s| W=[^ ;]*| W=$W|" -e "1s| L=[^ ;]*| L=$L|" "$NL_DIR/$1$2")
      case "$(head -n 1 <<<"$text")" in
        *" R=$R W=$W L=$L; cd \"\$(mktemp -d)\"") ;;
        *) nl_die "block 1 does not start with the paths and names: $(head -n 1 <<<"$text")" ;;
      esac
      ;;
    *) text=$(sed "${3}d" "$NL_DIR/$1$2") ;;
  esac
  eval "$text" >"$NL_DIR/out$1$2" 2>&1
  # An interactive shell reports the jobs that ended before its next
  # prompt, which frees their numbers for the next %N: so here.
  jobs >/dev/null
  [ -z "$first" ] || ln -sf "$PWD/knoltd.log" "$NL_DIR/knoltd.log"
  local p
  for p in $(jobs -p); do NL_PIDS+=("$p"); done
}

wt_wan_up() {
  wt_section "Trying a WAN connection" wan 5
  wt_run wan 1 1
  wt_run wan 2
  nl_until '[ "$(grep -c "^0$" session.out)" -ge 9 ]' "session: $(cat session.out 2>/dev/null) $(cat "$NL_DIR/outwan2")"
  grep -q "^knoltctl:" session.out && nl_die "session: $(cat session.out)"
  # The held device's records follow the results as the session reads them.
  nl_until "grep -q \"code 'D' (0x44) dev 00 00 00 .*| u32 1\$\" session.out" "no 'D' 1: $(cat session.out)"
  nl_until "grep -q \"code 'D' (0x44) dev 00 00 00 .*| u32 2,\" session.out" "no 'D' 2: $(cat session.out)"

  wt_run wan 3
  local out3=$NL_DIR/outwan3 types
  grep -q "3 packets transmitted, 3 received" "$out3" || nl_die "pings: $(cat "$out3")"
  types=$(tshark -r wan.pcap -Y icmp -T fields -e ip.src -e icmp.type 2>/dev/null | tr '\t\n' ' ')
  [ "$types" = "192.0.2.1 8 192.0.2.2 0 192.0.2.1 8 192.0.2.2 0 192.0.2.1 8 192.0.2.2 0 " ] ||
    nl_die "trace point 17: '$types' $(cat "$out3")"
  grep -q "lan0: .*UP" "$out3" && grep -q "tun type tun" "$out3" || nl_die "lan0 in L: $(cat "$out3")"
  # The status view: the connection up with what set_manual_addresses gave
  # it; in JSON the same, and nothing of the session's records.
  grep -q "^internet  *connected  *RBE  *192.0.2.2/24 via 192.0.2.1 mtu 1500$" "$out3" ||
    nl_die "status: $(cat "$out3")"
  "$B/knoltctl" -r "$R" status --json | python3 -c '
import json, sys
[i] = json.load(sys.stdin)
want = {"name": "internet", "nr": 0, "state": "connected", "encap": "RBE", "address": "192.0.2.2", "prefixlen": 24,
        "gateway": "192.0.2.1", "mtu": 1500, "dns": [], "since": None, "last_disconnect": None}
bad = {k: (i.get(k), v) for k, v in want.items() if i.get(k) != v}
assert not bad, (bad, i)
' || nl_die "status --json"
}

wt_wan_down() {
  wt_run wan 4
  nl_until '! ip -n "$L" link show lan0 >/dev/null 2>&1' "lan0 still in L"
  # The new open is refused (EBUSY) while the teardown still runs.
  nl_until '"$B/knoltctl" -r "$R" knolt is_connected value=0 2>&1 | grep -q ESRCH' "teardown not over"

  wt_run wan 5
  local out5=$NL_DIR/outwan5
  grep -q 'Device "lan0" does not exist' "$out5" || nl_die "lan0: $(cat "$out5")"
  grep -q "error -3 (ESRCH)" "$out5" || nl_die "an interface is left: $(cat "$out5")"
  grep -q "wan_0" "$out5" && nl_die "a slot is left: $(cat "$out5")"
  grep -q "knoltd: running" knoltd.log || nl_die "knoltd did not run"
  grep -q "left after unload" knoltd.log && nl_die "leak"
  grep -q "WARNING: ThreadSanitizer" knoltd.log && nl_die "$(grep -A30 -m1 "WARNING: ThreadSanitizer" knoltd.log)"
  grep -q "Deinitialisation \[OK\]" knoltd.log || nl_die "knoltd did not unload"
  ip netns list | grep -q "^$W\b\|^$L\b" && nl_die "a namespace is left"
}
