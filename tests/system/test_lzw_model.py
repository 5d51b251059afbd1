"""LZW stream compression against a model written from the wire format alone.

The model below knows nothing of our C++ code: it keeps its table in a dict,
treats the output as one bit string and ships bytes the way the socket layer
does (a flush sends everything up to the byte that FLUSH's first bits
complete; a packet leaves by itself once 8183 bytes are waiting). lzwfilter
($KROV_LZWFILTER) runs our compressor and expander over stdin. For every
width 9..16 and both compressor variants, our compressed bytes must equal the
model's, the model must expand ours, and ours must expand the model's when it
arrives in random pieces.
"""

import os
import random
import subprocess
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
FILTER = os.environ.get("KROV_LZWFILTER") or os.path.join(HERE, "..", "..", "build", "lzwfilter")

CLEAR, FLUSH, FIRST = 256, 257, 258
OBUF_FULL = 8192 - 9  # bytes waiting that make a write flush by itself


def clamp_bits(bits):
    if bits == 0 or bits > 16:
        return 16
    return max(bits, 9)


class BitString:
    """Codes appended least significant bit first; `data` holds the
    completed bytes, `acc`/`nbits` the bits of the byte being filled."""

    def __init__(self):
        self.data = bytearray()
        self.acc = 0
        self.nbits = 0

    def put(self, code, width):
        self.acc |= code << self.nbits
        self.nbits += width
        while self.nbits >= 8:
            self.data.append(self.acc & 0xFF)
            self.acc >>= 8
            self.nbits -= 8


def model_compress(data, bits, every=0):
    """The bytes a compressing socket sends for `data`, written one byte at a
    time with a flush after every `every` bytes (0: only at the end)."""
    maxbits = clamp_bits(bits)
    out = BitString()
    width, nxt, prefix, table = 9, FIRST, None, {}
    sent = 0          # bytes of out.data that have left in packets
    started = False
    buffered = False  # an output buffer exists (something written since the last flush)

    def flush():
        nonlocal width, prefix, sent
        if prefix is not None:
            out.put(prefix, width)
            if nxt + 1 == 1 << width:
                width += 1
            prefix = None
        partial = out.nbits != 0
        before = len(out.data)
        out.put(FLUSH, width)
        sent = before + (1 if partial else 0)

    for i, byte in enumerate(data):
        buffered = True
        if not started:
            out.data += bytes((3, maxbits))
            started = True
        if prefix is None:
            prefix = byte
        elif (prefix, byte) in table:
            prefix = table[(prefix, byte)]
        else:
            table[(prefix, byte)] = nxt
            out.put(prefix, width)
            prefix = byte
            nxt += 1
            if nxt == 1 << width:
                width += 1
            if nxt + 1 == 1 << maxbits:
                out.put(prefix, width)
                if nxt + 1 == 1 << width:
                    width += 1
                out.put(CLEAR, width)
                width, nxt, prefix, table = 9, FIRST, None, {}
        if len(out.data) - sent >= OBUF_FULL:
            flush()
            buffered = False
        if every and (i + 1) % every == 0 and buffered:
            flush()
            buffered = False
    if buffered:
        flush()
    return bytes(out.data[:sent])


def model_expand(stream, stats=None):
    """The bytes a peer decodes from a whole compressed stream; `stats`, if
    given, counts the CLEAR and FLUSH codes seen."""
    if len(stream) < 2:
        return b""
    version, maxbits = stream[0], stream[1]
    if version != 3 or not 9 <= maxbits <= 16:
        raise ValueError("bad header %d %d" % (version, maxbits))
    out = bytearray()
    width, nxt, prefix, strings = 9, FIRST, None, {}
    acc = nbits = 0
    pos = 2

    def string(code):
        return bytes((code,)) if code < 256 else strings[code]

    while True:
        while nbits < width:
            if pos == len(stream):
                return bytes(out)
            acc |= stream[pos] << nbits
            pos += 1
            nbits += 8
        code = acc & ((1 << width) - 1)
        acc >>= width
        nbits -= width
        if code in (CLEAR, FLUSH) and stats is not None:
            stats[code] = stats.get(code, 0) + 1
        if code == CLEAR:
            width, nxt, prefix, strings = 9, FIRST, None, {}
            continue
        if code == FLUSH:
            prefix = None
            continue
        if code > nxt or (code == nxt and prefix is None):
            raise ValueError("code %d beyond the table (%d)" % (code, nxt))
        if prefix is None:
            out += string(code)
        elif code == nxt:
            s = string(prefix)
            strings[nxt] = s + s[:1]
            out += strings[nxt]
            nxt = code + 1
        else:
            s = string(code)
            out += s
            strings[nxt] = string(prefix) + s[:1]
            nxt += 1
        prefix = code
        if nxt + 1 == 1 << width:
            width += 1


def corpus(size, seed):
    """Text, noise, long runs and every byte value, mixed."""
    rng = random.Random(seed)
    words = [b"the ", b"packet ", b"radio ", b"station ", b"node ", b"\r\n", b"CQ ", b"73 ",
             b"mailbox ", b"forward ", b"de "]
    out = bytearray()
    while len(out) < size:
        kind = rng.randrange(4)
        if kind == 0:
            out += b"".join(rng.choice(words) for _ in range(300))
        elif kind == 1:
            out += rng.randbytes(700)
        elif kind == 2:
            out += bytes((rng.randrange(256),)) * rng.randrange(1, 4000)
        else:
            out += bytes(range(256))
    return bytes(out[:size])


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


class LzwModelTest(unittest.TestCase):
    # Flush spacing per width: never, rarely, every second byte, often, ...
    FLUSHES = {9: 0, 10: 4099, 11: 2, 12: 300, 13: 65536, 14: 17, 15: 0, 16: 2500}
    # Enough input that even the 16-bit table fills up and clears.
    SIZE = {16: 640 * 1024}

    @classmethod
    def setUpClass(cls):
        if not os.access(FILTER, os.X_OK):
            raise unittest.SkipTest("lzwfilter not built: " + FILTER)

    def run_filter(self, args, data):
        r = subprocess.run([FILTER] + args, input=data, capture_output=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        return r.stdout

    def test_model_sanity(self):
        # The model's own reading of the first bytes on the wire.
        self.assertEqual(model_compress(b"A", 9), bytes((3, 9, 65, 2)))
        self.assertEqual(model_expand(bytes((3, 9, 65, 2))), b"A")

    def test_every_width_and_variant_matches_the_model(self):
        for bits in range(9, 17):
            data = corpus(self.SIZE.get(bits, 256 * 1024), bits)
            every = self.FLUSHES[bits]
            want = model_compress(data, bits, every)
            stats = {}
            self.assertEqual(model_expand(want, stats), data, "model round trip, %d bits" % bits)
            self.assertGreater(stats.get(CLEAR, 0), 0, "precondition: the %d-bit table filled" % bits)
            for mode in ("compact", "fast"):
                with self.subTest(bits=bits, mode=mode, flush_every=every):
                    got = self.run_filter(["-c", "-b", str(bits), "-m", mode, "-f", str(every)], data)
                    if got != want:
                        i = first_difference(got, want)
                        self.fail("compressed stream differs at byte %d of %d/%d: ours %r model %r"
                                  % (i, len(got), len(want), got[i:i + 8], want[i:i + 8]))
                    self.assertEqual(model_expand(got), data)
            with self.subTest(bits=bits, direction="expand"):
                # Pieces of 1..7 bytes split codes anywhere; 1..5000 crosses buffers.
                for seed, maxchunk in ((bits, 7), (bits + 100, 5000)):
                    got = self.run_filter(["-d", "-s", str(seed), "-n", str(maxchunk)], want)
                    self.assertTrue(got == data, "expanded %d of %d bytes, first difference at %d"
                                    % (len(got), len(data), first_difference(got, data)))

    def test_requested_widths_outside_the_range(self):
        data = corpus(20000, 99)
        for bits in (0, 8, 17, -3):
            with self.subTest(bits=bits):
                got = self.run_filter(["-c", "-b", str(bits), "-f", "1000"], data)
                self.assertEqual(got, model_compress(data, bits, 1000))


if __name__ == "__main__":
    unittest.main()
