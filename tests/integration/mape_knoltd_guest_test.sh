#!/bin/bash
# IPv4 over MAP-E through knoltd against a kernel border relay: the QEMU
# guest in role mape-br on W's bridge with knoltd's wan0, advertising itself
# as router with M set. kea-dhcp6 in W on the bridge delegates
# 2001:db8:12:3400::/56 and serves s46-cont-mape: the rule 2001:db8::/40
# 192.0.2.0/24 EA 16 with port parameters offset 6, and the border relay
# 2001:db8:ffff::1. The pipe then holds the shared address 192.0.2.18 with
# PSID 0x34 (the NAT's "port_restriction" view), and the guest makes its
# ip6tnl (mode ipip6) from the relay to the CE address, 192.0.2.18 routed
# into it and the delegated prefix towards knoltd's link-local address.
# From L: ping, a DNS query (UDP) and HTTP (TCP) to the guest's IPv4 server
# 198.51.100.1, and a ping to 203.0.113.1 in W through the guest's nft
# masquerade. tshark on the bridge port reads IPv4 in IPv6 both ways, and
# every source port (echo identifier) leaving from 192.0.2.18 lies in the
# port set. First with ip6tnl's default encapsulation limit, then with
# "encaplimit none".
# Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
. "$(dirname "$0")/wan_session_lib.sh"
. "$(dirname "$0")/guest_session_lib.sh"
. "$(dirname "$0")/softwire_guest_lib.sh"
nl_init mg
nl_need kea-dhcp6 tshark ping
GS_SECONDS=220 gs_start mape-br
ip -n "$W" addr add 203.0.113.1/24 dev br0
ip -n "$W" -6 addr add 2001:db8:1::2/64 dev br0 nodad
shared=192.0.2.18 ce=2001:db8:12:3400:0:c000:212:34 br=2001:db8:ffff::1

d=$NL_DIR
cat >"$d/kea6.json" <<EOF
{"Dhcp6": {
  "interfaces-config": {"interfaces": ["br0"]},
  "server-id": {"type": "EN", "enterprise-id": 2495, "identifier": "0102030405", "persist": false},
  "lease-database": {"type": "memfile", "persist": false},
  "renew-timer": 1000, "rebind-timer": 2000, "preferred-lifetime": 3000, "valid-lifetime": 4000,
  "subnet6": [{"subnet": "2001:db8:1::/64", "interface": "br0", "id": 1,
    "pools": [{"pool": "2001:db8:1::100 - 2001:db8:1::1ff"}],
    "pd-pools": [{"prefix": "2001:db8:12:3400::", "prefix-len": 56, "delegated-len": 56}],
    "option-data": [{"name": "dns-servers", "data": "2001:db8:1::53"},
       {"name": "s46-cont-mape"},
       {"space": "s46-cont-mape-options", "name": "s46-rule", "data": "0, 16, 24, 192.0.2.0, 2001:db8::/40"},
       {"space": "s46-rule-options", "name": "s46-portparams", "data": "6, 0/0"},
       {"space": "s46-cont-mape-options", "name": "s46-br", "data": "$br"}]}],
  "loggers": [{"name": "kea-dhcp6", "severity": "DEBUG", "debuglevel": 55,
               "output_options": [{"output": "$d/kea6.log"}]}]}}
EOF
nl_bg ip netns exec "$W" env KEA_PIDFILE_DIR="$d" KEA_LOCKFILE_DIR="$d" kea-dhcp6 -c "$d/kea6.json" >"$d/kea6.out" 2>&1
nl_until 'grep -q DHCP6_STARTED "$d/kea6.log" 2>/dev/null' "kea did not start:" "$d/kea6.out"

sg_session 2 10
ws_cmd "knolt set_dhcpv6c_params iface=0 use_prefixlen=1 prefixlen=56 rapid_commit=0"
ws_cmd "knolt request_softwire iface=0 flag=1"
ws_cmd "knolt sync_showtime sync_group=0 showtime=1"
ws_cmd "knolt finish_setup value=0"
ws_cmd "knolt connect value=0"
sg_wait_softwire
[ "$SG_ADDR" = 2001:db8:12:3400::c000:212:34 ] || nl_die "softwire address: $(cat "$d/info")"
nl_ctl proc cat knolt/dsliface/internet/ipmasq/port_restriction >"$d/restriction"
grep -q "52\|0x34" "$d/restriction" || nl_die "port restriction: $(cat "$d/restriction")"
ll=$(awk '/IPv6: internet: link local / { a = $6 } END { print a }' "$d/knoltd.log")
[ -n "$ll" ] || nl_die "no link-local address in the log"
sg_lan

for limit in default none; do
  sg_run $limit "$ce" "$br" "$shared" $shared/32 "2001:db8:12:3400::/56 via $ll"
  # Offset 6, PSID length 8: a port's bits 9..2 are the PSID 0x34, and its
  # top six bits are not all zero.
  bad=$(awk -F'\t' -v a=$shared '$2 == a { for (i = 3; i <= 5; i++) if ($i != "") {
      p = $i + 0
      if (p < 1024 || int(p / 4) % 256 != 52) print $i } }' "$d/cap-$limit") || nl_die "awk failed"
  [ -z "$bad" ] || nl_die "ports outside the set ($limit): $bad"
  [ "$(awk -F'\t' -v a=$shared '$2 == a && ($4 != "" || $3 != "")' "$d/cap-$limit" | wc -l)" -ge 5 ] ||
    nl_die "too few UDP and TCP packets from $shared: $(cat "$d/cap-$limit")"
done

ws_end
echo ok
