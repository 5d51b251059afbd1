"""A far NET/ROM node for tests and benchmarks: just enough LAPB (UA, an RR
for every I frame, answers to polls) and NET/ROM transport (accepting a
connect request, acknowledging information frames in order, acknowledging
a disconnect) to sink what a station sends over a KISS pseudo-terminal.
`lose` (a set of transport sequence numbers) makes it ignore the first copy
of those information frames and ask for them again with a NAK."""

import os
import select
import time

import direwolf


def call(text):
    c, _, s = text.partition("-")
    return bytes(ord(x) << 1 for x in c.ljust(6)) + bytes([0x60 | (int(s or 0) << 1)])


ME, PEER = call("N9PY"), call("N0KRV")


class FarNode:
    """LAPB and NET/ROM transport just far enough to sink a bulk upload."""

    def __init__(self, fd):
        self.fd, self.de = fd, direwolf.KissDeframer()
        self.vr = self.vs = 0
        self.data = bytearray()
        self.nr_rx = 0
        self.circ = None
        self.lose = set()
        self.naks = []
        self.naksent = False
        self.held = {}
        self.got_seqs = []

    def send(self, ctl, info=b"", cmd=False):
        dst = bytearray(PEER)
        src = bytearray(ME)
        if cmd:
            dst[6] |= 0x80
        else:
            src[6] |= 0x80
        src[6] |= 1
        f = bytes(dst) + bytes(src) + bytes([ctl]) + info
        os.write(self.fd, b"\xc0\x00" + direwolf.kiss_escape(f) + b"\xc0")

    def send_i(self, pid, info):
        self.send((self.vr << 5) | (self.vs << 1), bytes([pid]) + info, cmd=True)
        self.vs = (self.vs + 1) & 7

    def netrom(self, dg):
        if len(dg) < 20:
            return
        t = dg[15:]
        op = t[4] & 0x0F
        hdr = call("N9PY")[:6] + bytes([0x60]) + call("N0KRV")[:6] + bytes([0x61]) + b"\x07"
        if op == 1:  # connect request: accept with window 4
            self.circ = (t[0], t[1])
            self.nr_rx = 0
            self.send_i(0xCF, hdr + bytes([t[0], t[1], 5, 5, 2, min(4, t[5])]))
        elif op == 5 and self.circ:
            self.got_seqs.append(t[2])
            if t[2] in self.lose:
                self.lose.discard(t[2])
                return
            flags = 0
            ahead = (t[2] - self.nr_rx) & 0xFF
            if ahead < 4:
                self.held.setdefault(t[2], t[5:])
            if self.nr_rx in self.held:
                while self.nr_rx in self.held:
                    self.data += self.held.pop(self.nr_rx)
                    self.nr_rx = (self.nr_rx + 1) & 0xFF
                self.naksent = False
            elif ahead and ahead < 4 and not self.naksent:
                # A gap: ask once for the frame we expect, keep the rest.
                self.naks.append(self.nr_rx)
                self.naksent = True
                flags = 0x40
            self.send_i(0xCF, hdr + bytes([self.circ[0], self.circ[1], 0, self.nr_rx, 6 | flags]))
        elif op == 3 and self.circ:
            self.send_i(0xCF, hdr + bytes([self.circ[0], self.circ[1], 0, 0, 4]))

    def frame(self, raw):
        if len(raw) < 15 or raw[0:6] != ME[:6]:
            return
        c = raw[14]
        if c & 1 == 0:
            ns = (c >> 1) & 7
            if ns == self.vr:
                self.vr = (self.vr + 1) & 7
                pid, info = raw[15], raw[16:]
                if pid == 0xF0:
                    self.data += info
                elif pid == 0xCF:
                    self.netrom(info)
            self.send(0x01 | (self.vr << 5))
        elif c & ~0x10 == 0x2F:  # SABM
            self.vr = self.vs = 0
            self.send(0x63 | (c & 0x10))
        elif c & ~0x10 == 0x43:  # DISC
            self.send(0x63 | (c & 0x10))
        elif c & 3 == 1 and c & 0x10:  # a poll: answer it
            self.send(0x01 | (self.vr << 5) | 0x10)

    def pump(self, until, timeout):
        deadline = time.monotonic() + timeout
        while not until() and time.monotonic() < deadline:
            r, _, _ = select.select([self.fd], [], [], 0.2)
            if r:
                for k in self.de.feed(os.read(self.fd, 65536)):
                    if k and k[0] == 0:
                        self.frame(k[1:])


