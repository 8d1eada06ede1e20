#!/usr/bin/python3
"""Recomputes every CHAP-MD5 Response of a capture from what tshark reads.

usage: chap_check.py TSHARK CAPTURE NAME=SECRET...

Each Response answers the latest Challenge with its identifier from the
other end (a Challenge's Name is the challenger's, a Response's the
responder's). The Response value must be MD5(identifier, the responder's
secret, the challenge value), RFC 1994. Prints "verified N" and exits 0
when all N Responses match; exits 1 at the first mismatch.
"""
import hashlib
import subprocess
import sys


def unhex(field):
    return bytes.fromhex(field.replace(":", ""))


def main():
    tshark, capture = sys.argv[1], sys.argv[2]
    secrets = dict(arg.split("=", 1) for arg in sys.argv[3:])
    out = subprocess.run(
        [tshark, "-n", "-r", capture, "-Y", "chap", "-T", "fields", "-E", "occurrence=f",
         "-e", "chap.code", "-e", "chap.identifier", "-e", "chap.value", "-e", "chap.name"],
        check=True, capture_output=True, text=True).stdout
    challenges = []
    verified = 0
    for line in out.splitlines():
        code, ident, value, name = (line.split("\t") + ["", "", "", ""])[:4]
        if code == "1":
            challenges.append((int(ident, 0), unhex(value), name))
        elif code == "2":
            ident = int(ident, 0)
            match = [c for c in challenges if c[0] == ident and c[2] != name]
            if not match:
                print(f"response {ident} of {name}: no challenge")
                return 1
            want = hashlib.md5(bytes([ident]) + secrets[name].encode() + match[-1][1]).digest()
            if want != unhex(value):
                print(f"response {ident} of {name}: {unhex(value).hex()} != {want.hex()}")
                return 1
            verified += 1
    print(f"verified {verified}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
