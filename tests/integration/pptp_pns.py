#!/usr/bin/python3
"""The control connection of a PPTP client (PNS, RFC 2637) and no tunnel:
start-control-connection, one outgoing call with the given call ID, then
its clear and the connection's stop.

  pptp_pns.py SERVER CALL_ID

Prints "SCCRP RESULT", "OCRP CALL_ID PEER_CALL_ID RESULT" and, for each
message the server sends after the clear, "GOT TYPE". Exits 1 when the
server does not answer the first two as RFC 2637 says."""
import socket
import struct
import sys

COOKIE = 0x1A2B3C4D


def message(ctrl, body):
    return struct.pack("!HHIHH", 12 + len(body), 1, COOKIE, ctrl, 0) + body


def read_message(s):
    head = b""
    while len(head) < 12:
        part = s.recv(12 - len(head))
        if not part:
            return None, None
        head += part
    length, kind, cookie, ctrl, _ = struct.unpack("!HHIHH", head)
    if kind != 1 or cookie != COOKIE or length < 12:
        raise SystemExit("not a PPTP control message: %s" % head.hex())
    body = b""
    while len(body) < length - 12:
        part = s.recv(length - 12 - len(body))
        if not part:
            return None, None
        body += part
    return ctrl, head + body


def main():
    server, call_id = sys.argv[1], int(sys.argv[2])
    s = socket.create_connection((server, 1723), timeout=20)
    # Version 1.0, framing and bearer both kinds, host and vendor names.
    s.sendall(message(1, struct.pack("!HHIIHH64s64s", 0x0100, 0, 3, 3, 0, 1, b"knolt-pns", b"knolt")))
    ctrl, m = read_message(s)
    if ctrl != 2:
        raise SystemExit("no start-control-connection reply: %r" % (m,))
    print("SCCRP %d" % m[14], flush=True)
    # Serial 1, 300..100000000 bps, any bearer, asynchronous framing,
    # window 64, no phone number.
    s.sendall(message(7, struct.pack("!HHIIIIHHHH64s64s", call_id, 1, 300, 100000000, 3, 2, 64, 0, 0, 0, b"", b"")))
    ctrl, m = read_message(s)
    if ctrl != 8:
        raise SystemExit("no outgoing-call reply: %r" % (m,))
    cid, peer, result = struct.unpack("!HHB", m[12:17])
    print("OCRP %d %d %d" % (cid, peer, result), flush=True)
    s.sendall(message(12, struct.pack("!HH", call_id, 0)))
    s.sendall(message(3, struct.pack("!BBH", 1, 0, 0)))
    s.settimeout(10)
    try:
        while True:
            ctrl, m = read_message(s)
            if ctrl is None:
                break
            print("GOT %d" % ctrl, flush=True)
            if ctrl == 4:
                break
    except socket.timeout:
        pass
    s.close()


if __name__ == "__main__":
    main()
