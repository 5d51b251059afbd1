"""The message store on the real station: the start-up index check and its
options, stale locks, the index command, expiry and old-BID pruning under a
faked clock, and kill -9 at random moments during a rebuild, a session's
rewrite and an expiry run: after every restart each message is there
exactly once, counted in the index, in the text and against the manifest."""

import glob
import os
import random
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from krovtest import PROMPT, Station, StationTest
import mailspool

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "..", "mailbox", "fixture")
MBXTOOL = os.environ.get("KROV_MBXTOOL") or os.path.join(HERE, "..", "..", "build", "mbxtool")
FAKETIME = (glob.glob("/usr/lib/*/faketime/libfaketime.so.1") or [None])[0]
SPOOL = os.path.join("spool", "mail")


def ago(days, now=None):
    return time.gmtime((now or time.time()) - days * 86400)


class MailStoreTest(StationTest):
    def spooled(self, args=(), env=None, **kw):
        st = Station(args=args, env=env, **kw)
        os.makedirs(st.path(SPOOL), exist_ok=True)
        os.makedirs(st.path("logs"), exist_ok=True)
        os.makedirs(st.path("spool/mqueue"), exist_ok=True)
        self.addCleanup(shutil.rmtree, st.dir, ignore_errors=True)
        self.addCleanup(st.stop)
        self._stations = getattr(self, "_stations", []) + [st]
        return st

    def restart(self, st, args=()):
        """Run the station again on the same directory until its prompt."""
        again = Station(startup=None, args=args, env=st.env and {k: v for k, v in st.env.items()
                                                                  if k in ("TZ", "LD_PRELOAD", "FAKETIME")})
        shutil.rmtree(again.dir)
        again.dir = st.dir
        again.argv = [again.argv[0]] + list(args)
        self.addCleanup(again.stop)
        again.start()
        again.expect(re.escape(PROMPT), timeout=60)
        return again

    def test_startup_check_options_locks_and_index_command(self):
        st = self.spooled()
        shutil.copy(os.path.join(FIXTURE, "mail", "fixture.txt"), st.path(SPOOL))
        os.makedirs(st.path(SPOOL + "/uk"))
        with open(st.path(SPOOL + "/uk/packet.txt"), "w") as f:
            f.write(mailspool.message(7, ago(1)))
        # A lock a crashed run left behind, nested, and one of a live process.
        dead = subprocess.Popen(["true"])
        dead.wait()
        with open(st.path(SPOOL + "/uk/packet.lck"), "w") as f:
            f.write("%10u\n" % dead.pid)
        with open(st.path(SPOOL + "/other.lck"), "w") as f:
            f.write("%10u\n" % os.getpid())
        st.start()
        st.expect(re.escape(PROMPT), timeout=30)
        with open(os.path.join(FIXTURE, "fixture.ind"), "rb") as f:
            golden = f.read()
        with open(st.path(SPOOL + "/fixture.ind"), "rb") as f:
            self.assertEqual(f.read(), golden)
        self.assertEqual(mailspool.check_area(st.path(SPOOL), "uk/packet"), [7])
        self.assertFalse(os.path.exists(st.path(SPOOL + "/uk/packet.lck")))
        self.assertTrue(os.path.exists(st.path(SPOOL + "/other.lck")))

        # index (a process of its own): one area, a busy one, a missing one,
        # and all of them.
        def wait_index(name):
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                if os.path.exists(name):
                    with open(name, "rb") as f:
                        if f.read() == golden:
                            return True
                time.sleep(0.05)
            return False
        ind = st.path(SPOOL + "/fixture.ind")
        os.unlink(ind)
        st.send("index fixture")
        self.assertTrue(wait_index(ind))
        with open(st.path(SPOOL + "/uk/packet.lck"), "w") as f:
            f.write("%10u\n" % os.getpid())
        st.send("index uk.packet")
        st.expect(re.escape("Can not lock './spool/mail/uk/packet.txt'!\n"))
        os.unlink(st.path(SPOOL + "/uk/packet.lck"))
        st.send("index nosuch")
        st.expect(re.escape("Error writing index file for nosuch\n"))
        with open(ind, "wb") as f:
            f.write(b"\1\0\0\0\0\0\0\0\0\0\0\0")
        st.send("index *")
        self.assertTrue(wait_index(ind))
        self.assertIn("timer: 0/0 hrs\n", st.cmd("expire"))
        self.assertIn("timer: 0/0 hrs; age: 30 days\n", st.cmd("oldbid"))
        st.stop()

        # -I: no check at all; -l: locks stay.
        os.unlink(st.path(SPOOL + "/fixture.ind"))
        with open(st.path(SPOOL + "/uk/packet.lck"), "w") as f:
            f.write("%10u\n" % dead.pid)
        again = self.restart(st, ["-I", "-l"])
        self.assertFalse(os.path.exists(st.path(SPOOL + "/fixture.ind")))
        self.assertTrue(os.path.exists(st.path(SPOOL + "/uk/packet.lck")))
        again.stop()

    def big_spool(self, st, areas, per_area, lines=12):
        manifest = {}
        msgid = 1
        for a in areas:
            path = st.path(os.path.join(SPOOL, a + ".txt"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            ids = []
            with open(path, "w") as f:
                for _ in range(per_area):
                    f.write(mailspool.message(msgid, ago(msgid % 40), lines))
                    ids.append(msgid)
                    msgid += 1
            manifest[a] = ids
        return manifest

    def kill_at(self, st, args, delay):
        """Start the station on st's directory with args, kill -9 it after
        delay seconds; counts the kills that left a temporary behind."""
        victim = Station(startup=None, args=args)
        shutil.rmtree(victim.dir)
        victim.dir = st.dir
        victim.start()
        time.sleep(delay)
        victim.proc.send_signal(signal.SIGKILL)
        victim.proc.wait(10)
        victim.reader.join(5)
        victim.stop()
        self.midway += self.leftovers(st)

    def leftovers(self, st):
        found = 0
        for root, _, files in os.walk(st.path(SPOOL)):
            found += any(f.endswith((".new", ".idn")) for f in files)
        return found

    def test_kill9_during_rebuild_rewrite_and_expiry(self):
        rng = random.Random(int(os.environ.get("KROV_SEED", "1818")))
        st = self.spooled(startup="", files={"spool/expire.dat": "bulk 21\nsub.more 21\n"})
        areas = ["bulk", "sub/more", "third"]
        manifest = self.big_spool(st, areas, 6000)
        spool = st.path(SPOOL)

        # How long a full rebuild takes, to aim the kills inside it.
        t0 = time.monotonic()
        first = self.restart(st, ["-i"])
        span = time.monotonic() - t0
        first.stop()
        for a in areas:
            self.assertEqual(mailspool.check_area(spool, a), manifest[a])

        # Rebuild (-i) killed at random moments.
        self.midway = 0
        for _ in range(6):
            self.kill_at(st, ["-i"], rng.uniform(0, span * 1.2))
            again = self.restart(st)
            again.stop()
            for a in areas:
                self.assertEqual(mailspool.check_area(spool, a), manifest[a])

        # A session's rewrite (the store driven directly) killed at random
        # moments: each id is there once, killed ones at most once.
        root = st.path("spool")
        os.makedirs(os.path.join(root, "mqueue"), exist_ok=True)
        t0 = time.monotonic()
        subprocess.run([MBXTOOL, root, "kill", "bulk", "1000", "999"], check=True)
        span = time.monotonic() - t0
        gone = {i for i in manifest["bulk"] if i % 1000 == 999}
        for rnd in range(8):
            rem = rnd
            tool = subprocess.Popen([MBXTOOL, root, "kill", "bulk", "97", str(rem)])
            time.sleep(rng.uniform(0, span * 1.5))
            tool.kill()
            tool.wait()
            self.midway += self.leftovers(st)
            again = self.restart(st)
            again.stop()
            ids = mailspool.check_area(spool, "bulk")
            self.assertEqual(len(ids), len(set(ids)))
            must = [i for i in manifest["bulk"] if i not in gone and i % 97 != rem]
            self.assertTrue(set(must) <= set(ids), "lost %s" % sorted(set(must) - set(ids))[:10])
            gone |= {i for i in manifest["bulk"] if i % 97 == rem and i not in ids}
            self.assertEqual(sorted(set(manifest["bulk"]) - gone), ids)

        # Expiry killed at random moments; then one run to its end.
        def expected(a, now):
            return [i for i in manifest[a] if i not in gone and i % 40 < 21]
        for _ in range(5):
            with open(st.path("autoexec.lum"), "w") as f:
                f.write("expire now\n")
            self.kill_at(st, [], rng.uniform(0.05, 1.5))
            with open(st.path("autoexec.lum"), "w") as f:
                f.write("")
            again = self.restart(st)
            again.stop()
            for a in ("bulk", "sub/more"):
                ids = mailspool.check_area(spool, a)
                self.assertEqual(len(ids), len(set(ids)))
                self.assertTrue(set(expected(a, 0)) <= set(ids))
                kept = [i for i in manifest[a] if i not in gone]
                self.assertEqual([i for i in kept if i in set(ids)], ids)
        again = self.restart(st)
        again.cmd("expire now")
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and mailspool.check_area(spool, "sub/more") != expected("sub/more", 0):
            time.sleep(0.2)
        again.stop()
        self.assertEqual(mailspool.check_area(spool, "bulk"), expected("bulk", 0))
        self.assertEqual(mailspool.check_area(spool, "sub/more"), expected("sub/more", 0))
        self.assertEqual(mailspool.check_area(spool, "third"), manifest["third"])
        # Some kills must have hit an operation half way, or this proved little.
        self.assertGreater(self.midway, 0)

    def faked(self, start, **kw):
        if FAKETIME is None:
            self.skipTest("faketime is not installed (scripts/install-deps installs it)")
        asan = "verify_asan_link_order=0"
        if os.environ.get("ASAN_OPTIONS"):
            asan += ":" + os.environ["ASAN_OPTIONS"]
        return self.spooled(env={"TZ": "UTC", "ASAN_OPTIONS": asan, "LD_PRELOAD": FAKETIME,
                                 "FAKETIME": "@" + start}, **kw)

    def test_expiry_and_oldbid_under_a_faked_clock(self):
        now = time.mktime(time.strptime("2025-03-01 12:00:00", "%Y-%m-%d %H:%M:%S")) - time.timezone
        st = self.faked("2025-03-01 12:00:00",
                        files={"spool/expire.dat": "# areas\n!skipped 1\nbob 10\nuk.packet\n\ngone 5\n",
                               "spool/history": "OLDBID %d\nNEWBID %d\nNOTIME\nZERO 0\n"
                                                % (now - 40 * 86400, now - 2 * 86400)})
        def put(area, msgs):
            path = st.path(os.path.join(SPOOL, area + ".txt"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write("".join(msgs))
        nodate = mailspool.message(5, ago(1, now)).replace("Date: ", "Date: not a date ", 1)
        oldarrival = mailspool.message(6, ago(30, now)).replace("Date: ", "Date: junk ", 1)
        put("bob", [mailspool.message(1, ago(11, now)), mailspool.message(2, ago(9, now)),
                    mailspool.message(3, ago(10, now, )), nodate, oldarrival])
        put("uk/packet", [mailspool.message(10, ago(22, now)), mailspool.message(11, ago(20, now))])
        put("gone", [mailspool.message(20, ago(6, now)), mailspool.message(21, ago(50, now))])
        with open(st.path(SPOOL + "/gone.inf"), "w"):
            pass
        st.start()
        st.expect(re.escape(PROMPT), timeout=30)
        st.cmd("expire now")
        spool = st.path(SPOOL)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and os.path.exists(st.path(SPOOL + "/gone.txt")):
            time.sleep(0.1)
        time.sleep(0.5)
        self.assertEqual(mailspool.check_area(spool, "bob"), [2, 5])
        self.assertEqual(mailspool.check_area(spool, "uk/packet"), [11])
        for ext in (".txt", ".ind", ".inf", ".new", ".idn", ".lck"):
            self.assertFalse(os.path.exists(st.path(SPOOL + "/gone" + ext)), ext)

        st.cmd("oldbid now")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and "OLDBID" in st.read("spool/history"):
            time.sleep(0.1)
        hist = dict(line.split() for line in st.read("spool/history").splitlines())
        self.assertEqual(set(hist), {"NEWBID", "NOTIME", "ZERO"})
        self.assertEqual(int(hist["NEWBID"]), now - 2 * 86400)
        self.assertLess(abs(int(hist["NOTIME"]) - now), 120)
        self.assertIn("timer: 0/0 hrs; age: 30 days\n", st.cmd("oldbid"))
        st.cmd("expire 24")
        self.assertRegex(st.cmd("expire"), r"timer: 2[34]/24 hrs\n")
        st.stop()
        log = ""
        for p in glob.glob(st.path("logs/*")):
            with open(p) as f:
                log += f.read()
        self.assertIn("Expired: 3 in bob", log)
        self.assertIn("Expired: 1 in uk/packet", log)
        self.assertIn("Expired: 2 in gone", log)
        self.assertIn("Oldbids: 1 expired", log)

        # 31 days later the BIDs that gained a time at the first run go too.
        later = self.faked("2025-04-01 12:00:00")
        shutil.rmtree(later.dir)
        later.dir = st.dir
        later.start()
        later.expect(re.escape(PROMPT), timeout=30)
        later.cmd("oldbid 12 30")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and st.read("spool/history") != "":
            time.sleep(0.1)
        self.assertEqual(st.read("spool/history"), "")
        self.assertRegex(later.cmd("oldbid"), r"timer: 1[12]/12 hrs; age: 30 days\n")


if __name__ == "__main__":
    unittest.main()
