#!/bin/bash
# IPv4 over DS-Lite through knoltd against a kernel AFTR: the QEMU guest in
# role dslite-aftr on W's bridge with knoltd's wan0. The README's static
# IPv6 connection in IPv4 mode ds-lite (2), the AFTR 2001:db8::1 handed over
# by "knolt set_aftr" as the daemon does once it has resolved the name; the
# guest advertises itself as router. Once the B4 address is known the guest
# makes its ip6tnl (mode ipip6) to it, 192.0.0.0/29 and the LAN routed into
# it. From L: ping, a DNS query (UDP) and HTTP (TCP) to the guest's IPv4
# server 198.51.100.1, a ping to 203.0.113.1 in W through the guest's nft
# masquerade (W has no route to the LAN), and a 1472-byte ping with DF
# learns the softwire's MTU 1460. tshark on the bridge reads IPv4 in IPv6
# both ways. The first run keeps ip6tnl's default, a Destination Options
# header with the encapsulation limit on every packet towards the B4; the
# second has "encaplimit none", and a 1460-byte DF ping passes whole.
# Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
. "$(dirname "$0")/wan_session_lib.sh"
. "$(dirname "$0")/guest_session_lib.sh"
. "$(dirname "$0")/softwire_guest_lib.sh"
nl_init dg
nl_need tshark ping
GS_SECONDS=220 gs_start dslite-aftr
# The IPv4 Internet behind the AFTR: W itself, on the bridge.
ip -n "$W" addr add 203.0.113.1/24 dev br0

d=$NL_DIR
sg_session 11 2
ws_cmd "knolt set_ip6static iface=0 prefix=2001:db8:1234:: prefixlen=48 wanprefix=2001:db8:1234:1:: ifid_auto=1 dns1=2001:db8::53"
ws_cmd "knolt sync_showtime sync_group=0 showtime=1"
ws_cmd "knolt finish_setup value=0"
ws_cmd "knolt connect value=0"
ws_cmd "knolt set_aftr iface=0 aftr=2001:db8::1"
sg_wait_softwire
b4=$SG_ADDR
case "$b4" in 2001:db8:1234:1:*) ;; *) nl_die "the B4 address is not of the WAN prefix: $(cat "$d/info")" ;; esac
sg_lan

for limit in default none; do
  # The AFTR's own job, the LAN's addresses masqueraded towards W, too.
  sg_run $limit "$b4" 2001:db8::1 192.168.178.2 192.0.0.0/29 192.168.178.0/24
  # DF and 1500 bytes: knoltd answers "fragmentation needed" 1460.
  ip netns exec "$L" ping -n -c 1 -W 2 -M do -s 1472 198.51.100.1 >"$d/bigping.out" 2>&1
  ip -n "$L" route get 198.51.100.1 | grep -q "mtu 1460" ||
    nl_die "no MTU 1460 learned: $(cat "$d/bigping.out"; ip -n "$L" route get 198.51.100.1)"
  if [ $limit = none ]; then
    # Without the option the guest's tunnel takes 1460 bytes of IPv4 too.
    ok=
    for i in 1 2 3; do
      ip netns exec "$L" ping -n -c 1 -W 2 -s 1432 -M do 198.51.100.1 >/dev/null && ok=1 && break
    done
    [ -n "$ok" ] || nl_die "no answer to a 1460-byte ping: $(gs_console | tail -20)"
  fi
done

ws_end
echo ok
