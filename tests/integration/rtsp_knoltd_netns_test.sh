#!/bin/bash
# RTSP streaming through knoltd's NAT and its RTSP gateway, with real
# peers: knoltd set up as the README's WAN walk-through does (interface 0
# at 192.0.2.2, the LAN host 192.168.178.20 behind lan0), GStreamer's RTSP
# server in the WAN namespace (192.0.2.1:554, a live tone in RTP over UDP
# only) and GStreamer's rtspsrc in the LAN one, told to take UDP only and
# to send nothing that would open the NAT for the media itself: it plays
# 30 RTP buffers. tshark in W reads the SETUP's Transport with the public
# ports the gateway chose, the 200 naming them too, and the server's RTP
# going to 192.0.2.2 on the first of them; tshark in L reads the client's
# own ports in both.
# Linux's mainline kernel has no RTSP helper to run the same session
# beside (its NAT drops the unsolicited RTP).
# Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
nl_init r
nl_need tshark gst-launch-1.0
/usr/bin/python3 -c 'import gi; gi.require_version("GstRtspServer", "1.0")' 2>/dev/null ||
  nl_need gir1.2-gst-rtsp-server-1.0
. "$(dirname "$0")/nat_wan_lib.sh"
d=$NL_DIR

nw_knoltd
nl_bg ip netns exec "$W" /usr/bin/python3 "$(dirname "$0")/rtsp_server.py" 192.0.2.1 554 >"$d/server.out" 2>&1
nl_until "grep -q ready $d/server.out" "no RTSP server:" "$d/server.out"
nl_bg timeout 90 ip netns exec "$W" tshark -n -i wan0 -f "tcp port 554 or udp or icmp" -w "$d/w.pcap" 2>"$d/w.tshark"
capw=$NL_LAST
nl_capture_live "$d/w.pcap" "ip netns exec $W ping -n -c 1 -W 1 192.0.2.2"
nl_bg timeout 90 ip netns exec "$L" tshark -n -i lan0 -f "tcp port 554 or icmp" -w "$d/l.pcap" 2>"$d/l.tshark"
capl=$NL_LAST
nl_capture_live "$d/l.pcap" "ip netns exec $L ping -n -c 1 -W 1 192.0.2.1"

timeout 60 ip netns exec "$L" gst-launch-1.0 -q rtspsrc location=rtsp://192.0.2.1:554/tone protocols=udp nat-method=none \
  ! fakesink num-buffers=30 >"$d/client.out" 2>&1 ||
  # Its last buffers in, the client pauses and tears down while the server
  # may already be closing: the captures below judge the session.
  echo "note: rtspsrc ended with an error: $(tail -n 2 "$d/client.out")"

# The captures are read while they run and stopped once they hold what is
# counted: the 200s to the SETUP in both, then the RTP in W.
nl_until_captured "$d/l.pcap" 'rtsp.status == 200 && rtsp.transport'
nl_until_captured "$d/w.pcap" 'rtsp.status == 200 && rtsp.transport'
# rtsp CAPTURE FILTER: the TCP sum's status and the Transport of the first
# message FILTER takes.
rtsp() {
  tshark -n -r "$d/$1.pcap" -o tcp.check_checksum:TRUE -Y "$2" -T fields -E separator='|' -e tcp.checksum.status \
    -e rtsp.transport 2>/dev/null | head -n 1
}
IFS='|' read -r _ transport <<<"$(rtsp l 'rtsp.method == "SETUP"')"
own=$(grep -o 'client_port=[0-9]*-[0-9]*' <<<"$transport")
[ -n "$own" ] || nl_die "the client's SETUP: $transport"
IFS='|' read -r _ transport <<<"$(rtsp l 'rtsp.status == 200 && rtsp.transport')"
grep -q "$own" <<<"$transport" || nl_die "the 200 the client got: $transport (its SETUP: $own)"
IFS='|' read -r sum transport <<<"$(rtsp w 'rtsp.method == "SETUP"')"
[ "$sum" = 1 ] || nl_die "SETUP's TCP sum as tshark reads it: $sum"
ports=$(grep -o 'client_port=[0-9]*-[0-9]*' <<<"$transport")
[ -n "$ports" ] || nl_die "SETUP's Transport: $transport"
rtp=${ports#client_port=}
rtp=${rtp%-*}
[ "${ports#client_port=}" = "$rtp-$((rtp + 1))" ] || nl_die "SETUP's Transport (not a pair): $transport"
IFS='|' read -r sum transport <<<"$(rtsp w 'rtsp.status == 200 && rtsp.transport')"
grep -q "$ports" <<<"$transport" || nl_die "the 200's Transport: $transport (SETUP: $ports)"
nl_until_captured "$d/w.pcap" "udp.dstport == $rtp && ip.dst == 192.0.2.2" 20
for p in "$capw" "$capl"; do
  kill -INT "$p"
  nl_wait_pid "$p" 30
done
got=$(tshark -n -r "$d/w.pcap" -Y "udp.dstport == $rtp && ip.dst == 192.0.2.2" -T fields -e ip.src 2>/dev/null |
  sort | uniq -c)
[ "$(awk '{ print $2 }' <<<"$got")" = 192.0.2.1 ] && [ "$(awk '{ print $1 }' <<<"$got")" -ge 20 ] ||
  nl_die "RTP to 192.0.2.2:$rtp: $got; the client said: $(cat "$d/client.out")"
nw_knoltd_stop
echo ok
