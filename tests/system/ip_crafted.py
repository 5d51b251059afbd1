"""Writes malformed IPv4 packets into a TUN device from the host side.

    ip_crafted.py DEV SRC DST

Run inside the namespace that holds DEV. The packets are built with scapy
and sent through a packet socket bound to DEV, so the host stack neither
checks nor repairs them: each reaches the station's TUN reader as written.
Exits 0 when every packet was sent.
"""

import random
import socket
import struct
import sys
import time

from scapy.all import ICMP, IP, IPOption, Raw, UDP, fragment  # noqa: F401

ETH_P_IP = 0x0800


def set_cksum(hdr):
    hdr = bytearray(hdr)
    hdr[10:12] = b"\0\0"
    s = 0
    for i in range(0, len(hdr) - 1, 2):
        s += (hdr[i] << 8) | hdr[i + 1]
    if len(hdr) % 2:
        s += hdr[-1] << 8
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    hdr[10:12] = struct.pack("!H", ~s & 0xffff)
    return bytes(hdr)


def packets(src, dst):
    echo = bytes(IP(src=src, dst=dst, id=100) / ICMP(id=7, seq=1) / (b"x" * 32))
    out = []

    def mutate(name, fn, fix=True):
        p = bytearray(echo)
        fn(p)
        ihl = (p[0] & 0xf) * 4
        if fix and 20 <= ihl <= len(p):
            p[:ihl] = set_cksum(p[:ihl])
        out.append((name, bytes(p)))

    mutate("version 6", lambda p: p.__setitem__(0, 0x65))
    mutate("version 0", lambda p: p.__setitem__(0, 0x05))
    mutate("ihl 4", lambda p: p.__setitem__(0, 0x44))
    mutate("ihl 0", lambda p: p.__setitem__(0, 0x40))
    mutate("ihl 15 without options", lambda p: p.__setitem__(0, 0x4f))
    mutate("length beyond data", lambda p: p.__setitem__(slice(2, 4), struct.pack("!H", 2000)))
    mutate("length below header", lambda p: p.__setitem__(slice(2, 4), struct.pack("!H", 12)))
    mutate("length zero", lambda p: p.__setitem__(slice(2, 4), b"\0\0"))
    mutate("bad header checksum", lambda p: p.__setitem__(10, p[10] ^ 0x5a), fix=False)
    mutate("bad icmp checksum", lambda p: p.__setitem__(22, p[22] ^ 0xff))
    mutate("ttl 0 for us", lambda p: p.__setitem__(8, 0))
    out.append(("truncated 10 bytes", echo[:10]))
    out.append(("one byte", b"\x45"))
    out.append(("icmp header cut short", set_cksum(
        bytes(IP(src=src, dst=dst, proto=1, len=24)) [:20]) + b"\x08\0\0\0"))

    # Options: zero length, longer than the header, record route without
    # room, a two-byte source route, an unterminated option.
    def with_opts(opts, name):
        ihl = 5 + (len(opts) + 3) // 4
        opts = opts + b"\0" * (ihl * 4 - 20 - len(opts))
        body = bytes(ICMP(id=7, seq=2) / (b"o" * 8))
        hdr = struct.pack("!BBHHHBBH4s4s", 0x40 | ihl, 0, ihl * 4 + len(body), 200, 0, 64, 1, 0,
                          socket.inet_aton(src), socket.inet_aton(dst)) + opts
        out.append((name, set_cksum(hdr) + body))

    with_opts(b"\x07\x00\x04\x00", "option length 0")
    with_opts(b"\x07\x28\x04\x00", "option longer than header")
    with_opts(b"\x07\x07\x08" + b"\0\0\0\0", "record route full")
    with_opts(b"\x07\x07\x02" + b"\0\0\0\0", "record route pointer 2")
    with_opts(b"\x83\x02", "loose source route length 2")
    with_opts(b"\x89\x03\x04", "strict source route too short")
    with_opts(b"\x44", "unterminated timestamp option")
    with_opts(b"\x01" * 40, "forty no-ops")

    # Fragments: overlapping, duplicated, beyond 65535, tiny, a flood of ids.
    data = bytes(ICMP(id=7, seq=3) / (b"F" * 200))
    def frag(ident, off, mf, payload, total=None):
        flags = (0x2000 if mf else 0) | (off // 8)
        hdr = struct.pack("!BBHHHBBH4s4s", 0x45, 0, total or 20 + len(payload), ident, flags, 64,
                          1, 0, socket.inet_aton(src), socket.inet_aton(dst))
        return set_cksum(hdr) + payload
    out.append(("overlap 1", frag(300, 0, True, data[:96])))
    out.append(("overlap 2", frag(300, 64, True, data[64:160])))
    out.append(("overlap dup", frag(300, 64, True, data[64:160])))
    out.append(("overlap inner", frag(300, 8, True, data[8:24])))
    out.append(("overlap last", frag(300, 152, False, data[152:])))
    out.append(("offset at the limit", frag(301, 65528, False, b"z" * 64)))
    out.append(("offset max with mf", frag(302, 65528, True, b"z" * 8)))
    out.append(("zero-length fragment", frag(303, 8, True, b"")))
    for i in range(100):
        out.append(("id flood %d" % i, frag(1000 + i, 8, True, b"q" * 64)))

    # Unknown protocol, UDP to a closed port, and a broadcast destination.
    out.append(("protocol 253", set_cksum(bytes(IP(src=src, dst=dst, proto=253) / b"abc"))))
    out.append(("udp closed port", bytes(IP(src=src, dst=dst) / UDP(sport=9, dport=9) / b"u")))
    out.append(("broadcast", bytes(IP(src=src, dst="255.255.255.255") / ICMP())))
    out.append(("from broadcast", bytes(IP(src="255.255.255.255", dst=dst) / ICMP())))

    rnd = random.Random(4711)
    for i in range(300):
        n = rnd.randrange(1, 120)
        p = bytearray(rnd.getrandbits(8) for _ in range(n))
        if n >= 20 and rnd.random() < 0.7:
            p[0] = 0x40 | rnd.choice((5, 5, 5, 6, 15, 3))
            p[12:16] = socket.inet_aton(src)
            p[16:20] = socket.inet_aton(dst)
            if rnd.random() < 0.5:
                ihl = (p[0] & 0xf) * 4
                if 20 <= ihl <= n:
                    p[:ihl] = set_cksum(p[:ihl])
        out.append(("random %d" % i, bytes(p)))
    return out


def main():
    dev, src, dst = sys.argv[1:4]
    s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_IP))
    s.bind((dev, ETH_P_IP))
    sent = 0
    for name, p in packets(src, dst):
        try:
            s.sendto(p, (dev, ETH_P_IP))
            sent += 1
        except OSError as e:
            print("%s: %s" % (name, e))
            return 1
        # The device queue is short; give the station time to read.
        if sent % 20 == 0:
            time.sleep(0.02)
    print("sent %d" % sent)
    return 0


if __name__ == "__main__":
    sys.exit(main())
