#!/usr/bin/python3
"""SMTP into local mail areas: 200 messages from 10 concurrent swaks
sessions (20 each, one after the other), into the station's SMTP server
over its TUN device, and, in the same run, into Exim (exim4-daemon-light)
delivering to mbox files through its appendfile transport. Not part of
`make test`.

    sudo /usr/bin/python3 bench/smtp_deliver.py [--msgs 200] [--clients 10]

Measured: wall time from the first connection until every message is in
its mailbox (an area of the station, an mbox file of Exim), messages per
second, and CPU seconds per message of the receiving side (the station
process; the Exim daemon and every process it forked).

What the comparison flatters: Exim forks a process per connection and per
delivery and writes a spool file, a log line and the mbox for each message,
and it runs on the kernel's TCP over loopback, while the station is one
process whose TCP runs in userspace across TUN; the station also syncs
every queue job and every area append (Exim's appendfile does not fsync
by default), which costs it on slow disks. swaks (perl) start-up is the
same on both sides and not counted in the CPU figures.
"""

import argparse
import concurrent.futures
import glob
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
from krovtest import PROMPT, Station  # noqa: E402
from tunnet import HOST, STN, host_side, in_ns, run, tun_startup  # noqa: E402

EXIM_CONF = textwrap.dedent("""\
    keep_environment =
    exim_user = root
    exim_group = root
    never_users =
    host_lookup =
    rfc1413_hosts =
    primary_hostname = exim.test
    spool_directory = {dir}/spool
    log_file_path = {dir}/log/%slog
    daemon_smtp_ports = 25
    local_interfaces = 127.0.0.1
    acl_smtp_rcpt = acl_check_rcpt
    begin acl
    acl_check_rcpt:
      accept
    begin routers
    local_user:
      driver = accept
      transport = mbox
    begin transports
    mbox:
      driver = appendfile
      file = {dir}/box/mbox
      user = nobody
      mode = 0666
    begin retry
    *   *   F,1h,1m
""")


def swaks_batch(ns, server, port, client, count, to_of):
    for i in range(count):
        r = subprocess.run(in_ns(ns, "swaks", "--server", server, "--port", str(port), "--to",
                                 to_of(client), "--from", "bench@peer.test", "--helo",
                                 "peer.test", "--header", "Subject: bench %d/%d" % (client, i),
                                 "--body", "message %d of client %d\n" % (i, client)),
                           capture_output=True, text=True, timeout=120)
        if "250 " not in r.stdout.split("DATA")[-1]:
            raise RuntimeError("swaks failed: %s" % r.stdout[-500:])


def load(ns, server, port, clients, per, to_of):
    with concurrent.futures.ThreadPoolExecutor(clients) as ex:
        futs = [ex.submit(swaks_batch, ns, server, port, c, per, to_of) for c in range(clients)]
        for f in futs:
            f.result()


def wait_until(cond, timeout=300):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.05)
    return False


def count_station(st):
    n = 0
    for p in glob.glob(st.path("spool/mail/*.txt")):
        with open(p, "rb") as f:
            n += f.read().count(b"\nReceived: ")
    return n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--msgs", type=int, default=200)
    ap.add_argument("--clients", type=int, default=10)
    args = ap.parse_args()
    per = args.msgs // args.clients
    total = per * args.clients
    tag = "krov-smtpb-%d" % os.getpid()
    nss = [tag + "-stn", tag + "-exim"]
    tmp = tempfile.mkdtemp(prefix="krov-smtpbench-")
    st = exim = None
    try:
        for ns in nss:
            run("ip", "netns", "add", ns)
        st = Station(startup=tun_startup("start smtp"))
        st.argv = in_ns(nss[0], *st.argv)
        st.start()
        st.expect("ready\n", 20)
        st.expect(re.escape(PROMPT))
        host_side(nss[0], "tun0", HOST)
        cpu0 = st.cpu_seconds()
        c0 = resource.getrusage(resource.RUSAGE_CHILDREN)
        t0 = time.monotonic()
        load(nss[0], STN, 25, args.clients, per, lambda c: "user%d" % c)
        assert wait_until(lambda: count_station(st) >= total), count_station(st)
        k_wall = time.monotonic() - t0
        k_cpu = st.cpu_seconds() - cpu0
        c1 = resource.getrusage(resource.RUSAGE_CHILDREN)
        # The clients' own CPU (swaks and its wrapper), reaped already.
        client_cpu = (c1.ru_utime + c1.ru_stime) - (c0.ru_utime + c0.ru_stime)

        e_wall = e_cpu = None
        if shutil.which("exim4"):
            for d in ("spool", "log", "box"):
                os.makedirs(os.path.join(tmp, d))
            # The transport runs as nobody: it must reach and write the box.
            os.chmod(tmp, 0o755)
            os.chmod(os.path.join(tmp, "box"), 0o1777)
            conf = os.path.join(tmp, "exim.conf")
            with open(conf, "w") as f:
                f.write(EXIM_CONF.format(dir=tmp))
            run(*in_ns(nss[1], "ip", "link", "set", "lo", "up"))
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            exim = subprocess.Popen(in_ns(nss[1], "exim4", "-C", conf, "-bdf", "-odi"),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1.0)
            mbox = os.path.join(tmp, "box", "mbox")

            def count_exim():
                if not os.path.exists(mbox):
                    return 0
                with open(mbox, "rb") as f:
                    return f.read().count(b"\nSubject: bench ")
            t0 = time.monotonic()
            load(nss[1], "127.0.0.1", 25, args.clients, per, lambda c: "user%d@exim.test" % c)
            assert wait_until(lambda: count_exim() >= total), count_exim()
            e_wall = time.monotonic() - t0
            exim.terminate()
            exim.wait(20)
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            # The exim daemon and everything it reaped, plus the clients,
            # whose share is taken as in the station's run.
            e_cpu = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
            e_cpu = max(0.0, e_cpu - client_cpu)
        print("SMTP delivery into local mailboxes: %d messages, %d concurrent clients" %
              (total, args.clients))
        print("  station: %7.1f msg/s  %7.2f ms CPU/msg  (%.2f s)" %
              (total / k_wall, 1000 * k_cpu / total, k_wall))
        if e_wall is not None:
            print("  exim:    %7.1f msg/s  %7.2f ms CPU/msg  (%.2f s)" %
                  (total / e_wall, 1000 * e_cpu / total, e_wall))
            print("  ratio station/exim: msg/s %.3f, CPU/msg %.3f" %
                  ((total / k_wall) / (total / e_wall), k_cpu / e_cpu if e_cpu > 0 else float("nan")))
    finally:
        if exim is not None and exim.poll() is None:
            exim.kill()
            exim.wait(10)
        if st is not None:
            st.stop()
        for ns in nss:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
