"""Session commands on the real station's pipe console."""

import re
import unittest

from krovtest import PROMPT, StationTest

HEADING = " #  S#  Sw Type     Rcv-Q Snd-Q State        Remote socket\n"


class SessionCommandsTest(StationTest):
    def test_fresh_station_lists_no_sessions(self):
        st = self.station()
        st.expect(re.escape(PROMPT))
        # Neither the command nor the trace session is listed; "s" is session.
        for word in ("session", "s"):
            out = st.cmd(word)
            self.assertEqual(out.split(word + "\n", 1)[-1], HEADING + PROMPT)

    def test_commands_on_sessions_not_in_use(self):
        st = self.station()
        st.expect(re.escape(PROMPT))
        cases = [
            ("close 3", "Invalid session\n"),
            ("disconnect 8", "Invalid session\n"),
            ("reset 4", "Invalid session\n"),
            ("kick 7", "Invalid session\n"),
            ("session 5", "Session 5 not active\n"),
            ("session 12", "Session 12 not active\n"),
            # The command session is the last current one at start-up.
            ("upload", "Uploading off\n"),
            ("record", "Recording off\n"),
        ]
        for line, text in cases:
            with self.subTest(line=line):
                out = st.cmd(line)
                self.assertEqual(out.split(line + "\n", 1)[-1], text + PROMPT)

    def test_command_files_have_no_current_session(self):
        st = self.station(startup="record\nclose\nupload x\nremark done\n")
        st.expect("No current session\n")
        st.expect("input line: record\n")
        st.expect("Invalid session\n")
        st.expect("input line: close\n")
        st.expect("No current session\n")
        st.expect("input line: upload x\n")
        st.expect("done\n")
        st.expect(re.escape(PROMPT))

    def test_recording_the_command_session(self):
        st = self.station()
        st.expect(re.escape(PROMPT))
        st.cmd("record rec.txt", "Recording into rec.txt\n")
        st.cmd("remark hello into the file")
        st.cmd("record off", "Recording off\n")
        st.cmd("remark not recorded")
        text = st.read("rec.txt")
        self.assertIn("Recording into rec.txt\n", text)
        self.assertIn("hello into the file\n", text)
        self.assertNotIn("not recorded", text)
        self.assertNotIn("\r", text)

    def test_flow_mode_pauses_the_command_session_until_a_key(self):
        st = self.station()
        st.expect(re.escape(PROMPT))
        st.cmd("session 0 flow on")
        self.assertIn("Set flowmode on/off: on\n", st.cmd("session 0 flow"))
        start = len(st.text())
        st.send("?")
        st.expect("--More--")
        body = st.text()[start:].split("?\n", 1)[-1]
        # 25 rows less 3 status lines and one for the prompt.
        self.assertEqual(body.count("\n"), 21)
        self.assertTrue(body.startswith("Main commands:\n"))
        self.assertTrue(body.endswith("\n--More--"))
        # Any key goes on; the key itself is not a command.
        st.send("x", end="")
        st.expect(r"\r {8}\r")
        rest = st.expect(r"(?s)(.*?)" + re.escape(PROMPT)).group(1)
        self.assertIn("writeall", rest)
        st.cmd("session 0 flow off")
        out = st.cmd("remark still here", "still here\n")
        self.assertNotIn("--More--", out)


if __name__ == "__main__":
    unittest.main()
