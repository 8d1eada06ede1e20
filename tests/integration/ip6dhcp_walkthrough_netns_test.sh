#!/bin/bash
# The README's "Trying IPv6 on a WAN connection", run as a new user runs
# it: the section's blocks, taken from the README itself, in order, in one
# shell, with only the paths and namespace names made this test's own.
# Between the blocks the test checks what they showed: "global" with the
# delegated /56, GET_IP6INFO's address from kea's pool, kea's lease and its
# renewal, the RELEASE kea logged, the records 'D' 29, 31, 32, 38, 48 and
# 50, and at the end lan0 gone, knoltd ending without leaks and no
# namespace or server process left (the lease file goes with the test's
# directory).
# Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
. "$(dirname "$0")/walkthrough_lib.sh"
nl_init y
nl_need radvd kea-dhcp6
wt_section "Trying IPv6 on a WAN connection" v6 5
out() { cat "$NL_DIR/outv6$1"; }

# The section twice in one shell, as a user may paste it again.
for round in 1 2; do
  wt_run v6 1 1
  nl_until 'grep -q DHCP6_STARTED kea6.log 2>/dev/null' "kea: $(cat kea6.out 2>/dev/null) $(out 1)"
  wt_run v6 2
  nl_until '[ "$(grep -c "^0$" session.out)" -ge 12 ]' "session: $(cat session.out 2>/dev/null) $(out 2)"
  grep -q "^knoltctl:" session.out && nl_die "session: $(cat session.out)"

  wt_run v6 3
  o=$NL_DIR/outv63
  grep -Eq "^IPv6 prefix +: 2001:db8:79[0-9a-f:]*/56$" "$o" || nl_die "global: $(out 3)"
  grep -q "^@arg 00 00 00 00 20 01 0d b8 00 01 00 00 00 00 00 00 00 00 01 " "$o" || nl_die "ip6info: $(out 3)"
  grep -q "DHCP6_PD_LEASE_ALLOC" "$o" && grep -q "DHCP6_PD_LEASE_RENEW" "$o" || nl_die "kea's leases: $(out 3)"

  wt_run v6 4
  grep -q "DHCP6_RELEASE" "$NL_DIR/outv64" || nl_die "no RELEASE: $(out 4) $(tail kea6.log)"
  d() { sed -n "s/.*code 'D' (0x44) dev 00 00 00 .*| u32 \([0-9]*\)\(,.*\)\{0,1\}$/\1/p" session.out | sort -u | tr '\n' ' '; }
  for code in 29 31 32 38 48 50; do
    nl_until 'd | grep -qw $code' "no record 'D' $code: $(grep "code 'D'" session.out)"
  done

  wt_run v6 5
  grep -q "knoltd: running" knoltd.log || nl_die "knoltd did not run"
  grep -q "left after unload" knoltd.log && nl_die "leak"
  grep -q "Deinitialisation \[OK\]" knoltd.log || nl_die "knoltd did not unload"
  ip netns list | grep -q "^$W\b\|^$L\b" && nl_die "a namespace is left"
  # radvd's and kea's PID files: gone, or naming no process.
  for f in *.pid; do
    [ -f "$f" ] && kill -0 "$(cat "$f")" 2>/dev/null && nl_die "$f: a server is left"
  done
done
echo ok
