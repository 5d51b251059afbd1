"""The trace and strace commands on a fresh station (only loopback and
encap exist): listings, flag words, trace files and the refusals."""

import os
import re
import unittest

from krovtest import StationTest, PROMPT


class TraceTest(StationTest):
    def run_lines(self, st, cases):
        for line, text in cases:
            out = st.cmd(line)
            self.assertEqual(out, line + "\n" + text + PROMPT, line)

    def test_listing_flag_words_and_refusals(self):
        st = self.station(startup="")
        st.expect(re.escape(PROMPT))
        self.run_lines(st, (
            ("trace", "loopback: tracing off\nencap: tracing off\n"),
            ("trace nosuch", 'Interface "nosuch" unknown\n'),
            ("trace nosuch input", 'Interface "nosuch" unknown\n'),
            ("trace loopback in", "loopback: input (headers only)\n"),
            ("trace loopback -b", "loopback: input - no broadcasts (headers only)\n"),
            ("trace loopback hex", "loopback: input - no broadcasts (Hex/ASCII dump)\n"),
            ("trace loopback -hex", "loopback: input - no broadcasts (ASCII dump)\n"),
            ("trace loopback 2311", "loopback: input output (Monitoring) Raw output\n"),
            ("trace loopback 1011", "loopback: input output - no broadcasts (headers only)\n"),
            ("trace ENCAP raw", "encap: (headers only) Raw output\n"),
            ("trace", "loopback: input output - no broadcasts (headers only)\n"
                      "encap: (headers only) Raw output\n"),
            ("trace loopback 0", "loopback: tracing off\n"),
        ))

    def test_trace_file_is_opened_and_dropped(self):
        st = self.station(startup="")
        st.expect(re.escape(PROMPT))
        self.run_lines(st, (
            ("trace encap 11 encap.trc", "encap: input output (headers only) trace file: encap.trc\n"),
            ("trace encap", "encap: input output (headers only) trace file: encap.trc\n"),
        ))
        self.assertTrue(os.path.exists(st.path("encap.trc")))
        self.run_lines(st, (
            ("trace encap 10", "encap: input (headers only)\n"),
            ("trace encap 10 no/such/dir/x",
             "Can't open socket for no/such/dir/x\nencap: input (headers only)\n"),
        ))

    def test_strace_shows_and_sets(self):
        st = self.station(startup="")
        st.expect(re.escape(PROMPT))
        self.run_lines(st, (
            ("strace", "Trace to session: on\n"),
            ("strace off", ""),
            ("strace", "Trace to session: off\n"),
            ("strace on", ""),
            ("strace", "Trace to session: on\n"),
        ))

    def test_strace_without_trace_session_only_shows(self):
        st = self.station(startup="", args=("-n",))
        st.expect(re.escape(PROMPT))
        self.run_lines(st, (
            ("strace", "Trace to session: off\n"),
            ("strace on", "Trace to session: off\n"),
        ))


if __name__ == "__main__":
    unittest.main()
