#!/bin/bash
# The README's "Trying a WAN connection", run as a new user runs it: its
# command blocks are taken from the README itself, in order, and run in one
# shell (their background jobs and %N specs carry over), with only the
# first line's paths and namespace names made this test's own. Between the
# blocks the test waits for what a user would wait for and checks what the
# commands showed: the session's results and its 'D' 1 and 'D' 2 events,
# three answered pings, the echo frames of trace point 17 decoded by
# tshark, lan0 a TUN in L, and after the session ends lan0 gone, no
# interface, no slot, knoltd ending without leaks and no namespace left.
# Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
nl_init w
nl_need tshark ping
readme="$(dirname "$0")/../../README.md"
[ -f "$readme" ] || nl_die "no README at $readme"

# The section's indented blocks up to its first subsection, one file each
# (block1, block2, ...).
mkdir -p "$NL_DIR/work"
awk -v dir="$NL_DIR" '
  /^## / { on = ($0 == "## Trying a WAN connection"); next }
  /^### / { on = 0; next }
  !on { next }
  /^    / { if (!inb) { n++; inb = 1 } print substr($0, 5) > (dir "/block" n); next }
  /^$/ { next }
  { inb = 0 }
' "$readme"
[ -f "$NL_DIR/block5" ] && [ ! -f "$NL_DIR/block6" ] || nl_die "the section has not five blocks"
read -r first <"$NL_DIR/block1"
case "$first" in
  B=*) ;;
  *) nl_die "block 1 does not start with the paths and names: $first" ;;
esac

B=$(dirname "$NL_KNOLTD")
[ -x "$B/knoltctl" ] || B=$NL_DIR/bin
if [ "$B" = "$NL_DIR/bin" ]; then
  mkdir -p "$B"
  ln -s "$NL_KNOLTD" "$B/knoltd"
  ln -s "$NL_KNOLTCTL" "$B/knoltctl"
fi
R=$NL_RUN W=${NL_ID}W L=${NL_ID}L
NL_NSS+=("$W" "$L")
cd "$NL_DIR/work" || nl_die "no work directory"
cp /dev/null knoltd.log
ln -sf "$NL_DIR/work/knoltd.log" "$NL_DIR/knoltd.log"

# run N: block N in this shell, its output in outN; its background jobs
# are ended at exit like the harness's own.
run() {
  local text
  if [ -n "${2:-}" ]; then text=$(sed "${2}d" "$NL_DIR/block$1"); else text=$(cat "$NL_DIR/block$1"); fi
  eval "$text" >"$NL_DIR/out$1" 2>&1
  local p
  for p in $(jobs -p); do NL_PIDS+=("$p"); done
}
run 1 1
run 2
nl_until '[ "$(grep -c "^0$" session.out)" -ge 9 ]' "session: $(cat session.out 2>/dev/null) $(cat "$NL_DIR/out2")"
grep -q "^knoltctl:" session.out && nl_die "session: $(cat session.out)"
# The held device's records follow the results as the session reads them.
nl_until "grep -q \"code 'D' (0x44) dev 00 00 00 .*| u32 1\$\" session.out" "no 'D' 1: $(cat session.out)"
nl_until "grep -q \"code 'D' (0x44) dev 00 00 00 .*| u32 2,\" session.out" "no 'D' 2: $(cat session.out)"

run 3
grep -q "3 packets transmitted, 3 received" "$NL_DIR/out3" || nl_die "pings: $(cat "$NL_DIR/out3")"
types=$(tshark -r wan.pcap -Y icmp -T fields -e ip.src -e icmp.type 2>/dev/null | tr '\t\n' ' ')
[ "$types" = "192.0.2.1 8 192.0.2.2 0 192.0.2.1 8 192.0.2.2 0 192.0.2.1 8 192.0.2.2 0 " ] ||
  nl_die "trace point 17: '$types' $(cat "$NL_DIR/out3")"
grep -q "lan0: .*UP" "$NL_DIR/out3" && grep -q "tun type tun" "$NL_DIR/out3" || nl_die "lan0 in L: $(cat "$NL_DIR/out3")"

run 4
nl_until '! ip -n "$L" link show lan0 >/dev/null 2>&1' "lan0 still in L"
# The new open is refused (EBUSY) while the teardown still runs.
nl_until '"$B/knoltctl" -r "$R" knolt is_connected value=0 2>&1 | grep -q ESRCH' "teardown not over"

run 5
grep -q 'Device "lan0" does not exist' "$NL_DIR/out5" || nl_die "lan0: $(cat "$NL_DIR/out5")"
grep -q "error -3 (ESRCH)" "$NL_DIR/out5" || nl_die "an interface is left: $(cat "$NL_DIR/out5")"
grep -q "wan_0" "$NL_DIR/out5" && nl_die "a slot is left: $(cat "$NL_DIR/out5")"
grep -q "knoltd: running" knoltd.log || nl_die "knoltd did not run"
grep -q "left after unload" knoltd.log && nl_die "leak"
grep -q "Deinitialisation \[OK\]" knoltd.log || nl_die "knoltd did not unload"
ip netns list | grep -q "^$W\b\|^$L\b" && nl_die "a namespace is left"
echo ok
