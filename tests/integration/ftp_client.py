#!/usr/bin/python3
# An FTP client for the gateway scenarios: one control session with the
# server at HOST, then each case MODE:OP:FILE in turn, printing
# "MODE:OP:FILE <sha256>" for what it retrieved or stored.
#   MODE: pasv (PASV, 227), epsv (EPSV, 229), port (PORT), eprt (EPRT)
#   OP:   retr (the file's bytes are hashed), stor (1 MiB of random bytes
#         are stored under FILE and hashed)
import ftplib
import hashlib
import io
import os
import sys


def main():
    host = sys.argv[1]
    ftp = ftplib.FTP()
    ftp.connect(host, 21, timeout=20)
    ftp.login()
    plain_sendport = ftp.sendport
    for case in sys.argv[2:]:
        mode, op, name = case.split(':')
        ftp.set_pasv(mode in ('pasv', 'epsv'))
        if mode == 'epsv':
            ftp.makepasv = lambda: ftplib.parse229(ftp.sendcmd('EPSV'), ftp.sock.getpeername())
        else:
            ftp.makepasv = ftplib.FTP.makepasv.__get__(ftp)
        # With an IPv4 control connection sendeprt sends family 1.
        ftp.sendport = ftp.sendeprt if mode == 'eprt' else plain_sendport
        h = hashlib.sha256()
        if op == 'retr':
            ftp.retrbinary('RETR ' + name, h.update)
        else:
            data = os.urandom(1 << 20)
            h.update(data)
            ftp.storbinary('STOR ' + name, io.BytesIO(data))
        print(case, h.hexdigest(), flush=True)
    ftp.quit()


main()
