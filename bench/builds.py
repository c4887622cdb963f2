#!/usr/bin/env python3
"""Compares builds of the library with each other, one operation per fresh
process of a small C host, so that what a process pays to load the library
(its C++ runtime among it) counts as well as the call: the first build is
the baseline and every figure is a ratio to it from the same run. The builds
alternate within each round; each figure is the median over the rounds of
the process's CPU time (user + system), minor page faults and peak resident
size, from wait4. With --instructions, valgrind's callgrind also counts
the instructions of one process per build, which the machine's load does
not move.

The host is the tests' `vorlix_call_under_limit` (tests/support/, a C
program: `HOST - OPERATION ARGS...`); each build is a folder holding
libvorlix.so.0, found through LD_LIBRARY_PATH ahead of the host's own
run path. The operations are the benchmark's PNG-heavy workloads (its
inputs, made by `vorlix_bench` in its work folder) and the corpus's Kodak
batch, with the corpus's large progressive JPEG photos and one 24 MP
baseline JPEG beside them.

Usage: builds.py --host PATH --workdir DIR [--corpus DIR] [--rounds N]
                 [--instructions] NAME=LIBDIR NAME=LIBDIR...
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor


def cases(workdir, corpus, out):
    inputs = os.path.join(workdir, "in")
    found = [
        ("W3 2048x2048 RGBA PNG, thumbnail 256, PNG",
         ["thumbnail", os.path.join(inputs, "rgba_2048x2048.png"), os.path.join(out, "w3.png"), "256"]),
        ("W6 12 MP RGB PNG at 50 percent, JPEG",
         ["percent", os.path.join(inputs, "rgb_4000x3000.png"), os.path.join(out, "w6.jpg"), "50"]),
        ("W1 24 MP RGB JPEG fit into 800x600, JPEG (control)",
         ["fit", os.path.join(inputs, "rgb_6000x4000.jpg"), os.path.join(out, "w1.jpg"), "800", "600"]),
    ]
    large = os.path.join(corpus or "", "photos", "large")
    if corpus and os.path.isdir(large):
        # Every JPEG the library reads is walked before it is decoded.
        large_out = os.path.join(out, "large")
        os.makedirs(large_out, exist_ok=True)
        found.append(("Large photos: 5 progressive JPEG 17-24 MP into 800x600",
                      ["batch", large, large_out, "800", "600"]))
    kodak = os.path.join(corpus or "", "photos", "kodak")
    if corpus and os.path.isdir(kodak):
        batch_out = os.path.join(out, "kodak")
        os.makedirs(batch_out, exist_ok=True)
        found.append(("Kodak batch: 24 PNG 768x512 into 300x300", ["batch", kodak, batch_out, "300", "300"]))
    return [(name, argv) for name, argv in found if os.path.exists(argv[1])]


def run(host, libdir, argv):
    env = dict(os.environ, LD_LIBRARY_PATH=libdir)
    proc = subprocess.Popen([host, "-"] + argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    if status != 0:
        sys.exit("builds.py: %s %s failed with the build in %s" % (host, " ".join(argv), libdir))
    return usage.ru_utime + usage.ru_stime, usage.ru_minflt, usage.ru_maxrss


def instructions(host, libdir, argv):
    env = dict(os.environ, LD_LIBRARY_PATH=libdir)
    with tempfile.NamedTemporaryFile(suffix=".callgrind") as out:
        proc = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out.name, host, "-"]
                              + argv, env=env, capture_output=True, text=True)
    found = re.search(r"Collected\s*:\s*(\d+)", proc.stderr)
    return int(found.group(1)) if proc.returncode == 0 and found else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--workdir", required=True, help="vorlix_bench's work folder (its inputs in in/)")
    ap.add_argument("--corpus")
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--instructions", action="store_true", help="also count instructions with callgrind")
    ap.add_argument("builds", nargs="+", help="NAME=LIBDIR, the first the baseline")
    a = ap.parse_args()
    builds = [b.split("=", 1) for b in a.builds]
    with tempfile.TemporaryDirectory() as out:
        todo = cases(a.workdir, a.corpus, out)
        if not todo:
            sys.exit("builds.py: no inputs in %s/in (run vorlix_bench once to make them)" % a.workdir)
        counts = {}
        if a.instructions:
            with ThreadPoolExecutor(max_workers=4) as pool:
                jobs = {(n, b): pool.submit(instructions, a.host, libdir, argv)
                        for n, argv in todo for b, libdir in builds}
                counts = {k: j.result() for k, j in jobs.items()}
        print("| Operation | build | CPU ms | CPU / %s | minor faults | faults - %s | peak RSS MB |%s" %
              (builds[0][0], builds[0][0], " instructions | / %s |" % builds[0][0] if counts else ""))
        print("|---|---|---:|---:|---:|---:|---:|%s" % ("---:|---:|" if counts else ""))
        for name, argv in todo:
            for _, libdir in builds:
                run(a.host, libdir, argv)  # warm the page cache and the files
            got = {b: [] for b, _ in builds}
            for r in range(a.rounds):
                for i in range(len(builds)):
                    b, libdir = builds[(i + r) % len(builds)]
                    got[b].append(run(a.host, libdir, argv))
            med = {b: [statistics.median(x[k] for x in got[b]) for k in range(3)] for b, _ in builds}
            base = med[builds[0][0]]
            for b, _ in builds:
                cpu, faults, rss = med[b]
                line = "| %s | %s | %.1f | %.4f | %d | %+d | %.1f |" % (
                    name, b, cpu * 1e3, cpu / base[0], faults, faults - base[1], rss / 1024.0)
                if counts:
                    n, n0 = counts[(name, b)], counts[(name, builds[0][0])]
                    line += " %s | %s |" % (n or "failed", "%.4f" % (n / n0) if n and n0 else "")
                print(line)
            sys.stdout.flush()


if __name__ == "__main__":
    main()
