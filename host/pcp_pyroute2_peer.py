#!/usr/bin/python3
# The PCP generic netlink family spoken with pyroute2's message classes
# (Debian's python3-pyroute2; its sockets are not used): every command is
# encoded by a genlmsg class that knows the family's 24 attributes, sent as
# one datagram over knoltd's netlink socket, and the answers and ANNOUNCE
# events are decoded by the same class.
#
#   pcp_pyroute2_peer.py RUNDIR
#
# Prints "listening" once it has joined "pcpannounce" and then waits for
# one IPv4 and one IPv6 ANNOUNCE event. Prints "ok" at the end; a mismatch
# ends it with a line saying what differed and exit status 1.
import socket
import sys

from pyroute2.netlink import (CTRL_CMD_GETFAMILY, GENL_ID_CTRL, NLM_F_REQUEST,
                              ctrlmsg, genlmsg, nla, nlmsgerr)

NLMSG_ERROR = 2
ADD_MEMBERSHIP = 14  # knoltd's stand-in for the membership socket option


class pcpmsg(genlmsg):
    nla_map = (
        ('PCP_A_UNSPEC', 'none'),
        ('PCP_A_LIFETIME', 'uint32'),
        ('PCP_A_CLIENT_ADDR', 'cdata'),
        ('PCP_A_RESULT', 'uint8'),
        ('PCP_A_EPOCH', 'uint32'),
        ('PCP_A_NONCE', 'cdata'),
        ('PCP_A_PROTOCOL', 'uint8'),
        ('PCP_A_INTERNAL_PORT', 'uint16'),
        ('PCP_A_EXTERNAL_PORT', 'uint16'),
        ('PCP_A_EXTERNAL_ADDR', 'cdata'),
        ('PCP_A_REMOTE_PORT', 'uint16'),
        ('PCP_A_REMOTE_ADDR', 'cdata'),
        ('PCP_A_IFNR', 'uint16'),
        ('PCP_A_ROUTER', 'flag'),
        ('PCP_A_PREFER_FAILURE', 'flag'),
        ('PCP_A_THIRD_PARTY', 'cdata'),
        ('PCP_A_FILTERS', 'filters'),
        ('PCP_A_DESCRIPTION', 'cdata'),
        ('PCP_A_ITEM_TYPE', 'uint8'),
        ('PCP_A_PORTSET', 'portset'),
        ('PCP_A_PREFIXLEN', 'uint8'),
        ('PCP_A_UNIQID', 'uint32'),
        ('PCP_A_ONLY_LOCAL', 'flag'),
        ('PCP_A_IGNORE_PROXY_ERRORS', 'flag'),
        ('PCP_A_PROXY_ERROR_IGNORED', 'flag'),
    )

    class filters(nla):
        nla_map = (
            ('PCP_F_UNSPEC', 'none'),
            ('PCP_F_1', 'filter'),
            ('PCP_F_2', 'filter'),
            ('PCP_F_3', 'filter'),
            ('PCP_F_4', 'filter'),
        )

        class filter(nla):
            nla_map = (
                ('PCP_FILTER_UNSPEC', 'none'),
                ('PCP_FILTER_PREFIXLEN', 'uint8'),
                ('PCP_FILTER_PORT', 'uint16'),
                ('PCP_FILTER_ADDR', 'cdata'),
            )

    class portset(nla):
        nla_map = (
            ('PCP_PORTSET_UNSPEC', 'none'),
            ('PCP_PORTSET_COUNT', 'uint16'),
            ('PCP_PORTSET_FIRST', 'uint16'),
            ('PCP_PORTSET_PARITY', 'flag'),
        )


def mapped(a, b, c, d):
    return bytes(10) + b'\xff\xff' + bytes((a, b, c, d))


CLIENT = mapped(192, 168, 178, 20)
EXT = mapped(0, 0, 0, 0)
PEER = mapped(203, 0, 113, 7)
NONCE = bytes(range(1, 13))


def fail(what):
    print('FAIL: ' + what)
    sys.exit(1)


def expect(what, got, want):
    if got != want:
        fail('%s: got %r, want %r' % (what, got, want))


class Peer:
    def __init__(self, rundir):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.s.connect(rundir + '/netlink')
        self.s.settimeout(10)
        self.seq = 1

    def send(self, msg, mtype, cmd):
        self.seq += 1
        msg['cmd'] = cmd
        msg['version'] = 1
        msg['header']['type'] = mtype
        msg['header']['flags'] = NLM_F_REQUEST
        msg['header']['seq'] = self.seq
        msg.encode()
        self.s.send(msg.data)

    def recv(self, cls=pcpmsg):
        data = self.s.recv(65536)
        mtype = int.from_bytes(data[4:6], sys.byteorder)
        if mtype == NLMSG_ERROR:
            err = nlmsgerr(data)
            err.decode()
            return err
        msg = cls(data)
        msg.decode()
        return msg

    def family(self, name):
        m = ctrlmsg()
        m['attrs'] = [('CTRL_ATTR_FAMILY_NAME', name)]
        self.send(m, GENL_ID_CTRL, CTRL_CMD_GETFAMILY)
        r = self.recv(ctrlmsg)
        groups = {}
        for g in r.get_attr('CTRL_ATTR_MCAST_GROUPS') or []:
            groups[g.get_attr('CTRL_ATTR_MCAST_GRP_NAME')] = g.get_attr('CTRL_ATTR_MCAST_GRP_ID')
        return r.get_attr('CTRL_ATTR_FAMILY_ID'), r.get_attr('CTRL_ATTR_VERSION'), groups

    def join(self, group):
        self.seq += 1
        hdr = (20).to_bytes(4, sys.byteorder) + ADD_MEMBERSHIP.to_bytes(2, sys.byteorder)
        hdr += (1 | 4).to_bytes(2, sys.byteorder) + self.seq.to_bytes(4, sys.byteorder) + bytes(4)
        self.s.send(hdr + group.to_bytes(4, sys.byteorder))
        expect('join', self.recv()['error'], 0)


def names(msg):
    return [a[0] for a in msg['attrs']]


def main():
    peer = Peer(sys.argv[1])
    fid, version, groups = peer.family('pcp')
    expect('version', version, 1)
    expect('groups', list(groups), ['pcpannounce'])

    m = pcpmsg()
    m['attrs'] = []
    peer.send(m, fid, 0)
    r = peer.recv()
    expect('noop command', r['cmd'], 0)
    expect('noop attributes', names(r), [])

    m = pcpmsg()
    m['attrs'] = [('PCP_A_LIFETIME', 0), ('PCP_A_CLIENT_ADDR', CLIENT)]
    peer.send(m, fid, 1)
    r = peer.recv()
    expect('announce command', r['cmd'], 1)
    expect('announce attributes', names(r),
           ['PCP_A_RESULT', 'PCP_A_EPOCH', 'PCP_A_LIFETIME', 'PCP_A_CLIENT_ADDR'])
    expect('announce result', r.get_attr('PCP_A_RESULT'), 0)
    expect('announce client', r.get_attr('PCP_A_CLIENT_ADDR'), CLIENT)

    m = pcpmsg()
    m['attrs'] = [
        ('PCP_A_LIFETIME', 3600), ('PCP_A_CLIENT_ADDR', CLIENT), ('PCP_A_NONCE', NONCE),
        ('PCP_A_PROTOCOL', 6), ('PCP_A_INTERNAL_PORT', 8080), ('PCP_A_EXTERNAL_PORT', 18080),
        ('PCP_A_EXTERNAL_ADDR', EXT), ('PCP_A_IFNR', 0), ('PCP_A_PREFER_FAILURE', True),
        ('PCP_A_THIRD_PARTY', PEER), ('PCP_A_DESCRIPTION', b'camera'),
        ('PCP_A_FILTERS', {'attrs': [('PCP_F_1', {'attrs': [('PCP_FILTER_PREFIXLEN', 0)]})]}),
        ('PCP_A_PORTSET', {'attrs': [('PCP_PORTSET_COUNT', 4), ('PCP_PORTSET_FIRST', 7000),
                                     ('PCP_PORTSET_PARITY', True)]}),
        ('PCP_A_PREFIXLEN', 128),
    ]
    peer.send(m, fid, 2)
    r = peer.recv()
    expect('map command', r['cmd'], 2)
    expect('map attributes', names(r), [
        'PCP_A_RESULT', 'PCP_A_EPOCH', 'PCP_A_LIFETIME', 'PCP_A_CLIENT_ADDR', 'PCP_A_NONCE',
        'PCP_A_PROTOCOL', 'PCP_A_INTERNAL_PORT', 'PCP_A_EXTERNAL_PORT', 'PCP_A_EXTERNAL_ADDR',
        'PCP_A_DESCRIPTION', 'PCP_A_IFNR', 'PCP_A_THIRD_PARTY', 'PCP_A_PREFER_FAILURE',
        'PCP_A_PORTSET', 'PCP_A_PREFIXLEN'])
    # No connection 0 in this module: network failure.
    expect('map result', r.get_attr('PCP_A_RESULT'), 7)
    expect('map nonce', r.get_attr('PCP_A_NONCE'), NONCE)
    expect('map external port', r.get_attr('PCP_A_EXTERNAL_PORT'), 18080)
    expect('map description', r.get_attr('PCP_A_DESCRIPTION'), b'camera')
    ps = r.get_attr('PCP_A_PORTSET')
    expect('map port set', (ps.get_attr('PCP_PORTSET_COUNT'), ps.get_attr('PCP_PORTSET_FIRST'),
                            ps.get_attr('PCP_PORTSET_PARITY')), (4, 7000, True))

    m = pcpmsg()
    m['attrs'] = [
        ('PCP_A_LIFETIME', 120), ('PCP_A_CLIENT_ADDR', CLIENT), ('PCP_A_NONCE', NONCE),
        ('PCP_A_PROTOCOL', 17), ('PCP_A_INTERNAL_PORT', 5060), ('PCP_A_EXTERNAL_PORT', 0),
        ('PCP_A_EXTERNAL_ADDR', EXT), ('PCP_A_REMOTE_PORT', 5061), ('PCP_A_REMOTE_ADDR', PEER),
    ]
    peer.send(m, fid, 3)
    r = peer.recv()
    expect('peer attributes', names(r), [
        'PCP_A_RESULT', 'PCP_A_EPOCH', 'PCP_A_LIFETIME', 'PCP_A_CLIENT_ADDR', 'PCP_A_NONCE',
        'PCP_A_PROTOCOL', 'PCP_A_INTERNAL_PORT', 'PCP_A_EXTERNAL_PORT', 'PCP_A_EXTERNAL_ADDR',
        'PCP_A_REMOTE_PORT', 'PCP_A_REMOTE_ADDR', 'PCP_A_IFNR'])
    expect('peer remote', (r.get_attr('PCP_A_REMOTE_PORT'), r.get_attr('PCP_A_REMOTE_ADDR')), (5061, PEER))

    m = pcpmsg()
    m['attrs'] = [('PCP_A_LIFETIME', 1), ('PCP_A_CLIENT_ADDR', CLIENT), ('PCP_A_DESCRIPTION', b'x' * 1017)]
    peer.send(m, fid, 2)
    expect('long description', peer.recv()['error'], -34)

    peer.join(groups['pcpannounce'])
    print('listening', flush=True)
    seen = []
    for _ in range(2):
        r = peer.recv()
        expect('event command', r['cmd'], 1)
        expect('event attributes', names(r),
               ['PCP_A_RESULT', 'PCP_A_EPOCH', 'PCP_A_LIFETIME', 'PCP_A_CLIENT_ADDR'])
        expect('event port id', r['header']['pid'], 0)
        seen.append(r.get_attr('PCP_A_CLIENT_ADDR'))
    expect('event clients', seen, [mapped(0, 0, 0, 0), bytes(16)])
    print('ok', flush=True)


if __name__ == '__main__':
    main()
