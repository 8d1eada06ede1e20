#!/bin/bash
# TFTP through knoltd's NAT and its TFTP gateway: knoltd set up as the
# README's WAN walk-through does (interface 0 at 192.0.2.2, the LAN host
# 192.168.178.20 behind lan0), tftpd-hpa in the WAN namespace at 192.0.2.1
# answering from transfer ports of its own (50000-50100), tftp-hpa in the
# LAN one: a get and a put of 1 MiB, both sha256 equal; "mappings" lists
# the gateway's entry. Then the same through a Linux router namespace
# masquerading with nft and Linux's TFTP helper (`ct helper`).
# Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
nl_init t
nl_need tftp nft
[ -x /usr/sbin/in.tftpd ] || nl_need tftpd-hpa
. "$(dirname "$0")/nat_wan_lib.sh"
d=$NL_DIR
mkdir -p "$d/srv"
head -c 1048576 /dev/urandom >"$d/srv/big.bin"
big=$(sha256sum "$d/srv/big.bin" | cut -c1-64)

server() {
  nl_bg ip netns exec "$W" /usr/sbin/in.tftpd -L -4 -a 192.0.2.1:69 -c -p -u root -R 50000:50100 -s "$d/srv" \
    >>"$d/tftpd.log" 2>&1
  nl_until "ip netns exec $W ss -Huln 'sport = :69' | grep -qF 192.0.2.1" "no tftpd:" "$d/tftpd.log"
}
# get_and_put UP: big.bin fetched into L and put back as UP.
get_and_put() {
  local t="tftp -m octet 192.0.2.1 -c"
  (cd "$d" && timeout 60 ip netns exec "$L" sh -c "$t get big.bin got-$1 && $t put got-$1 $1") >"$d/client.out" 2>&1 ||
    nl_die "tftp: $(cat "$d/client.out")"
  [ "$(sha256sum "$d/got-$1" | cut -c1-64)" = "$big" ] || nl_die "the get of big.bin came changed"
  [ "$(sha256sum "$d/srv/$1" | cut -c1-64)" = "$big" ] || nl_die "the put of $1 came changed"
}

# Topology A: knoltd.
nw_knoltd
server
get_and_put up1.bin
m=$(nw_mappings)
grep -q ", APP: tftp" <<<"$m" || nl_die "no gateway entry in mappings: $m"
nw_knoltd_stop
nw_clear

# Topology B: Linux's NAT with its TFTP helper.
nw_linux '  ct helper tftp { type "tftp" protocol udp; }
  chain pre { type filter hook prerouting priority 0; udp dport 69 ct helper set "tftp"; }'
server
get_and_put up2.bin
echo ok
