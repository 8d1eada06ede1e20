#!/usr/bin/python3
# Peers of the H.323 scenario (Debian's python3, no other modules):
#   server ADDR PORT DIR      accept connections until stopped; each byte
#                             received is acknowledged by one "k"; the whole
#                             of connection N is written, in hex, to DIR/N
#                             when its sender closes
#   client HOST PORT SPORT HEX...
#                             from source port SPORT, each HEX part in a
#                             segment of its own (the next one only once the
#                             server acknowledged all of the last)
#   listen ADDR PORT OUT      one connection accepted: its peer's address
#                             and what it sent, into OUT ("ready" on stdout
#                             once listening)
#   connect HOST PORT TEXT    TEXT sent over one connection
#   message KIND ...          a TPKT-framed Q.931 message, its H.225.0 body
#                             a whole Setup-UUIE or Connect-UUIE in aligned
#                             PER, in hex:
#                               setup SADDR SPORT DADDR DPORT
#                               connect H245ADDR H245PORT
import os
import socket
import sys
import threading


class Per:
    """Aligned PER, most significant bit first; lengths under 128."""

    def __init__(self):
        self.out = bytearray()
        self.n = 0

    def bits(self, v, n):
        for i in range(n - 1, -1, -1):
            if self.n % 8 == 0:
                self.out.append(0)
            if (v >> i) & 1:
                self.out[-1] |= 0x80 >> (self.n % 8)
            self.n += 1
        return self

    def align(self):
        while self.n % 8:
            self.bits(0, 1)

    def octets(self, b):
        self.align()
        for x in b:
            self.bits(x, 8)
        return self

    def open(self, inner):
        b = inner.done()
        return self.octets(bytes([len(b)]) + b)

    def additions(self, n, present):
        return self.bits(0, 1).bits(n - 1, 6).bits(present, n)

    def done(self):
        self.align()
        return bytes(self.out)


def endpoint(addr, port):
    return socket.inet_aton(addr) + port.to_bytes(2, 'big')


def h225_address(w, addr, port):
    return w.bits(0, 4).octets(endpoint(addr, port))


def terminal(w):
    return w.bits(0, 1).bits(0b000001, 6).bits(0, 4)


CONFERENCE = bytes(range(1, 17))


def call_identifier():
    return Per().bits(0, 1).octets(b'\x5a' * 16)


# H323-UserInformation with body alternative `body` (no user-data, no
# UU-PDU extensions), the protocol identifier of version 4 after the body's
# extension bit and its `n` optionals.
def uuie(body, optionals, n):
    w = Per().bits(0, 2).bits(0, 2).bits(0, 1).bits(body, 3).bits(1, 1).bits(optionals, n)
    return w.octets(b'\x06\x00\x08\x91\x4a\x00\x04')


def setup_uuie(saddr, sport, daddr, dport):
    w = uuie(0, 0b0001000, 7)  # destCallSignalAddress
    terminal(w)
    h225_address(w, daddr, dport)
    w.bits(0, 1).octets(CONFERENCE).bits(0, 3).bits(0, 3)
    w.additions(3, 0b101).open(h225_address(Per(), saddr, sport)).open(call_identifier())
    return w.done()


def connect_uuie(haddr, hport):
    w = uuie(2, 1, 1)  # h245Address
    h225_address(w, haddr, hport)
    terminal(w)
    w.octets(CONFERENCE).additions(1, 1).open(call_identifier())
    return w.done()


def q931(mtype, h225):
    uu = b'\x05' + h225
    m = bytes([8, 2, 0, 1, mtype, 0x04, 0x03, 0x88, 0x93, 0xa5, 0x7e]) + len(uu).to_bytes(2, 'big') + uu
    return bytes([3, 0]) + (len(m) + 4).to_bytes(2, 'big') + m


def server(addr, port, outdir):
    srv = socket.create_server((addr, port))
    count = [0]

    def serve(c, n):
        got = bytearray()
        with c:
            while True:
                b = c.recv(65536)
                if not b:
                    break
                got += b
                c.sendall(b'k' * len(b))
        with open(os.path.join(outdir, '%d.tmp' % n), 'w') as f:
            f.write(got.hex() + '\n')
        os.rename(os.path.join(outdir, '%d.tmp' % n), os.path.join(outdir, str(n)))
    while True:
        c, _ = srv.accept()
        count[0] += 1
        threading.Thread(target=serve, args=(c, count[0]), daemon=True).start()


def client(host, port, sport, parts):
    c = socket.socket()
    c.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    c.settimeout(20)
    c.bind(('0.0.0.0', sport))
    c.connect((host, port))
    for part in parts:
        b = bytes.fromhex(part)
        c.sendall(b)
        acked = 0
        while acked < len(b):
            k = c.recv(65536)
            if not k:
                sys.exit('closed by the server')
            acked += len(k)
    c.close()


def listen(addr, port, out):
    srv = socket.create_server((addr, port))
    srv.settimeout(30)
    print('ready', flush=True)
    c, peer = srv.accept()
    c.settimeout(10)
    data = c.recv(1024)
    with open(out + '.tmp', 'w') as f:
        f.write('%s %s\n' % (peer[0], data.decode(errors='replace').strip()))
    os.rename(out + '.tmp', out)


def connect(host, port, text):
    with socket.create_connection((host, port), timeout=10) as c:
        c.sendall(text.encode())


def main():
    mode = sys.argv[1]
    if mode == 'server':
        server(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    elif mode == 'client':
        client(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5:])
    elif mode == 'listen':
        listen(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    elif mode == 'connect':
        connect(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    elif mode == 'message':
        kind = sys.argv[2]
        if kind == 'setup':
            body = setup_uuie(sys.argv[3], int(sys.argv[4]), sys.argv[5], int(sys.argv[6]))
            print(q931(5, body).hex())
        else:
            print(q931(7, connect_uuie(sys.argv[3], int(sys.argv[4]))).hex())


main()
