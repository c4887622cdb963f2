#!/usr/bin/env python3
"""Compares builds of the `vorlix` command on one whole folder: F1, the
corpus's large photos copied to 60 files, fitted into 800x600 JPEG by
`batch -j J`. The first command is the baseline and every figure is a ratio
to it from the same run; the commands alternate within each round, and each
figure is the median wall time over the rounds. What a run pays at its end
(its workers ending) counts, as it does for a user.

Usage: commands.py --corpus DIR [--jobs J] [--rounds N] NAME=COMMAND NAME=COMMAND...
"""
import argparse
import glob
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def folder(corpus, work):
    photos = sorted(glob.glob(os.path.join(corpus, "photos", "large", "*.jpg")))
    if not photos:
        sys.exit(f"no photos in {corpus}/photos/large")
    src = os.path.join(work, "F1")
    os.makedirs(src)
    for n in range(60):
        shutil.copy(photos[n % len(photos)], os.path.join(src, f"p{n:02d}.jpg"))
    return src


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--corpus", required=True)
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("commands", nargs="+", metavar="NAME=COMMAND")
    args = parser.parse_args()
    commands = [c.split("=", 1) for c in args.commands]
    with tempfile.TemporaryDirectory(prefix="vorlix-commands-") as work:
        src = folder(args.corpus, work)
        seconds = {name: [] for name, _ in commands}
        for _ in range(args.rounds):
            for name, command in commands:
                out = os.path.join(work, "out-" + name)
                shutil.rmtree(out, ignore_errors=True)
                start = time.monotonic()
                subprocess.run([command, "batch", "-j", str(args.jobs), src, out, "800x600"], check=True,
                               stdout=subprocess.DEVNULL)
                seconds[name].append(time.monotonic() - start)
    base = statistics.median(seconds[commands[0][0]])
    print(f"F1 (60 photos into 800x600), batch -j {args.jobs}, median of {args.rounds} rounds")
    for name, _ in commands:
        median = statistics.median(seconds[name])
        print(f"  {name:<12} {median:7.3f} s  {median / base:5.2f}x")


if __name__ == "__main__":
    main()
