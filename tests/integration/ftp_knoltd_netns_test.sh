#!/bin/bash
# FTP through knoltd's NAT and its FTP gateway: knoltd set up as the
# README's WAN walk-through does (interface 0 at 192.0.2.2, the LAN host
# 192.168.178.20 behind lan0), pyftpdlib (192.0.2.1) and vsftpd
# (192.0.2.3) in the WAN namespace, Python's ftplib in the LAN one:
# passive RETR and STOR of 1 MiB, active (PORT) RETR, EPSV and EPRT, each
# file's sha256 equal; tshark in W sees only the public address in PORT,
# EPRT and 227; "mappings" lists the data entries under their control entry
# with ", ftp-data". Then the same cases through a Linux router namespace
# masquerading with nft and Linux's FTP helper (`ct helper`).
# Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
nl_init f
nl_need tshark nft vsftpd
# Not a command: nl_need of the package's name skips, or fails in CI.
/usr/bin/python3 -c 'import pyftpdlib' 2>/dev/null || nl_need python3-pyftpdlib
. "$(dirname "$0")/nat_wan_lib.sh"
client=$(dirname "$0")/ftp_client.py
d=$NL_DIR
mkdir -p "$d/srv/empty"
head -c 1048576 /dev/urandom >"$d/srv/big.bin"
big=$(sha256sum "$d/srv/big.bin" | cut -c1-64)

# serve NS ADDR CMD...: a server in the foreground, ready once port 21 listens.
serve() {
  local ns=$1 addr=$2
  shift 2
  nl_bg ip netns exec "$ns" "$@" >>"$d/servers.log" 2>&1
  nl_until "ip netns exec $ns ss -Htln 'sport = :21' | grep -qF $addr" "no server at $addr:" "$d/servers.log"
}
servers() {
  ip -n "$W" addr add 192.0.2.3/24 dev wan0
  serve "$W" 192.0.2.1 /usr/bin/python3 -m pyftpdlib -i 192.0.2.1 -p 21 -w -d "$d/srv"
  cat >"$d/vsftpd.conf" <<EOC
listen=YES
listen_ipv6=NO
listen_address=192.0.2.3
background=NO
anonymous_enable=YES
local_enable=NO
write_enable=NO
anon_root=$d/srv
secure_chroot_dir=$d/srv/empty
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
connect_from_port_20=NO
xferlog_enable=NO
EOC
  serve "$W" 192.0.2.3 /usr/sbin/vsftpd "$d/vsftpd.conf"
}
# session HOST UPLOAD CASE...: one control session from L, every case's
# sha256 as expected (a stored file's against the server's copy).
session() {
  local host=$1 up=$2 c sha line n=0
  shift 2
  timeout 60 ip netns exec "$L" /usr/bin/python3 "$client" "$host" "$@" >"$d/client.out" 2>&1 ||
    nl_die "client at $host: $(cat "$d/client.out")"
  for c in "$@"; do
    n=$((n + 1))
    line=$(sed -n "${n}p" "$d/client.out")
    [ "${line%% *}" = "$c" ] || nl_die "case $c: $(cat "$d/client.out")"
    sha=$big
    [ "$c" = "pasv:stor:$up" ] && sha=$(sha256sum "$d/srv/$up" | cut -c1-64)
    [ "${line#* }" = "$sha" ] || nl_die "case $c: sha256 ${line#* }, not $sha"
  done
}
cases() {
  session 192.0.2.1 "$1" pasv:retr:big.bin "pasv:stor:$1" port:retr:big.bin epsv:retr:big.bin eprt:retr:big.bin
  session 192.0.2.3 - port:retr:big.bin pasv:retr:big.bin
}
# capture IF: the control traffic on the WAN side, into $d/IF.pcap.
capture() {
  nl_bg timeout 90 ip netns exec "$W" tshark -n -i "$1" -f "tcp port 21" -w "$d/$1.pcap" 2>"$d/$1.tshark"
  cap_pid=$NL_LAST
  nl_until "grep -q Capturing $d/$1.tshark" "tshark:" "$d/$1.tshark"
  nl_capture_live "$d/$1.pcap" "ip netns exec $W timeout 0.2 bash -c 'echo > /dev/tcp/192.0.2.2/21'"
}
# announcements IF: "PORT arg", "EPRT arg", "227 text" as seen in W; the
# capture is stopped once it holds the last session's last announcement
# (vsftpd's 227, after its PORT).
announcements() {
  nl_until_captured "$d/$1.pcap" "ftp.response.code == 227 && ip.src == 192.0.2.3"
  kill -TERM "$cap_pid"
  nl_wait_pid "$cap_pid" 10
  tshark -n -r "$d/$1.pcap" -Y 'ftp.request.command == "PORT" || ftp.request.command == "EPRT" || ftp.response.code == 227' \
    -T fields -E separator=' ' -e ftp.request.command -e ftp.request.arg -e ftp.response.code -e ftp.response.arg 2>/dev/null
}
expect_public() {
  local seen=$1 want
  for want in "PORT 192,0,2,2," "EPRT |1|192.0.2.2|" "227 .*(192,0,2,1," "227 .*(192,0,2,3,"; do
    grep -q "$want" <<<"$seen" || nl_die "no '$want' in W: $seen"
  done
  grep -q "192,168,178\|192\.168\.178" <<<"$seen" && nl_die "a LAN address reached W: $seen"
  return 0
}

# Topology A: knoltd.
nw_knoltd
servers
capture wan0
cases up1.bin
expect_public "$(announcements wan0)"
m=$(nw_mappings)
grep -q ", APP: ftp (" <<<"$m" || nl_die "no control entry in mappings: $m"
grep -q ", ftp-data" <<<"$m" || nl_die "no data entry in mappings: $m"
nw_knoltd_stop
nw_clear

# Topology B: Linux's NAT with its FTP helper.
nw_linux '  ct helper ftp { type "ftp" protocol tcp; }
  chain pre { type filter hook prerouting priority 0; tcp dport 21 ct helper set "ftp"; }'
servers
capture wan0
cases up2.bin
expect_public "$(announcements wan0)"
echo ok
