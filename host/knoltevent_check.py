#!/usr/bin/python3
"""Independent reader of the module's event records, for the tests.

Reads a file of records as the daemon reads them from "knolt" (each one
the 20-byte header and its payload) and prints one line per record:
"CLASS NUMBER #CODE: ELEMENTS". Exits 1 with a message on the first
record that breaks the format: header bytes that must be zero, a length
that runs past the file, a payload that does not start with the code, an
element cut short, an unknown tag, a text without its NUL.
"""
import struct
import sys


def fail(msg):
    print("knoltevent_check: " + msg)
    sys.exit(1)


def text_of(raw):
    out = ""
    for b in raw:
        if b in (0x22, 0x5C):
            out += "\\" + chr(b)
        elif 0x20 <= b < 0x7F:
            out += chr(b)
        else:
            out += "\\x%02x" % b
    return '"' + out + '"'


def elements(p):
    out, at = [], 0
    while at < len(p):
        tag = p[at]
        at += 1
        rest = p[at:]
        if tag in (0, 3, 4, 6, 8, 9):
            size = {0: 4, 3: 4, 4: 6, 6: 16, 8: 1, 9: 2}[tag]
            if len(rest) < size:
                fail("element of tag %d cut short" % tag)
            v = rest[:size]
            if tag == 0:
                out.append("u32 %d" % struct.unpack(">I", v)[0])
            elif tag == 3:
                out.append("ip4 " + ".".join(str(b) for b in v))
            elif tag == 4:
                out.append("mac " + ":".join("%02x" % b for b in v))
            elif tag == 6:
                out.append("ip6 " + ":".join("%x" % g for g in struct.unpack(">8H", v)))
            elif tag == 8:
                out.append("u8 %d" % v[0])
            else:
                out.append("u16 %d" % struct.unpack(">H", v)[0])
            at += size
        elif tag in (1, 2):
            if len(rest) < 2:
                fail("length of tag %d cut short" % tag)
            (n,) = struct.unpack(">H", rest[:2])
            if len(rest) < 2 + n:
                fail("value of tag %d cut short" % tag)
            v = rest[2:2 + n]
            if tag == 2:
                out.append("bytes " + " ".join("%02x" % b for b in v))
            else:
                if n < 1 or v[-1] != 0:
                    fail("text without its NUL")
                out.append("text " + text_of(v[:-1]))
            at += 2 + n
        else:
            fail("unknown tag %d" % tag)
    return out


def main():
    data = open(sys.argv[1], "rb").read()
    at = 0
    while at < len(data):
        hdr = data[at:at + 20]
        if len(hdr) < 20:
            fail("header cut short")
        if any(hdr[0:8]) or any(hdr[10:12]) or any(hdr[16:20]):
            fail("header bytes that must be zero are set")
        (length,) = struct.unpack(">I", hdr[12:16])
        payload = data[at + 20:at + 20 + length]
        if len(payload) != length:
            fail("length runs past the records")
        if length > 1004:
            fail("payload longer than 1004 bytes")
        if length < 5 or payload[0] != 0:
            fail("payload does not start with the code")
        (code,) = struct.unpack(">I", payload[1:5])
        line = "%s %d #%d" % (chr(hdr[8]), hdr[9], code)
        el = elements(payload[5:])
        if el:
            line += ": " + ", ".join(el)
        print(line)
        at += 20 + length


main()
