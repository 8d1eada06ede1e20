#!/bin/bash
# Hostile ARP from the WAN side against knoltd set up by the core's commands
# as the README's "Trying a WAN connection" does: scapy in W sends frames on
# wan0 and a row's reply, or its absence, is judged against a marker request
# sent after it (the pipe handles the frames in order, so once the marker is
# answered the row's frame has been handled). Then the log lines and the
# "neighbour" file show what each row did. IPv6 frames are the IPv6
# chain's on this link, so they only have to draw no ARP. Last, 300
# senders on a /23 are all answered and leave 256 learned.
# Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
nl_init s
nl_need scapy
. "$(dirname "$0")/wan_session_lib.sh"

ws_start
# W's own kernel stays silent on wan0: every frame there is the test's.
ip netns exec "$W" sysctl -qw net.ipv6.conf.wan0.disable_ipv6=1
ws_session "" 0.0.0.0


# The connection's connect makes the gateway a router entry. While it has
# sent no request it holds the zero MAC, and a reply for it is a poisoning
# attempt against that; once its request is out (W stays silent, so it is
# still asking) a reply is the answer it asked for and is taken. Without a
# connected pipe 192.0.2.1 is no entry at all. Which of the first two the
# reply meets depends on how long the rows take to start (the entry asks
# from its first second on, the unit tests pin each state down): here the
# log and the entry must agree on what became of it.
pre=$(ws_proc etherarp neighbour | grep "^192\.0\.2\.1 ")
[ -z "$pre" ] && echo "note: no connect-time router entry, the row checks the entry-less reply"
A=02:00:00:00:00:03 B=02:00:00:00:00:0b G=02:00:00:00:00:66 M=02:00:00:00:00:fa
cat >"$NL_DIR/rows.py" <<PY
import socket, sys, time
from scapy.all import Ether, ARP, IPv6, ICMPv6EchoRequest, AsyncSniffer, raw, conf
conf.verb = 0
I, US = "wan0", "$WS_MAC"
def arp(op, hw, ps, pd, **kw):
    dst = US if op == 2 else "ff:ff:ff:ff:ff:ff"
    return Ether(src=hw, dst=dst) / ARP(op=op, hwsrc=hw, psrc=ps, pdst=pd, hwdst=US if op == 2 else "00:00:00:00:00:00", **kw)
def req(hw, ps, **kw): return arp(1, hw, ps, "192.0.2.2", **kw)
def patch(frame, off, b):
    f = raw(frame)
    return f[:off] + b + f[off + len(b):]
link = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
link.bind((I, 0))
seen = []
sn = AsyncSniffer(iface=I, filter="arp and arp[6:2] = 2 and ether src " + US, prn=lambda p: seen.append((p[ARP].op, p[ARP].pdst, p[ARP].hwdst, p[ARP].psrc, p[ARP].hwsrc)), store=False)
sn.start()
time.sleep(0.5)  # the sniffer's socket is open before the first frame
marker = req("$M", "192.0.2.250")
def answered(frame):
    mark = len([s for s in seen if s[1] == "192.0.2.250"])
    start = len(seen)
    link.send(raw(frame) if not isinstance(frame, bytes) else frame)
    link.send(raw(marker))
    for _ in range(100):
        got = seen[start:]
        if len([s for s in seen if s[1] == "192.0.2.250"]) > mark:
            return [s for s in got if s[1] != "192.0.2.250"]
        time.sleep(0.05)
    sys.exit("marker not answered")
short = raw(req("02:00:00:00:00:41", "192.0.2.41"))[:41]
rows = [
    ("reply without entry", arp(2, "02:00:00:00:00:09", "192.0.2.9", "192.0.2.2"), False),
    ("reply for the connect-time router", arp(2, "$G", "192.0.2.1", "192.0.2.2"), False),
    ("request of a new host", req("$A", "192.0.2.3"), True),
    ("request with a changed MAC", req("$B", "192.0.2.3"), False),
    ("reply with a changed MAC", arp(2, "$B", "192.0.2.3", "192.0.2.2"), False),
    ("request for another address", arp(1, "02:00:00:00:00:04", "192.0.2.4", "192.0.2.7"), False),
    ("gratuitous request", arp(1, "02:00:00:00:00:05", "192.0.2.5", "192.0.2.5"), False),
    ("gratuitous reply", arp(2, "02:00:00:00:00:05", "192.0.2.5", "192.0.2.5"), False),
    ("off-net sender", req("02:00:00:00:00:06", "198.51.100.5"), False),
    ("our own MAC", req(US, "192.0.2.6"), False),
    ("multicast sender", req("02:00:00:00:00:07", "224.0.0.5"), False),
    ("broadcast sender", req("02:00:00:00:00:08", "255.255.255.255"), False),
    ("loopback sender", req("02:00:00:00:00:0a", "127.0.0.1"), False),
    ("hardware type 6", patch(req("02:00:00:00:00:0c", "192.0.2.12"), 14, b"\\x00\\x06"), False),
    ("protocol IPv6", patch(req("02:00:00:00:00:0d", "192.0.2.13"), 16, b"\\x86\\xdd"), False),
    ("hardware length 8", patch(req("02:00:00:00:00:0e", "192.0.2.14"), 18, b"\\x08"), False),
    ("protocol length 16", patch(req("02:00:00:00:00:0f", "192.0.2.15"), 19, b"\\x10"), False),
    ("operation 3", arp(3, "02:00:00:00:00:10", "192.0.2.16", "192.0.2.2"), False),
    ("41 bytes", short, False),
    ("IPv6 frame", Ether(src="02:00:00:00:00:11", dst=US) / IPv6(src="fe80::11", dst="fe80::2") / ICMPv6EchoRequest(), False),
    ("IPv6 frame again", Ether(src="02:00:00:00:00:11", dst=US) / IPv6(src="fe80::11", dst="fe80::2") / ICMPv6EchoRequest(), False),
]
bad = 0
for name, frame, want in rows:
    got = answered(frame)
    ok = got == ([(2, frame[ARP].psrc, frame[ARP].hwsrc, "192.0.2.2", US)] if want else [])
    print("%-36s %s %s" % (name, "ok" if ok else "WRONG", got))
    bad += not ok
sn.stop()
sys.exit(bad)
PY
nl_scapy "$W" "$(cat "$NL_DIR/rows.py")" >"$NL_DIR/rows.txt" 2>&1 || nl_die "rows: $(cat "$NL_DIR/rows.txt")"

# The log tells each spoofing attempt apart; the reply for the gateway was
# either refused as one (the entry kept its zero MAC, or there was none) or
# taken as the answer to its request (the entry holds the gateway's MAC).
G_ZERO=", real macaddr is 00:00:00:00:00:00"
asked= router= rline=
if [ -n "$pre" ]; then
  if grep -qF "try to poison cache by 192.0.2.1 ($G)" "$NL_DIR/knoltd.log"; then
    router=$G_ZERO rline="192.0.2.1 incomplete 00:00:00:00:00:00  router gateway, timeout in T secs"
  else
    asked=1 rline="192.0.2.1 reachable 02:00:00:00:00:66  router gateway, timeout in T secs"
  fi
fi
gwline="try to poison cache by 192.0.2.1 ($G)$router"
[ -n "$asked" ] && gwline=
for want in "try to poison cache by 192.0.2.9 (02:00:00:00:00:09)" \
  ${gwline:+"$gwline"} \
  "ignore 192.0.2.3: mac changed from $A to $B" \
  "try to poison cache by 192.0.2.3 ($B), real macaddr is $A"; do
  grep -qF "$want" "$NL_DIR/knoltd.log" || nl_die "not logged: '$want'"
done
n=$(grep -c "try to poison\|mac changed" "$NL_DIR/knoltd.log")
[ "$n" = $([ -n "$asked" ] && echo 3 || echo 4) ] || nl_die "$n spoofing lines: $(grep "try to poison\|mac changed" "$NL_DIR/knoltd.log")"

# Only the honest host (stale, as its one request left it) and the marker
# are learned, and the router kept its
# MAC.
ws_proc etherarp neighbour >"$NL_DIR/neighbour"
# A refused gateway may still be asking or have given up by now.
sed -E 's/timeout in [0-9]+ secs/timeout in T secs/; s/^(192\.0\.2\.1 incomplete .*), timer off$/\1, timeout in T secs/' \
  "$NL_DIR/neighbour" | sort >"$NL_DIR/neighbour.seen"
sort >"$NL_DIR/neighbour.want" <<N
$([ -n "$rline" ] && echo "3 arp entries:" || echo "2 arp entries:")${rline:+
$rline}
192.0.2.250 reachable $M , timeout in T secs
192.0.2.3 stale $A , timeout in T secs
N
diff "$NL_DIR/neighbour.want" "$NL_DIR/neighbour.seen" >&2 || nl_die "neighbour: $(cat "$NL_DIR/neighbour")"


# A flood of 300 senders on a /23: every one answered, 256 learned in all,
# the two learned before among them.
ws_cmd "knolt set_manual_addresses iface=0 addr=192.0.2.2 netmask=255.255.254.0 gateway=192.0.2.1 dns1=0.0.0.0"
cat >"$NL_DIR/flood.py" <<PY
import socket, sys, time
from scapy.all import Ether, ARP, AsyncSniffer, raw, conf
conf.verb = 0
US = "$WS_MAC"
got = set()
sn = AsyncSniffer(iface="wan0", filter="arp and arp[6:2] = 2 and ether src " + US, prn=lambda p: got.add(p[ARP].pdst), store=False)
sn.start()
time.sleep(0.5)
link = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
link.bind(("wan0", 0))
senders = ["192.0.%d.%d" % (2 + i // 200, 10 + i % 200) for i in range(300)]
# In rounds of 20, each answered before the next: a burst would only
# measure the sockets' queues.
for r in range(0, 300, 20):
    for i in range(r, r + 20):
        hw = "02:00:00:01:%02x:%02x" % (i >> 8, i & 255)
        link.send(raw(Ether(src=hw, dst="ff:ff:ff:ff:ff:ff") / ARP(op=1, hwsrc=hw, psrc=senders[i], pdst="192.0.2.2")))
    for _ in range(60):
        if all(a in got for a in senders[r:r + 20]):
            break
        time.sleep(0.05)
sn.stop()
missing = [a for a in senders if a not in got]
print(len(got), "answered; unanswered:", missing[:10])
sys.exit(1 if missing else 0)
PY
nl_scapy "$W" "$(cat "$NL_DIR/flood.py")" >"$NL_DIR/flood.txt" 2>&1 || nl_die "flood: $(cat "$NL_DIR/flood.txt")"
ws_proc etherarp neighbour >"$NL_DIR/neighbour2"
# 256 learned from requests, and the router entry beside them when there
# is one.
entries=256
[ -n "$rline" ] && entries=257
head -n 1 "$NL_DIR/neighbour2" | grep -qx "$entries arp entries:" && grep -q "^192.0.2.3 stale $A " "$NL_DIR/neighbour2" &&
  grep -q "^192.0.2.250 reachable $M " "$NL_DIR/neighbour2" || nl_die "after the flood: $(cat "$NL_DIR/neighbour2")"

ws_end
echo ok
