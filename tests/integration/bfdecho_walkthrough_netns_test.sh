#!/bin/bash
# The BFD echo check with knoltd set up by the core's commands as the
# README's "Trying a WAN connection" does, the interface's settings enabling
# it (interval 1, multiplier 4): the gateway W forwards (redirects off), so
# every echo the pipe sends to W's MAC comes back to the pipe with TTL 254
# and the check goes from init to up; W's forwarding off: down, on again:
# up. tshark in W decodes the echoes both ways as BFD, "status" says so.
# Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
nl_init b
nl_need tshark ping
. "$(dirname "$0")/wan_session_lib.sh"

forwarding() {
  ip netns exec "$W" sysctl -q -w net.ipv4.ip_forward=$1 net.ipv4.conf.all.send_redirects=0 \
    net.ipv4.conf.wan0.send_redirects=0 >/dev/null || nl_die "sysctl in W"
}
state() { ws_proc bfdecho4 status | sed -n 's/^state *: //p'; }

ws_start
ip -n "$W" addr add 192.0.2.1/24 dev wan0
forwarding 1
nl_bg timeout 120 ip netns exec "$W" tshark -n -i wan0 -f "udp dst port 3785" -w "$NL_DIR/bfd.pcap"
cap=$NL_LAST
nl_until '[ -s "$NL_DIR/bfd.pcap" ]' "no capture file"
WS_WANCFG='bfdecho {\nenabled = 1\nipversion = 0\ndetect_mult = 4\ntransmission_interval = 1\n}\n'
ws_session "" 0.0.0.0

nl_until '[ "$(state)" = up ]' "not up: $(ws_proc bfdecho4 status)"
# W's forwarding off: the echoes stop, five ticks later the check is down.
forwarding 0
nl_until '[ "$(state)" = down ]' "not down: $(ws_proc bfdecho4 status)"
forwarding 1
nl_until '[ "$(state)" = up ]' "not up again: $(ws_proc bfdecho4 status)"
ws_proc bfdecho4 status >"$NL_DIR/status"
grep -q "^enabled            : yes
state              : up
ipversion          : 0 (used 4)
detect_mult        : 4
interval           : 1$" <(sed -n '1,5p' "$NL_DIR/status") || nl_die "status: $(cat "$NL_DIR/status")"
for want in "   init            : 1" "   up              : 2" "   down            : 1" \
  "   IPv4 RX MISMATCH: 0" "   IPv4 RX BAD     : 0"; do
  grep -qx "$want" "$NL_DIR/status" || nl_die "no '$want': $(cat "$NL_DIR/status")"
done
disc=$(sed -n 's/^my_discriminator   : //p' "$NL_DIR/status")
# The capture file grows packet by packet, but what the capture socket holds
# when it is stopped can be lost: it is stopped once the file has two echoes
# W returned (the one that made the check up again among them).
back_in_file() { tshark -n -r "$NL_DIR/bfd.pcap" -Y "udp.dstport == 3785 && ip.ttl == 254" 2>/dev/null | wc -l; }
nl_until '[ "$(back_in_file)" -ge 2 ]' "the capture holds fewer than two returned echoes"
kill -INT "$cap"
nl_wait_pid "$cap" 20

# Sent with TTL 255 to W's MAC, returned by W with 254; all of them BFD
# version 1, length 24, multiplier 4 and our discriminator.
tshark -n -r "$NL_DIR/bfd.pcap" -d udp.port==3785,bfd -Y bfd -T fields -E separator=, \
  -e eth.dst -e ip.src -e ip.dst -e ip.ttl -e bfd.version -e bfd.message_length \
  -e bfd.detect_time_multiplier -e bfd.my_discriminator >"$NL_DIR/bfd.txt" 2>"$NL_DIR/bfd.err"
d=$(printf '0x%08x' "$disc")
sent=$(grep -cx "$WS_ISPMAC,192.0.2.2,192.0.2.2,255,1,24,4,$d" "$NL_DIR/bfd.txt")
back=$(grep -cx "$WS_MAC,192.0.2.2,192.0.2.2,254,1,24,4,$d" "$NL_DIR/bfd.txt")
[ "$sent" -ge 3 ] && [ "$back" -ge 2 ] && [ $((sent + back)) = "$(wc -l <"$NL_DIR/bfd.txt")" ] ||
  nl_die "echoes (sent $sent, back $back): $(cat "$NL_DIR/bfd.txt")"
ws_end
echo ok
