#!/bin/bash
# The IPv6 firewall through knoltd: wan0 a TUN in namespace W (raw IP,
# encapsulation 8), the interface in IPv6 mode static with the routed
# prefix 2001:db8:1234::/48 (the LAN host L at 2001:db8:1234:10::2 by hand)
# and the WAN prefix 2001:db8:1234:1::/64; W routes the prefix to wan0 and
# a server namespace S (2001:db8:5::2) behind a veth of MTU 1280.
# - W's ping6 to the pipe's global address is answered by the pipe (hop
#   limit 255);
# - ping6, TCP (1 MiB echoed, sha256 equal) and UDP pairs from L to S pass;
# - unsolicited TCP and UDP from S to L are refused by the pipe (RST or
#   ICMPv6 error) and seen so by tshark in W;
# - a forward rule set by "knolt ip6fw_rule_set" admits TCP 80 and UDP
#   5000-5010 and nothing else;
# - `ping -6 -M do -s 1400` from L to S reports W's packet too big;
# - ftp_client.py in L fetches from vsftpd in S by EPRT, ftp_client.py in S
#   from vsftpd in L behind a port-21 rule by EPSV (229), sha256 equal;
# - tftp-hpa in L fetches 1 MiB from tftpd-hpa in S;
# "mappings" lists the helpers' connections; knoltd stops without leaks.
# Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
. "$(dirname "$0")/wan_session_lib.sh"
nl_init c6
nl_need tshark ping vsftpd tftp
[ -x /usr/sbin/in.tftpd ] || nl_need tftpd-hpa
here=$(dirname "$0")
peer=$here/nat_peer.py
client=$here/ftp_client.py
d=$NL_DIR
Lad=2001:db8:1234:10::2
Sad=2001:db8:5::2

ws_ip6_static_session $Lad $Sad

# The pipe answers W's echo request to its global address itself, with hop
# limit 255 (no router advertisement set another), as the kernel's ping
# takes it.
out=$(nl_ping "$W" 2001:db8:1234:1:24b:ff:fe00:202 2>&1)
grep -q "ttl=255" <<<"$out" || nl_die "no echo reply from the pipe: $out"

# From L: ping6, TCP and UDP to S.
nl_bg ip netns exec "$S" /usr/bin/python3 "$peer" tcp-echo $Sad 7000
nl_bg ip netns exec "$S" /usr/bin/python3 "$peer" udp-echo $Sad 7001
nl_until "ip netns exec $S ss -Htln 'sport = :7000' | grep -q ." "no TCP echo in S"
ok=
for i in 1 2 3 4 5; do nl_ping "$L" $Sad >/dev/null && ok=1 && break; done
[ -n "$ok" ] || nl_die "no answer to ping6 from S"
out=$(timeout 60 ip netns exec "$L" /usr/bin/python3 "$peer" tcp-send $Sad 7000)
[ "$out" = "sha256 equal" ] || nl_die "TCP from L: $out"
out=$(timeout 30 ip netns exec "$L" /usr/bin/python3 "$peer" udp-pairs $Sad 7001 20)
[ "$out" = "20 replies" ] || nl_die "UDP from L: $out"

# Unsolicited from S: refused by the pipe, as tshark in W sees it.
nl_bg ip netns exec "$L" /usr/bin/python3 "$peer" tcp-echo $Lad 80
nl_bg ip netns exec "$L" /usr/bin/python3 "$peer" tcp-echo $Lad 81
nl_bg ip netns exec "$L" /usr/bin/python3 "$peer" udp-echo $Lad 5005
nl_bg ip netns exec "$L" /usr/bin/python3 "$peer" udp-echo $Lad 80
nl_until "ip netns exec $L ss -Htln 'sport = :81' | grep -q ." "no TCP echo in L"
# The TCP attempt is answered (a reset or an ICMPv6
# error, as the security level says); the UDP one gets an error or nothing.
nl_tshark "$W" wan0 1 "$d/refused" "ip6 dst $Sad" tcp.flags.reset icmpv6.type
cap=$NL_LAST
# from_s MODE PORT: what S's attempt to reach L gives.
from_s() { timeout 20 ip netns exec "$S" /usr/bin/python3 "$peer" "$1" $Lad "$2"; }
out=$(from_s tcp-closed 80)
case $out in refused | unreachable) ;; *) nl_die "unsolicited TCP from S: $out" ;; esac
nl_wait_pid "$cap" 25
grep -qE "^(1|True)\s*$|^\S*\s+1$" "$d/refused" || nl_die "neither RST nor unreachable in W: $(cat "$d/refused")"
out=$(from_s udp-closed 5005)
case $out in refused | unreachable | timeout) ;; *) nl_die "unsolicited UDP from S: $out" ;; esac

# The forward rule: TCP 80 and UDP 5000-5010 to L, nothing else.
rule() { printf '00%02x%04x%04x%044d' "$1" "$2" "$3" 0; }
ws_cmd "knolt ip6fw_rule_set iface=0 name=pc addr=$Lad size=112 count=2 rules=$(rule 6 80 80)$(rule 17 5000 5010)"
[ "$WS_RC" = 0 ] || nl_die "ip6fw_rule_set: $WS_RC"
ws_proc ip6_ct forwards | grep -q "^pc: $Lad$" || nl_die "forwards: $(ws_proc ip6_ct forwards)"
out=$(timeout 60 ip netns exec "$S" /usr/bin/python3 "$peer" tcp-send $Lad 80)
[ "$out" = "sha256 equal" ] || nl_die "TCP 80 from S: $out"
out=$(timeout 30 ip netns exec "$S" /usr/bin/python3 "$peer" udp-pairs $Lad 5005 5)
[ "$out" = "5 replies" ] || nl_die "UDP 5005 from S: $out"
out=$(from_s tcp-closed 81)
case $out in refused | unreachable) ;; *) nl_die "TCP 81 from S: $out" ;; esac
out=$(timeout 30 ip netns exec "$S" /usr/bin/python3 "$peer" udp-pairs $Lad 80 2)
[ "$out" = "0 replies" ] || nl_die "UDP 80 from S: $out"

# Packet too big from W's 1280-byte link, through the pipe to L.
out=$(timeout 20 ip netns exec "$L" ping -6 -n -c 2 -W 2 -M do -s 1400 $Sad 2>&1)
grep -q "Packet too big: mtu=1280" <<<"$out" || nl_die "no packet too big from W at L: $out"

# FTP: L's client to S's vsftpd by EPRT, S's client to L's vsftpd (port 21
# forwarded) by EPSV.
mkdir -p "$d/srv/empty"
head -c 1048576 /dev/urandom >"$d/srv/big.bin"
big=$(sha256sum "$d/srv/big.bin" | cut -c1-64)
vsftpd_in() {
  cat >"$d/vsftpd-$1.conf" <<EOC
listen=NO
listen_ipv6=YES
listen_address6=$2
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
pasv_min_port=50000
pasv_max_port=50100
xferlog_enable=NO
EOC
  nl_bg ip netns exec "$1" /usr/sbin/vsftpd "$d/vsftpd-$1.conf" >>"$d/servers.log" 2>&1
  nl_until "ip netns exec $1 ss -Htln 'sport = :21' | grep -q ." "no vsftpd in $1:" "$d/servers.log"
}
fetch() {
  out=$(timeout 60 ip netns exec "$1" /usr/bin/python3 "$client" "$2" "$3:retr:big.bin" 2>&1)
  [ "$out" = "$3:retr:big.bin $big" ] || nl_die "FTP $3 from $1: $out"
}
vsftpd_in "$S" $Sad
fetch "$L" $Sad eprt
rule21=$(rule 6 21 21)
ws_cmd "knolt ip6fw_rule_set iface=0 name=pc addr=$Lad size=84 count=1 rules=$rule21"
vsftpd_in "$L" $Lad
fetch "$S" $Lad epsv
m=$(ws_proc ip6_ct mappings)
grep -q ", APP: ftp" <<<"$m" || nl_die "no helper's control connection in mappings: $m"

# TFTP: L's client fetches from S's server.
nl_bg ip netns exec "$S" /usr/sbin/in.tftpd -L -6 -a "[$Sad]:69" -c -p -u root -s "$d/srv" >>"$d/tftpd.log" 2>&1
nl_until "ip netns exec $S ss -Huln 'sport = :69' | grep -q ." "no tftpd:" "$d/tftpd.log"
(cd "$d" && timeout 60 ip netns exec "$L" tftp -6 -m octet $Sad -c get big.bin got.bin) >"$d/tftp.out" 2>&1 ||
  nl_die "tftp: $(cat "$d/tftp.out")"
[ "$(sha256sum "$d/got.bin" | cut -c1-64)" = "$big" ] || nl_die "the TFTP get came changed"
ws_proc ip6_ct mappings | grep -q ", APP: tftp" || nl_die "no TFTP helper in mappings: $(ws_proc ip6_ct mappings)"

ws_end
echo ok
