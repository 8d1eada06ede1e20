"""A PPPoE client on one LAN interface, written with scapy so that its
frames and its reading of the answers do not come from our own code:
discovery (PADI with a Host-Uniq, PADO, PADR, PADS), LCP, PAP as USER with
PASSWORD, IPCP taking the address the peer hands out (other options
rejected), one ICMP echo to
PEER over the session, PADT. IPV6CP and CCP are rejected (LCP
Protocol-Reject), echo requests answered. Every request is sent again
after 2 s without an answer; the whole run is bounded. Prints one line a
step, as scapy decodes the frames:
  PADO MAC AC-NAME
  PADS MAC SESSION-ID
  LCP up
  PAP CODE ID PAP-LENGTH MSG-LENGTH PPPOE-LENGTH MESSAGE
  IPCP ADDRESS
  PING ADDRESS
  PADT SESSION-ID
and "FAIL: why" (exit 1) where it stops.
  pppoefw_client.py IFACE USER PASSWORD PEER
"""
import os
import select
import struct
import sys
import time

from scapy.all import ICMP, IP, PPP, PPP_PAP_Response, PPPoE, PPPoED, Ether, conf, raw

sys.dont_write_bytecode = True  # the shared module below leaves no cache in the tree
from pppoe_tags import DISC, SESS, tag, tags  # noqa: E402

IFACE, USER, PASSWORD, PEER = sys.argv[1:5]
HOST_UNIQ = b"knolt-pt"
LCP, PAP, IPCP = 0xC021, 0xC023, 0x8021
sock = conf.L2socket(iface=IFACE)
mine = open(f"/sys/class/net/{IFACE}/address").read().strip()
magic = struct.unpack("!I", os.urandom(4))[0] | 1
deadline = time.monotonic() + 60


def fail(why):
    print("FAIL:", why, flush=True)
    sys.exit(1)


def send(dst, etype, body):
    sock.send(Ether(src=mine, dst=dst, type=etype) / body)


def discovery(dst, code, sid, payload):
    send(dst, DISC, struct.pack("!BBHH", 0x11, code, sid, len(payload)) + payload)


def ppp(proto, body):
    send(ac, SESS, struct.pack("!BBHHH", 0x11, 0, sid, len(body) + 2, proto) + body)


def ctl(proto, code, ident, data):
    ppp(proto, struct.pack("!BBH", code, ident, len(data) + 4) + data)


def frames():
    """Frames for us, each (Ether, PPPoE payload bounded by its length);
    (None, None) after 0.5 s without one."""
    while time.monotonic() < deadline:
        if not select.select([sock], [], [], 0.5)[0]:
            yield None, None
            continue
        p = sock.recv()
        if p is None or not p.haslayer(Ether) or p[Ether].dst != mine or p[Ether].type not in (DISC, SESS):
            continue
        b = raw(p)
        n = struct.unpack("!H", b[18:20])[0]
        if 20 + n > len(b):
            fail(f"PPPoE length {n} past the frame ({len(b)} bytes)")
        yield p, b[20:20 + n]
    fail("out of time")


def step(resend, pred):
    """Sends by resend() until pred(frame, payload) returns a value."""
    resend()
    last = time.monotonic()
    for p, pl in frames():
        v = pred(p, pl) if p is not None else None
        if v is not None:
            return v
        if time.monotonic() - last > 2:
            resend()
            last = time.monotonic()


# --- discovery ---
def pado(p, pl):
    if p[Ether].type == DISC and p[PPPoED].code == 0x07 and tags(pl).get(0x0103) == HOST_UNIQ:
        return p[Ether].src, tags(pl)


ac, offer = step(lambda: discovery("ff:ff:ff:ff:ff:ff", 0x09, 0, tag(0x0101, b"") + tag(0x0103, HOST_UNIQ)), pado)
print("PADO", ac, offer.get(0x0102, b"").decode(errors="replace"), flush=True)
padr = tag(0x0101, offer.get(0x0101, b"")) + tag(0x0103, HOST_UNIQ)
if 0x0104 in offer:
    padr += tag(0x0104, offer[0x0104])


def pads(p, pl):
    if p[Ether].type == DISC and p[PPPoED].code == 0x65 and p[Ether].src == ac:
        return p[PPPoED].sessionid


sid = step(lambda: discovery(ac, 0x19, 0, padr), pads)
if not sid:
    fail("PADS without a session")
print("PADS", ac, sid, flush=True)

# --- the session ---
st = {"lcp_ours": False, "lcp_theirs": False, "ipcp_ours": False, "ipcp_theirs": False, "addr": "0.0.0.0",
      "rej": 0}


def common(proto, code, ident, data):
    """Answers what every phase must."""
    if proto == LCP and code == 1:
        # Everything pppd asks (MRU, PAP, magic) is fine with us.
        ctl(LCP, 2, ident, data)
        st["lcp_theirs"] = True
    elif proto == LCP and code == 9:
        ctl(LCP, 10, ident, struct.pack("!I", magic) + data[4:])
    elif proto == IPCP and code == 1:
        # Only the address is taken: VJ compression (or anything else) is
        # rejected, as a client that sends uncompressed packets must.
        other, i = b"", 0
        while i + 2 <= len(data) and data[i + 1] >= 2:
            if data[i] != 3:
                other += data[i:i + data[i + 1]]
            i += data[i + 1]
        if other:
            ctl(IPCP, 4, ident, other)
        else:
            ctl(IPCP, 2, ident, data)
            st["ipcp_theirs"] = True


def session_frame(p, pl, want):
    if p[Ether].type == DISC and p[PPPoED].code == 0xA7:
        fail("PADT from the concentrator")
    if p[Ether].type != SESS or p[PPPoE].sessionid != sid or len(pl) < 2:
        return None
    proto = struct.unpack("!H", pl[:2])[0]
    body = pl[2:]
    if proto in (LCP, PAP, IPCP) and len(body) >= 4:
        code, ident, n = struct.unpack("!BBH", body[:4])
        if n < 4 or n > len(body):
            fail(f"protocol {proto:#x}: length {n} in {len(body)} bytes")
        data = body[4:n]
        common(proto, code, ident, data)
        return want(p, proto, code, ident, data)
    if proto not in (0x0021, LCP, PAP, IPCP):
        st["rej"] += 1
        ctl(LCP, 8, 100 + st["rej"] % 100, struct.pack("!H", proto) + body[:64])
        return None
    return want(p, proto, None, None, body)


lcp_req = struct.pack("!BBHBBI", 1, 4, 1492, 5, 6, magic)


def lcp_up(p, proto, code, ident, data):
    if proto == LCP and code == 2 and ident == 1:
        st["lcp_ours"] = True
    if proto == LCP and code in (3, 4) and ident == 1:
        fail(f"LCP code {code} for our request: {data.hex()}")
    return True if st["lcp_ours"] and st["lcp_theirs"] else None


step(lambda: ctl(LCP, 1, 1, lcp_req), lambda p, pl: session_frame(p, pl, lcp_up))
print("LCP up", flush=True)

u, w = USER.encode(), PASSWORD.encode()


def pap_answer(p, proto, code, ident, data):
    if proto == PAP and code in (2, 3) and ident == 1:
        r = p[PPP_PAP_Response]
        return code, r.id, r.len, r.msg_len, p[PPPoE].len, r.message.decode(errors="replace")


code, ident, plen, mlen, elen, msg = step(lambda: ctl(PAP, 1, 1, bytes([len(u)]) + u + bytes([len(w)]) + w),
                                          lambda p, pl: session_frame(p, pl, pap_answer))
print("PAP", code, ident, plen, mlen, elen, msg, flush=True)
if code != 2:
    fail("PAP not acknowledged")

ipcp_id = [1]


def ipcp_up(p, proto, code, ident, data):
    if proto == IPCP and ident == ipcp_id[0]:
        if code == 2:
            st["ipcp_ours"] = True
        elif code == 3 and len(data) >= 6 and data[0] == 3:
            st["addr"] = ".".join(str(b) for b in data[2:6])
            ipcp_id[0] += 1
            ctl(IPCP, 1, ipcp_id[0], ipcp_req())
        elif code in (3, 4):
            fail(f"IPCP code {code}: {data.hex()}")
    return st["addr"] if st["ipcp_ours"] and st["ipcp_theirs"] else None


def ipcp_req():
    return bytes([3, 6]) + bytes(int(x) for x in st["addr"].split("."))


addr = step(lambda: ctl(IPCP, 1, ipcp_id[0], ipcp_req()), lambda p, pl: session_frame(p, pl, ipcp_up))
print("IPCP", addr, flush=True)

echo = IP(src=addr, dst=PEER) / ICMP(type=8, id=0x4B4E, seq=1) / (b"knolt" * 8)


def ping_reply(p, proto, code, ident, data):
    if proto == 0x0021 and p.haslayer(ICMP):
        ip = p[IP]
        if ip.src == PEER and ip.dst == addr and p[ICMP].type == 0 and p[ICMP].id == 0x4B4E:
            return ip.src


got = step(lambda: ppp(0x0021, raw(echo)), lambda p, pl: session_frame(p, pl, ping_reply))
print("PING", got, flush=True)

discovery(ac, 0xA7, sid, b"")
print("PADT", sid, flush=True)
