#!/bin/bash
# The README's "With IPv4 over IPv6", run as a new user runs it: the first
# block of "Trying a WAN connection" (knoltd, W's end), then the
# subsection's blocks, taken from the README itself, in order, in one
# shell, with only the paths and namespace names made this test's own.
# Between the blocks the test checks what they showed: the IPv4-over-IPv6
# module's "info" with the static AFTR's softwire activated (its MTU, the
# AFTR, the DS-Lite addresses), then, in the automatic mode with a NAT64
# prefix, with 464XLAT and its CLAT addresses and prefix; at the end
# knoltd ending without leaks and no namespace left.
# Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
. "$(dirname "$0")/walkthrough_lib.sh"
nl_init sw
wt_blocks "Trying a WAN connection" wan
wt_blocks "Trying a WAN connection" sub "With IPv4 over IPv6"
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
  o=$NL_DIR/outsub2
  for line in "Type           : static-aftraddr" "IPv4 Mode      : 4to6 static" "Activated      : yes" \
    "IPv6-MTU       : 1500" "MTU            : 1460" "MSS            : 1420" "4to6 Type      : ds-lite" \
    "Aftr configured: 2001:db8::1" "Aftr used      : 2001:db8::1" "LocalIP        : 192.0.0.2" \
    "Gateway        : 192.0.0.1"; do
    grep -qF "$line" "$o" || nl_die "info has no '$line': $(out sub2)"
  done

  wt_run sub 3
  nl_until '[ "$(grep -c "^0$" session2.out)" -ge 10 ]' "session 2: $(cat session2.out 2>/dev/null) $(out sub3)"
  o=$NL_DIR/outsub3
  for line in "Type           : 464xlat" "Activated      : yes" "4to6 Type      : 464xlat" \
    "Local IPv6 Addr  : 2001:db8:1234:1:" "464XLAT Prefix   : 2001:db8:64::/96 lifetime 600 (DNS)"; do
    grep -qF "$line" "$o" || nl_die "info has no '$line': $(out sub3)"
  done

  wt_run sub 4
  grep -q "knoltd: running" knoltd.log || nl_die "knoltd did not run"
  grep -q "left after unload" knoltd.log && nl_die "leak"
  grep -q "Deinitialisation \[OK\]" knoltd.log || nl_die "knoltd did not unload"
  ip netns list | grep -q "^$W\b\|^$L\b" && nl_die "a namespace is left"
done
echo ok
