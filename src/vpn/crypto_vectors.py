#!/usr/bin/python3
"""Writes the digest, HMAC, cipher and AES-GCM vectors that the vpn tests
check our code against: OpenSSL (through Python's hashlib and hmac,
python3-cryptography, and `openssl enc` for single DES) is the oracle.

One row per line, fields separated by blanks, bytes in hex ("-" for none),
splits as comma-separated piece lengths:
  D alg msg splits digest
  M alg key msg splits mac
  C env enc key iv in splits out      (enc 1: in is plain; 0: in is cipher)
  G key iv aad ct tag result pt       (result 0 or -18; pt all zero on -18)
"""
import hashlib
import hmac
import random
import subprocess
import sys

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import TripleDES
except ImportError:
    TripleDES = algorithms.TripleDES


def h(b):
    return b.hex() if b else "-"


def splits(rng, n):
    out = []
    while n > 0:
        k = min(n, rng.choice([1, 3, 15, 16, 17, 55, 63, 64, 65, 127, 128, 129, rng.randint(1, 700)]))
        out.append(k)
        n -= k
    return ",".join(map(str, out)) if out else "-"


def lengths(rng, upto, count):
    return list(range(0, 131)) + [rng.randint(0, upto) for _ in range(count)] + [upto]


def des_cbc(key, iv, data, enc):
    args = ["openssl", "enc", "-des-cbc", "-K", key.hex(), "-iv", iv.hex(), "-provider", "legacy",
            "-provider", "default"]
    if not enc:
        args.append("-d")
    return subprocess.run(args, input=data, stdout=subprocess.PIPE, check=True).stdout


def cbc_like(env, key, iv, data, enc):
    if env == "DES":
        return des_cbc(key, iv, data, enc)
    if env == "DES3":
        alg, mode, block = TripleDES(key), modes.CBC(iv), 64
    elif env == "AES128_ECB":
        alg, mode, block = algorithms.AES(key), modes.ECB(), 128
    else:
        alg, mode, block = algorithms.AES(key), modes.CBC(iv), 128
    c = Cipher(alg, mode)
    if enc:
        p = padding.PKCS7(block).padder()
        e = c.encryptor()
        return e.update(p.update(data) + p.finalize()) + e.finalize()
    d = c.decryptor()
    u = padding.PKCS7(block).unpadder()
    return u.update(d.update(data) + d.finalize()) + u.finalize()


def main():
    out_path, seed = sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 90
    rng = random.Random(seed)
    rows = []
    for alg in ["md5", "sha1", "sha256", "sha384", "sha512"]:
        for n in lengths(rng, 2000, 60):
            msg = rng.randbytes(n)
            rows.append(f"D {alg} {h(msg)} {splits(rng, n)} {hashlib.new(alg, msg).hexdigest()}")
        for n in lengths(rng, 2000, 60):
            msg = rng.randbytes(n)
            key = rng.randbytes(rng.choice([0, 1, 20, 63, 64, 65, 127, 128, 129, rng.randint(0, 200)]))
            rows.append(f"M {alg} {h(key)} {h(msg)} {splits(rng, n)} {hmac.new(key, msg, alg).hexdigest()}")
    envs = {"AES128": (16, 16), "AES192": (24, 16), "AES256": (32, 16), "AES128_ECB": (16, 16), "DES": (8, 8),
            "DES3": (24, 8)}
    for env, (klen, ivlen) in envs.items():
        for n in [0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33] + [rng.randint(0, 2000) for _ in range(12)]:
            key, iv, msg = rng.randbytes(klen), rng.randbytes(ivlen), rng.randbytes(n)
            ct = cbc_like(env, key, iv, msg, True)
            assert cbc_like(env, key, iv, ct, False) == msg
            rows.append(f"C {env} 1 {h(key)} {h(iv)} {h(msg)} {splits(rng, len(msg))} {h(ct)}")
            rows.append(f"C {env} 0 {h(key)} {h(iv)} {h(ct)} {splits(rng, len(ct))} {h(msg)}")
    for i in range(40):
        key, iv = rng.randbytes(16), rng.randbytes(12)
        aad, msg = rng.randbytes(rng.choice([0, 1, 16, 20, rng.randint(0, 100)])), rng.randbytes(rng.randint(0, 1500))
        sealed = AESGCM(key).encrypt(iv, msg, aad or None)
        ct, tag = sealed[:-16], sealed[-16:]
        rows.append(f"G {h(key)} {h(iv)} {h(aad)} {h(ct)} {h(tag)} 0 {h(msg)}")
        # Tampered: a bit of the tag, the IV, the additional data or the text.
        what = i % 4
        t, v, a, c = bytearray(tag), bytearray(iv), bytearray(aad), bytearray(ct)
        if what == 0 or (what == 2 and not a) or (what == 3 and not c):
            t[rng.randrange(16)] ^= 1 << rng.randrange(8)
        elif what == 1:
            v[rng.randrange(12)] ^= 1 << rng.randrange(8)
        elif what == 2:
            a[rng.randrange(len(a))] ^= 1 << rng.randrange(8)
        else:
            c[rng.randrange(len(c))] ^= 1 << rng.randrange(8)
        rows.append(f"G {h(key)} {h(bytes(v))} {h(bytes(a))} {h(bytes(c))} {h(bytes(t))} -18 {h(bytes(len(c)))}")
    with open(out_path + ".tmp", "w") as f:
        f.write("\n".join(rows) + "\n")
    import os
    os.replace(out_path + ".tmp", out_path)


main()
