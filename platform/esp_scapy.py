#!/usr/bin/python3
"""An independent ESP peer for the XFRM tests: scapy's ESP layer.

Reads lines from the file named first and prints one line per line:
  open  CRYPT CKEY AUTH AKEY ICV SPI FAMILY SRC DST ENCAP PACKET -> inner packet
  seal  CRYPT CKEY AUTH AKEY ICV SPI FAMILY SRC DST ENCAP SEQ INNER -> packet
Keys and packets in hex ("-" for none); FAMILY 4 or 6; ENCAP 1 for UDP 4500.
A failure prints "ERR" and the reason.
"""
import sys

from scapy.config import conf
conf.verb = 0
from scapy.layers.inet import IP, UDP
from scapy.layers.inet6 import IPv6
from scapy.layers.ipsec import ESP, SecurityAssociation
from scapy.packet import Raw


def sa_of(f, seq=1):
    crypt, ckey, auth, akey, icv, spi, fam, src, dst, encap = f[:10]
    hdr = IP(src=src, dst=dst) if fam == "4" else IPv6(src=src, dst=dst)
    kw = dict(crypt_algo=crypt, crypt_key=bytes.fromhex(ckey) if ckey != "-" else b"",
              tunnel_header=hdr, seq_num=seq)
    if auth != "-":
        kw.update(auth_algo=auth, auth_key=bytes.fromhex(akey))
    if icv != "0":
        kw.update(crypt_icv_size=int(icv))
    if encap == "1":
        kw.update(nat_t_header=UDP(sport=4500, dport=4500))
    return SecurityAssociation(ESP, spi=int(spi, 16), **kw)


def udp6_sum(raw):
    ulen = len(raw) - 40
    data = raw[8:40] + ulen.to_bytes(4, "big") + b"\0\0\0\x11" + raw[40:]
    if len(data) % 2:
        data += b"\0"
    s = sum(int.from_bytes(data[i:i + 2], "big") for i in range(0, len(data), 2))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return (~s & 0xffff) or 0xffff


def inner_of(raw):
    return IP(raw) if raw[0] >> 4 == 4 else IPv6(raw)


def main():
    for line in open(sys.argv[1]):
        f = line.split()
        if not f:
            continue
        try:
            if f[0] == "open":
                sa = sa_of(f[1:])
                raw = bytes.fromhex(f[11])
                pkt = IP(raw) if f[7] == "4" else IPv6(raw)
                out = sa.decrypt(pkt)
                print(bytes(out).hex())
            else:
                sa = sa_of(f[1:], int(f[11]))
                inner = inner_of(bytes.fromhex(f[12]))
                pkt = sa.encrypt(inner)
                raw = bytearray(bytes(pkt))
                if f[10] == "1":
                    # scapy writes 8 into the UDP length of what it encrypts
                    # there: the real length, and checksum 0 (IPv4) or a
                    # correct one (IPv6).
                    off = (raw[0] & 15) * 4 if f[7] == "4" else 40
                    raw[off + 4:off + 6] = (len(raw) - off).to_bytes(2, "big")
                    raw[off + 6:off + 8] = b"\0\0"
                    if f[7] == "6":
                        raw[off + 6:off + 8] = udp6_sum(bytes(raw)).to_bytes(2, "big")
                print(bytes(raw).hex())
        except Exception as e:  # the peer says why, the test fails
            print("ERR", type(e).__name__, e)


main()
