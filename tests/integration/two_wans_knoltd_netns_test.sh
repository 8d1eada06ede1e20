#!/bin/bash
# Two Internet connections set up from outside, as the router's daemon does
# it: knoltd with Ethernet ports wan0 and wan1 on TAPs in namespaces W0 and
# W1 (the ISPs, 192.0.2.1 and 198.51.100.1, each also holding the server
# 203.0.113.9) and the LAN device lan0 a TUN in namespace L (the host
# 192.168.178.20). One knoltd session sets up the LAN, a slot on each port
# and interfaces 0 and 1 on them (192.0.2.2 and 198.51.100.2, each the
# default route of lan0, each with the send-high rule set of its record),
# gives them the weights 60 and 40 by SET_WEIGHT (their records say 10)
# and installs one per-user set through "knolt_user"; knoltd's user
# manager gives L's host .20 that set's profile and blocks .21. Then:
#   - the routing of lan0 shows both defaults with their weights and
#     numbers; 200 UDP flows from L each arrive once at the WAN that the
#     output hash and the slot table predict, from that connection's own
#     address; after SET_WEIGHT 20 for interface 0 another 100 flows follow
#     the new table;
#   - the rule table: a denied TCP port lets nothing arrive and counts
#     "by firewall", a rejected one refuses L's connect, a rejected UDP
#     port answers with an ICMP error, unmatched ports pass; .20's
#     per-user set denies its port for .20 only, the blocked .21 is
#     refused; "sndhigh" shows the rules and "access_sets" the per-user set;
#   - interface 1's receive-low set denies ICMP: W1's pings of its address
#     are dropped, W0's of interface 0's answered;
#   - with the NetBIOS filter on a datagram to UDP 137 never arrives and
#     counts "by netbios filter", with it off it does;
#   - a frame from W0 carrying interface 0's own address as its source is
#     dropped on receive and never reaches L.
# Ending the session removes lan0 from L; knoltd ends without leaks.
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
# The user manager's clients: .20 has the profile of the first "knolt_user"
# set (entry 1, first generation), .21 is blocked, .22 has no profile.
nl_knoltd -- --eth "wan0,netns=$w0,mac=${our_mac[0]}" --eth "wan1,netns=$w1,mac=${our_mac[1]}" \
  --lan-tun "lan*,netns=$lan" --user 192.168.178.20=7:0x10001 --user 192.168.178.21=9:1
for i in 0 1; do
  ns=$w0
  [ $i = 1 ] && ns=$w1
  ip -n "$ns" link set "wan$i" address "${isp_mac[$i]}" up
  ip -n "$ns" addr add "${gw[$i]}/24" dev "wan$i"
  ip -n "$ns" addr add 203.0.113.9/32 dev lo
done

printf 'name = "lan0"\nipaddr = 192.168.178.1\nnetmask = 255.255.255.0\n' >lan.cfg
# The rule table of both connections' send-high sets, then probes from
# L's hosts as HOST/PROTO:PORT:SEEN:ARRIVALS: what the host sees (probe
# below) and how often the probe reaches the server. Unmatched ports pass
# (the set's policy is permit). The per-user set of .20 denies UDP 5010;
# the blocked .21 is refused everything; .22 has no set.
rules=("deny tcp any any eq 23" "reject tcp any any eq 24" "reject udp any any eq 5002"
  "deny udp any host 203.0.113.9 range 5003 5004")
h=192.168.178
probes=("$h.20/tcp:23:silent:0" "$h.20/tcp:24:refused:0" "$h.20/udp:5002:icmp:0" "$h.20/udp:5004:sent:0"
  "$h.20/tcp:25:open:1" "$h.20/udp:5005:sent:1"
  "$h.20/udp:5010:sent:0" "$h.20/udp:5011:sent:1" "$h.21/udp:5011:icmp:0" "$h.21/tcp:25:refused:0"
  "$h.22/udp:5010:sent:1")
acl=
for r in "${rules[@]}"; do acl+="${acl:+, }\"$r\""; done
for i in 0 1; do
  name=internet
  [ $i = 1 ] && name=internet2
  # The records' weight is not the one the routing ends with: SET_WEIGHT is.
  # Interface 1 alone also has a receive-low set that denies ICMP.
  lowin=
  [ $i = 1 ] && lowin='  lowinput {\n    policy = "permit"\n    accesslist = ["deny icmp any any"]\n  }\n'
  printf "name = \"%s\"\nenabled = 1\ndsl_encap = 4\nweight = 10\nnoltpconfig {\n  highoutput {\n    policy = \"permit\"\n    accesslist = [%s]\n  }\n$lowin}\n" \
    "$name" "$acl" >"wan$i.cfg"
done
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
  # A per-user set (policy permit, one rule): its key is entry 1 of the
  # first generation.
  echo "dev ioctl knolt_user 0x80084201 @a --rec @a=u32:1,ptr:@n --rec @n=ptr:0,ptr:@t --rec '@t=text40:\"deny udp any any eq 5010\"'"
  expect+=" $((0x10001))"
} >session.in
ncmds=$(wc -l <session.in)
# The session reads a FIFO: the main device is open once, so later
# commands go into the same session.
mkfifo session.fifo
# Opened both ways first: neither end's open waits for the other.
exec 7<>session.fifo
# Here, not through nl_bg: a job started in a function reads /dev/null.
"$NL_KNOLTCTL" --rundir "$NL_RUN" run - --hold <session.fifo >session.out 2>&1 &
session=$!
NL_PIDS+=("$session")
cat session.in >&7
# One more command of the session, its result checked against WANT.
session_cmd() {
  ncmds=$((ncmds + 1))
  echo "$1" >&7
  nl_until '[ "$(session_results | wc -l)" -ge $ncmds ]' "'$1': $(cat session.out)"
  [ "$(session_results | tail -n 1)" = "$2" ] || nl_die "'$1': $(cat session.out)"
}

nl_until '[ "$(session_results | wc -l)" -ge $ncmds ]' "session: $(cat session.out 2>/dev/null)"
[ "$(session_results | tr '\n' ' ')" = "$expect " ] || nl_die "session: $(cat session.out)"
nl_until 'ip -n "$lan" link show lan0 >/dev/null 2>&1' "no lan0 in L"
ip -n "$lan" link set lan0 up
ip -n "$lan" addr add 192.168.178.20/24 dev lan0
ip -n "$lan" addr add 192.168.178.21/24 dev lan0
ip -n "$lan" addr add 192.168.178.22/24 dev lan0
ip -n "$lan" route add default dev lan0

# The files under PATH whose names match the pattern NAME, at most DEPTH
# levels down.
proc_find() {
  local e
  for e in $(nl_ctl proc ls "$1" 2>/dev/null); do
    case "$e" in
      */) [ "$3" -gt 0 ] && proc_find "$1/${e%/}" "$2" $(($3 - 1)) ;;
      $2) echo "$1/$e" ;;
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
# The WAN (0 or 1) of each SPORT:DPORT:PAYLOAD word from L's host to the
# server, "PAYLOAD WAN" a line, as the routing's default choice makes it
# from the routes view in FILE: up to four default routes in their
# numbers' order, each (share of what the weights leave + weight) / 4 of
# the 25 slots, the rest to the last; the slot is the flow's output hash
# modulo 25.
predict() {
  /usr/bin/python3 - "$@" <<'PY'
import re,sys
M=0xffffffff
def mix(h,v):
  h=(h+v)&M; h=(h+(h<<10))&M; return (h+(h>>6))&M
def ip(a):
  b=[int(x) for x in a.split('.')]; return b[0]<<24|b[1]<<16|b[2]<<8|b[3]
defs,pipe={},None
for line in open(sys.argv[1]):
  if re.match(r'^\S.*:$',line): pipe=line[:-2]
  m=re.search(r'default route \(weight (\d+) nr (\d+)\)',line)
  if m: defs[int(m.group(2))]=(pipe,int(m.group(1)))
sel=[defs[n] for n in sorted(defs)]
share=(100-sum(w for _,w in sel))//len(sel)
slots=[]
for p,w in sel: slots+=[p]*(((share+w)//4)%256)
slots=(slots+[sel[-1][0]]*25)[:25]
x=ip('192.168.178.20')^ip('203.0.113.9')
for w in sys.argv[2:]:
  sp,dp,t=w.split(':')
  h=0
  for i in range(4): h=mix(h,(x>>(8*i))&255)
  h=mix(h,int(sp)^int(dp))
  h=(h+(h<<3))&M; h^=h>>11; h=(h+(h<<15))&M
  print(t,0 if slots[h%25]=='internet' else 1)
PY
}
# FLOWS words (SPORT:DPORT:PAYLOAD) to UDP 9999 arrive each once at the
# predicted WAN, from that connection's own address, both WANs taking some.
flows_follow_slots() {
  collect "$w0" 9999 c0.txt
  local r0=$NL_LAST
  collect "$w1" 9999 c1.txt
  local r1=$NL_LAST
  nl_ctl proc cat "$routes" >routes.txt
  predict routes.txt "$@" | sort >want.txt
  send_udp "$@"
  nl_wait_pid "$r0"
  nl_wait_pid "$r1"
  local i
  for i in 0 1; do
    grep -v "^ready$" "c$i.txt" | grep -v "^${own[$i]} " && nl_die "wan$i: a datagram not from ${own[$i]}"
    sed -n "s/^[^ ]* \(f[0-9]*\)$/\1 $i/p" "c$i.txt"
  done | sort >got.txt
  [ "$(wc -l <want.txt)" = $# ] || nl_die "prediction: $(cat routes.txt want.txt)"
  diff want.txt got.txt >flows.diff || nl_die "flows not at the predicted WAN: $(cat flows.diff routes.txt)"
  [ "$(awk '$2 == 0' got.txt | wc -l)" -gt 0 ] && [ "$(awk '$2 == 1' got.txt | wc -l)" -gt 0 ] ||
    nl_die "flows: one WAN took all"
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

flows=()
for ((k = 0; k < 200; k++)); do flows+=("$((30000 + k)):9999:f$k"); done
flows_follow_slots "${flows[@]}"
# A weight changed on a running connection: the slots are rebuilt (20 and
# 40 leave 40, so 10 and 15 slots).
session_cmd "knolt set_weight iface=0 weight=20" 0
nl_ctl proc cat "$routes" | grep -q "default route (weight 20 nr 0)" || nl_die "routes: $(nl_ctl proc cat "$routes")"
flows=()
for ((k = 0; k < 100; k++)); do flows+=("$((31000 + k)):9999:f$k"); done
flows_follow_slots "${flows[@]}"

# The views of interface 0's pipe (in its modules' directories): its
# send-high set holds the rules of the record, its per-user firewall the
# set of "knolt_user" as entry 0.
sndhigh=knolt/dsliface/internet/ipfwhighoutput/sndhigh
nl_ctl proc cat "$sndhigh" >sndhigh.txt
# The set's name and policy, its IPv4 rules, then those that hold for
# IPv6 too (not the one naming an IPv4 host).
{
  echo "set hout permit"
  for r in "${rules[@]}"; do echo "  IPv4 $r"; done
  for r in "${rules[@]}"; do [[ $r == *host* ]] || echo "  IPv6 $r"; done
} >want.txt
diff want.txt sndhigh.txt >view.diff || nl_die "sndhigh: $(cat view.diff)"
nl_ctl proc cat knolt/dsliface/internet/ipfw_user/access_sets >sets.txt
printf '%s\n' "space for 16 sets (configured)" "0: set user_ipfw permit" "  IPv4 deny udp any any eq 5010" \
  "  IPv6 deny udp any any eq 5010" "1 sets configured" >want.txt
diff want.txt sets.txt >view.diff || nl_die "access_sets: $(cat view.diff)"

# The sum over both connections of the send drops of REASON's text.
counters="knolt/dsliface/internet/datapipe/dropcounter knolt/dsliface/internet2/datapipe/dropcounter"
snd_drops() {
  local f n=0
  for f in $counters; do
    n=$((n + $(nl_ctl proc cat "$f" | awk -v r="$1" 'index($0, r) == 1 { n += $NF } END { print n + 0 }')))
  done
  echo $n
}
# Listeners on the server of both WANs, "PROTO PORT TEXT" a line for each
# connection or datagram with the TEXT it brings, until the file stop
# appears (at most 60 s).
listen() {
  local py="import os,select,socket,sys,time
ss={}
for w in sys.argv[1:]:
  pr,p=w.split(':')
  s=socket.socket(socket.AF_INET,socket.SOCK_STREAM if pr=='tcp' else socket.SOCK_DGRAM)
  s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)
  s.bind(('203.0.113.9',int(p)))
  if pr=='tcp': s.listen(8)
  ss[s]=w
print('ready',flush=True)
while not os.path.exists('stop'):
  for s in select.select(list(ss),[],[],0.1)[0]:
    pr,p=ss[s].split(':')
    if pr=='tcp':
      c=s.accept()[0]
      c.settimeout(2)
      try: d=c.recv(64)
      except OSError: d=b''
      c.close()
    else: d=s.recv(2048)
    print(pr+' '+p+' '+d.decode(),flush=True)"
  nl_bg timeout 60 ip netns exec "$1" /usr/bin/python3 -c "$py" "${@:3}" >"$2"
  nl_until "grep -q '^ready\$' '$2'" "listener in $1 not ready"
}
# Each [HOST/]PROTO:PORT from L (from HOST) to the server, bringing the
# text HOST (or "probe"): the word and SEEN a line, SEEN open/refused/silent
# for TCP connects, sent/icmp for UDP (sent: nothing came back).
probe() {
  local py="import socket,sys
for w in sys.argv[1:]:
  src,_,pp=w.rpartition('/')
  pr,p=pp.split(':')
  s=socket.socket(socket.AF_INET,socket.SOCK_STREAM if pr=='tcp' else socket.SOCK_DGRAM)
  if src: s.bind((src,0))
  s.settimeout(1.5)
  seen='open' if pr=='tcp' else 'sent'
  try:
    s.connect(('203.0.113.9',int(p)))
    s.send((src or 'probe').encode())
    if pr=='udp':
      s.recv(64)
      seen='answered'
  except ConnectionRefusedError:
    seen='refused' if pr=='tcp' else 'icmp'
  except socket.timeout:
    seen='silent' if pr=='tcp' else 'sent'
  except OSError:
    seen='icmp'
  s.close()
  print(w+' '+seen,flush=True)"
  timeout 60 ip netns exec "$lan" /usr/bin/python3 -c "$py" "$@" || nl_die "probe"
}
ports=()
for p in "${probes[@]}"; do ports+=("${p#*/}"); done
ports=($(printf '%s\n' "${ports[@]%:*:*}" | sort -u))
rm -f stop
listen "$w0" fw0.txt "${ports[@]}"
l0=$NL_LAST
listen "$w1" fw1.txt "${ports[@]}"
l1=$NL_LAST
before=$(snd_drops "by firewall")
probe "${probes[@]%:*:*}" >probe.txt
touch stop
nl_wait_pid "$l0"
nl_wait_pid "$l1"
denied=0
for p in "${probes[@]}"; do
  IFS=:/ read -r src pr port want n <<<"$p"
  grep -qx "$src/$pr:$port $want" probe.txt || nl_die "$src/$pr:$port: $(cat probe.txt)"
  arrived=$(cat fw0.txt fw1.txt | grep -cx "$pr $port $src")
  [ "$arrived" = "$n" ] || nl_die "$src/$pr:$port arrived $arrived times: $(cat fw0.txt fw1.txt)"
  [ "$n" = 0 ] && [ "$want" != refused ] && [ "$want" != icmp ] && denied=$((denied + 1))
done
# The denied probes, each dropped (a silent TCP connect retries its SYN).
[ "$(snd_drops "by firewall")" -ge $((before + denied)) ] ||
  nl_die "by firewall: $before before, $(snd_drops "by firewall") after"

# The receive-low set of interface 1: W1's pings of its address are
# dropped "by firewall" on receive, W0's of interface 0's are answered.
rcv_fw() { nl_ctl proc cat "$1" | awk 'index($0, "by firewall") == 1 { print $(NF - 1) }' | grep . || echo 0; }
drops1=knolt/dsliface/internet2/datapipe/dropcounter
before=$(rcv_fw "$drops1")
nl_ping "$w0" "${own[0]}" >/dev/null || nl_die "no answer from ${own[0]}"
nl_ping "$w1" "${own[1]}" >/dev/null && nl_die "an answer from ${own[1]} through its ICMP deny"
[ "$(rcv_fw "$drops1")" -gt "$before" ] || nl_die "internet2: $(nl_ctl proc cat "$drops1")"

# NetBIOS: UDP 137 to the server, with the filter of both connections on,
# then off.
for on in 1 0; do
  rm -f stop
  listen "$w0" nb0.txt udp:137
  l0=$NL_LAST
  listen "$w1" nb1.txt udp:137
  l1=$NL_LAST
  cmd=netbiosfilter_off
  [ $on = 1 ] && cmd=netbiosfilter_on
  for i in 0 1; do
    session_cmd "knolt $cmd value=$i" 0
  done
  before=$(snd_drops "by netbios filter")
  probe udp:137 >nb.txt
  touch stop
  nl_wait_pid "$l0"
  nl_wait_pid "$l1"
  arrived=$(cat nb0.txt nb1.txt | grep -c "^udp 137 ")
  nb=$(($(snd_drops "by netbios filter") - before))
  if [ $on = 1 ]; then
    [ "$arrived" = 0 ] && [ "$nb" = 1 ] || nl_die "NetBIOS filter on: $arrived arrived, $nb dropped"
  else
    [ "$arrived" = 1 ] && [ "$nb" = 0 ] || nl_die "NetBIOS filter off: $arrived arrived, $nb dropped"
  fi
done

# Our own address as source, from W0 to the LAN host: the pipe drops it on
# receive (the view's first column), and L never sees it. An Internet
# pipe carries no reverse-path filter (the VPN pipes do): here it is the
# answer refused to our own address that drops it.
drops=knolt/dsliface/internet/datapipe/dropcounter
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

exec 7>&-
kill -TERM "$session"
nl_wait_pid "$session"
nl_until '! ip -n "$lan" link show lan0 >/dev/null 2>&1' "lan0 still in L"
stop_knoltd
echo ok
