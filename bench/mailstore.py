#!/usr/bin/python3
"""Message store benchmark: areas of 10,000 and 100,000 messages (about 2 KB
each, 200 MB of text at 100k) in a temporary directory, timed through the
store itself (build/mbxtool bench):

  entering an area (reading its index into the session table), listing
  every record, reading the last message, 100 deliveries, checking for new
  mail when there is none, and killing one message plus leaving (a rewrite
  of the whole area, synced), against `cp` of the same files plus sync in
  the same run.

What the comparison flatters: cp writes a fresh copy and frees nothing,
while a rewrite also replaces (and so frees) the old text; the second ratio
adds removing a copy to cp's side. The page cache is warm for both.

Usage: bench/mailstore.py [build-dir]   (not part of make test)
"""

import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build")
TOOL = os.path.join(BUILD, "mbxtool")

for count in (10000, 100000):
    root = tempfile.mkdtemp(prefix="krov-mailbench-")
    try:
        print("== %d messages ==" % count, flush=True)
        subprocess.run([TOOL, root, "bench", "area", str(count)], check=True)
    finally:
        shutil.rmtree(root, ignore_errors=True)
