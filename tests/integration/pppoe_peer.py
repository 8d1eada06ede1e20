"""PPPoE peers written with scapy, so that what they send and how they read
the answers does not come from our own code.
  pppoe_peer.py ac IFACE SID LOG [DST HEX]...
      an access concentrator: answers a PADI with a PADO (AC-Name "peer-ac",
      the Host-Uniq echoed) and a PADR with a PADS of session SID; every
      PPPoE frame addressed to it is a line of LOG (below). Once the first
      LCP frame of the session has reached it, it sends each DST HEX pair
      as a frame of the session (HEX the payload) to DST, in order: sent
      from here, they meet the client's LCP however slowly a loaded machine
      starts a sender. Ends after 90 s.
  pppoe_peer.py client IFACE LOG
      a PPPoE client: PADI with a Host-Uniq to all, PADR to the first
      offer, then every PPPoE frame addressed to it is a line of LOG.
      Ends after 90 s.
  pppoe_peer.py send IFACE SRC DST KIND CODE SID HEX
      one frame: KIND "disc" or "sess", the PPPoE code and session, HEX
      the payload.
Lines of LOG, as scapy decodes each frame:
  DISC CODE SRC SID        a discovery frame (code as 0x%02x)
  SESS SRC SID PROTO CODE ID   a session frame (PPP protocol as 0x%04x;
                           code and identifier of a control packet, else - -)
"""
import select
import struct
import sys
import time

from scapy.all import PPPoE, PPPoED, Ether, conf, raw

sys.dont_write_bytecode = True  # the shared module below leaves no cache in the tree
from pppoe_tags import DISC, SESS, tag, tags  # noqa: E402

HOST_UNIQ = b"knolt-peer"
BCAST = "ff:ff:ff:ff:ff:ff"


def frame(src, dst, kind, code, sid, payload):
    etype = DISC if kind == "disc" else SESS
    hdr = PPPoED if kind == "disc" else PPPoE
    return Ether(src=src, dst=dst, type=etype) / hdr(code=code, sessionid=sid, len=len(payload)) / payload


def frames(sock, mine, until, to_all=False):
    """(Ether, PPPoE payload) for each PPPoE frame addressed to us (and,
    with to_all, to all)."""
    while time.monotonic() < until:
        try:
            if not select.select([sock], [], [], 0.5)[0]:
                continue
            p = sock.recv()
        except OSError:
            return  # the link went away: the test is over
        if p is None or not p.haslayer(Ether) or p[Ether].type not in (DISC, SESS):
            continue
        if p[Ether].dst != mine and not (to_all and p[Ether].dst == BCAST):
            continue
        b = raw(p)
        n = struct.unpack("!H", b[18:20])[0]
        yield p, b[20:20 + n]


def log_line(log, p, pl):
    if p[Ether].type == DISC:
        line = f"DISC 0x{p[PPPoED].code:02x} {p[Ether].src} {p[PPPoED].sessionid}"
    else:
        proto = struct.unpack("!H", pl[:2])[0] if len(pl) >= 2 else 0
        code, ident = ("-", "-")
        if proto >= 0xC000 and len(pl) >= 4:
            code, ident = pl[2], pl[3]
        line = f"SESS {p[Ether].src} {p[PPPoE].sessionid} 0x{proto:04x} {code} {ident}"
    log.write(line + "\n")
    log.flush()


def ac(iface, sid, logname, on_lcp=()):
    sock = conf.L2socket(iface=iface)
    mine = open(f"/sys/class/net/{iface}/address").read().strip()
    pending = list(on_lcp)
    with open(logname, "w") as log:
        for p, pl in frames(sock, mine, time.monotonic() + 90, to_all=True):
            log_line(log, p, pl)
            if p[Ether].type != DISC:
                if pending and pl[:2] == b"\xc0\x21":
                    for dst, payload in pending:
                        sock.send(frame(mine, dst, "sess", 0, sid, bytes.fromhex(payload)))
                    pending = []
                continue
            code, hu = p[PPPoED].code, tags(pl).get(0x0103)
            back = tag(0x0101, b"") + (tag(0x0103, hu) if hu is not None else b"")
            if code == 0x09:
                sock.send(frame(mine, p[Ether].src, "disc", 0x07, 0, tag(0x0102, b"peer-ac") + back))
            elif code == 0x19:
                sock.send(frame(mine, p[Ether].src, "disc", 0x65, sid, back))


def client(iface, logname):
    sock = conf.L2socket(iface=iface)
    mine = open(f"/sys/class/net/{iface}/address").read().strip()
    padi = tag(0x0101, b"") + tag(0x0103, HOST_UNIQ)
    sock.send(frame(mine, BCAST, "disc", 0x09, 0, padi))
    last, asked = time.monotonic(), False
    with open(logname, "w") as log:
        for p, pl in frames(sock, mine, time.monotonic() + 90):
            log_line(log, p, pl)
            if p[Ether].type == DISC and p[PPPoED].code == 0x07 and not asked:
                t = tags(pl)
                padr = tag(0x0101, t.get(0x0101, b"")) + tag(0x0103, HOST_UNIQ)
                sock.send(frame(mine, p[Ether].src, "disc", 0x19, 0, padr))
                asked = True
            if not asked and time.monotonic() - last > 2:
                sock.send(frame(mine, BCAST, "disc", 0x09, 0, padi))
                last = time.monotonic()


def send(iface, src, dst, kind, code, sid, payload):
    sock = conf.L2socket(iface=iface)
    sock.send(frame(src, dst, kind, int(code, 0), int(sid, 0), bytes.fromhex(payload)))


if __name__ == "__main__":
    what = sys.argv[1]
    if what == "ac":
        rest = sys.argv[5:]
        ac(sys.argv[2], int(sys.argv[3], 0), sys.argv[4], list(zip(rest[::2], rest[1::2])))
    elif what == "client":
        client(sys.argv[2], sys.argv[3])
    elif what == "send":
        send(*sys.argv[2:9])
    else:
        sys.exit(f"unknown mode {what}")
