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
. "$(dirname "$0")/walkthrough_lib.sh"
nl_init h
nl_need dnsmasq ping
wt_blocks "Trying a WAN connection" wan
wt_blocks "Trying a WAN connection" sub "With the address from DHCP"
[ -f "$NL_DIR/wan1" ] && [ -f "$NL_DIR/sub5" ] && [ ! -f "$NL_DIR/sub6" ] || nl_die "the subsection has not five blocks"

# The section twice in one shell, as a user may paste it again.
for round in 1 2; do
  wt_user
  out() { cat "$NL_DIR/out$1"; }

  wt_run wan 1 1
  wt_run sub 1
  nl_until 'grep -q "DHCP, IP range" dnsmasq.log' "dnsmasq did not start:" dnsmasq.log
  wt_run sub 2
  nl_until '[ "$(grep -c "^0$" session.out)" -ge 9 ]' "session: $(cat session.out 2>/dev/null) $(out sub2)"
  grep -q "^knoltctl:" session.out && nl_die "session: $(cat session.out)"

  wt_run sub 3
  addr=$(head -n 1 "$NL_DIR/outsub3")
  grep -q " 02:4b:00:00:02:02 $addr " leases || nl_die "lease: '$addr' $(cat leases)"
  grep -q "3 packets transmitted, 3 received" "$NL_DIR/outsub3" || nl_die "pings: $(out sub3)"
  # The record by name, as the README greps it; its bytes as the module
  # left them before it.
  info=$(tail -n 1 "$NL_DIR/outsub3")
  case "$info" in
    "get_ipinfo: iface=0 address=$addr netmask=255.255.255.0 masquerading="*" gateway=192.0.2.1 mtu="*" dns1=192.0.2.53 dns2=192.0.2.54 "*" dhcp=1") ;;
    *) nl_die "ipinfo for $addr: $info" ;;
  esac
  hexaddr=$(printf '%02x %02x %02x %02x' ${addr//./ })
  grep -q "^@arg 00 00 00 00 $hexaddr ff ff ff 00 .* c0 00 02 35 c0 00 02 36 .* 00 00 00 01$" session.out ||
    nl_die "ipinfo's bytes for $addr: $(grep "^@arg" session.out)"

  wt_run sub 4
  grep -q "DHCPRELEASE(wan0) $addr 02:4b:00:00:02:02" dnsmasq.log || nl_die "no RELEASE: $(cat dnsmasq.log)"
  grep -q "^[0-9]* 02:4b:00:00:02:02 " "$NL_DIR/outsub4" && nl_die "the lease is still held: $(out sub4)"
  for code in 6 56 7; do
    grep -q "code 'D' (0x44) dev 00 00 00 .*| u32 $code," "$NL_DIR/outsub4" || nl_die "no 'D' $code: $(out sub4)"
  done

  wt_run sub 5
  grep -q "knoltd: running" knoltd.log || nl_die "knoltd did not run"
  grep -q "left after unload" knoltd.log && nl_die "leak"
  grep -q "Deinitialisation \[OK\]" knoltd.log || nl_die "knoltd did not unload"
  ip netns list | grep -q "^$W\b\|^$L\b" && nl_die "a namespace is left"
  # Down once disconnected: no DISCOVER after the RELEASE (a slow first
  # exchange may see the first DISCOVER sent twice, with one xid).
  awk '/DHCPRELEASE/ { r = 1 } r && /DHCPDISCOVER/ { bad = 1 } END { exit bad }' dnsmasq.log ||
    nl_die "dialled again: $(grep DHCP dnsmasq.log)"
  [ "$(sed -n 's/.* \([0-9]*\) DHCPDISCOVER.*/\1/p' dnsmasq.log | sort -u | wc -l)" = 1 ] ||
    nl_die "more than one exchange: $(grep DHCP dnsmasq.log)"
done
echo ok
