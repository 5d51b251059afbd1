"""Connected-mode AX.25 between two real stations back to back on a
lossless pty pair: one connects to the other's ttylink call, text goes both
ways through the console sessions, `ax25 status` shows the link in both of
its formats, and a disconnect ends the sessions on both sides."""

import itertools
import os
import re
import shutil
import tempfile
import time
import unittest

import direwolf

from krovtest import PROMPT, StationTest

STARTUP = """\
hostname {host}
ax25 mycall {call}
ax25 ttycall {call}-5
ax25 maxframe 7
ax25 t2 100
attach asy {dev} 0 ax25 tnc 4096 256 38400
start ax25
"""

# Lines end in CR on the link; on the console either end of line will do.
EOL = r"[\r\n]"
ESCAPE = "\x1d"    # the default escape key: back to the command session
_tags = itertools.count(1)


def command_session(st):
    """Switch the console to the command session and wait until it answers."""
    st.send(ESCAPE, end="")
    tag = "sync%d" % next(_tags)
    st.cmd("remark " + tag, r"\n%s\n" % tag)


def status_lines(st, arg=""):
    out = st.cmd(("ax25 status " + arg).strip())
    return out.split("\n", 1)[1][:-len(PROMPT)]


def masked(text):
    """Status text with the control block handles masked."""
    return re.sub(r"(?m)^[0-9a-f]{8} ", "HANDLE   ", text)


@unittest.skipUnless(shutil.which("socat"), "socat missing")
class BackToBackTest(StationTest):
    def setUp(self):
        tmp = tempfile.mkdtemp(prefix="krov-b2b-")
        self.addCleanup(shutil.rmtree, tmp, True)
        # Runs after socat ends and before the dump is removed.
        self.addCleanup(lambda: setattr(self, "frames", dump_frames(self.dump)))
        self.dump = os.path.join(tmp, "socat.log")
        dev_a, peer = self.socat_pair(tmp, hexdump=self.dump)
        dev_b = os.path.realpath(peer)[len("/dev/"):]
        self.a = self.station(startup=STARTUP.format(host="a.test", call="N0KRV", dev=dev_a))
        self.b = self.station(startup=STARTUP.format(host="b.test", call="N1TST", dev=dev_b))
        for st in (self.a, self.b):
            st.expect(re.escape(PROMPT))

    def run(self, result=None):
        before = len(result.failures) + len(result.errors) if result else 0
        r = super().run(result)
        if result and len(result.failures) + len(result.errors) > before:
            print("---- frames (-> from the caller) ----\n" + "\n".join(
                "%r" % f for f in getattr(self, "frames", [])))
        return r

    def test_connect_chat_status_disconnect(self):
        a, b = self.a, self.b
        a.send("connect tnc N1TST-5")
        a.expect(r"Trying N1TST-5 on port tnc\.\.\.\n")
        num_a = a.expect(r"AX25 session (\d+) connected to \S+\n").group(1)
        num_b = b.expect(r"\aIncoming AX25 session (\d+) from N0KRV on port tnc on ").group(1)
        a.expect(r"Welcome to TTY-Link at b\.test" + EOL)

        # Lines typed in each session arrive whole and in order; 40 lines of
        # 70 characters fill several windows of 7 frames each way.
        lines_a = ["A%02d " % i + "abcdefghij" * 6 + "..." + "%02d" % i for i in range(40)]
        lines_b = ["B%02d " % i + "0123456789" * 6 + "..." + "%02d" % i for i in range(40)]
        # One side at a time: on a pipe console the echo of typed keys and
        # received text would interleave.
        for line in lines_a:
            a.send(line)
        b.expect(re.escape(lines_a[-1]) + EOL, 30)
        for line in lines_b:
            b.send(line)
        a.expect(re.escape(lines_b[-1]) + EOL, 30)
        for st, lines in ((b, lines_a), (a, lines_b)):
            got = [l for l in re.split(EOL, st.text()) if l[:1] == lines[0][0] and l[1:3].isdigit()]
            # The sender's own echo shows the lines too: take the received copy.
            self.assertEqual(got[-len(lines):], lines)

        command_session(a)
        command_session(b)
        head = "&AXB     Snd-Q   Rcv-Q   Remote    Local     Iface  State\n"
        row = "HANDLE   %-8d%-8d%-10s%-10s%-7s%s\n"
        # Once the last acknowledgement is in, nothing waits on either
        # queue. Beside the link, each station lists its listener's block.
        for st, remote, local in ((a, "N1TST-5", "N0KRV"), (b, "N0KRV", "N1TST-5")):
            want = [head, row % (0, 0, remote, local, "tnc", "Connected")]
            got = until(lambda: links(status_lines(st)), lambda t: t == want)
            self.assertEqual(got, want)

        handle = re.search(r"(?m)^([0-9a-f]{8}) .*Connected$", status_lines(a)).group(1)
        detail = until(lambda: status_lines(a, handle), lambda t: "T1: stop" in t)
        lines = detail.splitlines(True)
        self.assertEqual(lines[0],
                         "&AXB     Local     Remote    Iface  RB V(S) V(R) Unack P Retry State\n")
        prefix = "%s %-9s %-9s %-6s %c%c" % (handle, "N0KRV", "N1TST-5", "tnc", " ", " ")
        m = re.fullmatch(re.escape(prefix) + r" ([ \d]{3}\d) ([ \d]{3}\d) 00/07 2 00/10 Connected\n",
                         lines[1])
        self.assertTrue(m, lines[1])
        self.assertTrue(all(0 <= int(v) <= 7 for v in m.groups()))
        self.assertRegex(lines[2], r"^srtt = \d+ mdev = \d+ T1: stop/\d+ ms; "
                                   r"T3: stop/0 ms; T4: \d+/300 sec\n$")
        self.assertEqual(len(lines), 3)

        # The caller hangs up: both sessions close normally, the link is gone.
        a.cmd("disconnect " + num_a)
        # The closing line is shown on each session's own screen.
        for st, num in ((a, num_a), (b, num_b)):
            st.send("session " + num)
            st.expect(r"AX25 session %s closed: Normal\n" % num, 20)
            st.send("")            # the key the closed session waits for
            command_session(st)
        for st in (a, b):
            self.assertEqual(links(status_lines(st)), [head])

        # On the wire: SABM/UA, I frames in bursts both ways, DISC/UA.
        frames = dump_frames(self.dump)
        kinds = [(f.dir, f.kind) for f in frames]
        self.assertEqual(kinds[:2], [("out", "SABM"), ("in", "UA")])
        self.assertEqual(kinds[-2:], [("out", "DISC"), ("in", "UA")])
        for d in ("out", "in"):
            self.assertIn([(d, "I")] * 2, [kinds[i:i + 2] for i in range(len(kinds) - 1)], d)


def dump_frames(path):
    """The AX.25 frames in socat's -x dump, in order, as direwolf.Frame
    ("out" is from the first station to the second)."""
    frames = []
    deframers = {">": direwolf.KissDeframer(), "<": direwolf.KissDeframer()}
    take = None
    try:
        with open(path, errors="replace") as f:
            for line in f:
                if line[:2] in ("> ", "< "):
                    take = line[0]
                elif take and line.strip():
                    for k in deframers[take].feed(bytes.fromhex(line.strip())):
                        if k[0] == 0:
                            frames.append(direwolf.Frame("out" if take == ">" else "in",
                                                         k[1:], len(frames)))
    except (OSError, ValueError):
        pass
    return frames


def links(status):
    """The lines of an `ax25 status` listing, handles masked, without the
    listener's block (one per station, always there after start ax25)."""
    rows = masked(status).splitlines(True)
    listening = [r for r in rows if re.fullmatch(r"HANDLE   0       0       \s*Listening\n", r)]
    assert len(listening) == 1, rows
    return [r for r in rows if r not in listening]


def until(get, ok, timeout=10.0):
    """get() until ok(result) or the time is up; the last result."""
    deadline = time.monotonic() + timeout
    while True:
        r = get()
        if ok(r) or time.monotonic() > deadline:
            return r
        time.sleep(0.2)


if __name__ == "__main__":
    unittest.main()
