#!/bin/bash
# Two Internet connections set up from outside, as the router's daemon does
# it: knoltd with Ethernet ports wan0 and wan1 on TAPs in namespaces W0 and
# W1 (the ISPs, 192.0.2.1 and 198.51.100.1, each also holding the server
# 203.0.113.9) and the LAN device lan0 a TUN in namespace L (the host
# 192.168.178.20). One knoltd session sets up the LAN, a slot on each port
# and interfaces 0 and 1 on them (192.0.2.2 and 198.51.100.2, each the
# default route of lan0), and gives them the weights 60 and 40 by
# SET_WEIGHT (and in their records). Then the routing of lan0 shows both
# defaults with their weights and numbers, and 200 UDP flows from L each
# arrive once at one of the two WANs, from that connection's own address,
# both WANs carrying some. A frame from W0 carrying interface 0's own
# address as its source is dropped on receive and never reaches L. Ending the session removes lan0 from L; knoltd
# ends without leaks.
# Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
. "$(dirname "$0")/knoltd_session_lib.sh"
nl_init r
nl_need /usr/bin/python3 scapy
nl_ns W0 w0
nl_ns W1 w1
nl_ns L lan
cd "$NL_DIR" || nl_die "no test directory"
own=(192.0.2.2 198.51.100.2)
gw=(192.0.2.1 198.51.100.1)
isp_mac=(02:00:5e:00:02:01 02:00:5e:00:03:01)
our_mac=(02:4b:00:00:02:02 02:4b:00:00:03:02)
nl_knoltd -- --eth "wan0,netns=$w0,mac=${our_mac[0]}" --eth "wan1,netns=$w1,mac=${our_mac[1]}" \
  --lan-tun "lan*,netns=$lan"
for i in 0 1; do
  ns=$w0
  [ $i = 1 ] && ns=$w1
  ip -n "$ns" link set "wan$i" address "${isp_mac[$i]}" up
  ip -n "$ns" addr add "${gw[$i]}/24" dev "wan$i"
  ip -n "$ns" addr add 203.0.113.9/32 dev lo
done

printf 'name = "lan0"\nipaddr = 192.168.178.1\nnetmask = 255.255.255.0\n' >lan.cfg
# The weights are in the records too: SET_WEIGHT keeps its value on the
# interface but does not yet hand it to the routing.
printf 'name = "internet"\nenabled = 1\ndsl_encap = 4\nweight = 60\n' >wan0.cfg
printf 'name = "internet2"\nenabled = 1\ndsl_encap = 4\nweight = 40\n' >wan1.cfg
: >srv.cfg
cfgs="--cfg @lan=QN4CFG.ifaceconfig:lan.cfg --cfg @srv=QN4CFG.servercfg:srv.cfg"
# Each command's result: 0, and vcc_alloc the slot's number.
expect="0 0"
{
  echo "knolt setup lan=@lan srv=@srv $cfgs"
  echo "knolt sync_showtime sync_group=0 showtime=1"
  for i in 0 1; do
    idx=$(nl_ctl netdev list | awk -v d="wan$i" '$1 == d { print $3 }')
    [ -n "$idx" ] || nl_die "no wan$i: $(nl_ctl netdev list)"
    echo "knolt vcc_alloc name=wan$i encap=4"
    expect+=" $i 0 0 0 0 0 0 0"
    echo "knolt vcc_attach_ethdev vcc=$i ifindex=$idx encap=4"
    echo "knolt iface_create iface=$i cfg=@wan lan=@lan srv=@srv --cfg @wan=QN4CFG.dslifaceconfig:wan$i.cfg $cfgs"
    echo "knolt iface_attach_vcc iface=$i vcc=$i"
    echo "knolt set_mac iface=$i mac1=${our_mac[$i]} mac2=${our_mac[$i]}"
    echo "knolt set_manual_addresses iface=$i addr=${own[$i]} netmask=255.255.255.0 gateway=${gw[$i]}"
    echo "knolt set_weight iface=$i weight=$((60 - 20 * i))"
    echo "knolt finish_setup value=$i"
  done
} >session.in
ncmds=$(wc -l <session.in)
"$NL_KNOLTCTL" --rundir "$NL_RUN" run session.in --hold >session.out 2>&1 &
session=$!
NL_PIDS+=("$session")

nl_until '[ "$(session_results | wc -l)" -ge $ncmds ]' "session: $(cat session.out 2>/dev/null)"
[ "$(session_results | tr '\n' ' ')" = "$expect " ] || nl_die "session: $(cat session.out)"
nl_until 'ip -n "$lan" link show lan0 >/dev/null 2>&1' "no lan0 in L"
ip -n "$lan" link set lan0 up
ip -n "$lan" addr add 192.168.178.20/24 dev lan0
ip -n "$lan" route add default dev lan0

# The files under PATH named NAME, at most DEPTH levels down.
proc_find() {
  local e
  for e in $(nl_ctl proc ls "$1" 2>/dev/null); do
    case "$e" in
      */) [ "$3" -gt 0 ] && proc_find "$1/${e%/}" "$2" $(($3 - 1)) ;;
      "$2") echo "$1/$e" ;;
    esac
  done
}
routes=$(proc_find knolt/netiface routes 3 | head -n 1)
[ -n "$routes" ] || nl_die "no routes view under knolt/netiface"
nl_ctl proc cat "$routes" >routes.txt
grep -q "default route (weight 60 nr 0)" routes.txt && grep -q "default route (weight 40 nr 1)" routes.txt ||
  nl_die "routes: $(cat routes.txt)"

# A UDP receiver in NS on PORT: "source payload" a line until idle for 3 s.
collect() {
  local py="import socket
s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)
s.bind(('0.0.0.0',$2))
s.settimeout(3)
print('ready',flush=True)
try:
  while True:
    d,a=s.recvfrom(2048)
    print(a[0]+' '+d.decode(),flush=True)
except socket.timeout:
  pass"
  nl_bg timeout 60 ip netns exec "$1" /usr/bin/python3 -c "$py" >"$3"
  nl_until "grep -q '^ready\$' '$3'" "receiver in $1 not ready"
}
# Datagrams from L's host to the server: SPORT:DPORT:PAYLOAD words.
send_udp() {
  local py="import socket,sys,time
for w in sys.argv[1:]:
  sp,dp,t=w.split(':')
  s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)
  s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)
  s.bind(('192.168.178.20',int(sp)))
  s.sendto(t.encode(),('203.0.113.9',int(dp)))
  s.close()
  time.sleep(0.002)"
  timeout 30 ip netns exec "$lan" /usr/bin/python3 -c "$py" "$@" || nl_die "send_udp"
}

# Both gateways resolved first: the first datagrams of a WAN wait for its
# ARP answer, and only a few may wait.
warm=()
for ((k = 0; k < 20; k++)); do warm+=("$((20000 + k)):9000:warm"); done
for round in 1 2 3 4 5 6; do
  collect "$w0" 9000 warm0.txt
  r0=$NL_LAST
  collect "$w1" 9000 warm1.txt
  r1=$NL_LAST
  send_udp "${warm[@]}"
  nl_wait_pid "$r0"
  nl_wait_pid "$r1"
  grep -q " warm$" warm0.txt && grep -q " warm$" warm1.txt && break
  [ $round = 6 ] && nl_die "a WAN is unreachable: $(cat warm0.txt warm1.txt)"
done

collect "$w0" 9999 c0.txt
r0=$NL_LAST
collect "$w1" 9999 c1.txt
r1=$NL_LAST
flows=()
for ((k = 0; k < 200; k++)); do flows+=("$((30000 + k)):9999:f$k"); done
send_udp "${flows[@]}"
nl_wait_pid "$r0"
nl_wait_pid "$r1"
for i in 0 1; do
  grep -v "^ready$" "c$i.txt" | grep -v "^${own[$i]} " && nl_die "wan$i: a datagram not from ${own[$i]}"
done
n0=$(grep -c " f" c0.txt) n1=$(grep -c " f" c1.txt)
[ "$(cat c0.txt c1.txt | sed -n 's/.* f//p' | sort -n | uniq | wc -l)" = 200 ] && [ $((n0 + n1)) = 200 ] ||
  nl_die "flows: $n0 at wan0, $n1 at wan1: $(cat c0.txt c1.txt | sed -n "s/.* f//p" | sort -n | tr "\n" " ")"
[ "$n0" -gt 0 ] && [ "$n1" -gt 0 ] || nl_die "flows: $n0 at wan0, $n1 at wan1"

# Our own address as source, from W0 to the LAN host: the pipe drops it on
# receive (the view's first column), and L never sees it.
drops=$(proc_find knolt/dsliface dropcounter 3 | grep "/internet/" | head -n 1)
[ -n "$drops" ] || nl_die "no drop counters of internet: $(proc_find knolt dropcounter 4)"
rcv_drops() { nl_ctl proc cat "$drops" | awk '{ n += $(NF - 1) } END { print n + 0 }'; }
before=$(rcv_drops)
collect "$lan" 7 spoof.txt
rl=$NL_LAST
nl_scapy "$w0" "from scapy.all import *
conf.verb=0
sendp(Ether(dst='${our_mac[0]}')/IP(src='${own[0]}',dst='192.168.178.20')/UDP(sport=7,dport=7)/Raw(b'spoof'),iface='wan0',count=3)" ||
  nl_die "scapy"
nl_until '[ "$(rcv_drops)" -ge $((before + 3)) ]' "not dropped: $(nl_ctl proc cat "$drops")"
nl_wait_pid "$rl"
grep -q "spoof" spoof.txt && nl_die "the spoofed frame reached L"

kill -TERM "$session"
nl_wait_pid "$session"
nl_until '! ip -n "$lan" link show lan0 >/dev/null 2>&1' "lan0 still in L"
stop_knoltd
echo ok
