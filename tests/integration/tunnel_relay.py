#!/usr/bin/python3
# A protocol-41 relay for the tunnel scenarios (Debian's /usr/bin/python3
# with scapy), run inside the ISP's namespace W: the host kernel has no sit
# device, so the relay does its work. IPv6 packets that arrive inside IPv4
# protocol 41 go out of their IPv4 header into a TUN device, whose kernel
# side holds the IPv6 host the LAN pings; what the kernel routes back into
# the TUN goes out again inside IPv4 protocol 41 to the router's address.
#
#   tunnel_relay.py TUN ROUTER SECONDS
#
# TUN is the device made (the caller gives it its addresses and routes
# once "ready" is printed), ROUTER the IPv4 address the replies go to. Each
# relayed packet is printed as "in" or "out" with scapy's summary of the
# IPv6 packet; the relay ends after SECONDS.
#
# The other way round, IPv4 in IPv6 (next header 4), for one customer edge:
#
#   tunnel_relay.py dslite|mape|lw4o6 TUN LOCAL6 SECONDS WIRE [IPV4 OFFSET PSIDLEN PSID]
#
# LOCAL6 is the relay's own IPv6 address (the AFTR or border relay, which
# the edge checks as the source). The inner IPv4 packet goes to TUN, where
# the kernel's IPv4 server answers; what the kernel routes back into TUN
# goes out inside IPv6 to the edge's address, learned from its first
# packet. With IPV4 and the port set (MAP-E, lw4o6) each packet from the
# edge must come from IPV4 and a source port (ICMP echo: identifier) in the
# set; one that does not is printed as "bad" and not relayed. Lines: "in",
# "out", "bad", with scapy's summary of the IPv4 packet. The edge's packets
# are read off the wire WIRE (a packet socket, the device promiscuous):
# whatever Ethernet destination they carry, only the IPv6 destination
# LOCAL6 and next header 4 count.
import fcntl
import os
import select
import socket
import struct
import sys
import time

from scapy.layers.inet import IP  # noqa: E402
from scapy.layers.inet6 import IPv6  # noqa: E402

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000


def open_tun(name):
    tun = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(tun, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    return tun


def port_of(pkt):
    """The value a MAP port set is checked on, or None when there is none."""
    hl = (pkt[0] & 0x0F) * 4
    if struct.unpack("!H", pkt[6:8])[0] & 0x1FFF:
        return None
    if pkt[9] in (6, 17) and len(pkt) >= hl + 2:
        return struct.unpack("!H", pkt[hl:hl + 2])[0]
    if pkt[9] == 1 and len(pkt) >= hl + 6 and pkt[hl] in (0, 8):
        return struct.unpack("!H", pkt[hl + 4:hl + 6])[0]
    return None


def softwire(mode, name, local6, seconds, wire, portset):
    tun = open_tun(name)
    # The raw socket sends; bound to LOCAL6 it also keeps the kernel from
    # answering the tunnel's packets as an unknown next header.
    raw = socket.socket(socket.AF_INET6, socket.SOCK_RAW, 4)
    raw.bind((local6, 0))
    wire_sock = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x86DD))
    wire_sock.bind((wire, 0x86DD))
    me = socket.inet_pton(socket.AF_INET6, local6)
    print("ready", flush=True)
    edge = None
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0:
            break
        ready, _, _ = select.select([tun, wire_sock], [], [], left)
        if wire_sock in ready:
            frame = wire_sock.recv(65535)
            if len(frame) < 60 or frame[6] != 4 or frame[24:40] != me:
                continue
            addr = (socket.inet_ntop(socket.AF_INET6, frame[8:24]),)
            pkt = frame[40:]
            if pkt[0] >> 4 != 4:
                continue
            if portset:
                ipv4, offset, psidlen, psid = portset
                port = port_of(pkt)
                src = socket.inet_ntoa(pkt[12:16])
                good = src == ipv4
                if good and port is not None and psidlen:
                    good = (port >> (16 - offset - psidlen)) & ((1 << psidlen) - 1) == psid
                    # The ports a MAP offset excludes (0 .. 2^(16-offset)-1).
                    good = good and (offset == 0 or port >> (16 - offset) != 0)
                if not good:
                    print("bad", addr[0], src, port, IP(pkt).summary(), flush=True)
                    continue
            edge = addr[0]
            os.write(tun, pkt)
            print("in", edge, IP(pkt).summary(), flush=True)
        if tun in ready:
            pkt = os.read(tun, 65535)
            if edge and len(pkt) >= 20 and pkt[0] >> 4 == 4:
                raw.sendto(pkt, (edge, 0))
                print("out", edge, IP(pkt).summary(), flush=True)


def main():
    if sys.argv[1] in ("dslite", "mape", "lw4o6"):
        mode, name, local6, seconds, wire = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4]), sys.argv[5]
        portset = None
        if len(sys.argv) > 6:
            portset = (sys.argv[6], int(sys.argv[7]), int(sys.argv[8]), int(sys.argv[9], 0))
        softwire(mode, name, local6, seconds, wire, portset)
        return
    name, router, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    tun = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(tun, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    # A raw socket of protocol 41 takes the tunnel's packets, so that the
    # kernel, which has no handler of its own for them, does not answer
    # them as unreachable.
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, 41)
    print("ready", flush=True)
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0:
            break
        ready, _, _ = select.select([tun, raw], [], [], left)
        if raw in ready:
            pkt, (src, _) = raw.recvfrom(65535)
            hl = (pkt[0] & 0x0F) * 4
            inner = pkt[hl:]
            if len(inner) >= 40 and inner[0] >> 4 == 6:
                os.write(tun, inner)
                print("in", src, IPv6(inner).summary(), flush=True)
        if tun in ready:
            inner = os.read(tun, 65535)
            if len(inner) >= 40 and inner[0] >> 4 == 6:
                raw.sendto(inner, (router, 0))
                print("out", router, IPv6(inner).summary(), flush=True)


if __name__ == "__main__":
    main()
