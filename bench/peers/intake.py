#!/usr/bin/python3
"""The photo intake on whole folders, side by side in one run.

F1: the corpus's five large progressive photos copied to 60 files, fitted
    into 800x600 (JPEG in, JPEG out at quality 85).
F3: the same 60 files made baseline, as cameras write them
    (`jpegtran -copy all`), fitted into 800x600.
F2: the 24 Kodak PNGs copied to 240 files, fitted into 300x300 (PNG out):
    no JPEG, so the intake leaves every file to the library.

Rows, each at N processes: `vorlix batch -j N` (the intake), the same with
VORLIX_WORKER_TRIM=1 (glibc's default trim and mmap thresholds in the
workers), the same with --library-decode (the library decodes every file
whole), a Pillow process pool of N workers doing draft() then thumbnail()
(Pillow's fast recipe), and vipsthumbnail one file per process under GNU
parallel -j N (one thread each). The rows alternate round by round, so a
change in the machine's load falls on all of them; each figure is the
median. Peak memory is the largest resident set of any one process of the
tool (/usr/bin/time -f %M): per worker.

Quality: for each corpus photo, the intake's output against
--library-decode's (PSNR over the three channels, computed with Pillow), at
800x600 and in a 256x256 box.

Writes DIR/intake.json and DIR/intake.md (a section for the benchmark page).

  /usr/bin/python3 bench/peers/intake.py --cli build/bench/tools/vorlix \\
      --corpus ../shared/corpus --out build/bench/results/folders [--jobs 8] [--repeat 3]
"""

import argparse
import json
import os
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
        im.draft("RGB", (w, h))
        im.thumbnail((w, h))
        im.save(dst, quality=85)

if __name__ == "__main__":
    src_dir, dst_dir, w, h, n = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    jobs = [(os.path.join(src_dir, f), os.path.join(dst_dir, f), w, h) for f in sorted(os.listdir(src_dir))]
    with ProcessPoolExecutor(n) as pool:
        list(pool.map(one, jobs, chunksize=1))
"""

PSNR = r"""
import math, sys
from PIL import Image, ImageChops, ImageStat
a, b = (Image.open(p).convert("RGB") for p in sys.argv[1:3])
if a.size != b.size:
    print("size"); sys.exit()
rms = ImageStat.Stat(ImageChops.difference(a, b)).rms
mse = sum(r * r for r in rms) / len(rms)
print("inf" if mse == 0 else "%.1f" % (10 * math.log10(255 * 255 / mse)))
"""


def timed(argv, out_dir, env=None):
    """Runs argv under /usr/bin/time: (seconds, peak KiB of its largest process, status)."""
    if os.path.isdir(out_dir):
        shutil.rmtree(out_dir)
    os.makedirs(out_dir)
    with tempfile.NamedTemporaryFile(prefix="vorlix-time-", delete=False) as report:
        name = report.name
    start = time.perf_counter()
    proc = subprocess.run([TIME, "-o", name, "-f", "%M"] + argv, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, env=env)
    seconds = time.perf_counter() - start
    with open(name) as f:
        lines = [line for line in f.read().split("\n") if line.strip()]
    os.unlink(name)
    if proc.returncode != 0:
        sys.stderr.write("intake.py: %s exited %d: %s\n" % (argv[0], proc.returncode, proc.stderr.decode()[-500:]))
    return seconds, int(lines[-1]) if lines and lines[-1].isdigit() else None, proc.returncode


def make_folder(path, sources, copies, baseline=False):
    os.makedirs(path)
    for k in range(copies):
        for src in sources:
            stem, ext = os.path.splitext(os.path.basename(src))
            dst = os.path.join(path, "%s-%02d%s" % (stem, k, ext))
            if baseline:
                subprocess.run(["jpegtran", "-copy", "all", "-outfile", dst, src], check=True)
            else:
                shutil.copyfile(src, dst)


def rows(cli, jobs, w, h, ext, src, dst):
    """(name, argv, extra environment) of every row whose program is installed."""
    box = "%dx%d" % (w, h)
    files = sorted(os.path.join(src, n) for n in os.listdir(src))
    batch = [cli, "batch", "--quiet", "-j", str(jobs), src, dst, box]
    found = [
        ("vorlix -j %d" % jobs, batch, {}),
        ("vorlix -j %d, glibc's thresholds" % jobs, batch, {"VORLIX_WORKER_TRIM": "1"}),
        ("vorlix -j %d --library-decode" % jobs, batch[:2] + ["--library-decode"] + batch[2:], {}),
    ]
    if subprocess.run(["/usr/bin/python3", "-c", "import PIL"], capture_output=True).returncode == 0:
        found.append(("Pillow pool of %d, draft + thumbnail" % jobs,
                      ["/usr/bin/python3", "-c", PILLOW_POOL, src, dst, str(w), str(h), str(jobs)], {}))
    if shutil.which("vipsthumbnail") and shutil.which("parallel"):
        out = dst + "/%s" + (ext + "[Q=85]" if ext == ".jpg" else ext)
        found.append(("vipsthumbnail, GNU parallel -j %d" % jobs,
                      ["parallel", "--will-cite", "-j", str(jobs), "vipsthumbnail", "--size", box, "-o", out,
                       ":::"] + files, {"VIPS_CONCURRENCY": "1", "OMP_NUM_THREADS": "1"}))
    return found


def workload(args, key, title, src, w, h, ext, work):
    dst = os.path.join(work, key + "-out")
    count = len(os.listdir(src))
    result = {"title": title, "files": count, "box": [w, h], "jobs": args.jobs, "rows": []}
    listing = rows(args.cli, args.jobs, w, h, ext, src, dst)
    runs = {name: [] for name, _, _ in listing}
    for _ in range(args.repeat):
        for name, argv, extra in listing:
            runs[name].append(timed(argv, dst, dict(os.environ, **extra)))
    for name, _, _ in listing:
        peaks = [r[1] for r in runs[name] if r[1]]
        row = {"tool": name, "seconds": statistics.median(r[0] for r in runs[name]),
               "all_seconds": [r[0] for r in runs[name]], "peak_kib": max(peaks) if peaks else None,
               "status": max(r[2] for r in runs[name])}
        result["rows"].append(row)
        print("  %-45s %6.2f s  %8s KiB" % (name, row["seconds"], row["peak_kib"]), flush=True)
    shutil.rmtree(dst, ignore_errors=True)
    return result


def quality(cli, photos, work):
    out = []
    for photo in photos:
        for box in ("800x600", "256x256"):
            a, b = os.path.join(work, "intake.png"), os.path.join(work, "library.png")
            subprocess.run([cli, "fit", photo, a, box], check=True)
            subprocess.run([cli, "--library-decode", "fit", photo, b, box], check=True)
            db = subprocess.run(["/usr/bin/python3", "-c", PSNR, a, b], capture_output=True, text=True).stdout.strip()
            out.append({"photo": os.path.basename(photo), "box": box, "psnr_db": db})
    return out


def markdown(data):
    md = ["### The photo intake: JPEG folders", "",
          "`bench/peers/intake.py`, %d processes for every row, %d rounds with the rows alternating, medians "
          "(load average %.2f before, %.2f after). Peak memory is that of the largest single process: per worker. "
          "*glibc's thresholds* runs the same command with `VORLIX_WORKER_TRIM=1`, so that its workers give "
          "freed memory back after each file as glibc does by default." %
          (data["jobs"], data["repeat"], data["load_before"], data["load_after"]), ""]
    for key in ("F1", "F3", "F2"):
        w = data["workloads"].get(key)
        if not w:
            continue
        ours = w["rows"][0]["seconds"]
        md += ["#### %s: %s" % (key, w["title"]), "",
               "| tool | time (s) | time / vorlix | peak memory per worker (MB) |", "|---|---:|---:|---:|"]
        for r in w["rows"]:
            md.append("| %s | %.2f | %.2f | %s |" % (r["tool"], r["seconds"], r["seconds"] / ours,
                                                     "%.0f" % (r["peak_kib"] * 1024 / 1e6) if r["peak_kib"] else "n/a"))
        md.append("")
    md += ["#### Quality: the intake against `--library-decode`", "", "| photo | box | PSNR (dB) |", "|---|---|---:|"]
    for q in data["quality"]:
        md.append("| %s | %s | %s |" % (q["photo"], q["box"], q["psnr_db"]))
    md.append("")
    return "\n".join(md)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    parser.add_argument("--corpus", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    photos = sorted(os.path.join(args.corpus, "photos", "large", n)
                    for n in os.listdir(os.path.join(args.corpus, "photos", "large")))
    kodak = sorted(os.path.join(args.corpus, "photos", "kodak", n)
                   for n in os.listdir(os.path.join(args.corpus, "photos", "kodak")) if n.endswith(".png"))
    os.makedirs(args.out, exist_ok=True)
    data = {"jobs": args.jobs, "repeat": args.repeat, "load_before": os.getloadavg()[0], "workloads": {}}
    with tempfile.TemporaryDirectory(prefix="vorlix-intake-bench-") as work:
        folders = {"F1": (photos, 12, False), "F2": (kodak, 10, False)}
        if shutil.which("jpegtran"):
            folders["F3"] = (photos, 12, True)
        titles = {"F1": "60 progressive photos of 17-24 MP into 800x600",
                  "F3": "the same 60 photos made baseline (jpegtran -copy all) into 800x600",
                  "F2": "240 Kodak PNGs into 300x300"}
        for key in ("F1", "F3", "F2"):
            if key not in folders:
                continue
            sources, copies, baseline = folders[key]
            src = os.path.join(work, key + "-in")
            make_folder(src, sources, copies, baseline)
            print("%s: %s" % (key, titles[key]), flush=True)
            w, h, ext = (300, 300, ".png") if key == "F2" else (800, 600, ".jpg")
            data["workloads"][key] = workload(args, key, titles[key], src, w, h, ext, work)
            shutil.rmtree(src)
        data["quality"] = quality(args.cli, photos, work)
    data["load_after"] = os.getloadavg()[0]
    with open(os.path.join(args.out, "intake.json"), "w") as f:
        json.dump(data, f, indent=1)
    with open(os.path.join(args.out, "intake.md"), "w") as f:
        f.write(markdown(data))
    print(markdown(data))
    return 0


if __name__ == "__main__":
    sys.exit(main())
