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
import fcntl
import os
import select
import socket
import struct
import sys
import time

from scapy.layers.inet6 import IPv6  # noqa: E402

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000


def main():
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
