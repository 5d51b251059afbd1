"""The mailbox over TCP with the Linux kernel as the caller, on a TUN device
inside a network namespace of the test's own (host 192.0.2.1, the station
192.0.2.2, "start telnet"): the login transcript byte for byte, failed
logins and the close after the third, the telnet option answers of the line
reader, a BBS identifier and its prompt, the user limit, aliases, the idle
time-out, the user lists, and the Linux telnet program as a real client.
Needs root, /dev/net/tun and iproute2."""

import json
import os
import re
import shutil
import subprocess
import textwrap
import time
import unittest

from krovtest import PROMPT, StationTest
from tunnet import HOST, STN, TunStationClassTest, tun_startup

STARTUP = tun_startup(
    "ax25 mycall N0KRV",
    "start telnet",
    "mbox alias WHO \"m\"",
    "mbox alias HOSTS \"@remark alias-ran-here\"")

USERS = ("n0call secret /public 0x7f\n"
         "w1aw plain /public 0x10\n"
         "bbs1 bbspw /public 0x2000\n"
         "k2hsh $6$pU7jlkG4G/2/V9y7$35E9EF.EwSr5B.7UUYS3aX9VL6Qfq7DMjF/RFtq/J6zpDv9zkt4y69ClVnuek8I"
         "zlH0qjMnG9LgGdvbdBVja.1 /public 0\n"
         "tcpperm * /public 0\n")

# A caller: steps are ["send", text] or ["expect", text] (text latin-1);
# prints the whole exchange as JSON (what was received, as latin-1 text,
# and whether the far end closed).
CLIENT = textwrap.dedent("""\
    import json, socket, sys, time
    steps = json.loads(sys.argv[2])
    s = socket.create_connection((sys.argv[1], 23), timeout=30)
    s.settimeout(1)
    got, closed, pos = b"", False, 0
    def until(want, limit):
        # Waits for want after what the previous expect matched.
        global got, closed, pos
        end = time.monotonic() + limit
        while (want is None or want not in got[pos:]) and not closed and time.monotonic() < end:
            try:
                b = s.recv(4096)
            except socket.timeout:
                continue
            if not b:
                closed = True
            got += b
        if want is not None and want in got[pos:]:
            pos = got.index(want, pos) + len(want)
    for kind, text, limit in steps:
        data = text.encode("latin-1")
        if kind == "send":
            s.sendall(data)
        elif kind == "expect":
            until(data, limit)
        else:
            until(None, limit)
    print(json.dumps({"got": got.decode("latin-1"), "closed": closed}))
""")

LOGIN = ("\r\nKROV (krovstn)\r\n\r\nlogin: ")
IDLE = "%-36s  -> Idle\r\n" % "Telnet   (w1aw @ 192.0.2.1)"
PROMPT_MENU = "?,A,B,C,D,E,F,H,I,IH,IP,J,K,L,M,N,NR,O,P,PI,R,S,T,U,V,W,X,Z >\r\n"


def login(name, password):
    return [["expect", "login: ", 20], ["send", name + "\r\n", 0],
            ["expect", "Password: \xff\xfb\x01", 20], ["send", password + "\r\n", 0]]


class MailboxTelnetTest(TunStationClassTest):
    STARTUP = STARTUP
    NS_PREFIX = "krov-mbt"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.st.write("ftpusers", USERS)
        cls.st.write("spool/motd.txt", "Motd line one\nMotd line two\n")
        cls.st.write("spool/areas", "general General talk\n#comment\nnts Traffic\n")
        os.makedirs(cls.st.path("spool/mail"), exist_ok=True)

    def call(self, steps, timeout=60):
        p = self.py(CLIENT, STN, json.dumps(steps))
        out, _ = p.communicate(timeout=timeout)
        return json.loads(out)

    def setting(self, line):
        self.st.cmd(line)

    def test_login_transcript_is_exact(self):
        # A fresh user: greeting, message of the day, own area, REGISTER hint.
        r = self.call(login("N0CALL", "secret") + [
            ["expect", PROMPT_MENU, 20], ["send", "b\r\n", 0], ["wait", "", 10]])
        self.assertEqual(r["got"],
                         LOGIN + "Password: \xff\xfb\x01\xff\xfc\x01\r\n"
                         "[KROV-2.0-BFHIM$]\r\n"
                         "\r\nWelcome n0call,\r\n"
                         "to the krovstn TCP/IP Mailbox (KROV 2.0 (Linux)).\r\n"
                         "Currently 1 user.\r\n"
                         "\r\n"
                         "Motd line one\r\nMotd line two\r\n"
                         "You have 0 messages.\r\n"
                         "\r\n\aPlease type 'REGISTER' at the > prompt.\r\n"
                         "Area: n0call Current msg# 0.\r\n" + PROMPT_MENU +
                         "\r\nThank you n0call, for calling krovstn KROV.\r\n")
        self.assertTrue(r["closed"])
        self.assertNotIn("secret", r["got"])
        log = self.st.read(self.logname())
        self.assertIn("MBOX login: n0call", log)
        self.assertIn("MBOX exit: n0call", log)
        self.assertNotIn("secret", log)
        # The user defaults line written at the first login, then rewritten by bye.
        self.assertRegex(self.st.read("spool/users.dat"),
                         r"(?m)^n0call \d+ M20   A       -n -h -e CT\n")

    def logname(self):
        logs = os.listdir(self.st.path("logs"))
        return os.path.join("logs", sorted(logs)[-1])

    def test_three_failed_logins_close_the_connection(self):
        steps = []
        for name in ("n0call", "", "w1aw"):
            steps += [["expect", "login: ", 20], ["send", name + "\r\n", 0]]
            if name:
                steps += [["expect", "Password: ", 20], ["send", "wrong\r\n", 0],
                          ["expect", "Login incorrect\r\n", 20]]
        steps.append(["wait", "", 15])
        r = self.call(steps)
        self.assertTrue(r["closed"], r["got"])
        self.assertEqual(r["got"].count("Login incorrect\r\n"), 2)
        self.assertEqual(r["got"].count("login: "), 3)
        self.assertNotIn("wrong", r["got"])
        self.assertIn("MBOX Login failed: w1aw", self.st.read(self.logname()))
        # Control-D gives up at once.
        r = self.call([["expect", "login: ", 20], ["send", "\x04\r\n", 0], ["wait", "", 10]])
        self.assertTrue(r["closed"])
        self.assertEqual(r["got"], LOGIN)

    def test_hashed_password(self):
        # A crypt(3) hash in the user file: the password, not the hash, logs in.
        r = self.call(login("k2hsh", "hashpw") + [["expect", PROMPT_MENU, 20],
                                                  ["send", "b\r\n", 0], ["wait", "", 10]])
        self.assertIn("Welcome k2hsh,", r["got"])
        r = self.call(login("k2hsh", "$6$pU7jlkG4G/2/V9y7") + [["expect", "Login incorrect", 20],
                                                               ["send", "\x04\r\n", 0],
                                                               ["wait", "", 10]])
        self.assertIn("Login incorrect\r\n", r["got"])

    def test_telnet_options_are_answered(self):
        IAC, WILL, WONT, DO, DONT, SB, SE = 255, 251, 252, 253, 254, 250, 240
        opts = bytes([IAC, WILL, 34,          # linemode: DO, then MODE EDIT
                      IAC, WILL, 24,          # terminal type: DONT
                      IAC, DO, 3,             # suppress go-ahead: WONT
                      IAC, SB, 24, 0, 1, 2, IAC, SE,  # skipped
                      IAC, WILL, 70,          # 64 and above: ignored
                      IAC, WILL, 34]).decode("latin-1")
        r = self.call(login("w1aw", "plain") + [
            ["expect", PROMPT_MENU, 20], ["send", opts + "m\r\n", 0],
            ["expect", "Idle", 20], ["expect", PROMPT_MENU, 20], ["send", "b\r\n", 0],
            ["wait", "", 10]])
        got = r["got"].encode("latin-1")
        answers = bytes([IAC, DO, 34, IAC, SB, 34, 1, 1, IAC, SE,
                         IAC, DONT, 24, IAC, WONT, 3,
                         IAC, SB, 34, 1, 1, IAC, SE])
        self.assertIn(answers, got)
        self.assertEqual(got.count(bytes([IAC, DO, 34])), 1, "linemode agreed once")
        self.assertNotIn(bytes([IAC, DONT, 70]), got)
        self.assertIn(IDLE.encode(), got)

    def test_bbs_identifier_gets_the_short_prompt(self):
        r = self.call(login("bbs1", "bbspw") + [
            ["expect", ">\r\n", 20], ["send", "[FBB-7.00-ABFHM$]\r\n", 0],
            ["wait", "", 3], ["send", "fq\r\n", 0], ["wait", "", 10]])
        # An account with the BBS privilege gets neither greeting nor area;
        # after an FBB identifier with "f" no prompt is sent at all.
        self.assertEqual(r["got"], LOGIN + "Password: \xff\xfb\x01\xff\xfc\x01\r\n"
                         "[KROV-2.0-BFHIM$]\r\n>\r\n")
        self.assertTrue(r["closed"])
        # A user's session that sends an identifier becomes a BBS session.
        r = self.call(login("w1aw", "plain") + [
            ["expect", PROMPT_MENU, 20], ["send", "[\r\n", 0], ["expect", PROMPT_MENU, 20],
            ["send", "[KROV-2.0-IHM$]\r\n", 0], ["expect", ">\r\n", 20],
            ["send", "ZZ\r\n", 0], ["expect", ">\r\n", 20], ["send", "b\r\n", 0],
            ["wait", "", 10]])
        tail = r["got"][r["got"].index("REGISTER"):]
        self.assertTrue(tail.endswith("Area: w1aw Current msg# 0.\r\n" + PROMPT_MENU +
                                      "Bad syntax.\r\n" + "Area: w1aw Current msg# 0.\r\n" +
                                      PROMPT_MENU + ">\r\nHuh?\r\n>\r\n"), tail)
        self.assertTrue(r["closed"])

    def test_write_and_writeall_reach_the_user(self):
        p = self.py(CLIENT, STN, json.dumps(login("w1aw", "plain") + [
            ["expect", PROMPT_MENU, 20], ["expect", "*** Msg from SYSOP: one\r\n", 20],
            ["expect", "*** Msg from SYSOP: all of you\r\n", 20], ["send", "b\r\n", 0],
            ["wait", "", 10]]))
        deadline = time.monotonic() + 20
        while "w1aw" not in self.st.cmd("mbox reset") and time.monotonic() < deadline:
            time.sleep(0.5)
        time.sleep(1)
        self.st.cmd('write W1AW one')
        self.st.cmd('write nobody zebra')
        self.st.cmd('writeall "all of you"')
        r = json.loads(p.communicate(timeout=60)[0])
        self.assertIn("*** Msg from SYSOP: one\r\n*** Msg from SYSOP: all of you\r\n", r["got"])
        self.assertNotIn("zebra", r["got"])

    def test_user_limit(self):
        self.setting("mbox maxusers 1")
        try:
            first = self.py(CLIENT, STN, json.dumps(login("w1aw", "plain") + [
                ["expect", PROMPT_MENU, 20], ["wait", "", 8], ["send", "b\r\n", 0],
                ["wait", "", 10]]))
            time.sleep(3)
            r = self.call([["wait", "", 10]])
            self.assertEqual(r["got"], "Too many mailbox sessions\r\n")
            self.assertTrue(r["closed"])
            first.communicate(timeout=60)
        finally:
            self.setting("mbox maxusers 0")

    def test_aliases_and_console_commands(self):
        # WHO runs "m"; HOSTS runs a console command, for sysops only.
        r = self.call(login("w1aw", "plain") + [
            ["expect", PROMPT_MENU, 20], ["send", "who\r\n", 0], ["expect", "Idle", 20],
            ["expect", PROMPT_MENU, 20], ["send", "hosts\r\n", 0],
            ["expect", PROMPT_MENU, 20], ["send", "b\r\n", 0], ["wait", "", 10]])
        self.assertIn("Users:\r\n" + IDLE + "\r\n", r["got"])
        self.assertIn("Permission denied.\r\n", r["got"])
        self.assertNotIn("alias-ran-here", self.st.text())
        r = self.call(login("n0call", "secret") + [
            ["expect", PROMPT_MENU, 20], ["send", "HOSTS\r\n", 0],
            ["expect", PROMPT_MENU, 20], ["send", "b\r\n", 0], ["wait", "", 10]])
        self.assertIn("alias-ran-here", r["got"] + self.st.text())

    def test_new_mail_in_public_areas(self):
        marker = self.st.path("spool/mail/general.inf")
        time.sleep(1.1)  # newer than any logout so far
        with open(marker, "w"):
            pass
        try:
            r = self.call(login("w1aw", "plain") + [
                ["expect", PROMPT_MENU, 20], ["send", "an\r\n", 0],
                ["expect", PROMPT_MENU, 20], ["send", "b\r\n", 0], ["wait", "", 10]])
        finally:
            os.unlink(marker)
        self.assertEqual(r["got"].count("New mail in: general  \r\n"), 2, r["got"])
        r = self.call(login("w1aw", "plain") + [
            ["expect", PROMPT_MENU, 20], ["send", "an\r\n", 0],
            ["expect", PROMPT_MENU, 20], ["send", "b\r\n", 0], ["wait", "", 10]])
        self.assertIn("No new bulletins since last login\r\n", r["got"])

    def test_idle_timeout_ends_the_session(self):
        self.setting("mbox tdisc 2")
        try:
            r = self.call(login("w1aw", "plain") + [["expect", PROMPT_MENU, 20],
                                                    ["wait", "", 20]])
        finally:
            self.setting("mbox tdisc 0")
        self.assertTrue(r["closed"])

    def test_lists_and_guest_logins(self):
        # A name only the "*" default entry lets in does not get an existing
        # mailbox of that name.
        self.st.write("spool/mail/k1abc.txt", "From x Fri Dec 25 00:00:00 2026\n"
                      "Received: from a by b (c) with SMTP\n\tid AA1 ; Fri, 25 Dec 2026 00:00:00 UTC\n"
                      "To: k1abc\nSubject: private\n\nhello\n\n")
        r = self.call(login("k1abc", "anything") + [
            ["expect", PROMPT_MENU, 20], ["send", "a k1abc\r\n", 0],
            ["expect", PROMPT_MENU, 20], ["send", "ml\r\n", 0], ["expect", PROMPT_MENU, 20],
            ["send", "ms\r\n", 0], ["expect", PROMPT_MENU, 20],
            ["send", "ml nobody\r\n", 0], ["expect", PROMPT_MENU, 20],
            ["send", "a\r\n", 0], ["expect", PROMPT_MENU, 20],
            ["send", "b\r\n", 0], ["wait", "", 10]])
        got = r["got"]
        self.assertNotIn("You have 1 message", got)
        self.assertIn("No such message area: k1abc\r\n", got)
        self.assertIn("Past users:\r\nUser       Logins  Time since last   User       Logins"
                      "  Time since last\r\nk1abc", got)
        self.assertRegex(got, r"Logins: \d+\r\nUsers: 1\r\nCount: \d+\r\nSent: 0\r\n")
        self.assertIn("nobody never connected\r\n", got)
        self.assertIn("Available areas are:\r\n\r\nk1abc     \r\ngeneral   nts       \r\n"
                      "Type AF to get description of areas.\r\n", got)

    def test_long_login_name_is_cut_to_20(self):
        r = self.call(login("K1ABCDEFGHIJKLMNOPQRSTUVW", "x") + [
            ["expect", PROMPT_MENU, 20], ["send", "b\r\n", 0], ["wait", "", 10]])
        self.assertIn("Welcome k1abcdefghijklmnopqr,\r\n", r["got"])

    def test_mbox_settings(self):
        st = self.st
        self.assertEqual(st.cmd("mbox fbb 3"), "mbox fbb 3\nMailbox FBB Style Forwarding must be 0..2\n"
                         + PROMPT)
        self.assertIn("Mailbox FBB Style Forwarding: 2\n", st.cmd("mbox fbb"))
        self.assertIn("Mbox redundancy timer (sec): 0\n", st.cmd("mbox tdisc"))
        self.assertIn("Mbox max users: 0\n", st.cmd("mbox maxusers"))
        self.assertIn("show new area mail: on\n", st.cmd("mbox newmail"))
        self.assertIn("Alias too long!\n", st.cmd("mbox alias LONG " + "x" * 129))
        self.assertIn("not set!\n", st.cmd("mbox alias LONG"))
        self.assertIn("WHO: m\n", st.cmd("mbox alias"))
        self.assertIn("Interface \"nosuch\" unknown\n", st.cmd("mbox hideport nosuch"))
        st.cmd("mbox hideport tun0 on")
        self.assertIn("tun0\n", st.cmd("mbox hideport"))
        self.assertIn("On\n", st.cmd("mbox hideport tun0"))
        st.cmd("mbox hideport tun0 off")
        self.assertIn("Valid options:", st.cmd("mbox mport tun0 maybe"))
        st.cmd("mbox haddress n0krv.#ne.usa.noam")
        self.assertIn("N0KRV.#NE.USA.NOAM\n", st.cmd("mbox haddress"))
        self.assertIn("Usage: mbox zipcode <your zip>\n", st.cmd("mbox zipcode a b"))
        self.assertIn("Too long\n", st.cmd("mbox password " + "p" * 65))
        self.assertIn("Users:\n", st.cmd("mbox"))


class ConsoleBbsTest(StationTest):
    """The operator's "bbs": the console's telnet client to the station's
    own mailbox (no network needed)."""

    def test_bbs_logs_in_without_echoing_the_password(self):
        st = self.station(startup="hostname krovstn\nstart telnet\nremark ready\n",
                          files={"ftpusers": USERS, "spool/mail/.keep": ""})
        st.expect("ready\n", 20)
        st.send("bbs")
        st.expect("Telnet session 1 connected to Local BBS\n\nKROV \\(krovstn\\)\n\nlogin: ", 20)
        st.send("n0call")
        st.expect("Password: ", 20)
        st.send("secret")
        st.expect(re.escape("[KROV-2.0-BFHIM$]\n\nWelcome n0call,\n"), 20)
        st.expect(re.escape(PROMPT_MENU.replace("\r", "")), 20)
        st.send("b")
        st.expect("Thank you n0call, for calling krovstn KROV.\n", 20)
        st.expect("Telnet session 1 closed: EOF\n", 20)
        self.assertNotIn("secret", st.text())


@unittest.skipUnless(shutil.which("telnet") and shutil.which("tshark"), "needs telnet and tshark")
class LinuxTelnetTest(TunStationClassTest):
    """The Linux telnet program on a pseudo-terminal of the test's own."""
    STARTUP = STARTUP
    NS_PREFIX = "krov-mbl"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.st.write("ftpusers", USERS)
        os.makedirs(cls.st.path("spool/mail"), exist_ok=True)

    def test_linux_telnet_logs_in_without_echoing_the_password(self):
        cap, path = self.capture("mbx.pcap", "tcp port 23")
        code = textwrap.dedent("""\
            import os, pty, sys, time, select
            pid, fd = pty.fork()
            if pid == 0:
                os.execvp("telnet", ["telnet", sys.argv[1]])
            got = b""
            def until(want, limit=20):
                global got
                end = time.monotonic() + limit
                while want not in got and time.monotonic() < end:
                    r, _, _ = select.select([fd], [], [], 0.5)
                    if r:
                        try:
                            b = os.read(fd, 4096)
                        except OSError:
                            return
                        if not b:
                            return
                        got += b
            until(b"login: ")
            os.write(fd, b"w1aw\\r")
            until(b"Password: ")
            time.sleep(1)
            os.write(fd, b"plain\\r")
            until(b" >")
            os.write(fd, b"b\\r")
            until(b"Connection closed", 20)
            print(repr(got))
        """)
        p = self.py(code, STN)
        out, _ = p.communicate(timeout=90)
        self.stop_capture(cap)
        self.assertIn("Welcome w1aw,", out)
        self.assertIn("Thank you w1aw, for calling krovstn KROV.", out)
        self.assertNotIn("plain", out, "the password is not echoed")
        # The option bytes on the wire: the answer to the client's WILL
        # LINEMODE, and WILL/WONT ECHO around the password.
        dump = subprocess.run(["tshark", "-r", path, "-Y", "ip.src==%s && tcp.len>0" % STN,
                               "-T", "fields", "-e", "tcp.payload"],
                              capture_output=True, text=True, timeout=60).stdout
        sent = bytes.fromhex("".join(dump.split()).replace(":", ""))
        self.assertIn(bytes([255, 253, 34]), sent)
        self.assertIn(bytes([255, 250, 34, 1, 1, 255, 240]), sent)
        self.assertIn(b"Password: " + bytes([255, 251, 1]), sent)
        self.assertIn(bytes([255, 252, 1]) + b"\r\n", sent)


if __name__ == "__main__":
    unittest.main()
