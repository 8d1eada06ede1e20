#!/bin/bash
# The hosted kernel's ESP against a Linux kernel's: the QEMU guest in role
# esp (192.0.2.1 and 2001:db8:1::1 on W's bridge, an XFRM interface of
# if_id 7 towards 192.168.1.0/24, 10.9.0.1 behind it) and knoltd with an
# XFRM interface "xfrm" (if_id 7) mirrored into namespace L by --lan-tun,
# its own address 198.51.100.1 (2001:db8:2::1) on its raw-IP wire wan0, a
# TUN in W, which routes between the two. Both sides keyed by hand with the
# same SAs, one pair per row: a ping from L (192.168.1.2) to 10.9.0.1 is
# answered through AES-CBC with HMAC-SHA-1 and with HMAC-SHA-256, AES-GCM
# and 3DES with HMAC-MD5, each plain and in UDP 4500, and once over IPv6;
# tshark in W sees only ESP (or UDP 4500) between the outer addresses, the
# guest's ip -s xfrm state counts the packets, knoltd's net/xfrm_stat shows
# no error, and knoltd ends without leaks. Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
. "$(dirname "$0")/guest_session_lib.sh"
nl_init e
nl_need tshark ping
GS_SECONDS=200 gs_boot esp
gs_wait_console "knolt-guest: esp ready" 1 120
gs_wait_console "espinudp holds 4500" 1 30
cd "$NL_DIR" || nl_die "no test directory"
ip -n "$W" addr add 192.0.2.254/24 dev br0
ip -n "$W" -6 addr add 2001:db8:1::254/64 dev br0 nodad
ip netns exec "$W" sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
# L sends only the pings: no IPv6 (its solicitations would meet no policy).
ip netns exec "$L" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1

# hex N BYTE: N bytes of BYTE in hex.
hex() { printf "%0$(($1 * 2))d" 0 | tr 0 "$2"; }
ke=$(hex 16 a) ke32=$(hex 32 b) kdes=$(hex 24 c)
ka1=$(hex 20 1) ka2=$(hex 32 2) kmd5=$(hex 16 3) kgcm=$(hex 20 4)
# Rows: name, family, UDP encapsulation, our algorithm fields, the guest's.
rows=(
  "aes-sha1 4 0 enc=cbc(aes):$ke,auth=hmac(sha1):$ka1:96|enc 'cbc(aes)' 0x$ke auth-trunc 'hmac(sha1)' 0x$ka1 96"
  "aes-sha1-udp 4 1 enc=cbc(aes):$ke,auth=hmac(sha1):$ka1:96|enc 'cbc(aes)' 0x$ke auth-trunc 'hmac(sha1)' 0x$ka1 96"
  "aes-sha256 4 0 enc=cbc(aes):$ke32,auth=hmac(sha256):$ka2:128|enc 'cbc(aes)' 0x$ke32 auth-trunc 'hmac(sha256)' 0x$ka2 128"
  "aes-sha256-udp 4 1 enc=cbc(aes):$ke32,auth=hmac(sha256):$ka2:128|enc 'cbc(aes)' 0x$ke32 auth-trunc 'hmac(sha256)' 0x$ka2 128"
  "gcm 4 0 aead=rfc4106(gcm(aes)):$kgcm:128|aead 'rfc4106(gcm(aes))' 0x$kgcm 128"
  "gcm-udp 4 1 aead=rfc4106(gcm(aes)):$kgcm:128|aead 'rfc4106(gcm(aes))' 0x$kgcm 128"
  "3des-md5 4 0 enc=cbc(des3_ede):$kdes,auth=hmac(md5):$kmd5:96|enc 'cbc(des3_ede)' 0x$kdes auth-trunc 'hmac(md5)' 0x$kmd5 96"
  "3des-md5-udp 4 1 enc=cbc(des3_ede):$kdes,auth=hmac(md5):$kmd5:96|enc 'cbc(des3_ede)' 0x$kdes auth-trunc 'hmac(md5)' 0x$kmd5 96"
  "aes-sha1-6 6 0 enc=cbc(aes):$ke,auth=hmac(sha1):$ka1:96|enc 'cbc(aes)' 0x$ke auth-trunc 'hmac(sha1)' 0x$ka1 96"
)
n=0
for row in "${rows[@]}"; do
  n=$((n + 1))
  read -r name fam udp ours <<<"${row%%|*}"
  theirs=${row#*|}
  if [ "$fam" = 4 ]; then
    me=198.51.100.1 peer=192.0.2.1 mine_net=198.51.100.254/24 filter="host 198.51.100.1"
  else
    me=2001:db8:2::1 peer=2001:db8:1::1 mine_net=2001:db8:2::254/64 filter="host 2001:db8:2::1"
  fi
  # Over IPv6 the guest's states carry IPv4 inside: their selectors say so.
  encap= genc= sel=
  [ "$fam" = 6 ] && sel="sel src 0.0.0.0/0 dst 0.0.0.0/0"
  if [ "$udp" = 1 ]; then
    encap=,encap=4500:4500
    genc="encap espinudp 4500 4500 0.0.0.0"
  fi
  # The guest: our SPI 0x100 towards it, its own 0x200 towards us.
  gs_guest "/usr/bin/ip xfrm state flush; /usr/bin/ip xfrm policy flush; \
/usr/bin/ip xfrm state add src $me dst $peer proto esp spi 0x100 mode tunnel if_id 7 $sel $genc $theirs && \
/usr/bin/ip xfrm state add src $peer dst $me proto esp spi 0x200 mode tunnel if_id 7 $sel $genc $theirs && \
/usr/bin/ip xfrm policy add src 10.9.0.0/24 dst 192.168.1.0/24 dir out if_id 7 \
  tmpl src $peer dst $me proto esp spi 0x200 mode tunnel && \
/usr/bin/ip xfrm policy add src 192.168.1.0/24 dst 10.9.0.0/24 dir in if_id 7 \
  tmpl src $me dst $peer proto esp mode tunnel && echo knolt-guest: keyed $n"
  gs_wait_console "knolt-guest: keyed $n" 1 30

  nl_knoltd -- --ip "wan0,netns=$W" --lan-tun "xfrm,netns=$L" --xfrm xfrm:7 \
    --addr "$me/$([ "$fam" = 4 ] && echo 24 || echo 64),dev=wan0" --route default,dev=wan0 \
    --xfrm-sa "if_id=7,src=$me,dst=$peer,spi=0x100,$ours$encap,out=10.9.0.0/24" \
    --xfrm-sa "if_id=7,src=$peer,dst=$me,spi=0x200,$ours$encap"
  nl_until 'ip -n $W link show wan0 >/dev/null 2>&1 && ip -n $L link show xfrm >/dev/null 2>&1' "no wan0 or xfrm"
  ip -n "$W" link set wan0 up
  ip -n "$W" addr add "$mine_net" dev wan0 $([ "$fam" = 6 ] && echo nodad)
  ip -n "$L" link set xfrm up
  ip -n "$L" addr add 192.168.1.2/32 dev xfrm
  ip -n "$L" route add 10.9.0.0/24 dev xfrm
  nl_tshark "$W" wan0 6 "w$n.txt" "$filter" ip.proto ipv6.nxt udp.dstport esp.spi
  cap=$NL_LAST
  nl_ping "$L" 10.9.0.1 3 || nl_die "$name: no answer through ESP: $(gs_console | tail -20)"
  nl_wait_pid "$cap" 30
  # Only ESP between the outer addresses: ours 0x100 out, the guest's 0x200 back.
  grep -q "0x00000100" "w$n.txt" && grep -q "0x00000200" "w$n.txt" ||
    nl_die "$name: tshark in W: $(cat "w$n.txt")"
  if [ "$udp" = 1 ]; then
    grep -qv "4500" "w$n.txt" && nl_die "$name: not in UDP 4500: $(cat "w$n.txt")"
  fi
  nl_ctl proc cat net/xfrm_stat >"stat$n.txt" || nl_die "$name: no net/xfrm_stat"
  awk 'NF >= 2 && $2 + 0 != 0 { bad = 1; print } END { exit bad }' "stat$n.txt" || nl_die "$name: xfrm errors: $(cat "stat$n.txt")"
  # The guest counted what it decrypted (the first number of packets is the
  # current lifetime's; the configured limits print as INF).
  gs_guest "/usr/bin/ip -s xfrm state get src $me dst $peer proto esp spi 0x100 | grep -o '[0-9][0-9]*(packets)' | \
head -1 | grep -qv '^0(' && echo knolt-guest: counted $n"
  gs_wait_console "knolt-guest: counted $n" 1 30
  kill -TERM "$KNOLTD_PID"
  nl_wait_pid "$KNOLTD_PID" 30
  [ "$NL_RC" = 0 ] || nl_die "$name: knoltd exited $NL_RC"
  grep -q "allocation(s) left" knoltd.log && nl_die "$name: knoltd leaked"
  echo "ok $name"
done
echo PASS
