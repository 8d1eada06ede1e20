# A TWAMP-Light session sender (RFC 5357 4.1.2, unauthenticated mode) and,
# beside it, a reference reflector (RFC 5357 4.2.1) that computes for each
# sent test packet the reflected fields that do not depend on time. Each
# reflection received is compared with the reference; the arrival TTL is
# read with IP_RECVTTL.
#
# usage: twamp_light_peer.py DST PORT SIZE...
# Prints one line per test packet: "ok SIZE TTL" or "bad SIZE WHAT", and a
# last line "done".
import socket
import struct
import sys
import time

NTP_EPOCH = 2208988800
# Linux's option numbers; not every Python names them.
IP_TTL = 2
IP_RECVTTL = 12


def ntp_now():
    t = time.time()
    sec = int(t)
    return sec + NTP_EPOCH, int((t - sec) * (1 << 32)) & 0xFFFFFFFF


def test_packet(seq, size):
    # Sequence number, timestamp, error estimate (S clear: not
    # synchronised; scale 0, multiplier 1), then packet padding: zero where
    # the reflector writes its fields (RFC 6038 3), a pattern behind.
    sec, frac = ntp_now()
    head = struct.pack("!IIIH", seq, sec, frac, 0x0001)
    pad = bytes(41 - len(head)) + bytes((0x30 + i) & 0xFF for i in range(max(0, size - 41)))
    return (head + pad)[:size]


def reference(sent, ttl):
    # The reflector's packet: sequence number, timestamp, error estimate,
    # MBZ, receive timestamp, sender sequence number, sender timestamp,
    # sender error estimate, MBZ, sender TTL, packet padding; at least 41
    # bytes. The reflector is synchronised (S set, multiplier 1).
    body = bytearray(max(41, len(sent)))
    body[41:len(sent)] = sent[41:]
    struct.pack_into("!I", body, 0, struct.unpack_from("!I", sent, 0)[0])
    struct.pack_into("!H", body, 12, 0x8001)
    body[14:16] = b"\0\0"
    body[24:28] = sent[0:4]
    body[28:36] = sent[4:12]
    body[36:38] = sent[12:14]
    body[38:40] = b"\0\0"
    body[40] = ttl
    return bytes(body)


def timeless(b):
    b = bytearray(b)
    b[4:12] = bytes(8)
    b[16:24] = bytes(8)
    return bytes(b)


def main():
    dst, port, sizes = sys.argv[1], int(sys.argv[2]), [int(x) for x in sys.argv[3:]]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, IP_TTL, 64)
    s.setsockopt(socket.IPPROTO_IP, IP_RECVTTL, 1)
    s.settimeout(3)
    for seq, size in enumerate(sizes, start=1):
        sent = test_packet(seq, size)
        s.sendto(sent, (dst, port))
        try:
            data, anc, _, src = s.recvmsg(4096, socket.CMSG_SPACE(4))
        except socket.timeout:
            print("bad", size, "no reflection", flush=True)
            continue
        ttl = next((struct.unpack("i", d[:4])[0] for lvl, typ, d in anc if typ == IP_TTL), -1)
        now, _ = ntp_now()
        t3 = struct.unpack_from("!II", data, 4)
        t2 = struct.unpack_from("!II", data, 16)
        what = []
        if src != (dst, port):
            what.append("source %s:%d" % src)
        if timeless(data) != timeless(reference(sent, 64)):
            what.append("fields differ")
        if t2 > t3:
            what.append("T2 after T3")
        for name, t in (("T2", t2), ("T3", t3)):
            if abs(t[0] - now) > 2:
                what.append("%s %d s off" % (name, t[0] - now))
        print(("bad %d " % size + ", ".join(what)) if what else "ok %d %d" % (size, ttl), flush=True)
    print("done", flush=True)


main()
