#!/usr/bin/env python3
"""Counts the instructions that one operation executes through vorlix and
through stb called directly, with valgrind's callgrind, for a few workloads.
Unlike times, the counts do not change with the load of a shared machine;
they do not show memory stalls, page faults or kernel work.

Each count is of a whole `vorlix_bench --child=once` process (start-up and
loading the library included, alike on both sides). The workloads counted
unless named are those the benchmark's list (`vorlix_bench
--list-workloads`) tags for it.

Usage: instructions.py --bench PATH --workdir DIR [--corpus DIR] --json OUT
                       [WORKLOAD...]
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import tempfile
from concurrent.futures import ThreadPoolExecutor

def count(bench, workload, side, args, tmp):
    out = os.path.join(tmp, "%s.%s.out" % (workload, side))
    cmd = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, bench,
           "--child=once", "--workload=" + workload, "--side=" + side] + args
    proc = subprocess.run(cmd, capture_output=True, text=True)
    found = re.search(r"Collected\s*:\s*(\d+)", proc.stderr)
    if proc.returncode != 0 or not found:
        return None
    return int(found.group(1))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", required=True)
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--corpus")
    ap.add_argument("--json", required=True)
    ap.add_argument("workloads", nargs="*")
    a = ap.parse_args()
    if not shutil.which("valgrind"):
        print("valgrind is not installed: no instruction counts")
        return
    args = ["--workdir=" + a.workdir] + (["--corpus=" + a.corpus] if a.corpus else [])
    listed = json.loads(subprocess.run([a.bench, "--list-workloads"] + args, check=True,
                                       capture_output=True, text=True).stdout)
    names = a.workloads or [w["name"] for w in listed if w["instructions"]]
    rows = []
    with tempfile.TemporaryDirectory() as tmp, ThreadPoolExecutor(max_workers=4) as pool:
        jobs = {(n, s): pool.submit(count, a.bench, n, s, args, tmp) for n in names for s in "ab"}
        for n in names:
            lib, stb = jobs[(n, "a")].result(), jobs[(n, "b")].result()
            if lib is None or stb is None:
                print("%-34s failed" % n)
                continue
            rows.append(dict(workload=n, vorlix=lib, stb=stb, ratio=lib / stb))
            print("%-34s vorlix %d  stb-direct %d  ratio %.4f" % (n, lib, stb, lib / stb))
    with open(a.json, "w") as f:
        json.dump(dict(rows=rows), f, indent=1)


if __name__ == "__main__":
    main()
