"""Mic-E frames for the decoder comparison and the benchmark: every
standard message code, both hemispheres, every longitude band and its
offset, speeds and courses in both encodings, altitude and telemetry
extensions, and frames with bad digits. Deterministic (seeded)."""

import random

from ax25wire import addr

SYMBOLS = [("/", ">"), ("/", "["), ("/", "k"), ("/", "j"), ("\\", "u"), ("/", "-"), ("D", "&")]


def dest_chars(lat, msg, north, offset, west):
    """lat: six digits (DDMMmm); msg: three bits A, B, C."""
    bits = list(msg) + [north, offset, west]
    return "".join(chr(ord("P") + d) if b else str(d) for d, b in zip(lat, bits))


def info_bytes(lon_deg, lon_min, lon_hun, speed, course, sym, rng, ext=""):
    offset = lon_deg < 10 or lon_deg >= 100
    if lon_deg < 10:
        d = lon_deg + 90
    elif lon_deg < 100:
        d = lon_deg
    elif lon_deg < 110:
        d = lon_deg - 20
    else:
        d = lon_deg - 100
    m = lon_min + 60 if lon_min < 10 else lon_min
    sp, dc, se = speed // 10, (speed % 10) * 10 + course // 100, course % 100
    if sp < 20 and rng.random() < 0.3:
        sp += 80  # the other speed encoding
    if course < 400 and dc % 10 < 4 and rng.random() < 0.3:
        dc += 4   # radios that add 4 to the course hundreds
    body = bytes([0x60, d + 28, m + 28, lon_hun + 28, sp + 28, dc + 28, se + 28,
                  ord(sym[1]), ord(sym[0])])
    return body + ext.encode("latin-1"), offset


def frame(src, dest6, info, ssid=0):
    return addr(dest6, 0) + addr(src, ssid, True) + b"\x03\xf0" + info


def b91(n, width):
    out = ""
    for _ in range(width):
        out = chr(33 + n % 91) + out
        n //= 91
    return out


def good_frames(n, seed=1):
    """(frame bytes, expected dict) pairs."""
    rng = random.Random(seed)
    out = []
    for i in range(n):
        msg = ((i >> 0) & 1, (i >> 1) & 1, (i >> 2) & 1)  # every code in turn
        north = (i >> 3) & 1
        west = (i >> 4) & 1
        latd, latm, lath = rng.randrange(0, 90), rng.randrange(0, 60), rng.randrange(0, 100)
        lat = [latd // 10, latd % 10, latm // 10, latm % 10, lath // 10, lath % 10]
        band = i % 4
        lond = [rng.randrange(0, 10), rng.randrange(10, 100), rng.randrange(100, 110),
                rng.randrange(110, 180)][band]
        lonm, lonh = rng.randrange(0, 60), rng.randrange(0, 100)
        speed = rng.choice([0, 1, 9, 10, 55, 99, 150, 199, 200, 420, 799, rng.randrange(0, 800)])
        course = rng.choice([0, 1, 90, 99, 100, 180, 270, 359, 360, rng.randrange(0, 361)])
        sym = SYMBOLS[i % len(SYMBOLS)]
        ext = ["", ">", "]\"4T}", "`\"4(}hello", "]=" + b91(10000 + i, 3) + "}", "'1F2A", "`0102030405 text"][i % 7]
        info, offset = info_bytes(lond, lonm, lonh, speed, course, sym, rng, ext)
        dest = dest_chars(lat, msg, north, offset, west)
        exp = {"lat": (latd + (latm + lath / 100) / 60) * (1 if north else -1),
               "lon": (lond + (lonm + lonh / 100) / 60) * (-1 if west else 1),
               "speed": speed, "course": course, "table": sym[0], "code": sym[1],
               "msg": 7 - (4 * msg[0] + 2 * msg[1] + msg[2])}
        out.append((frame("N%dMIC" % (i % 10), dest, info, i % 16), exp))
    return out


def bad_frames(seed=2):
    """Frames no decoder should take as a position."""
    rng = random.Random(seed)
    good = good_frames(40, seed + 10)
    out = []
    for i, (f, _) in enumerate(good):
        f = bytearray(f)
        kind = i % 8
        if kind == 0:
            f[2] = ord(":") << 1           # latitude minute tens digit 10
        elif kind == 1:
            f[2] = ord("6") << 1           # latitude minutes 6x
        elif kind == 2:
            f[0] = ord("9") << 1; f[1] = ord("5") << 1  # latitude 95 degrees
        elif kind == 3:
            f[16 + 2] = 28 + 75            # longitude minutes 75
        elif kind == 4:
            f[16 + 3] = 28 + 100 + rng.randrange(0, 20)  # hundredths over 99
        elif kind == 5:
            f[16 + 1] = 20                 # below the 28 offset
        elif kind == 6:
            f = f[:16 + 6]                 # information field cut short
        else:
            f[3] = ord("?") << 1           # latitude digit 15
        out.append(bytes(f))
    return out


def hexline(f):
    return " ".join("%02x" % b for b in f)
