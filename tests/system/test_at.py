"""Timed commands on the real station: a job set for a clock time runs at it
(here across the spring daylight-saving change, with the host clock moved by
faketime), the listing and cancelling, the keyboard lock not holding jobs
back, and `exit` from a job ending the station without asking."""

import glob
import os
import re
import shutil
import unittest

from krovtest import PROMPT, Station, StationTest

# The clock library itself, preloaded into the station: the faketime program
# would run the station as its child and leave it behind when stopped.
FAKETIME = (glob.glob("/usr/lib/*/faketime/libfaketime.so.1") or [None])[0]


class AtTest(StationTest):
    def faked_station(self, start, **kw):
        """A station whose host clock starts at `start`, Berlin local time,
        and runs at the normal rate from there."""
        if FAKETIME is None:
            self.skipTest("faketime is not installed (scripts/install-deps installs it)")
        # The preloaded clock library comes before the sanitizer runtime.
        asan = "verify_asan_link_order=0"
        if os.environ.get("ASAN_OPTIONS"):
            asan += ":" + os.environ["ASAN_OPTIONS"]
        # "@" starts the clock at that time and lets it run from there.
        st = Station(env={"TZ": "Europe/Berlin", "ASAN_OPTIONS": asan, "LD_PRELOAD": FAKETIME,
                          "FAKETIME": "@" + start}, **kw)
        self.addCleanup(shutil.rmtree, st.dir, ignore_errors=True)
        self.addCleanup(st.stop)
        st.start()
        self._stations = getattr(self, "_stations", []) + [st]
        return st

    def test_clock_time_job_across_the_change_listing_and_cancel(self):
        # 20 s before 03:00:05 CEST, which follows 01:59:59 CET.
        st = self.faked_station("2024-03-31 01:59:45")
        st.expect(re.escape(PROMPT))
        st.cmd('at 0300 "remark spring forward"')
        st.cmd('at 2359 "remark nightly+"')
        st.cmd('at now+0100 "remark cancel me"')
        out = st.cmd("at")
        self.assertRegex(out, re.escape("List of events:\n")
                         + re.escape("At: Sun Mar 31 03:00:05 2024 - ID:     1 - "
                                     "Command: remark spring forward\n")
                         + r"At: Sun Mar 31 03:59:\d\d 2024 - ID:     3 - Command: remark cancel me\n"
                         + re.escape("At: Sun Mar 31 23:59:05 2024 - ID:     2 - "
                                     "Command: remark nightly+\n"))
        self.assertIn("at id: 3--Killed.\n", st.cmd("at k 3"))
        self.assertIn("  ID 3 not found.\n", st.cmd("at k 3"))

        # A locked keyboard does not hold the job back.
        st.cmd('lock password "sesame"')
        st.send("lock")
        st.expect("Keyboard locked\n")
        st.expect("spring forward\n", timeout=60)
        st.send("sesame")
        st.expect(re.escape(PROMPT))
        out = st.cmd("at")
        self.assertTrue(out.endswith("List of events:\n"
                                     "At: Sun Mar 31 23:59:05 2024 - ID:     2 - "
                                     "Command: remark nightly+\n" + PROMPT), out)
        st.terminate()
        self.assertRegex(st.read(os.path.join("logs", "31Mar24")),
                         r"(?m)^03:00:0\d  - AT command: remark spring forward\|1$")

    def test_exit_from_a_job_ends_the_station_without_asking(self):
        st = self.station(files={"onexit.lum": "remark exit file ran\n"})
        self.addCleanup(shutil.rmtree, st.dir, ignore_errors=True)
        st.expect(re.escape(PROMPT))
        st.cmd('at now+0000 "exit 7"')
        self.assertEqual(st.wait(), 7)
        self.assertIn("exit file ran\n", st.text())
        self.assertNotIn("Are you sure?", st.text())


if __name__ == "__main__":
    unittest.main()
