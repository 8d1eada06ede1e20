#!/bin/bash
# The WAN pipe's echo responder and TWAMP-Light reflector with knoltd set up
# by the core's commands as the README's "Trying a WAN connection" does: the
# pipe 192.0.2.2/24 on wan0, the gateway W 192.0.2.1, the LAN host in L.
# LAN pings to the WAN address are answered inside the pipe (TTL 64, payload
# unchanged, fragmented ones too) and never reach W, while a ping to W
# passes; after SET_TWAMP an RFC 5357 sender in W gets every test packet
# reflected with stamps on its own clock and TTL 255, tshark decodes the
# reflections cleanly, and "config" and "stats" say so.
# Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
nl_init e
nl_need tshark ping
. "$(dirname "$0")/wan_session_lib.sh"
PEER="$(dirname "$0")/twamp_light_peer.py"

ws_start
ip -n "$W" addr add 192.0.2.1/24 dev wan0
ws_session "" 0.0.0.0

# Everything ICMP that reaches W's link while the LAN pings.
nl_tshark "$W" wan0 100 "$NL_DIR/w.icmp" icmp ip.src ip.dst icmp.type
cap=$NL_LAST
nl_ping "$L" 192.0.2.2 3 >"$NL_DIR/ping3" || nl_die "ping -c 3: $(cat "$NL_DIR/ping3")"
[ "$(grep -c "bytes from 192.0.2.2: icmp_seq=[123] ttl=64 " "$NL_DIR/ping3")" = 3 ] &&
  grep -q " 3 received" "$NL_DIR/ping3" && ! grep -q "wrong data" "$NL_DIR/ping3" ||
  nl_die "ping -c 3: $(cat "$NL_DIR/ping3")"
timeout 20 ip netns exec "$L" ping -n -c 1 -W 2 -s 3000 192.0.2.2 >"$NL_DIR/ping.big" 2>&1
grep -q "^3008 bytes from 192.0.2.2: icmp_seq=1 ttl=64 " "$NL_DIR/ping.big" && ! grep -q "wrong data" "$NL_DIR/ping.big" ||
  nl_die "ping -s 3000: $(cat "$NL_DIR/ping.big")"
# A request to another address is not the responder's: masqueraded, W answers it.
nl_ping "$L" 192.0.2.1 >"$NL_DIR/ping.w" || nl_die "ping to W: $(cat "$NL_DIR/ping.w")"
grep -q "bytes from 192.0.2.1: icmp_seq=1 ttl=64 " "$NL_DIR/ping.w" || nl_die "ping to W: $(cat "$NL_DIR/ping.w")"
nl_until '[ "$(wc -l <"$NL_DIR/w.icmp")" -ge 2 ]' "W saw no ping:" "$NL_DIR/w.icmp"
kill -TERM "$cap"
nl_wait_pid "$cap" 20
printf '192.0.2.2\t192.0.2.1\t8\n192.0.2.1\t192.0.2.2\t0\n' >"$NL_DIR/w.want"
diff "$NL_DIR/w.want" "$NL_DIR/w.icmp" >&2 || nl_die "ICMP on W's link: $(cat "$NL_DIR/w.icmp")"

# The reflector: disabled until SET_TWAMP, then port 0 and TTL 0 mean 862 and 255.
[ "$(ws_proc twamp config)" = "TWAMP Config: Enabled=0, Port=862, MaximumTTL=255" ] ||
  nl_die "config before: $(ws_proc twamp config)"
ws_cmd "knolt set_twamp enabled=1 port=0 maxttl=0"
[ "$(ws_proc twamp config)" = "TWAMP Config: Enabled=1, Port=862, MaximumTTL=255" ] ||
  nl_die "config: $(ws_proc twamp config)"
nl_bg timeout 60 ip netns exec "$W" tshark -n -i wan0 -f "udp port 862" -w "$NL_DIR/twamp.pcap" 2>"$NL_DIR/twamp.err"
cap=$NL_LAST
nl_until '[ -s "$NL_DIR/twamp.pcap" ]' "tshark in W did not start"
timeout 30 ip netns exec "$W" /usr/bin/python3 "$PEER" 192.0.2.2 862 14 41 100 1000 >"$NL_DIR/peer" 2>&1
printf 'ok 14 255\nok 41 255\nok 100 255\nok 1000 255\ndone\n' >"$NL_DIR/peer.want"
diff "$NL_DIR/peer.want" "$NL_DIR/peer" >&2 || nl_die "sender: $(cat "$NL_DIR/peer")"
nl_until '[ "$(tshark -n -r "$NL_DIR/twamp.pcap" -Y udp.srcport==862 2>/dev/null | wc -l)" -ge 4 ]' \
  "reflections not captured"
kill -TERM "$cap"
nl_wait_pid "$cap" 20
tshark -n -r "$NL_DIR/twamp.pcap" -d udp.port==862,twamp.test -Y udp.srcport==862 -o udp.check_checksum:TRUE \
  -T fields -e twamp.test.seq_number -e twamp.test.sender_seq_number -e twamp.test.sender_ttl \
  -e twamp.test.error_estimate -e udp.checksum.status -e ip.ttl -e _ws.malformed >"$NL_DIR/twamp.seen" 2>"$NL_DIR/twamp.seen.err"
printf '%s\t%s\t64\t32769\t1\t255\t\n' 1 1 2 2 3 3 4 4 >"$NL_DIR/twamp.want"
diff "$NL_DIR/twamp.want" "$NL_DIR/twamp.seen" >&2 || nl_die "tshark: $(cat "$NL_DIR/twamp.seen")"
cat >"$NL_DIR/stats.want" <<EOF
npkt_valid       :        4 packets(ipv4) (0x4)
npkt_too_small   :        0 packets(ipv4) (0x0)
npkt_resized     :        1 packets(ipv4) (0x1)
npkt_ttl_too_high:        0 packets(ipv4) (0x0)
EOF
ws_proc twamp stats >"$NL_DIR/stats"
diff "$NL_DIR/stats.want" "$NL_DIR/stats" >&2 || nl_die "stats: $(cat "$NL_DIR/stats")"

ws_end
echo ok
