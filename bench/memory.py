#!/usr/bin/env python3
"""The command's memory: each file's measured peak against the estimate the
command admits it by, and a batch of bombs under a cgroup memory limit.

    bench/memory.py VORLIX [--budget-tool VORLIX-BUDGET] [--cgroup-limit 6G] [--copies 15]

VORLIX is the built command. The peaks are the resident maximum (ru_maxrss)
of `vorlix fit FILE OUT 800x600` run alone, over the corpus photos (from
VORLIX_CORPUS_DIR, skipped when absent) and over bombs made here: PNGs of
16384x16384 grey, RGB and RGBA pixels and a 16-bit RGBA one of 8192x8192
(each under 1.1 MB on disk), and a GIF of 8192x8192 when Pillow is there.
The estimate is the command's own, asked of `vorlix-budget estimate` (built
beside the command from the same table and code, tools/budget.h; through
the photo intake where it is built), never re-derived here.

The cgroup part (root only) runs `vorlix batch -j COPIES` over COPIES copies
of the RGBA bomb inside a fresh cgroup limited to --cgroup-limit, once with
the default budget and once with the budget lifted (--memory 1T, as the
command was before it had one), and prints what was written, what the
kernel killed and the group's peak.
"""
import argparse
import glob
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MiB = 1 << 20


def info(vorlix, path):
    out = subprocess.run([vorlix, "info", path], capture_output=True, text=True).stdout
    m = re.search(r'"width":(\d+),"height":(\d+),"format":"(\w+)"', out)
    return (int(m.group(1)), int(m.group(2)), m.group(3)) if m else None


def estimate(tool, path, box="800x600"):
    """The command's estimate of fitting `path` into `box`, and the table."""
    out = subprocess.run([tool, "estimate", "command", path, box], capture_output=True, text=True, check=True)
    return int(out.stdout)


def table(tool):
    return subprocess.run([tool, "--print-table"], capture_output=True, text=True, check=True).stdout.strip()


def peak(cmd):
    pid = os.fork()
    if pid == 0:
        fd = os.open(os.devnull, os.O_WRONLY)
        os.dup2(fd, 1)
        os.dup2(fd, 2)
        os.execv(cmd[0], cmd)
    _, status, usage = os.wait4(pid, 0)
    return usage.ru_maxrss * 1024, os.waitstatus_to_exitcode(status)


def png(path, w, h, color, channels, depth=8):
    row = b"\0" * (1 + w * channels * depth // 8)
    z = zlib.compressobj(9)
    data = b"".join(z.compress(row) for _ in range(h)) + z.flush()

    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" +
                chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth, color, 0, 0, 0)) +
                chunk(b"IDAT", data) + chunk(b"IEND", b""))


def make_bombs(folder):
    bombs = {"grey 16384x16384": (16384, 16384, 0, 1, 8), "rgb 16384x16384": (16384, 16384, 2, 3, 8),
             "rgba 16384x16384": (16384, 16384, 6, 4, 8),
             "rgba16 8192x8192": (8192, 8192, 6, 4, 16)}
    paths = {}
    for name, (w, h, color, ch, depth) in bombs.items():
        paths[name] = os.path.join(folder, name.split()[0] + ".png")
        png(paths[name], w, h, color, ch, depth)
    try:
        from PIL import Image
        paths["gif 8192x8192"] = os.path.join(folder, "bomb.gif")
        Image.new("P", (8192, 8192)).save(paths["gif 8192x8192"])
    except ImportError:
        print("no Pillow: the GIF bomb is left out")
    return paths


def corpus_files():
    corpus = os.environ.get("VORLIX_CORPUS_DIR", "")
    if not os.path.isdir(corpus):
        print(f"no corpus at {corpus} (set VORLIX_CORPUS_DIR): only the bombs are measured")
        return {}
    files = {}
    for pattern in ["photos/large/*.jpg", "photos/kodak/kodim0[1-4].png",
                    "photos/imagecompression_info/*.png", "formats/gif/*.gif", "formats/hdr/*.hdr",
                    "formats/psd/*.psd", "formats/png/*.png", "formats/tga/*.tga", "formats/bmp/*/*.bmp"]:
        for p in sorted(glob.glob(os.path.join(corpus, pattern))):
            files[os.path.relpath(p, corpus)] = p
    return files


def peaks(vorlix, tool, files, work):
    print(f"the table: {table(tool)}\n")
    print("| file | pixels | format | measured peak MiB | estimate MiB | estimate / peak |")
    print("|---|---|---|---|---|---|")
    worst = None
    for name, path in files.items():
        got = info(vorlix, path)
        if not got:
            continue
        w, h, fmt = got
        rss, status = peak([vorlix, "fit", path, os.path.join(work, "out.png"), "800x600"])
        if status != 0:
            continue
        est = estimate(tool, path)
        ratio = est / rss
        worst = ratio if worst is None else min(worst, ratio)
        if w * h >= 4_000_000 or ratio < 1.2 or "16384" in name or "8192" in name:
            print(f"| {name} | {w}x{h} | {fmt} | {rss / MiB:.0f} | {est / MiB:.0f} | {ratio:.2f} |")
    print(f"\nsmallest estimate / peak over {len(files)} files: {worst:.2f}")


def make_cgroup(limit):
    """A fresh cgroup with a memory limit: under the unified hierarchy when it
    has the memory controller, else a child of this process's own cgroup v1
    memory group. Returns (folder, version)."""
    unified = "/sys/fs/cgroup"
    if os.path.exists(os.path.join(unified, "cgroup.controllers")) and "memory" in open(
            os.path.join(unified, "cgroup.controllers")).read():
        path = tempfile.mkdtemp(prefix="vorlix-bench-", dir=unified)
        open(os.path.join(path, "memory.max"), "w").write(str(limit))
        open(os.path.join(path, "memory.swap.max"), "w").write("0")
        return path, 2
    own = [l.split(":", 2)[2].strip() for l in open("/proc/self/cgroup") if ":memory:" in l]
    if not own:
        return None, 0
    base = "/sys/fs/cgroup/memory" + own[0]
    path = tempfile.mkdtemp(prefix="vorlix-bench-", dir=base)
    open(os.path.join(path, "memory.limit_in_bytes"), "w").write(str(limit))
    try:
        open(os.path.join(path, "memory.memsw.limit_in_bytes"), "w").write(str(limit))
    except OSError:
        pass
    return path, 1


def cgroup_run(vorlix, bomb, copies, limit_text, limit, work):
    src = os.path.join(work, "bombs")
    os.makedirs(src, exist_ok=True)
    for i in range(copies):
        shutil.copy(bomb, os.path.join(src, f"b{i:02d}.png"))
    print(f"\n{copies} copies of {os.path.basename(bomb)} (16384x16384 RGBA), "
          f"`vorlix batch -j {copies}` in a cgroup of {limit_text}:\n")
    print("| budget | written | killed by the kernel | failure lines | group peak MiB | seconds |")
    print("|---|---|---|---|---|---|")
    for label, extra in [("default", []), ("lifted (--memory 1T)", ["--memory", "1T"])]:
        group, version = make_cgroup(limit)
        if not group:
            print("no memory cgroup can be made here")
            return
        dst = os.path.join(work, "out-" + str(len(extra)))
        shutil.rmtree(dst, ignore_errors=True)
        import time
        start = time.monotonic()
        proc = subprocess.run([vorlix, "batch", "-j", str(copies), *extra, src, dst, "800x600"],
                              capture_output=True, text=True,
                              preexec_fn=lambda: open(os.path.join(group, "cgroup.procs"), "w").write(
                                  str(os.getpid())))
        seconds = time.monotonic() - start
        written = len(os.listdir(dst)) if os.path.isdir(dst) else 0
        if version == 2:
            events = dict(l.split() for l in open(os.path.join(group, "memory.events")))
            kills = int(events.get("oom_kill", 0))
            top = int(open(os.path.join(group, "memory.peak")).read())
        else:
            oom = dict(l.split() for l in open(os.path.join(group, "memory.oom_control")))
            kills = int(oom.get("oom_kill", 0))
            top = int(open(os.path.join(group, "memory.max_usage_in_bytes")).read())
        lines = proc.stderr.count("\n")
        print(f"| {label} | {written} of {copies} | {kills} | {lines} | {top / MiB:.0f} | {seconds:.1f} |")
        os.rmdir(group)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("vorlix")
    ap.add_argument("--budget-tool", help="vorlix-budget (default: beside VORLIX)")
    ap.add_argument("--cgroup-limit", default="6G")
    ap.add_argument("--copies", type=int, default=15)
    a = ap.parse_args()
    vorlix = os.path.abspath(a.vorlix)
    tool = os.path.abspath(a.budget_tool or os.path.join(os.path.dirname(vorlix), "vorlix-budget"))
    with tempfile.TemporaryDirectory(prefix="vorlix-memory-") as work:
        bombs = make_bombs(work)
        files = corpus_files()
        files.update(bombs)
        peaks(vorlix, tool, files, work)
        if os.geteuid() != 0:
            print("\nnot root: no cgroup of its own, the cgroup run is left out")
            return
        units = {"K": 10, "M": 20, "G": 30}
        limit = int(a.cgroup_limit[:-1]) << units[a.cgroup_limit[-1]]
        cgroup_run(vorlix, bombs["rgba 16384x16384"], a.copies, a.cgroup_limit, limit, work)


if __name__ == "__main__":
    sys.exit(main())
