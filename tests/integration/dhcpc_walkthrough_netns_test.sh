#!/bin/bash
# The README's "With the address from DHCP", run as a new user runs it:
# the first block of "Trying a WAN connection" (knoltd, W's end), then the
# subsection's blocks, taken from the README itself, in order, in one
# shell, with only the paths and namespace names made this test's own.
# Between the blocks the test checks what they showed: dnsmasq's lease to
# our MAC, three answered pings to the leased address, GET_IPINFO's record
# with that address and both DNS servers, the RELEASE and the lease gone
# from dnsmasq's file, the records 'D' 6, 56 and 7, and at the end lan0
# gone, knoltd ending without leaks, no namespace left and no second
# DISCOVER (the connection stayed down).
# Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
. "$(dirname "$0")/readme_walk_lib.sh"
nl_init h
nl_need dnsmasq ping
readme="$(dirname "$0")/../../README.md"
[ -f "$readme" ] || nl_die "no README at $readme"

# The section's first block (main), then the subsection's (sub1, sub2, ...).
awk -v dir="$NL_DIR" '
  /^## / { on = ($0 == "## Trying a WAN connection"); sub_ = 0; next }
  /^### / { sub_ = ($0 == "### With the address from DHCP"); next }
  !on { next }
  /^    / {
    if (!inb) { inb = 1; if (sub_) n++; else m++ }
    if (sub_) print substr($0, 5) > (dir "/sub" n)
    else if (m == 1) print substr($0, 5) > (dir "/main")
    next
  }
  /^$/ { next }
  { inb = 0 }
' "$readme"
[ -f "$NL_DIR/main" ] && [ -f "$NL_DIR/sub5" ] && [ ! -f "$NL_DIR/sub6" ] || nl_die "the subsection has not five blocks"

rw_setup
out() { cat "$NL_DIR/$1.out"; }

rw_run main 1
rw_run sub1
nl_until 'grep -q "DHCP, IP range" dnsmasq.log' "dnsmasq did not start:" dnsmasq.log
rw_run sub2
nl_until '[ "$(grep -c "^0$" session.out)" -ge 9 ]' "session: $(cat session.out 2>/dev/null) $(out sub2)"
grep -q "^knoltctl:" session.out && nl_die "session: $(cat session.out)"

rw_run sub3
addr=$(head -n 1 "$NL_DIR/sub3.out")
grep -q " 02:4b:00:00:02:02 $addr " leases || nl_die "lease: '$addr' $(cat leases)"
grep -q "3 packets transmitted, 3 received" "$NL_DIR/sub3.out" || nl_die "pings: $(out sub3)"
info=$(tail -n 1 "$NL_DIR/sub3.out")
hexaddr=$(printf '%02x %02x %02x %02x' ${addr//./ })
case "$info" in
  "@arg 00 00 00 00 $hexaddr ff ff ff 00 "*" c0 00 02 35 c0 00 02 36 "*" 00 00 00 01") ;;
  *) nl_die "ipinfo for $addr: $info" ;;
esac

rw_run sub4
grep -q "DHCPRELEASE(wan0) $addr 02:4b:00:00:02:02" dnsmasq.log || nl_die "no RELEASE: $(cat dnsmasq.log)"
grep -q "^[0-9]* 02:4b:00:00:02:02 " "$NL_DIR/sub4.out" && nl_die "the lease is still held: $(out sub4)"
for code in 6 56 7; do
  grep -q "code 'D' (0x44) dev 00 00 00 .*| u32 $code," "$NL_DIR/sub4.out" || nl_die "no 'D' $code: $(out sub4)"
done

rw_run sub5
grep -q "knoltd: running" knoltd.log || nl_die "knoltd did not run"
grep -q "left after unload" knoltd.log && nl_die "leak"
grep -q "Deinitialisation \[OK\]" knoltd.log || nl_die "knoltd did not unload"
ip netns list | grep -q "^$W\b\|^$L\b" && nl_die "a namespace is left"
# Down once disconnected: no new DISCOVER after the RELEASE.
[ "$(grep -c "DHCPDISCOVER" dnsmasq.log)" = 1 ] || nl_die "dialled again: $(grep DHCP dnsmasq.log)"
echo ok
