#!/usr/bin/python3
# A DHCPv6 server made with scapy for what kea will not send on demand.
# usage: ip6_dhcpc_scapy_server.py IFACE SCENARIO
#   noprefix     REQUEST is answered by a REPLY whose IA_PD holds NoPrefixAvail
#   notonlink    REQUEST is answered by a REPLY with NotOnLink
#   nobinding    the lease renews after 2 s; the first RENEW gets NoBinding
#   reconfigure  the REPLY gives a Reconfigure Key; then a RECONFIGURE for
#                RENEW with a wrong digest, and one with the right digest
# Every message seen and every step is printed, one line each.
import hmac
import select
import hashlib
import struct
import sys
import time

from scapy.all import Ether, IPv6, UDP, Raw, conf
from scapy.layers.dhcp6 import (DHCP6_Advertise, DHCP6_Reply, DHCP6_Reconf, DHCP6OptClientId, DHCP6OptServerId,
                                DHCP6OptIA_PD, DHCP6OptIAPrefix, DHCP6OptStatusCode, DHCP6OptReconfMsg,
                                DUID_LL, dhcp6types)

iface, scenario = sys.argv[1], sys.argv[2]
KEY = bytes(range(1, 17))
SERVER_DUID = DUID_LL(lladdr="02:00:00:00:53:01")
PREFIX = "2001:db8:7b00:1200::"
sock = conf.L2socket(iface=iface)
my_mac = open("/sys/class/net/%s/address" % iface).read().strip()
print("ready", flush=True)


def log(*a):
    print(*a, flush=True)


def auth(kind, replay, value):
    # Reconfigure Key authentication: protocol 3, HMAC-MD5, counter.
    data = bytes([3, 1, 0]) + struct.pack("!Q", replay) + bytes([kind]) + value
    return struct.pack("!HH", 11, len(data)) + data


def send(frame_in, dhcp):
    e, ip = frame_in[Ether], frame_in[IPv6]
    out = Ether(src=my_mac, dst=e.src) / IPv6(src=link_local(), dst=ip.src) / UDP(sport=547, dport=546) / dhcp
    sock.send(out)


def link_local():
    for line in open("/proc/net/if_inet6"):
        f = line.split()
        if f[5] == iface and f[0].startswith("fe80"):
            return ":".join(f[0][i:i + 4] for i in range(0, 32, 4))
    raise SystemExit("no link-local address")


def ia_pd(iaid, t1, t2, inner):
    return DHCP6OptIA_PD(iaid=iaid, T1=t1, T2=t2, iapdopt=inner)


def prefix(pref=None, valid=None):
    # Short lifetimes where the lease is to renew, else long ones: a
    # lifetime below T1 would bring the renew forward.
    if pref is None:
        pref, valid = (10, 20) if scenario == "nobinding" else (1200, 2400)
    return [DHCP6OptIAPrefix(preflft=pref, validlft=valid, plen=56, prefix=PREFIX)]


t1, t2 = (2, 4) if scenario == "nobinding" else (1000, 1600)
renews = 0
bound_frame = None
client_id = None
deadline = time.time() + 40
while time.time() < deadline:
    p = sock.recv()
    if p is None or UDP not in p or p[UDP].dport != 547 or IPv6 not in p:
        continue
    payload = bytes(p[UDP].payload)
    if not payload:
        continue
    mtype = payload[0]
    name = dhcp6types.get(mtype, str(mtype))
    log("got", name)
    msg = p[UDP].payload
    # The option alone: indexing a layer gives it with all that follows.
    cid = DHCP6OptClientId(bytes(msg[DHCP6OptClientId])[:4 + msg[DHCP6OptClientId].optlen]) \
        if DHCP6OptClientId in msg else None
    iaid = msg[DHCP6OptIA_PD].iaid if DHCP6OptIA_PD in msg else 0
    trid = msg.trid
    sid = DHCP6OptServerId(duid=SERVER_DUID)
    if mtype == 1:
        send(p, DHCP6_Advertise(trid=trid) / cid / sid / ia_pd(iaid, t1, t2, prefix()))
    elif mtype == 3:
        if scenario == "noprefix":
            send(p, DHCP6_Reply(trid=trid) / cid / sid /
                 ia_pd(iaid, 0, 0, [DHCP6OptStatusCode(statuscode=6, statusmsg="no prefix for you")]))
            log("sent noprefix")
        elif scenario == "notonlink":
            send(p, DHCP6_Reply(trid=trid) / cid / sid / DHCP6OptStatusCode(statuscode=4, statusmsg="elsewhere"))
            log("sent notonlink")
            scenario = "notonlink-done"
        else:
            extra = Raw(auth(1, 1, KEY)) if scenario == "reconfigure" else Raw(b"")
            send(p, DHCP6_Reply(trid=trid) / cid / sid / ia_pd(iaid, t1, t2, prefix()) / extra)
            log("sent reply")
            bound_frame, client_id = p, cid
            if scenario == "reconfigure":
                time.sleep(0.5)
                for label, replay, key in (("bad", 2, b"\x09" * 16), ("good", 3, KEY)):
                    body = bytes(DHCP6_Reconf(trid=0) / client_id / sid / DHCP6OptReconfMsg(msgtype=5))
                    zeroed = body + auth(2, replay, bytes(16))
                    digest = hmac.new(key, zeroed, hashlib.md5).digest()
                    send(bound_frame, Raw(zeroed[:-16] + digest))
                    log("sent reconfigure", label)
                    # A RENEW within 2 s answers this one.
                    end = time.time() + 2
                    while time.time() < end:
                        if not select.select([sock], [], [], max(0.0, end - time.time()))[0]:
                            continue
                        q = sock.recv()
                        if q is not None and UDP in q and q[UDP].dport == 547 and bytes(q[UDP].payload)[:1] == b"\x05":
                            log("renew after", label)
                            send(q, DHCP6_Reply(trid=q[UDP].payload.trid) / cid / sid / ia_pd(iaid, t1, t2, prefix()))
                            break
                scenario = "reconfigure-done"
    elif mtype == 5:
        renews += 1
        if scenario == "nobinding" and renews == 1:
            send(p, DHCP6_Reply(trid=trid) / cid / sid / DHCP6OptStatusCode(statuscode=3, statusmsg="who are you"))
            log("sent nobinding")
        else:
            send(p, DHCP6_Reply(trid=trid) / cid / sid / ia_pd(iaid, 1000, 1600, prefix(1000, 2000)))
            log("sent reply")
