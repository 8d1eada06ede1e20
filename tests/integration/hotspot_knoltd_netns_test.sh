#!/bin/bash
# A hotspot set up from outside, as the router's daemon does it: knoltd
# with its WAN port wan0 on a TAP in namespace W and the hotspot's port hs0
# on a TAP in namespace L; one knoltd session sets up the LAN, binds
# interface 0 (IFACE_CREATE) to a slot on wan0 and gives the module the
# hotspot record for hs0 (SET_HOTSPOTS). The hotspot then rides on
# interface 0's pipe and its GRE tunnel. L's kernel resolving a neighbour
# sends ARP requests on hs0: each one, as tshark saw it leave L, counts as
# TX pkt in the module's "hotspots" file, none is dropped or finds no
# tunnel, and the tunnel, whose server has no address, frees each one as
# a send error. Without interface 0 SET_HOTSPOTS is refused (ESRCH). IPv6 is off
# on hs0 so that only L's ARP requests reach the port.
# Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
. "$(dirname "$0")/knoltd_session_lib.sh"
nl_init h
nl_need tshark ping
nl_ns W wan
nl_ns L lan
cd "$NL_DIR" || nl_die "no test directory"
nl_knoltd -- --eth "wan0,netns=$wan,mac=02:4b:00:00:02:02" --eth "hs0,netns=$lan"
ip netns exec "$lan" sysctl -qw net.ipv6.conf.hs0.disable_ipv6=1 || nl_die "IPv6 on hs0"
ip -n "$lan" link set hs0 up
ip -n "$lan" addr add 192.0.2.1/24 dev hs0

printf 'name = "lan0"\nipaddr = 192.168.178.1\nnetmask = 255.255.255.0\n' >lan.cfg
# The members the generic release leaves (the interface's sync group and
# GRE server, the hotspot's GRE server) are set: knoltd ends with nothing
# of them allocated.
printf 'name = "internet"\nenabled = 1\ndsl_encap = 4\ngre_server = "gre.example"\nsync_group_link {\n  name = "dsl"\n}\n' >wan.cfg
printf 'enabled = 1\nifname = "hs0"\ngre_server = "gre.example"\ngre_server_cfg {\n  server = "gre.example"\n}\n' >hs.cfg
: >srv.cfg
idx=$(nl_ctl netdev list | awk '$1 == "wan0" { print $3 }')
[ -n "$idx" ] || nl_die "no wan0: $(nl_ctl netdev list)"
cfgs="--cfg @lan=QN4CFG.ifaceconfig:lan.cfg --cfg @srv=QN4CFG.servercfg:srv.cfg"
hotspots="dev ioctl knolt 0x804C418E @hs --cfg @hs=QN4CFG.hotspotdevice:hs.cfg"
# The first SET_HOTSPOTS finds no interface 0; the second rides on it.
cat >session.in <<EOF
knolt setup lan=@lan srv=@srv $cfgs
$hotspots
knolt vcc_alloc name=wan encap=4
knolt vcc_attach_ethdev vcc=0 ifindex=$idx encap=4
knolt iface_create iface=0 cfg=@wan lan=@lan srv=@srv --cfg @wan=QN4CFG.dslifaceconfig:wan.cfg $cfgs
knolt iface_attach_vcc iface=0 vcc=0
$hotspots
EOF
"$NL_KNOLTCTL" --rundir "$NL_RUN" run session.in --hold >session.out 2>&1 &
session=$!
NL_PIDS+=("$session")

nl_until '[ "$(session_results | wc -l)" -ge 7 ]' "session: $(cat session.out 2>/dev/null)"
# SET_HOTSPOTS answers how many hotspots it built.
[ "$(session_results | tr "\n" "|")" = "0|knoltctl: session.in:2: ioctl: error -3 (ESRCH)|0|0|0|0|1|" ] || nl_die "session: $(cat session.out 2>/dev/null)"
hs() { nl_ctl proc cat knolt/hotspot/hotspots; }
hs | grep -q "^hs0 tunnel=1 dev=1 (hs0) pipe=1$" || nl_die "hotspot: $(hs)"
before=$(hs | sed -n 's/^    TX pkt:\([0-9]*\) .*/\1/p')

nl_tshark "$lan" hs0 3 arp.txt "arp" arp.opcode arp.src.proto_ipv4 arp.dst.proto_ipv4
cap=$NL_LAST
# Nobody answers for .9: for the one ping L's kernel asks three times.
nl_ping "$lan" 192.0.2.9 >ping.out
nl_wait_pid "$cap"
[ "$(sort -u arp.txt | tr '\t\n' ' ')" = "1 192.0.2.1 192.0.2.9 " ] && [ "$(wc -l <arp.txt)" = 3 ] ||
  nl_die "L's ARP requests: $(cat arp.txt arp.txt.err)"
nl_until '[ "$(hs | sed -n "s/^    TX pkt:\([0-9]*\) .*/\1/p")" -ge $((before + 3)) ]' "TX pkt: $(hs)"
# The server has no address yet: the tunnel takes each frame and frees it,
# counted as an error of the send, none dropped before it or without tunnel.
berr=$(hs | sed -n 's/^    TX pkt:[0-9]* drop:0 filtered:0 error:\([0-9]*\) .*/\1/p')
hs | grep -q "^    TX pkt:$((before + 3)) drop:0 filtered:0 error:$((berr)) nopipe:0 notun:0$" && [ "$berr" -ge 3 ] ||
  nl_die "the ARP requests in the tunnel: $(hs)"

kill -TERM "$session"
nl_wait_pid "$session"
nl_until '[ -z "$(hs 2>&1)" ]' "the hotspot outlives the daemon: $(hs 2>&1)"
stop_knoltd
echo ok
