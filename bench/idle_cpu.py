#!/usr/bin/python3
"""Whole-program benchmark: CPU time an idle station uses over a period.

Starts build/krov in a temporary directory with an empty start-up file, lets
it settle, then reads its CPU time before and after an idle interval
(default 60 s) and prints the figure. The time comes from the scheduler's
own accounting (/proc/PID/task/*/schedstat, nanoseconds on the CPU); the
user+system figure of /proc/PID/stat counts whole clock ticks (10 ms), so
an idle station shows "0" or "10 ms" there whatever it really used, and it
is printed beside only to show that floor. Also runs it once under
`strace -c -f` for the same interval, when strace is present, to show that
the idle wait makes no busy polling system calls.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.environ.get("KROV_BIN", os.path.join(HERE, "..", "build", "krov"))
SECS = float(sys.argv[1]) if len(sys.argv) > 1 else 60.0


def cpu(pid):
    """User+system seconds in clock ticks (10 ms resolution)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_ns(pid):
    """Nanoseconds on the CPU, every thread of the process, from the
    scheduler's statistics (first field of schedstat)."""
    total = 0
    for t in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/schedstat" % (pid, t)) as f:
            total += int(f.read().split()[0])
    return total


def run(prefix):
    d = tempfile.mkdtemp(prefix="krov-idle-")
    open(os.path.join(d, "autoexec.lum"), "w").close()
    p = subprocess.Popen(prefix + [BIN], cwd=d, stdin=subprocess.PIPE,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    time.sleep(2)
    return d, p


d, p = run([])
c0, n0 = cpu(p.pid), cpu_ns(p.pid)
time.sleep(SECS)
c1, n1 = cpu(p.pid), cpu_ns(p.pid)
p.terminate()
p.wait(30)
shutil.rmtree(d, ignore_errors=True)
used = (n1 - n0) / 1e6
print("idle %.0f s: CPU time %.3f ms (scheduler statistics), %.4f %% of one core"
      % (SECS, used, used / (SECS * 1000) * 100))
print("  in clock ticks, the floor of what /proc/PID/stat can say: %.0f ms" % ((c1 - c0) * 1000))

if shutil.which("strace"):
    # Attach to an already idle station, count its system calls for the
    # interval, then detach (SIGINT makes strace print its summary).
    d, p = run([])
    tr = subprocess.Popen(["strace", "-c", "-f", "-p", str(p.pid)],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    time.sleep(SECS)
    tr.send_signal(signal.SIGINT)
    _, err = tr.communicate(timeout=30)
    p.terminate()
    p.wait(30)
    shutil.rmtree(d, ignore_errors=True)
    print("system calls over %.0f s idle (strace -c):" % SECS)
    print(err.decode(errors="replace"))
