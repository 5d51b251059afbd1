"""Connected-mode AX.25 of the real station against Dire Wolf, an
independent implementation, over a simulated 9600 baud radio channel (see
direwolf.py): Dire Wolf A is the station's KISS TNC, Dire Wolf B the far
station driven through its AGW interface, and a relay between the station's
pty and A logs (and may lose) every frame.

Covered: set-up in both directions (Dire Wolf's SABME is refused with DM and
its SABM accepted), 20 KB each way through the ttylink session, hang-up from
either side, recovery from lost I frames, flow control (the station says RNR
while its user does not read), and the end of a link whose far station
vanished (retries, then "Timeout")."""

import hashlib
import re
import shutil
import tempfile
import time
import unittest

import direwolf
from krovtest import PROMPT, StationTest

STARTUP = """\
hostname krov.test
ax25 mycall N0KRV
ax25 ttycall N0KRV-5
ax25 maxframe 7
ax25 t2 100
ax25 irtt 1000
attach asy {dev} 0 ax25 tnc 4096 256 9600
start ax25
"""
B_CONF = "MAXFRAME 7\nPACLEN 256\nFRACK 3\nRETRY 10\n"
# Lines end in CR on the link; on the console either end of line will do.
EOL = r"[\r\n]"
ESCAPE = "\x1d"                # the default escape key: back to the command session
WELCOME = b"Welcome to TTY-Link at krov.test\r"



def text_lines(tag, size):
    """Printable lines of 55 characters, about size bytes in all."""
    lines = []
    while sum(len(l) + 1 for l in lines) < size:
        i = len(lines)
        lines.append("%s%04d %s" % (tag, i, hashlib.sha256(b"%s%d" % (tag.encode(), i))
                                    .hexdigest()[:49]))
    return lines


def shown_lines(st, tag):
    """The lines of that tag shown on the station's console, in order; a
    "--More--" pause and its erasure are taken off the line after it."""
    rx = re.compile(re.escape(tag) + r"\d{4} [0-9a-f]{49}")
    return [l for l in re.split(EOL, st.text()) if rx.fullmatch(l)]


def longest_burst(frames, direction):
    """The most I frames sent one after another in that direction before
    the other side sent anything."""
    best = run = 0
    for f in frames:
        if f.dir != direction:
            run = 0
        elif f.kind == "I":
            run += 1
            best = max(best, run)
    return best


def digest(data):
    return hashlib.sha256(data).hexdigest()[:16]


@unittest.skipUnless(shutil.which("direwolf"), "direwolf missing")
class HarnessTest(unittest.TestCase):
    def test_a_frame_crosses_the_radio_channel(self):
        # Without this path every test below would fail for the harness.
        tmp = tempfile.mkdtemp(prefix="krov-lapb-")
        self.addCleanup(shutil.rmtree, tmp, True)
        link = direwolf.start_link(self, tmp)
        f = direwolf.ui_reaches_b(link)
        self.assertEqual((f.frm, f.to), ("N0KRV", "N1TST"))
        self.assertEqual([(x.dir, x.kind) for x in link.relay.frames()], [("out", "UI")])


@unittest.skipUnless(shutil.which("direwolf"), "direwolf missing")
class DireWolfLinkTest(StationTest):
    def setUp(self):
        tmp = tempfile.mkdtemp(prefix="krov-lapb-")
        self.addCleanup(shutil.rmtree, tmp, True)
        self.link = direwolf.start_link(self, tmp, b_extra=B_CONF)
        self.relay, self.agw = self.link.relay, self.link.agw
        self.agw.register("N1TST")
        self.st = self.station(startup=STARTUP.format(dev=self.link.dev))
        self.st.expect(re.escape(PROMPT))
        self.tags = 0

    def run(self, result=None):
        before = len(result.failures) + len(result.errors) if result else 0
        r = super().run(result)
        if result and len(result.failures) + len(result.errors) > before:
            direwolf.dump_links(self)
        return r

    # -- console --
    def command_session(self):
        """Switch the console to the command session and wait until it answers."""
        self.st.send(ESCAPE, end="")
        self.tags += 1
        self.st.cmd("remark sync%d" % self.tags, r"\nsync%d\n" % self.tags)

    def call_in(self):
        """B connects to the station's ttylink call; the session number."""
        self.agw.connect("N1TST", "N0KRV-5")
        num = self.st.expect(r"\aIncoming AX25 session (\d+) from N1TST on port tnc on ",
                             40).group(1)
        self.agw.wait_for(lambda f: f.kind == "C", 20)
        self.agw.wait_data("N0KRV-5", lambda g: g.startswith(WELCOME), 20)
        return num

    def show_session(self, num):
        """Make session num the one shown (from the command session)."""
        self.st.send("session " + num)
        # The command process makes the switch after the keyboard process
        # has read on: give it a moment before typing into the session.
        time.sleep(1)

    def wait_closed(self, num, reason, timeout=60):
        closed = r"AX25 session %s closed: %s\n" % (num, reason)
        # A session in flow mode may pause before its closing line.
        while self.st.expect(closed + "|--More--", timeout).group(0) == "--More--":
            self.st.send(" ", end="")
        self.st.send("")            # the key the closed session waits for
        self.command_session()
        self.assertNotRegex(self.st.cmd("ax25 status"), r"N1TST\s")

    def kinds(self, direction, since=0):
        return [f.kind for f in self.relay.frames(direction)[since:]]

    # -- tests --
    def test_far_station_calls_in_and_moves_20k_each_way(self):
        st = self.st
        num = self.call_in()
        # Dire Wolf asks for version 2.2 first; the station only speaks
        # modulo 8, refuses with DM, and takes the version 2.0 retry.
        setup = [(f.dir, f.kind) for f in self.relay.frames() if f.kind != "I"][:4]
        self.assertEqual(setup, [("in", "SABME"), ("out", "DM"), ("in", "SABM"), ("out", "UA")])
        sabme, dm = self.relay.frames()[:2]
        self.assertTrue(sabme.poll and dm.final and dm.src == "N0KRV-5")

        # Far station to the station: shown whole, in order, on the session.
        to_st = text_lines("b", 20 * 1024)
        self.agw.write("N1TST", "N0KRV-5", "".join(l + "\r" for l in to_st).encode())
        st.expect(re.escape(to_st[-1]) + EOL, 120)
        got = shown_lines(st, "b")
        self.assertEqual(digest("\n".join(got).encode()), digest("\n".join(to_st).encode()))
        self.assertEqual(got, to_st)

        # A file uploaded into the station's session, received by the far
        # station (upload fills whole frames; typed lines are tested below).
        m = self.agw.mark()
        from_st = text_lines("s", 20 * 1024)
        st.write("up.txt", "".join(l + "\n" for l in from_st))
        self.command_session()
        st.cmd("upload up.txt")
        self.show_session(num)
        want = "".join(l + "\r" for l in from_st).encode()
        data = self.agw.wait_data("N0KRV-5", lambda g: len(g) >= len(want), 150, m)
        self.assertEqual(digest(data), digest(want))
        self.assertEqual(data, want)
        # The station used its window: bursts of up to maxframe 7 frames.
        self.assertGreaterEqual(longest_burst(self.relay.frames(), "out"), 7, self.relay.trace())

        # The far station hangs up.
        n = len(self.relay.frames("out"))
        self.agw.disconnect("N1TST", "N0KRV-5")
        self.wait_closed(num, "Normal")
        # The station's UA answers the DISC; on busy cores the closing line
        # can reach the console before the relay has read the UA off the pty.
        before = {id(f) for f in self.relay.frames("out")[:n]}
        self.relay.wait_for(lambda f: f.dir == "out" and f.kind == "UA" and id(f) not in before, 10)
        self.assertIn("UA", self.kinds("out", n))
        self.agw.wait_for(lambda f: f.kind == "d", 20)

    def test_station_connects_out_recovers_lost_frames_and_hangs_up(self):
        st = self.st
        # Lose the 2nd and 6th I frames the station sends and the 3rd from B.
        out_rule = direwolf.drop_nth("out", "I", {2, 6})
        in_rule = direwolf.drop_nth("in", "I", {3})
        self.relay.drop = lambda f: out_rule(f) or in_rule(f)
        st.send("connect tnc N1TST")
        num = st.expect(r"AX25 session (\d+) connected to \S+\n", 40).group(1)
        self.assertEqual([(f.dir, f.kind) for f in self.relay.frames()][:2],
                         [("out", "SABM"), ("in", "UA")])
        self.agw.wait_for(lambda f: f.kind == "C" and b"N0KRV" in f.data, 20)

        from_st = text_lines("s", 1500)
        for line in from_st:
            st.send(line)
        want = "".join(l + "\r" for l in from_st).encode()
        data = self.agw.wait_data("N0KRV", lambda g: len(g) >= len(want), 90)
        self.assertEqual(data, want)

        to_st = text_lines("b", 3000)
        self.agw.write("N1TST", "N0KRV", "".join(l + "\r" for l in to_st).encode())
        st.expect(re.escape(to_st[-1]) + EOL, 90)
        self.assertEqual(shown_lines(st, "b"), to_st)

        self.assertEqual(len(self.relay.dropped), 3, self.relay.trace())
        for lost in self.relay.dropped:
            other = "in" if lost.dir == "out" else "out"
            later = [f for f in self.relay.frames() if f.time > lost.time]
            # The receiver rejected the next frame out of sequence, or the
            # sender polled when its timer ran out...
            self.assertTrue(any((f.dir == other and f.kind in ("REJ", "SREJ")) or
                                (f.dir == lost.dir and f.poll) for f in later),
                            "no recovery of %r\n%s" % (lost, self.relay.trace()))
            # ...and the frame went again with its sequence number.
            self.assertTrue(any(f.dir == lost.dir and f.kind == "I" and f.ns == lost.ns
                                and f.info == lost.info for f in later),
                            "no resend of %r\n%s" % (lost, self.relay.trace()))
        # The station itself rejected B's frame that followed the lost one,
        # unless that one was the last of its burst.
        self.assertTrue(any(f.dir == "out" and (f.kind == "REJ" or f.poll)
                            for f in self.relay.frames()), self.relay.trace())

        # The station hangs up.
        self.command_session()
        n = len(self.relay.frames("out"))
        st.cmd("disconnect " + num)
        self.agw.wait_for(lambda f: f.kind == "d", 20)
        self.assertEqual(self.kinds("out", n)[:1], ["DISC"])
        self.show_session(num)     # where the closing line is shown
        self.wait_closed(num, "Normal")

    def test_station_says_rnr_while_its_user_does_not_read(self):
        st = self.st
        num = self.call_in()
        # The session's display stops at "--More--": the session's client
        # blocks, the link's receive queue fills, the station is busy.
        self.command_session()
        st.cmd("session %s flow on" % num)
        self.show_session(num)
        to_st = text_lines("b", 14 * 1024)
        # The display counts line feeds: CR LF line ends page whether or
        # not the session turns a bare CR into a line feed.
        self.agw.write("N1TST", "N0KRV-5", "".join(l + "\r\n" for l in to_st).encode())
        st.expect("--More--", 60)
        rnr = self.relay.wait_for(lambda f: f.dir == "out" and f.kind == "RNR", 90)
        # While busy the station takes no new data: no RR from it before
        # the user reads again.
        time.sleep(3)
        n = len(self.relay.frames("out"))
        self.assertNotIn("RR", [f.kind for f in self.relay.frames("out")
                                if f.time > rnr.time])

        # The user reads again, a screenful per key: the station says RR
        # and the rest arrives.
        self.command_session()
        self.show_session(num)
        last = re.escape(to_st[-1]) + EOL
        deadline = time.monotonic() + 120
        while not re.search(last, st.text()):
            st.send(" ", end="")
            st.expect("--More--|" + last, max(1.0, deadline - time.monotonic()))
        self.assertEqual(shown_lines(st, "b"), to_st)
        self.assertIn("RR", self.kinds("out", n))
        self.agw.disconnect("N1TST", "N0KRV-5")
        self.wait_closed(num, "Normal")

    def test_link_to_a_vanished_station_times_out(self):
        st = self.st
        st.cmd("ifconfig tnc ax25 retries 3")
        st.cmd("ifconfig tnc ax25 maxwait 1500")
        st.send("connect tnc N1TST")
        num = st.expect(r"AX25 session (\d+) connected to \S+\n", 40).group(1)
        self.agw.wait_for(lambda f: f.kind == "C", 20)
        # The far station goes off the air; the station has a frame to send.
        self.relay.cut = True
        n = len(self.relay.frames("out"))
        st.send("anybody there?")
        st.expect(r"AX25 session %s closed: Timeout\n" % num, 60)
        # The DM may still be on its way through the serial port.
        self.relay.wait_for(lambda f: f.dir == "out" and f.kind == "DM", 10)
        after = self.relay.frames("out")[n:]
        first = next(i for i, f in enumerate(after) if f.kind == "I")
        # Three polls (retries 3), then DM ends the link.
        polls = [f for f in after[first + 1:] if f.poll]
        self.assertEqual(len(polls), 3, self.relay.trace())
        self.assertEqual(after[-1].kind, "DM", self.relay.trace())
        self.assertTrue(after[-1].final)
        st.send("")
        self.command_session()
        self.assertNotRegex(st.cmd("ax25 status"), r"N1TST\s")


if __name__ == "__main__":
    unittest.main()
