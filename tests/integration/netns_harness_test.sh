#!/bin/bash
# The harness cleans up after a test that fails: a scenario that made two
# namespaces, started knoltd with a TAP in one and a capture in the other,
# then failed, leaves no namespace, link or process behind.
# Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
nl_init h
nl_need tshark
state="$NL_DIR/state"
bash -c '
  . "$0/netns_lib.sh" "$1" "$2"
  nl_init f
  nl_ns a A
  nl_ns b B
  nl_knoltd "$A" -- --eth wanf,netns="$B"
  nl_wait_link "$B" wanf
  nl_tshark "$B" wanf 1 "$NL_DIR/cap" "udp" frame.len
  echo "$A $B $KNOLTD_PID $NL_LAST" >"$3"
  nl_die "made to fail"
' "$(dirname "$0")" "$NL_KNOLTD" "$NL_KNOLTCTL" "$state" >"$NL_DIR/child.out" 2>&1
rc=$?
[ $rc = 1 ] || nl_die "the failing scenario exited $rc: $(cat "$NL_DIR/child.out")"
grep -q "^FAIL: made to fail" "$NL_DIR/child.out" || nl_die "child said: $(cat "$NL_DIR/child.out")"
read -r a b kpid cpid <"$state" || nl_die "no state from the child"
for ns in "$a" "$b"; do
  ip netns list | grep -qw "$ns" && nl_die "namespace $ns left behind"
done
for p in "$kpid" "$cpid"; do
  kill -0 "$p" 2>/dev/null && nl_die "process $p left behind"
done
ip link show wanf >/dev/null 2>&1 && nl_die "link left behind"
echo ok
