#!/usr/bin/python3
# Peers of the NAT scenarios (Debian's python3, no other modules):
#   tcp-echo ADDR PORT        echo TCP connections until stopped
#   udp-echo ADDR PORT        echo datagrams until stopped
#   tcp-send HOST PORT        1 MiB out, all of it back: "sha256 equal"
#   udp-pairs HOST PORT N     N request-reply pairs: "N replies"
#   udp-closed HOST PORT      a datagram to a closed port: "refused"
#   tcp-closed HOST PORT      a connect to a closed port: "refused"
#                             (an ICMP error other than port unreachable:
#                             "unreachable")
# An address with a colon is IPv6.
import hashlib
import os
import socket
import sys
import threading


def family(addr):
    return socket.AF_INET6 if ':' in addr else socket.AF_INET


def tcp_echo(addr, port):
    srv = socket.create_server((addr, port), family=family(addr))

    def serve(c):
        with c:
            while True:
                b = c.recv(65536)
                if not b:
                    return
                c.sendall(b)
    while True:
        c, _ = srv.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()


def udp_echo(addr, port):
    s = socket.socket(family(addr), socket.SOCK_DGRAM)
    s.bind((addr, port))
    while True:
        b, peer = s.recvfrom(2048)
        s.sendto(b, peer)


def tcp_send(host, port):
    data = os.urandom(1 << 20)
    c = socket.create_connection((host, port), timeout=20)
    got = []

    def reader():
        while True:
            b = c.recv(65536)
            if not b:
                return
            got.append(b)
    t = threading.Thread(target=reader)
    t.start()
    c.sendall(data)
    c.shutdown(socket.SHUT_WR)
    t.join(30)
    back = b''.join(got)
    ok = hashlib.sha256(back).digest() == hashlib.sha256(data).digest()
    print('sha256 equal' if ok else 'sha256 differs (%d bytes back)' % len(back))


def udp_pairs(host, port, n):
    s = socket.socket(family(host), socket.SOCK_DGRAM)
    s.settimeout(2)
    s.connect((host, port))
    ok = 0
    for i in range(n):
        msg = b'request %d' % i
        s.send(msg)
        try:
            if s.recv(2048) == msg:
                ok += 1
        except OSError:  # no answer, or an ICMP error: that pair got none
            pass
    print('%d replies' % ok)


def udp_closed(host, port):
    s = socket.socket(family(host), socket.SOCK_DGRAM)
    s.settimeout(3)
    s.connect((host, port))
    s.send(b'anyone?')
    try:
        s.recv(2048)
        print('answered')
    except ConnectionRefusedError:
        print('refused')
    except socket.timeout:
        print('timeout')
    except OSError:
        print('unreachable')


def tcp_closed(host, port):
    try:
        socket.create_connection((host, port), timeout=3).close()
        print('connected')
    except ConnectionRefusedError:
        print('refused')
    except socket.timeout:
        print('timeout')
    except OSError:
        print('unreachable')


def main():
    mode, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if mode == 'tcp-echo':
        tcp_echo(host, port)
    elif mode == 'udp-echo':
        udp_echo(host, port)
    elif mode == 'tcp-send':
        tcp_send(host, port)
    elif mode == 'udp-pairs':
        udp_pairs(host, port, int(sys.argv[4]))
    elif mode == 'udp-closed':
        udp_closed(host, port)
    elif mode == 'tcp-closed':
        tcp_closed(host, port)


main()
