#!/usr/bin/env python3
"""`vorlix batch -r` on a photo tree: a first run, a second with --update and
nothing changed, a third after touching a few inputs, and the memory of the
command's own process against the size of the tree.

The tree is made here and removed after: --files small PNGs (--size, 64 x
48 by default, no two alike) in three levels, folders of 10 folders of 100 files. Runs:

1. `vorlix batch -r --quiet SRC OUT 32x32`, against GraphicsMagick's
   `gm mogrify -create-directories -output-directory` fed by GNU parallel
   (`parallel -X`, as many jobs as vorlix has workers, each with one
   OpenMP thread, or its threads fight over the cores), when both are
   installed. Wall time of each, and when vorlix's first output appeared.
2. The same with --update: wall time, and under `strace -f -e
   trace=open,openat` (when installed) how many images were opened (the
   target: none; each input and output is only stat'ed).
3. After touching --touch inputs: how many were written (the target: exactly
   those).
4. The peak resident size (VmHWM, sampled from /proc until it ends) of the
   command's process, not its workers, with --update over trees of 10,000
   and 100,000 entries whose outputs are all up to date (empty files, so
   that the big tree costs no resizing): the target is a peak that does not
   grow with the tree.

    /usr/bin/python3 bench/tree.py [--vorlix build/test/tools/vorlix] [--files 10000]
        [--touch 10] [--size 64x48] [--big 100000] [--jobs N] [--json FILE]
"""

import argparse
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))


def png_bytes(seed, width, height):
    """A PNG no other seed gives: a pattern shifted by the seed, row by row."""
    stride = width * 3
    base = bytes((x * 7 + (x // 3) * 5) & 255 for x in range(stride)) * 2
    rows = b"".join(b"\0" + base[(seed + y) % stride:(seed + y) % stride + stride] for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows, 1)) + chunk(b"IEND", b""))


def tree_paths(root, files):
    """`files` paths in three levels, 100 to a folder, 10 folders to a
    folder above: root/aNN/bNN/NNNNNN.png. A bigger tree has more folders,
    not bigger ones, so that what grows is the tree alone."""
    for made in range(files):
        leaf = made // 100
        yield os.path.join(root, f"a{leaf // 10:03}", f"b{leaf % 10:02}", f"{made:06}.png")


def make_tree(root, files, content):
    paths = list(tree_paths(root, files))
    for path in paths:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content(len(paths)) if callable(content) else content)
    return paths


def timed(args, **kwargs):
    start = time.monotonic()
    done = subprocess.run(args, capture_output=True, text=True, **kwargs)
    return time.monotonic() - start, done


def first_output_time(args, out):
    """Runs `args`; (wall time, seconds until a file first appeared under `out`)."""
    start = time.monotonic()
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    first = None
    while proc.poll() is None:
        if first is None:
            for _, _, names in os.walk(out):
                if any(not n.startswith(".") for n in names):
                    first = time.monotonic() - start
                    break
        time.sleep(0.002)
    return time.monotonic() - start, first


def peak_rss_kib(args):
    """The VmHWM of the process `args` starts, last read before it ended."""
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    peak = 0
    program = os.path.realpath(args[0])
    while True:
        try:
            # Not before the exec: the forked copy of this interpreter is
            # no part of the command's memory.
            if os.readlink(f"/proc/{proc.pid}/exe") != program:
                continue
            with open(f"/proc/{proc.pid}/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        peak = max(peak, int(line.split()[1]))
        except OSError:
            pass
        if proc.poll() is not None:
            break
        time.sleep(0.001)
    return peak, proc.returncode


def summary_counts(text):
    m = re.search(r"wrote (\d+) of (\d+) files into .*?(?:, (\d+) up to date)?$", text.strip())
    return (int(m.group(1)), int(m.group(2)), int(m.group(3) or 0)) if m else None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--vorlix", default=os.path.join(ROOT, "build", "test", "tools", "vorlix"))
    parser.add_argument("--files", type=int, default=10000)
    parser.add_argument("--touch", type=int, default=10)
    parser.add_argument("--size", default="64x48", help="the images' size, WxH")
    parser.add_argument("--big", type=int, default=100000)
    parser.add_argument("--jobs", type=int, default=min(8, len(os.sched_getaffinity(0))))
    parser.add_argument("--json")
    o = parser.parse_args()
    vorlix = os.path.abspath(o.vorlix)
    width, height = (int(v) for v in o.size.split("x"))
    result = {"files": o.files, "jobs": o.jobs, "size": o.size}
    work = tempfile.mkdtemp(prefix="vorlix-tree-bench-")
    try:
        src, out = os.path.join(work, "src"), os.path.join(work, "out")
        paths = make_tree(src, o.files, lambda n, counter=iter(range(10**9)): png_bytes(next(counter), width, height))
        base = [vorlix, "batch", "-r", "--quiet", "-j", str(o.jobs), src, out, "32x32"]

        # 1. The first run.
        wall, first = first_output_time(base, out)
        written = sum(len(n) for _, _, n in os.walk(out))
        result.update(first_run_s=round(wall, 3), first_output_s=round(first or 0, 3), first_written=written)
        print(f"first run: {wall:.2f} s for {written} of {o.files} files, first output after {first or 0:.3f} s")
        if shutil.which("gm") and shutil.which("parallel"):
            gm_out = os.path.join(work, "gm")
            os.makedirs(gm_out)
            files = "\n".join(os.path.relpath(p, src) for p in paths) + "\n"
            start = time.monotonic()
            subprocess.run(["parallel", "-X", "-j", str(o.jobs), "gm", "mogrify", "-create-directories",
                            "-output-directory", gm_out, "-resize", "32x32"], input=files, text=True,
                           cwd=src, check=True, capture_output=True,
                           env=dict(os.environ, OMP_NUM_THREADS="1"))
            gm_wall = time.monotonic() - start
            gm_written = sum(len(n) for _, _, n in os.walk(gm_out))
            result.update(gm_parallel_s=round(gm_wall, 3), gm_written=gm_written)
            print(f"gm mogrify -create-directories under parallel -X -j {o.jobs}: {gm_wall:.2f} s "
                  f"for {gm_written} files")

        # 2. Nothing changed.
        update = base[:2] + ["--update"] + base[2:]
        update_loud = [a for a in update if a != "--quiet"]
        times = []
        for _ in range(3):
            t, done = timed(update_loud)
            times.append(t)
        second = min(times)
        counts = summary_counts(done.stdout)
        result.update(second_run_s=round(second, 4), second_ratio=round(second / wall, 4),
                      second_summary=done.stdout.strip())
        print(f"second run (--update, nothing changed): {second:.3f} s, {100 * second / wall:.2f} % of the first; "
              f"{done.stdout.strip()}")
        if shutil.which("strace"):
            log = os.path.join(work, "strace.log")
            subprocess.run(["strace", "-f", "-qq", "-o", log, "-e", "trace=open,openat"] + update,
                           check=True, capture_output=True)
            opened = [line for line in open(log) if re.search(r'open(at)?\(.*"[^"]*\.png"', line)]
            folders = [line for line in open(log) if "O_DIRECTORY" in line and "= -1" not in line]
            result.update(second_images_opened=len(opened), second_folders_opened=len(folders))
            print(f"  under strace: {len(opened)} images opened, {len(folders)} folders opened")

        # 3. A few inputs touched.
        later = time.time() + 5
        for path in paths[::max(1, len(paths) // o.touch)][:o.touch]:
            os.utime(path, (later, later))
        t, done = timed(update_loud)
        counts = summary_counts(done.stdout)
        result.update(third_run_s=round(t, 3), third_written=counts[0] if counts else None,
                      third_summary=done.stdout.strip())
        print(f"third run after touching {o.touch}: {t:.3f} s; {done.stdout.strip()}")
        shutil.rmtree(src)
        shutil.rmtree(out)

        # 4. The command's own peak against the tree's size.
        for entries in (o.files, o.big):
            src_n, out_n = os.path.join(work, f"src{entries}"), os.path.join(work, f"out{entries}")
            inputs = make_tree(src_n, entries, b"")
            old = time.time() - 3600
            for path in inputs:
                os.utime(path, (old, old))
                target = os.path.join(out_n, os.path.relpath(path, src_n))
                os.makedirs(os.path.dirname(target), exist_ok=True)
                open(target, "wb").close()
            peak, status = peak_rss_kib([vorlix, "batch", "-r", "--update", "-j", str(o.jobs), src_n, out_n,
                                         "32x32"])
            t, _ = timed([vorlix, "batch", "-r", "--update", "--quiet", "-j", str(o.jobs), src_n, out_n, "32x32"])
            result[f"parent_peak_kib_{entries}"] = peak
            result[f"update_s_{entries}"] = round(t, 3)
            print(f"{entries} entries, all up to date: parent peak {peak} KiB (status {status}), {t:.3f} s")
            shutil.rmtree(src_n)
            shutil.rmtree(out_n)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(json.dumps(result))
    if o.json:
        with open(o.json, "w") as f:
            json.dump(result, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
