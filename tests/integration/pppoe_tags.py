"""What the scapy PPPoE peers of the tests (pppoe_peer.py, pppoefw_client.py)
share: the two ethertypes and the discovery tags, written and read by
hand so that neither comes from our own code."""
import struct

DISC, SESS = 0x8863, 0x8864


def tag(t, v):
    """One discovery tag: type, length, value."""
    return struct.pack("!HH", t, len(v)) + v


def tags(payload):
    """The tags of a discovery payload by type, the first of each type
    kept; a tag running past the payload is cut at its end."""
    out, i = {}, 0
    while i + 4 <= len(payload):
        t, n = struct.unpack("!HH", payload[i:i + 4])
        out.setdefault(t, payload[i + 4:i + 4 + n])
        i += 4 + n
    return out
