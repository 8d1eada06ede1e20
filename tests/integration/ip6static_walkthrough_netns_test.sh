#!/bin/bash
# The README's "With static IPv6", run as a new user runs it: the first
# block of "Trying a WAN connection" (knoltd, W's end), then the
# subsection's blocks, taken from the README itself, in order, in one
# shell, with only the paths and namespace names made this test's own.
# Between the blocks the test checks what they showed: GET_IP6INFO's WAN
# address built from the WAN prefix and the link-local identifier, "ctx"
# with the static mode and its parameters, "global" with its IPv6 block,
# the records 'D' 31, 29, 50 and 48 in that order, and at the end lan0
# gone, knoltd ending without leaks and no namespace left.
# Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
. "$(dirname "$0")/walkthrough_lib.sh"
nl_init s
wt_blocks "Trying a WAN connection" wan
wt_blocks "Trying a WAN connection" sub "With static IPv6"
[ -f "$NL_DIR/wan1" ] && [ -f "$NL_DIR/sub4" ] && [ ! -f "$NL_DIR/sub5" ] || nl_die "the subsection has not four blocks"

# The section twice in one shell, as a user may paste it again.
for round in 1 2; do
  wt_user
  out() { cat "$NL_DIR/out$1"; }

  wt_run wan 1 1
  wt_run sub 1
  nl_until '[ "$(grep -c "^0$" session.out)" -ge 11 ]' "session: $(cat session.out 2>/dev/null) $(out sub1)"
  grep -q "^knoltctl:" session.out && nl_die "session: $(cat session.out)"

  wt_run sub 2
  # fe80::24b:ff:fe00:202 is the link-local address the interface makes of
  # 02:4b:00:00:02:02.
  want="@arg 00 00 00 00 20 01 0d b8 12 34 00 01 02 4b 00 ff fe 00 02 02 "
  nl_until "grep -q '^$want' session.out" "ip6info: $(grep '^@arg' session.out | tail -n 1)"
  o=$NL_DIR/outsub2
  for line in "IP6 Mode                : static" "Static Params Set       : yes" \
    "Static Prefix           : 2001:db8:1234::/48" "WAN Prefix              : 2001:db8:1234:1::" \
    "WAN ifid automatic      : yes" "WAN DNS 1               : 2001:db8::53"; do
    grep -qF "$line" "$o" || nl_die "ctx has no '$line': $(out sub2)"
  done
  for line in "IPv6 Mode           : static" "IPv6 State          : connected" \
    "IPv6 global         : 2001:db8:1234:1:24b:ff:fe00:202 (own prefix)" "IPv6 prefix         : 2001:db8:1234::/48"; do
    grep -qF "$line" "$o" || nl_die "global has no '$line': $(out sub2)"
  done

  wt_run sub 3
  # The static parameters' records in their order: DNS server, address,
  # prefix, bound.
  d() { sed -n "s/.*code 'D' (0x44) dev 00 00 00 .*| u32 \([0-9]*\).*/\1/p" session.out | grep -E '^(29|31|48|50)$' | tr '\n' ' '; }
  nl_until '[ "$(d)" = "31 29 50 48 " ]' "records: '$(d)' $(grep "code 'D'" session.out)"

  wt_run sub 4
  grep -q "knoltd: running" knoltd.log || nl_die "knoltd did not run"
  grep -q "left after unload" knoltd.log && nl_die "leak"
  grep -q "Deinitialisation \[OK\]" knoltd.log || nl_die "knoltd did not unload"
  ip netns list | grep -q "^$W\b\|^$L\b" && nl_die "a namespace is left"
done
echo ok
