"""General console commands on the real station: the command list, status,
help and more in a session of their own, command files, repeat, history and
the log's tail."""

import re
import time
import unittest

from krovtest import PROMPT, StationTest

# What "?" prints: the table's words five to a row of 75 columns, each
# starting at a multiple of 15 (the first, empty, word is the "go" entry).
QUEST_ROWS = [
    ["", "!", "abort", "agwserver", "arp"],
    ["aprs", "aprsc", "asystat", "asyconfig", "at"],
    ["attach", "attended", "ax25", "bbs", "bulletin"],
    ["connect", "cd", "close", "cls", "comm"],
    ["copy", "disconnect", "dir", "delete", "detach"],
    ["domain", "dump", "echo", "eol", "escape"],
    ["exit", "expire", "finger", "ftp", "ftype"],
    ["ftpclzw", "ftpslzw", "ftpmaxservers", "ftptdisc", "help"],
    ["history", "hop", "hostname", "icmp", "ifconfig"],
    ["info", "index", "ip", "kick", "kissserver"],
    ["lock", "log", "look", "lzw", "lzwlink"],
    ["mailmsg", "mbox", "mkdir", "mode", "more"],
    ["motd", "netrom", "nrstat", "oldbid", "param"],
    ["pause", "ping", "popmail", "prompt", "ps"],
    ["pwd", "rdate", "record", "remark", "remote"],
    ["rename", "repeat", "reset", "rewrite", "rmdir"],
    ["route", "session", "sessmgr", "shell", "skick"],
    ["smtp", "socket", "source", "start", "stop"],
    ["status", "split", "tcp", "tail", "taillog"],
    ["telnet", "ttylink", "third-party", "tip", "trace"],
    ["strace", "udp", "upload", "write", "writeall"],
    ["?"],
]

STATUS_GOLDEN = """\
KROV version 2.0 (Linux)
A packet radio network station for Linux.
Type "?" for the list of commands.

Tty: <n> rows, <n> columns

The system time is <time>
LUM was started on <time>

Uptime => <uptime>
Localtime is UTC<offset> minutes

The station is currently Attended.
"""


def mask_status(text):
    text = re.sub(r"[A-Z][a-z]{2} [A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \d{4}", "<time>", text)
    text = re.sub(r"\d+:\d\d:\d\d:\d\d", "<uptime>", text)
    text = re.sub(r"UTC[+-]\d+ ", "UTC<offset> ", text)
    return re.sub(r"Tty: \d+ rows, \d+ columns", "Tty: <n> rows, <n> columns", text)


class SyscmdTest(StationTest):
    def ready(self, **kw):
        st = self.station(**kw)
        st.expect(re.escape(PROMPT))
        return st

    def leave_pager(self, st):
        """Answer the pager's last prompt and give it time to free its
        session: keys typed ahead in the same burst would still go to it."""
        st.expect("Hit enter to continue")
        st.send("")
        st.expect(r"\x08+ +\x08+")
        time.sleep(0.5)

    def test_command_list(self):
        st = self.ready()
        out = st.cmd("?", r"Main commands:\n")
        rows = out.split("Main commands:\n", 1)[1].split("\n")[:len(QUEST_ROWS)]
        want = ["".join(w.ljust(15) for w in r).ljust(75) for r in QUEST_ROWS]
        self.assertEqual(rows, want)

    def test_status(self):
        st = self.ready()
        out = st.cmd("status", r"currently \w+\.\n")
        body = out[out.index("KROV version"):out.rindex(PROMPT)]
        self.assertEqual(mask_status(body), STATUS_GOLDEN)
        st.cmd("attended off")
        self.assertIn("The station is currently Unattended.\n", st.cmd("stat"))

    def test_help_shows_the_command_file_in_its_own_session(self):
        st = self.ready(files={"help/ping": "ping <host>: send ICMP echo requests\n",
                               "help/help": "general help text\n"})
        st.send("help pi")
        st.expect(r"ping <host>: send ICMP echo requests\n")
        self.leave_pager(st)
        st.cmd("remark back", "back\n")
        st.send("help")
        st.expect("general help text\n")
        self.leave_pager(st)
        st.cmd("remark back again", "back again\n")

    def test_more_pages_a_long_file(self):
        lines = "".join("line %02d\n" % i for i in range(1, 61))
        st = self.ready(files={"long.txt": lines})
        st.send("more long.txt")
        # 25 rows less 3 status lines and the prompt line: 21 a page.
        st.expect(r"line 01\n(line \d\d\n){19}line 21\n--more--")
        self.assertNotIn("line 22", st.text())
        st.send("x", end="")      # any other key: a page
        st.expect(r"line 22\n(line \d\d\n){19}line 42\n--more--")
        st.send("")               # line feed: one more line
        st.expect(r"line 43\n--more--")
        st.send("q", end="")
        self.leave_pager(st)
        self.assertNotIn("line 44", st.text())
        st.cmd("remark done", "done\n")

    def test_more_with_search_string(self):
        text = "".join(("keep %02d\n" if i % 2 else "drop %02d\n") % i for i in range(1, 61))
        st = self.ready(files={"mixed.txt": text})
        st.send("more mixed.txt keep")
        st.expect(r"keep 01\n(keep \d\d\n){19}keep 41\n--more--")
        st.send("q", end="")
        self.leave_pager(st)
        self.assertNotIn("drop", st.text())
        st.cmd("remark done", "done\n")
        # Redirected, the pager writes the file unpaged and opens no session.
        st.cmd("more mixed.txt keep > kept.txt")
        self.assertEqual(st.read("kept.txt"), "".join("keep %02d\n" % i for i in range(1, 61, 2)))

    def test_source_runs_nested_files_and_reports_failures(self):
        st = self.ready(files={"a.lum": "remark in a\nsource b.lum\nbogus\nremark end of a\n",
                               "b.lum": "remark in b\n"})
        out = st.cmd("source a.lum", "end of a\n")
        self.assertIn("in a\nin b\nUnknown command; type \"?\" for list\n"
                      "*** file \"a.lum\", line 3: bogus\nend of a\n", out)
        self.assertIn("Can't read nosuch.lum: No such file or directory\n",
                      st.cmd("source nosuch.lum"))

    def test_file_names_follow_the_current_directory(self):
        st = self.ready(files={"sub/s.lum": "remark sourced from sub\n",
                               "sub/t.txt": "tail of sub\n"})
        st.cmd("cd sub")
        self.assertIn("sourced from sub\n", st.cmd("source s.lum"))
        self.assertIn("tail of sub\n\n", st.cmd("tail t.txt"))

    def test_repeat_runs_until_another_session_is_selected(self):
        st = self.ready()
        st.send("repeat 200 remark tick")
        for _ in range(3):
            st.expect("tick\n")
        st.send("\x1d", end="")  # the escape key: back to the command session
        st.cmd("remark back", "back\n")
        for _ in range(50):
            if not re.search(r" repeat\n", st.cmd("ps")):
                break
            time.sleep(0.1)
        self.assertNotRegex(st.cmd("ps"), r" repeat\n")

    def test_history_records_console_lines_but_no_password(self):
        st = self.ready()
        st.cmd("remark one")
        st.cmd("lock password sesame")
        st.cmd("   ")
        out = st.cmd("history", r"Max recall 10\n")
        self.assertIn("Max recall 10\n00: history\n01: remark one\n", out)
        self.assertNotIn("sesame", out.split("Max recall", 1)[1])

    def test_taillog_shows_the_start_of_this_run(self):
        st = self.ready()
        self.assertRegex(st.cmd("taillog"),
                         r"\d\d:\d\d:\d\d  - KROV 2\.0 \(Linux\) was started \(availmem=\d+\)\n")


if __name__ == "__main__":
    unittest.main()
