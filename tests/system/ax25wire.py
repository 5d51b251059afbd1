"""Wire helpers shared by the system tests that speak AX.25 themselves:
addresses, the HDLC FCS, KISS framing, and sockets inside a namespace."""

import ctypes
import os
import threading

FEND, FESC, TFEND, TFESC = 0xC0, 0xDB, 0xDC, 0xDD


def fcs16(data):
    """HDLC FCS-16 (RFC 1662), computed bit by bit, not by table."""
    f = 0xFFFF
    for c in data:
        f ^= c
        for _ in range(8):
            f = (f >> 1) ^ 0x8408 if f & 1 else f >> 1
    f ^= 0xFFFF
    return bytes([f & 0xFF, f >> 8])


def addr(call, ssid=0, last=False):
    return bytes(ord(c) << 1 for c in call.ljust(6)) + bytes([0x60 | (ssid << 1) | (1 if last else 0)])


def in_netns(ns, fn):
    """Runs fn() in a thread that entered network namespace ns; sockets it
    makes stay in that namespace."""
    out = {}

    def body():
        libc = ctypes.CDLL(None, use_errno=True)
        fd = os.open("/run/netns/" + ns, os.O_RDONLY)
        try:
            if libc.setns(fd, 0x40000000) != 0:  # CLONE_NEWNET
                raise OSError(ctypes.get_errno(), "setns")
        finally:
            os.close(fd)
        out["v"] = fn()

    t = threading.Thread(target=body)
    t.start()
    t.join(10)
    return out["v"]


def kiss(frame):
    out = bytearray([FEND, 0])
    for c in frame:
        if c == FEND:
            out += bytes([FESC, TFEND])
        elif c == FESC:
            out += bytes([FESC, TFESC])
        else:
            out.append(c)
    out.append(FEND)
    return bytes(out)


def unkiss(buf):
    """Complete data frames in buf (bytes), and what is left over."""
    frames = []
    while True:
        start = buf.find(bytes([FEND]))
        if start < 0:
            return frames, b""
        end = buf.find(bytes([FEND]), start + 1)
        if end < 0:
            return frames, buf[start:]
        body = buf[start + 1:end]
        buf = buf[end:]
        if not body or body[0] & 0x0F != 0:
            continue
        fr = body[1:].replace(bytes([FESC, TFEND]), bytes([FEND]))
        frames.append(fr.replace(bytes([FESC, TFESC]), bytes([FESC])))
