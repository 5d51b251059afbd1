"""Start-up, the console loop and shutdown of the real station."""

import os
import re
import signal
import time
import unittest

from krovtest import PROMPT, StationTest


def logname():
    return time.strftime("%d%b%y")


PS_HEAD = "PID      SP       maxstk   stksize  event    fl  in  out  name\n"


class StartupTest(StationTest):
    def test_banner_prompt_and_ps(self):
        st = self.station(startup="remark hello from the start-up file\n")
        st.expect(r"KROV version 2\.0 \(Linux\)\n")
        st.expect("hello from the start-up file\n")
        st.expect(re.escape(PROMPT))
        out = st.cmd("ps")
        self.assertRegex(out, r"Uptime \d+:\d\d:\d\d:\d\d\n" + re.escape(PS_HEAD))
        lines = out.split(PS_HEAD, 1)[1].splitlines()
        row = re.compile(r"^[0-9a-f]{8,} [0-9a-f]{8,} [0-9a-f]{1,8} +[0-9a-f]{1,8} +[0-9a-f]{8,} "
                         r"[I ][W ][S ] +-?\d+ +-?\d+  (\S+)$")
        names = [row.match(l).group(1) for l in lines if re.match(r"[0-9a-f]{8,} ", l)]
        for n in ("cmdintrp", "killer", "timer", "statuswin", "network", "keyboard"):
            self.assertIn(n, names)
        # The running process is listed last.
        self.assertEqual(names[-1], "cmdintrp")
        for l in lines:
            if l.strip() and not l.startswith(PROMPT):
                self.assertRegex(l, row)

    def test_failing_startup_lines_are_reported_and_the_file_goes_on(self):
        st = self.station(startup="# a comment\nbogus word\nps x y z > \nremark after\n")
        st.expect(r'Unknown command; type "\?" for list\n')
        st.expect("input line: bogus word\n")
        st.expect("after\n")
        st.expect(re.escape(PROMPT))

    def test_unreadable_startup_file(self):
        st = self.station(startup=None, args=["nosuch.lum"])
        st.expect("Can't read nosuch.lum: No such file or directory\n")
        st.expect(re.escape(PROMPT))
        st.cmd("remark still here", "still here")

    def test_exit_runs_exit_file_and_logs(self):
        st = self.station(startup="remark up\n", files={"onexit.lum": "remark leaving now\n"})
        st.expect(re.escape(PROMPT))
        st.send("exit 3")
        st.send("y")
        st.expect(r"Are you sure\? ")
        st.expect(r"KROV Exiting - Uptime => \d+:\d\d:\d\d:\d\d\n")
        st.expect("leaving now\n")
        self.assertEqual(st.wait(), 3)
        log = st.read(os.path.join("logs", logname()))
        self.assertRegex(log, r"(?m)^\d\d:\d\d:\d\d  - KROV 2\.0 \(Linux\) was started \(availmem=\d+\)$")
        self.assertRegex(log, r"(?m)^\d\d:\d\d:\d\d  - KROV 2\.0 \(Linux\) was stopped \(3\)$")
        self.assertRegex(log, r"(?m)^\d\d:\d\d:\d\d  - Core: \d+, Up: \d+:\d\d:\d\d:\d\d, "
                              r"Logins: 0, Users: 0, Count: 0$")
        self.assertIn("allocating maximum of 24 Axip (axudp + axip) devices", log)

    def test_exit_answered_no_keeps_running(self):
        st = self.station()
        st.expect(re.escape(PROMPT))
        st.send("exit")
        st.send("n")
        st.expect(r"Are you sure\? ")
        st.cmd("remark alive", "alive")
        self.assertIsNone(st.proc.poll())

    def test_sigterm_shuts_down_in_order_with_255(self):
        st = self.station(files={"onexit.lum": "remark exit file ran\n"})
        st.expect(re.escape(PROMPT))
        st.proc.send_signal(signal.SIGTERM)
        st.expect("exit file ran\n")
        self.assertEqual(st.wait(), 255)
        self.assertIn("was stopped (255)", st.read(os.path.join("logs", logname())))

    def test_end_of_input_does_not_spin(self):
        st = self.station()
        st.expect(re.escape(PROMPT))
        st.close_input()
        time.sleep(0.5)
        before = st.cpu_seconds()
        time.sleep(3)
        # A spinning station would have used about 3 s of CPU here.
        self.assertLess(st.cpu_seconds() - before, 0.5)
        self.assertIsNone(st.proc.poll())
        self.assertEqual(st.terminate(), 255)

    def test_log_off_writes_nothing(self):
        st = self.station(startup="log off\nlog\n")
        st.expect("disk logging: off\n")
        st.expect(re.escape(PROMPT))
        st.terminate()
        path = st.path(os.path.join("logs", logname()))
        text = st.read(os.path.join("logs", logname())) if os.path.exists(path) else ""
        self.assertNotIn("was started", text)
        self.assertNotIn("was stopped", text)

    def test_console_redirection(self):
        st = self.station()
        st.expect(re.escape(PROMPT))
        st.cmd("ps > ps.txt")
        st.cmd("remark one > r.txt")
        st.cmd("remark two >> r.txt")
        self.assertIn(PS_HEAD, st.read("ps.txt"))
        self.assertEqual(st.read("r.txt"), "one\ntwo\n")

    def test_no_redirection_in_command_files(self):
        st = self.station(startup="remark a > b\n")
        st.expect("a > b\n")
        self.assertFalse(os.path.exists(st.path("b")))

    def test_usage_and_unknown_commands(self):
        st = self.station()
        st.expect(re.escape(PROMPT))
        self.assertIn("Usage: attach <hardware> <hw specific options>\n", st.cmd("attach"))
        self.assertIn('Unknown command; type "?" for list\n', st.cmd("frobnicate"))
        self.assertIn("valid subcommands:\n", st.cmd("start nosuchserver"))
        self.assertIn("Usage: start aprs <service>\n", st.cmd("start aprs"))
        self.assertIn("Set password first\n", st.cmd("lo"))  # "lo" abbreviates lock
        self.assertIn("disk logging: on\n", st.cmd("log"))
        out = st.cmd("info")
        self.assertIn("KROV 2.0 (Linux), compiled ", out)
        self.assertIn("Linked with (n)curses version ", out)


class OptionsTest(StationTest):
    def test_single_step_asks_before_each_line(self):
        st = self.station(startup="remark first\nremark second\n", args=["-t"])
        st.expect(r"remark first\n")          # -t implies -v: the line is echoed
        st.expect(r"Execute cmd \?")
        st.send("y")
        st.expect(r"first\n")
        st.expect(r"remark second\n")
        st.expect(r"Execute cmd \?")
        st.send("n")
        st.expect(re.escape(PROMPT))
        self.assertNotRegex(st.text(), r"(?m)^\s*second$")

    def test_no_status_lines_puts_memory_in_prompt(self):
        st = self.station(args=["-u", "0"])
        st.expect(r"\d+ " + re.escape(PROMPT))

    def test_bad_options_are_reported_and_ignored(self):
        st = self.station(args=["-q", "-S", "nosuch", "-T", "other"])
        st.expect(r"illegal option -- q\n")
        st.expect(r'No session manager "nosuch", using default\n')
        st.expect(r"Session manager for trace not found, using default\n")
        st.expect(re.escape(PROMPT))


class SettingsTest(StationTest):
    def test_settings_file_and_root(self):
        settings = ("# comment\n"
                    "Startup = ./boot.cfg extra\n"
                    "LogsDir=./mylogs\n"
                    "no equals sign here\n"
                    "Unknown = x\n")
        st = self.station(startup=None, settings=settings,
                          files={"boot.cfg": "remark booted from boot.cfg\n"})
        st.expect("Need '=', line 4 of krov.cfg.\n")
        st.expect("booted from boot.cfg\n")
        st.expect(re.escape(PROMPT))
        st.terminate()
        self.assertTrue(os.path.exists(st.path(os.path.join("mylogs", logname()))))

    def test_f_then_d_ignores_the_root(self):
        st = self.station(settings="Startup=./s.lum\n", args=["-d", "/nonexistent"],
                          files={"s.lum": "remark s ran\n"})
        st.expect(re.escape("-f option used, -d ignored !\n"))
        st.expect("s ran\n")

    def test_d_prefixes_every_setting(self):
        st = self.station(startup=None, args=["-d", "root"],
                          files={"root/autoexec.lum": "remark rooted start-up\n"})
        st.expect("rooted start-up\n")
        st.expect(re.escape(PROMPT))
        st.terminate()
        self.assertTrue(os.path.isdir(st.path("root/logs")))

    def test_d_then_f_applies_root_then_overrides(self):
        st = self.station(startup=None, args=["-d", "root", "-f", "root/k.cfg"],
                          files={"root/k.cfg": "Startup=./plain.lum\n",
                                 "plain.lum": "remark unprefixed value\n"})
        st.expect("unprefixed value\n")


if __name__ == "__main__":
    unittest.main()
