#!/bin/bash
# SIP calls through knoltd's NAT and its SIP gateway: knoltd set up as the
# README's WAN walk-through does (interface 0 at 192.0.2.2, the LAN host
# 192.168.178.20 behind lan0), SIPp's built-in user-agent server in the WAN
# namespace (192.0.2.1:5060) and its built-in client in the LAN one, SDP in
# the INVITE and in the 200.
# - SIP switch on: the call completes; tshark in W sees the public address
#   in Contact, Via and c=, a Content-Length equal to the body and valid
#   UDP sums on every datagram knoltd sent; a datagram from W to the media
#   port the INVITE announces reaches a socket in L.
# - Switch off: the INVITE crosses with its text unchanged (as captured in
#   L and in W) and "mappings" lists its media ports 6000 and 6001 with
#   equal public ports.
# Then the same call through a Linux router namespace masquerading with
# nft and Linux's SIP helper (`ct helper`), its INVITE in W read alike.
# Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
nl_init s
nl_need tshark nft sipp
. "$(dirname "$0")/nat_wan_lib.sh"
d=$NL_DIR

# uas: SIPp's server on 192.0.2.1:5060 in W, until stopped.
uas() {
  (cd "$d" && exec ip netns exec "$W" sipp -sn uas -i 192.0.2.1 -p 5060 -mp 6000 -nostdin) >"$d/uas.log" 2>&1 &
  NL_PIDS+=("$!")
  nl_until "ip netns exec $W ss -Huln 'sport = :5060' | grep -qF 192.0.2.1" "no SIPp server:" "$d/uas.log"
}
# uac [ARGS]: one call of SIPp's client from L, in the background; its PID
# in uac_pid.
uac() {
  (cd "$d" && exec timeout 40 ip netns exec "$L" sipp -sn uac 192.0.2.1:5060 -i 192.168.178.20 -p 5060 -mp 6000 \
    -m 1 -nostdin -timeout 30s -timeout_error -recv_timeout 10s "$@") >"$d/uac.log" 2>&1 &
  uac_pid=$!
  NL_PIDS+=("$uac_pid")
}
call_done() {
  nl_wait_pid "$uac_pid" 45
  [ "$NL_RC" = 0 ] || nl_die "SIPp client exited $NL_RC: $(tail -n 30 "$d/uac.log")"
}
# capture NS IF NAME: its UDP into $d/NAME.pcap, live before it returns.
capture() {
  nl_bg timeout 90 ip netns exec "$1" tshark -n -i "$2" -f udp -w "$d/$3.pcap" 2>"$d/$3.tshark"
  eval "cap_$3=$NL_LAST"
  nl_until "grep -q Capturing $d/$3.tshark" "tshark:" "$d/$3.tshark"
  local to=192.0.2.2
  [ "$1" = "$L" ] && to=192.0.2.1
  nl_capture_live "$d/$3.pcap" "ip netns exec $1 bash -c 'echo probe > /dev/udp/$to/9'"
}
# stop_capture NAME: once the capture holds the call's last datagram (the
# 200 to its BYE).
stop_capture() {
  local pid
  eval "pid=\$cap_$1"
  nl_until_captured "$d/$1.pcap" 'sip.Status-Code == 200 && sip.CSeq.method == "BYE"'
  kill -TERM "$pid"
  nl_wait_pid "$pid" 10
}
# fields NAME FILTER FIELD...: tshark's reading of the capture.
fields() {
  local name=$1 filter=$2 f args=()
  shift 2
  for f in "$@"; do args+=(-e "$f"); done
  tshark -n -r "$d/$name.pcap" -o udp.check_checksum:TRUE -Y "$filter" -T fields -E separator='|' "${args[@]}" \
    2>/dev/null
}
# The INVITE's text in hex, as seen in capture NAME.
invite_hex() { fields "$1" 'sip.Method == "INVITE"' udp.payload | head -n 1; }

# expect_public NAME [SUMS]: the INVITE in capture NAME names the public
# address in Contact, Via and c=, its Content-Length is its body's, and
# (SUMS not "offloaded") every SIP datagram the router sent has a valid UDP
# sum; the media port it announces into mport.
expect_public() {
  local seen contact via conn clen hex body sums
  seen=$(fields "$1" 'sip.Method == "INVITE"' sip.Contact sip.Via sdp.connection_info sip.Content-Length \
    sdp.media.port)
  [ -n "$seen" ] || nl_die "no INVITE in $1"
  IFS='|' read -r contact via conn clen mport <<<"$(head -n 1 <<<"$seen")"
  grep -q "@192.0.2.2:" <<<"$contact" || nl_die "Contact in $1: $contact"
  grep -q "^SIP/2.0/UDP 192.0.2.2:" <<<"$via" || nl_die "Via in $1: $via"
  [ "$conn" = "IN IP4 192.0.2.2" ] || nl_die "c= in $1: $conn"
  hex=$(invite_hex "$1")
  body=${hex#*0d0a0d0a}
  [ "$clen" = $((${#body} / 2)) ] || nl_die "Content-Length $clen in $1, body of $((${#body} / 2)) bytes"
  [ "${2:-}" = offloaded ] && return 0
  sums=$(fields "$1" 'ip.src == 192.0.2.2 && sip' udp.checksum.status | sort -u)
  [ "$sums" = 1 ] || nl_die "UDP sums of the router's datagrams in $1: $sums"
}

# Topology A, switch on.
NW_WAN_CFG=$'noltpconfig {\n  sip_alg = 1\n}' nw_knoltd
uas
capture "$W" wan0 won
uac
call_done
stop_capture won
expect_public won
# The announced media port reaches the client's (SIPp has ended: its port
# is free for a socket of ours).
: >"$d/media.got"
nl_bg timeout 30 ip netns exec "$L" /usr/bin/python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("192.168.178.20", 6000))
data, peer = s.recvfrom(100)
open(sys.argv[1], "w").write(data.decode().strip() + " " + peer[0] + "\n")
' "$d/media.got"
nl_until "ip netns exec $L ss -Huln 'sport = :6000' | grep -q ." "no media socket in L"
nl_until "ip netns exec $W bash -c 'echo media > /dev/udp/192.0.2.2/$mport'; [ -s $d/media.got ]" \
  "nothing reached L's media socket from W (port $mport)"
grep -q "^media 192.0.2.1$" "$d/media.got" || nl_die "media socket got: $(cat "$d/media.got")"
nw_knoltd_stop
nw_clear

# Topology A, switch off.
NW_WAN_CFG= nw_knoltd
uas
capture "$L" lan0 loff
capture "$W" wan0 woff
# A call of 2 s: the media entries (5 s until traffic) are listed meanwhile.
uac -d 2000
m=
nl_until 'm=$(nw_mappings); grep -q "^UDP 192.168.178.20:6001 " <<<"$m"' "no media ports in mappings: $(nw_mappings)"
for p in 6000 6001; do
  grep -q "^UDP 192.168.178.20:$p 192.0.2.2:$p " <<<"$m" || nl_die "media port $p: $m"
done
call_done
stop_capture loff
stop_capture woff
lan_text=$(invite_hex loff)
wan_text=$(invite_hex woff)
[ -n "$lan_text" ] || nl_die "no INVITE in L"
[ "$lan_text" = "$wan_text" ] || nl_die "the INVITE changed: $lan_text / $wan_text"
nw_knoltd_stop
nw_clear

# Topology B: Linux's NAT with its SIP helper.
nw_linux '  ct helper sip { type "sip" protocol udp; }
  chain pre { type filter hook prerouting priority 0; udp dport 5060 ct helper set "sip"; }'
uas
capture "$W" wan0 wref
uac
call_done
stop_capture wref
# The router's veth leaves its sums to an offload that never comes: the
# capture sees them unfilled.
expect_public wref offloaded
echo ok
