#!/usr/bin/python3
"""Folder workloads: the `vorlix` command against its peers on whole folders.

F1: the corpus's five large photos copied to 60 files, fitted into 800x600
    (JPEG in, JPEG out).
F2: the 24 Kodak PNGs copied to 240 files, fitted into 300x300 (PNG out).

Every tool runs on all cores: `vorlix batch -j CORES`; vipsthumbnail over
the folder, ImageMagick's mogrify and GraphicsMagick's gm mogrify at their
defaults (one process, their own threads); the same peers (and `vorlix fit`)
one file per process under GNU parallel -j CORES, one thread each, which is
the like-for-like comparison; and Pillow in a ProcessPoolExecutor.
`vorlix batch -j 1` and the library's own vorlix_batch (called through
ctypes) give the one-core baseline, and a sweep of -j from 1 to the core
count gives the speed-up plot.

Peak memory is each tool's own: /usr/bin/time -f %M runs the tool as its
direct child, so the figure is the largest resident set of the tool's
processes (for the multi-process tools, that of the largest one; all of
them together hold up to N times that). ru_maxrss of a child forked from
this harness would report at least the harness's own size, because Linux
carries the high-water mark across exec.

Writes DIR/folders.json, DIR/folders.md (a section ready for the benchmark
page) and DIR/folders-speedup.png (with gnuplot).

  /usr/bin/python3 bench/peers/folders.py --cli build/test/tools/vorlix \\
      --corpus ../shared/corpus --out build/bench-folders [--quick]
"""

import argparse
import hashlib
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

TIME = "/usr/bin/time"

PILLOW_POOL = r"""
import os, sys
from concurrent.futures import ProcessPoolExecutor
from PIL import Image

def one(job):
    src, dst, w, h = job
    with Image.open(src) as im:
        im.thumbnail((w, h))
        im.save(dst)

if __name__ == "__main__":
    src_dir, dst_dir, w, h = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    jobs = [(os.path.join(src_dir, n), os.path.join(dst_dir, n), w, h) for n in sorted(os.listdir(src_dir))]
    with ProcessPoolExecutor() as pool:
        list(pool.map(one, jobs, chunksize=1))
"""

LIBRARY_BATCH = r"""
import ctypes, sys, time
lib = ctypes.CDLL(sys.argv[1])
lib.vorlix_batch.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_int]
t = time.perf_counter()
n = lib.vorlix_batch(sys.argv[2].encode(), sys.argv[3].encode(), int(sys.argv[4]), int(sys.argv[5]))
print(time.perf_counter() - t, n)
"""


def load_average():
    try:
        with open("/proc/loadavg") as f:
            return [float(x) for x in f.read().split()[:3]]
    except OSError:
        return None


def make_folder(path, sources, copies):
    """Copies each source `copies` times under distinct names."""
    os.makedirs(path)
    for k in range(copies):
        for src in sources:
            stem, ext = os.path.splitext(os.path.basename(src))
            shutil.copyfile(src, os.path.join(path, "%s-%02d%s" % (stem, k, ext)))


def timed(argv, out_dir, cwd=None):
    """Runs argv under /usr/bin/time: (seconds, peak KiB, exit status)."""
    if os.path.isdir(out_dir):
        shutil.rmtree(out_dir)
    os.makedirs(out_dir)
    report = tempfile.NamedTemporaryFile(prefix="vorlix-time-", delete=False)
    report.close()
    start = time.perf_counter()
    proc = subprocess.run([TIME, "-o", report.name, "-f", "%M"] + argv, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, cwd=cwd)
    seconds = time.perf_counter() - start
    with open(report.name) as f:
        lines = [line for line in f.read().split("\n") if line.strip()]
    os.unlink(report.name)
    peak = int(lines[-1]) if lines and lines[-1].strip().isdigit() else None
    if proc.returncode != 0:
        sys.stderr.write("folders.py: %s exited %d: %s\n" % (argv[0], proc.returncode, proc.stderr.decode()[-500:]))
    return seconds, peak, proc.returncode


def folder_digest(path):
    h = hashlib.sha256()
    for name in sorted(os.listdir(path)):
        h.update(name.encode())
        with open(os.path.join(path, name), "rb") as f:
            h.update(hashlib.sha256(f.read()).digest())
    return h.hexdigest()


def library_of(cli):
    out = subprocess.run(["ldd", cli], capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if parts and parts[0].startswith("libvorlix.so") and len(parts) >= 3:
            return parts[2]
    return None


# Prefix of the rows that split the folder as `vorlix batch -j N` does: N
# processes at once, one file each, one thread each.
PARALLEL = "GNU parallel -j %d: "
ONE_THREAD = ["env", "MAGICK_THREAD_LIMIT=1", "OMP_NUM_THREADS=1", "VIPS_CONCURRENCY=1"]


def like_for_like(name, cores):
    """True for the rows doing the same work split the same way as `vorlix batch -j cores`."""
    return name.startswith(PARALLEL % cores) or name == "Pillow ProcessPoolExecutor" or \
        name.startswith("vorlix batch -j %d" % cores)


def tools(args, cores, w, h, ext, src, dst):
    """(name, argv, cwd) for every tool whose program is installed; `dst` is
    the output folder. Each peer runs twice: at its defaults (one process
    with its own threads, as a user would type it) and under GNU parallel at
    the command's -j, one thread per process (like for like)."""
    files = sorted(os.path.join(src, n) for n in os.listdir(src))
    box = "%dx%d" % (w, h)
    parallel = ONE_THREAD + ["parallel", "--will-cite", "-j", str(cores)]
    listing = [
        ("vorlix batch -j %d" % cores, args.cli, [args.cli, "batch", "--quiet", "-j", str(cores), src, dst, box]),
        (PARALLEL % cores + "vorlix fit", args.cli, parallel + [args.cli, "fit", "{}", dst + "/{/}", box, ":::"]
         + files),
        ("vipsthumbnail", "vipsthumbnail", ["vipsthumbnail", "--size", box, "-o", dst + "/%s" + ext] + files),
        (PARALLEL % cores + "vipsthumbnail", "vipsthumbnail",
         parallel + ["vipsthumbnail", "--size", box, "-o", dst + "/%s" + ext, ":::"] + files),
        ("ImageMagick mogrify", "mogrify", ["mogrify", "-path", dst, "-resize", box] + files),
        # Debian's convert by its full name: another "convert" may come first on PATH.
        (PARALLEL % cores + "ImageMagick convert", "/usr/bin/convert-im6.q16",
         parallel + ["/usr/bin/convert-im6.q16", "{}", "-resize", box, dst + "/{/}", ":::"] + files),
        # gm joins -output-directory and the input name as given: names relative to the input folder.
        ("GraphicsMagick gm mogrify", "gm", ["gm", "mogrify", "-output-directory", dst, "-resize", box]
         + [os.path.basename(f) for f in files], src),
        (PARALLEL % cores + "GraphicsMagick gm convert", "gm",
         parallel + ["gm", "convert", "{}", "-resize", box, dst + "/{/}", ":::"] + files),
        ("Pillow ProcessPoolExecutor", "/usr/bin/python3",
         ["/usr/bin/python3", "-c", PILLOW_POOL, src, dst, str(w), str(h)]),
    ]
    found = []
    for name, program, argv, *cwd in listing:
        if shutil.which(program) and ("parallel" not in argv or shutil.which("parallel")):
            found.append((name, argv, cwd[0] if cwd else None))
    return found


def run_workload(args, key, title, sources, copies, w, h, ext, work, cores, sweep):
    src = os.path.join(work, key + "-in")
    make_folder(src, sources, copies)
    count = len(os.listdir(src))
    dst = os.path.join(work, key + "-out")
    result = {"title": title, "files": count, "box": [w, h], "tools": [], "sweep": []}

    def measure(name, argv, repeat, cwd=None):
        runs = [timed(argv, dst, cwd) for _ in range(repeat)]
        written = len(os.listdir(dst))
        seconds = statistics.median(r[0] for r in runs)
        peaks = [r[1] for r in runs if r[1] is not None]
        entry = {"tool": name, "seconds": seconds, "all_seconds": [r[0] for r in runs],
                 "peak_kib": max(peaks) if peaks else None, "written": written,
                 "status": max(r[2] for r in runs)}
        print("  %-30s %7.2f s  %8s KiB  %d/%d written" % (name, seconds, entry["peak_kib"], written, count),
              flush=True)
        return entry

    print("%s (%d files into %dx%d)" % (key, count, w, h), flush=True)
    for name, argv, cwd in tools(args, cores, w, h, ext, src, dst):
        result["tools"].append(measure(name, argv, args.repeat, cwd))
        if name.startswith("vorlix batch"):
            result["digest_all_cores"] = folder_digest(dst)

    # -j 1 and the library's own batch alternate, so that a change in the
    # machine's load falls on both alike.
    box = "%dx%d" % (w, h)
    lib = library_of(args.cli)
    one_runs, calls = [], []
    for _ in range(args.repeat):
        one_runs.append(timed([args.cli, "batch", "--quiet", "-j", "1", src, dst, box], dst))
        written_one = len(os.listdir(dst))
        result["digest_one_core"] = folder_digest(dst)
        if lib:
            if os.path.isdir(dst):
                shutil.rmtree(dst)
            out = subprocess.run(["/usr/bin/python3", "-c", LIBRARY_BATCH, lib, src, dst, str(w), str(h)],
                                 capture_output=True, text=True, check=True).stdout.split()
            calls.append(float(out[0]))
            result["digest_library"] = folder_digest(dst)
    # The photo intake decodes JPEGs itself; with both of its switches off
    # the command writes the library's own bytes.
    timed([args.cli, "--no-auto-orient", "--library-decode", "batch", "--quiet", "-j", "1", src, dst, box], dst)
    result["digest_switches_off"] = folder_digest(dst)
    peaks = [r[1] for r in one_runs if r[1] is not None]
    one = {"tool": "vorlix batch -j 1", "seconds": statistics.median(r[0] for r in one_runs),
           "all_seconds": [r[0] for r in one_runs], "peak_kib": max(peaks) if peaks else None,
           "written": written_one, "status": max(r[2] for r in one_runs)}
    result["tools"].append(one)
    print("  %-30s %7.2f s  %8s KiB" % (one["tool"], one["seconds"], one["peak_kib"]), flush=True)
    if calls:
        result["library_batch_seconds"] = statistics.median(calls)
        result["library_batch_all_seconds"] = calls
        print("  %-30s %7.2f s" % ("vorlix_batch (one call)", result["library_batch_seconds"]), flush=True)

    # Rounds over the whole sweep, so that a slow spell of the machine falls on
    # one run of several job counts rather than on every run of one; the
    # median of each job count's runs is its figure.
    runs = {jobs: [] for jobs in sweep}
    for _ in range(args.repeat):
        for jobs in sweep:
            seconds, _, _ = timed([args.cli, "batch", "--quiet", "-j", str(jobs), src, dst, "%dx%d" % (w, h)], dst)
            runs[jobs].append(seconds)
    for jobs in sweep:
        result["sweep"].append({"jobs": jobs, "seconds": statistics.median(runs[jobs]), "all_seconds": runs[jobs]})
    base = next((s["seconds"] for s in result["sweep"] if s["jobs"] == 1), one["seconds"])
    for s in result["sweep"]:
        s["speedup"] = base / s["seconds"]
    shutil.rmtree(src)
    if os.path.isdir(dst):
        shutil.rmtree(dst)
    return result


def mb(kib):
    return "%.1f" % (kib * 1024 / 1e6) if kib else "n/a"


def markdown(data):
    cores = data["cores"]
    out = ["## Folder workloads", ""]
    load = data["load_before"], data["load_after"]
    out.append("Measured on %d cores (%s), load average %s before and %s after the run%s; each figure is the "
               "median of %d runs. Time is wall-clock for the whole folder; peak memory is the largest resident "
               "set of the tool's own processes (`/usr/bin/time -f %%M`, MB = 10^6 bytes); tools that run several "
               "processes hold up to that many times the figure." %
               (cores, data["machine"], load[0], load[1],
                " (other work was running on the machine)" if load[0] and load[0][0] > 1.5 else "",
                data["repeat"]))
    out.append("")
    out.append("*Like for like* marks the rows that do what `vorlix batch -j %d` does: %d processes at once, "
               "one file and one thread each (the peers under GNU parallel with `MAGICK_THREAD_LIMIT=1 "
               "OMP_NUM_THREADS=1 VIPS_CONCURRENCY=1`, and Pillow's pool, one worker per core). Those ratios "
               "compare the tools. The other peer rows are each tool at its defaults over the whole folder "
               "(one process, its own threads, as a user would type it): they compare what a user gets "
               "without a pool, and read far larger." % (cores, cores))
    out.append("")
    for key in ("F1", "F2"):
        w = data["workloads"].get(key)
        if not w:
            continue
        ours = next(t for t in w["tools"] if t["tool"].startswith("vorlix batch -j %d" % cores))
        out.append("### %s: %s" % (key, w["title"]))
        out.append("")
        out.append("| tool | like for like | time (s) | time / vorlix -j %d | peak memory (MB) | files written |"
                   % cores)
        out.append("|---|---|---:|---:|---:|---:|")
        for t in sorted(w["tools"], key=lambda t: t["seconds"]):
            out.append("| %s | %s | %.2f | %.2f | %s | %d of %d |" %
                       (t["tool"], "yes" if like_for_like(t["tool"], cores) else "", t["seconds"],
                        t["seconds"] / ours["seconds"], mb(t["peak_kib"]), t["written"], w["files"]))
        if "library_batch_seconds" in w:
            one = next(t for t in w["tools"] if t["tool"] == "vorlix batch -j 1")
            out.append("")
            out.append("`vorlix batch -j 1`: %.2f s; the library's `vorlix_batch` in one call: %.2f s (%+.1f %%). "
                       "Output identical for -j 1 and -j %d: %s; with `--no-auto-orient --library-decode`, "
                       "identical to vorlix_batch: %s." %
                       (one["seconds"], w["library_batch_seconds"],
                        (one["seconds"] / w["library_batch_seconds"] - 1) * 100, cores,
                        "yes" if w.get("digest_one_core") == w.get("digest_all_cores") else "NO",
                        "yes" if w.get("digest_switches_off") == w.get("digest_library") else "NO"))
        out.append("")
    out.append("### Speed-up of `vorlix batch -j N` over `-j 1`")
    out.append("")
    sweeps = {k: {s["jobs"]: s for s in w["sweep"]} for k, w in data["workloads"].items()}
    keys = sorted(sweeps)
    out.append("| -j | " + " | ".join("%s time (s) | %s speed-up" % (k, k) for k in keys) + " |")
    out.append("|---:|" + "---:|---:|" * len(keys))
    for jobs in sorted(set(j for s in sweeps.values() for j in s)):
        cells = []
        for k in keys:
            s = sweeps[k].get(jobs)
            cells += ["%.2f" % s["seconds"], "%.2f" % s["speedup"]] if s else ["", ""]
        out.append("| %d | %s |" % (jobs, " | ".join(cells)))
    out.append("")
    out.append("![speed-up of vorlix batch against -j](folders-speedup.png)")
    out.append("")
    return "\n".join(out)


def plot(data, path):
    if not shutil.which("gnuplot"):
        return False
    with tempfile.TemporaryDirectory() as tmp:
        series = []
        for key, w in sorted(data["workloads"].items()):
            f = os.path.join(tmp, key + ".dat")
            with open(f, "w") as out:
                for s in w["sweep"]:
                    out.write("%d %f\n" % (s["jobs"], s["speedup"]))
            series.append("'%s' using 1:2 with linespoints lw 2 title '%s'" % (f, key + ": " + w["title"]))
        cores = data["cores"]
        cairo = subprocess.run(["gnuplot", "-e", "set terminal pngcairo"], capture_output=True).returncode == 0
        terminal = "set terminal pngcairo size 900,560 font ',11'" if cairo else "set terminal png size 900,560"
        script = "\n".join([
            terminal,
            "set output '%s'" % path,
            "set title 'vorlix batch: speed-up over -j 1 (%d cores)'" % cores,
            "set xlabel 'worker processes (-j)'",
            "set ylabel 'speed-up'",
            "set key top left",
            "set grid",
            "set xrange [1:%d]" % cores,
            "set yrange [0:%d]" % (cores + 1),
            "plot " + ", ".join(series + ["x with lines dt 2 lc rgb 'gray' title 'linear'",
                                          "0.75*x with lines dt 3 lc rgb 'gray' title '0.75 x linear'"]),
        ])
        subprocess.run(["gnuplot"], input=script, text=True, check=True)
    return True


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--cli", required=True, help="the built vorlix command")
    ap.add_argument("--corpus", required=True, help="the corpus folder (photos/large, photos/kodak)")
    ap.add_argument("--out", required=True, help="folder for folders.json, folders.md, folders-speedup.png")
    ap.add_argument("--repeat", type=int, default=3, help="runs per figure (median)")
    ap.add_argument("--quick", action="store_true", help="a reduced run: fewer copies, -j 1, 2 and all cores")
    args = ap.parse_args()
    args.cli = os.path.abspath(args.cli)
    cores = os.cpu_count() or 1
    large = sorted(os.path.join(args.corpus, "photos/large", n) for n in os.listdir(os.path.join(args.corpus, "photos/large")))
    kodak = sorted(os.path.join(args.corpus, "photos/kodak", n) for n in os.listdir(os.path.join(args.corpus, "photos/kodak"))
                   if n.lower().endswith(".png"))
    if args.quick:
        args.repeat = 1
        sweep = sorted({1, min(2, cores), cores})
        f1_copies, f2_copies = 2, 1
    else:
        sweep = list(range(1, cores + 1))
        f1_copies, f2_copies = 12, 10
    os.makedirs(args.out, exist_ok=True)
    data = {"cores": cores, "machine": platform.processor() or platform.machine(), "repeat": args.repeat,
            "load_before": load_average(), "workloads": {}}
    with tempfile.TemporaryDirectory(prefix="vorlix-folders-") as work:
        data["workloads"]["F1"] = run_workload(args, "F1", "%d large photos fitted into 800x600 JPEG" %
                                               (len(large) * f1_copies), large, f1_copies, 800, 600, ".jpg",
                                               work, cores, sweep)
        data["workloads"]["F2"] = run_workload(args, "F2", "%d Kodak PNGs fitted into 300x300 PNG" %
                                               (len(kodak) * f2_copies), kodak, f2_copies, 300, 300, ".png",
                                               work, cores, sweep)
    data["load_after"] = load_average()
    with open(os.path.join(args.out, "folders.json"), "w") as f:
        json.dump(data, f, indent=1)
    with open(os.path.join(args.out, "folders.md"), "w") as f:
        f.write(markdown(data))
    plot(data, os.path.join(args.out, "folders-speedup.png"))
    print("wrote %s/folders.json, folders.md, folders-speedup.png" % args.out)


if __name__ == "__main__":
    main()
