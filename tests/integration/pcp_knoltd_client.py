#!/usr/bin/python3
# One MAP or PEER request of a LAN client as the router's PCP server hands
# it to the module: encoded with pyroute2's message classes (the family's
# attributes as host/pcp_pyroute2_peer.py knows them), sent over knoltd's
# netlink socket, and the answer decoded by the same class, as one line:
#
#   pcp_knoltd_client.py RUNDIR map|peer LIFETIME PROTOCOL CLIENT IPORT EPORT [REMOTE RPORT]
#   -> cmd=C result=R lifetime=L external=A:P [remote=A:P]
#
# Addresses are IPv4 (sent IPv4-mapped) or IPv6 (sent as they are: the
# module's IPv6 PCP proxy answers); the request is for interface 0
# with nonce 01..0c. An answer that comes later (the record was kept)
# is waited for up to 10 s. Options anywhere: --prefer-failure,
# --third-party=ADDR, --item-type=N (0 PCP, 1 UPnP), --nonce=N (every byte N).
import os
import sys
sys.dont_write_bytecode = True
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'host'))
from pcp_pyroute2_peer import Peer, pcpmsg  # noqa: E402


def mapped(addr):
    if ':' in addr:
        return socket.inet_pton(socket.AF_INET6, addr)
    return bytes(10) + b'\xff\xff' + socket.inet_aton(addr)


def v4(b):
    if len(b) != 16:
        return 'bad-address:' + b.hex()
    if b[:12] != bytes(10) + b'\xff\xff':
        return '[%s]' % socket.inet_ntop(socket.AF_INET6, b)
    return socket.inet_ntoa(b[12:])


def main():
    opts = [a for a in sys.argv[1:] if a.startswith('--')]
    args = [sys.argv[0]] + [a for a in sys.argv[1:] if not a.startswith('--')]
    rundir, op, lifetime, proto, client, iport, eport = args[1:8]
    peer = Peer(rundir)
    fid, _, _ = peer.family('pcp')
    nonce = bytes(range(1, 13))
    extra = []
    for o in opts:
        if o == '--prefer-failure':
            extra.append(('PCP_A_PREFER_FAILURE', True))
        elif o.startswith('--third-party='):
            extra.append(('PCP_A_THIRD_PARTY', mapped(o.split('=', 1)[1])))
        elif o.startswith('--item-type='):
            extra.append(('PCP_A_ITEM_TYPE', int(o.split('=', 1)[1])))
        elif o.startswith('--nonce='):
            nonce = bytes([int(o.split('=', 1)[1])]) * 12
        else:
            raise SystemExit('unknown option ' + o)
    attrs = [
        ('PCP_A_LIFETIME', int(lifetime)), ('PCP_A_CLIENT_ADDR', mapped(client)),
        ('PCP_A_NONCE', nonce), ('PCP_A_PROTOCOL', int(proto)),
        ('PCP_A_INTERNAL_PORT', int(iport)), ('PCP_A_EXTERNAL_PORT', int(eport)),
        ('PCP_A_EXTERNAL_ADDR', mapped('::' if ':' in client else '0.0.0.0')), ('PCP_A_IFNR', 0),
    ] + extra
    if op == 'peer':
        attrs += [('PCP_A_REMOTE_PORT', int(args[9])), ('PCP_A_REMOTE_ADDR', mapped(args[8]))]
    m = pcpmsg()
    m['attrs'] = attrs
    peer.send(m, fid, 2 if op == 'map' else 3)
    r = peer.recv()
    if 'cmd' not in r:
        print('error=%d' % r['error'])
        return
    line = 'cmd=%d result=%d lifetime=%d external=%s:%d' % (
        r['cmd'], r.get_attr('PCP_A_RESULT'), r.get_attr('PCP_A_LIFETIME'),
        v4(r.get_attr('PCP_A_EXTERNAL_ADDR')), r.get_attr('PCP_A_EXTERNAL_PORT'))
    if op == 'peer':
        line += ' remote=%s:%d' % (v4(r.get_attr('PCP_A_REMOTE_ADDR')), r.get_attr('PCP_A_REMOTE_PORT'))
    print(line, flush=True)


main()
