#!/usr/bin/python3
"""Mail transport figures, each beside an independent program in the same
run. Not part of `make test`.

    sudo /usr/bin/python3 bench/mail_queue_pop3.py [--jobs 5000] [--msgs 1000]

1. Queue run: --jobs jobs for one destination wait in the station's queue;
   `smtp kick` sends them all to Exim (exim4-daemon-light on 192.0.2.1:25,
   queueing only, -odq) inside the test's namespace. Prints the time from
   the kick to the first connection (the scan of the waiting jobs), jobs
   per second for the whole run, and, for comparison, Python's smtplib
   sending the same messages to the same Exim over one connection from
   inside the namespace.
2. POP3: an area of --msgs messages; Python's poplib logs in, LISTs and
   RETRs every message from the station's POP3 server, then the same from
   dovecot-pop3d serving the same messages (an mbox; its pop3 process run
   pre-authenticated under socat in the namespace). Prints the seconds of
   each and the ratio.

What the comparisons flatter: smtplib and dovecot talk over the
namespace's loopback with the kernel's TCP, while every byte of the
station crosses its TUN device and its own TCP in one userspace process;
the station's SMTP client also waits for each job's final reply before the
next (as any SMTP client must), which dominates its figure; dovecot is
pre-authenticated (no USER/PASS) and keeps an index of the mbox after the
first pass, so only the best of the runs is printed for both.
"""

import argparse
import os
import re
import shutil
import smtplib  # noqa: F401 (run inside the namespace)
import subprocess
import sys
import tempfile
import textwrap
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
from krovtest import PROMPT, Station  # noqa: E402
from tunnet import HOST, STN, host_side, in_ns, run, tun_startup  # noqa: E402
import mailspool  # noqa: E402
from test_smtp_client import EXIM, EXIM_CONF, message  # noqa: E402

SMTPLIB = textwrap.dedent("""\
    import smtplib, sys, time, glob
    msgs = [open(p).read() for p in sorted(glob.glob(sys.argv[2] + "/*.txt"))]
    t = time.monotonic()
    s = smtplib.SMTP(sys.argv[1], 25, timeout=60)
    s.ehlo("peer")
    for m in msgs:
        s.sendmail("sysop@peer", ["bench@exim.test"], m)
    s.quit()
    print(time.monotonic() - t)
""")

POPLIB = textwrap.dedent("""\
    import poplib, sys, time
    host, port, user = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    t = time.monotonic()
    p = poplib.POP3(host, port, timeout=120)
    if user != "-":
        p.user(user)
        p.pass_("benchpw")
    n = len(p.list()[1])
    size = 0
    for i in range(1, n + 1):
        size += sum(len(l) for l in p.retr(i)[1])
    p.quit()
    print(time.monotonic() - t, n, size)
""")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--jobs", type=int, default=5000)
    ap.add_argument("--msgs", type=int, default=1000)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    ns = "krov-mbench-%d" % os.getpid()
    tmp = tempfile.mkdtemp(prefix="krov-mbench-")
    os.chmod(tmp, 0o755)
    run("ip", "netns", "add", ns)
    procs = []
    st = Station(startup=tun_startup("start pop3", "smtp t4 60"))
    try:
        st.argv = in_ns(ns, *st.argv)
        st.start()
        st.expect("ready\n", 20)
        st.expect(re.escape(PROMPT))
        host_side(ns, "tun0", HOST)
        qdir = st.path("spool/mqueue")
        for d in ("spool/mqueue", "spool/mail", "logs"):
            os.makedirs(st.path(d), exist_ok=True)
        # Exim, queueing only.
        ed = os.path.join(tmp, "exim")
        for sub in ("spool", "log"):
            os.makedirs(os.path.join(ed, sub))
        os.chmod(ed, 0o777)
        with open(os.path.join(ed, "exim.conf"), "w") as f:
            f.write(EXIM_CONF.format(d=ed, host=HOST).replace(
                "begin acl", "smtp_accept_max_per_connection = 0\nbegin acl"))
        procs.append(subprocess.Popen(in_ns(ns, EXIM, "-C", os.path.join(ed, "exim.conf"), "-bdf", "-odq"),
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(1.5)
        # 1. the queue run
        src = os.path.join(tmp, "msgs")
        os.makedirs(src)
        for i in range(args.jobs):
            text = message("bench %d" % i, "".join("line %d of job %d\n" % (k, i) for k in range(20)))
            with open(os.path.join(src, "%07d.txt" % i), "w") as f:
                f.write(text)
            with open(os.path.join(qdir, "%d.txt" % (970000 + i)), "w") as f:
                f.write(text)
            with open(os.path.join(qdir, "%d.wrk" % (970000 + i)), "w") as f:
                f.write("%s\nsysop@krovstn\nbench@exim.test\n" % HOST)
        st.cmd("smtp trace 2")
        t0 = time.monotonic()
        st.send("smtp kick")
        st.expect("Trying Connection to", 600)
        t_start = time.monotonic() - t0
        st.cmd("smtp trace 0", timeout=600)
        deadline = time.monotonic() + 3600
        while any(n.endswith(".wrk") for n in os.listdir(qdir)):
            if time.monotonic() > deadline:
                raise SystemExit("queue did not drain")
            time.sleep(0.1)
        t_all = time.monotonic() - t0
        py = subprocess.run(in_ns(ns, "/usr/bin/python3", "-c", SMTPLIB, HOST, src),
                            capture_output=True, text=True, check=True)
        t_py = float(py.stdout.split()[0])
        print("queue run, %d jobs to one Exim: first connection after %.2f s (the scan); "
              "%.0f jobs/s over the whole run (%.1f s)" % (args.jobs, t_start, args.jobs / t_all, t_all))
        print("  smtplib, same messages, one connection: %.0f msgs/s (%.1f s); ratio station/smtplib %.2f"
              % (args.jobs / t_py, t_py, t_py / t_all))
        # 2. POP3
        text = "".join(mailspool.message(i + 1, time.localtime(1766620800 + i), body_lines=30, to="bench")
                       for i in range(args.msgs))
        with open(st.path("spool/mail/bench.txt"), "w") as f:
            f.write(text)
        st.write("popusers", "bench:benchpw:\n")
        home = os.path.join(tmp, "dovehome")
        os.makedirs(home)
        with open(os.path.join(home, "inbox"), "w") as f:
            f.write(text)
        os.chmod(home, 0o777)
        os.chmod(os.path.join(home, "inbox"), 0o666)
        conf = os.path.join(home, "dovecot.conf")
        os.makedirs(os.path.join(home, "run"))
        with open(conf, "w") as f:
            f.write("mail_uid = nobody\nmail_gid = nogroup\nfirst_valid_uid = 0\nfirst_valid_gid = 0\n"
                    "mail_location = mbox:%s:INBOX=%s/inbox\nlog_path = /dev/null\n"
                    "base_dir = %s/run\nssl = no\n" % (home, home, home))
        # Pre-authenticated, it sends no greeting: the shell sends one first.
        dove = "echo +OK ready; exec env USER=bench HOME=%s /usr/lib/dovecot/pop3 -c %s 2>/dev/null" % (home, conf)
        procs.append(subprocess.Popen(in_ns(ns, "socat", "TCP-LISTEN:1110,bind=%s,fork,reuseaddr" % HOST,
                                            "SYSTEM:%s,pipes" % dove.replace(":", "\\:").replace(",", "\\,")),
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(1)
        best = {}
        for _ in range(args.runs):
            for name, hostport, user in (("station", (STN, "110"), "bench"), ("dovecot", (HOST, "1110"), "-")):
                r = subprocess.run(in_ns(ns, "/usr/bin/python3", "-c", POPLIB, hostport[0], hostport[1], user),
                                   capture_output=True, text=True)
                if r.returncode != 0:
                    raise SystemExit("%s: %s" % (name, r.stderr[-800:]))
                secs, n, size = r.stdout.split()
                if int(n) != args.msgs:
                    raise SystemExit("%s listed %s messages" % (name, n))
                best[name] = min(best.get(name, 1e9), float(secs))
        print("POP3 LIST + RETR of %d messages (%d KB): station %.2f s, dovecot-pop3d %.2f s; "
              "ratio station/dovecot %.2f" % (args.msgs, len(text) // 1024, best["station"], best["dovecot"],
                                              best["station"] / best["dovecot"]))
    finally:
        st.stop()
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait(10)
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        shutil.rmtree(tmp, ignore_errors=True)
        shutil.rmtree(st.dir, ignore_errors=True)


if __name__ == "__main__":
    main()
