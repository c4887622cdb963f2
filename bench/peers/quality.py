#!/usr/bin/python3
"""Speed beside quality: the photo folders into 800x600 JPEG, every tool's time
with the PSNR of what it wrote.

F1: the corpus's five large progressive photos copied to 60 files.
F3: the same 60 files made baseline with `jpegtran -copy all`: the same DCT
    coefficients, so the same picture, in the layout cameras write.

Rows, each at -j 15 and -j 4 (or --jobs) in the same run: `vorlix batch`; a
Pillow ProcessPoolExecutor of N workers with thumbnail() as users write it
(open, thumbnail((800, 600)), save); the same with draft("RGB", (800, 600))
first; vipsthumbnail one file per process under GNU parallel -j N, one thread
each. JPEG quality 85 for all (vorlix's default; Pillow quality=85;
vipsthumbnail [Q=85]); every tool at its default 4:2:0 chroma subsampling.
The timed runs alternate row by row, folder by folder and -j by -j within
each of --rounds rounds; each figure is the median.

Quality: every output of every tool, scored against one reference per photo:
Pillow's full decode, resized with Image.LANCZOS to that output's size (PSNR
over the three channels, the mean over the folder's files). "As written" is
the JPEG output decoded; "before encoding" is the same run with PNG output.

Writes DIR/quality.json and DIR/quality.md (a section for the benchmark page).

  /usr/bin/python3 bench/peers/quality.py --cli build/bench/tools/vorlix \\
      --corpus ../shared/corpus --out build/bench/results/folders [--rounds 3] [--jobs 15,4]
"""

import argparse
import json
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

from intake import make_folder, timed

from PIL import Image, ImageChops, ImageStat

W, H, QUALITY = 800, 600, 85

PILLOW_POOL = r"""
import os, sys
from concurrent.futures import ProcessPoolExecutor
from PIL import Image

def one(job):
    src, dst, w, h, q, draft = job
    with Image.open(src) as im:
        if draft:
            im.draft("RGB", (w, h))
        im.thumbnail((w, h))
        im.save(dst, quality=q)

if __name__ == "__main__":
    src, dst, n, fmt, q, draft = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5]), sys.argv[6] == "1"
    jobs = [(os.path.join(src, f), os.path.join(dst, os.path.splitext(f)[0] + "." + fmt), 800, 600, q, draft)
            for f in sorted(os.listdir(src))]
    with ProcessPoolExecutor(n) as pool:
        list(pool.map(one, jobs, chunksize=1))
"""

ROWS = ["vorlix batch", "Pillow pool, thumbnail()", "Pillow pool, draft() then thumbnail()",
        "vipsthumbnail, GNU parallel"]


def argv_of(row, cli, jobs, src, dst, fmt):
    """(argv, extra environment) of one row writing `fmt` (jpg or png) into dst."""
    n = str(jobs)
    if row == ROWS[0]:
        return [cli, "batch", "--quiet", "-q", str(QUALITY), "-j", n, "--format", fmt, src, dst,
                "%dx%d" % (W, H)], {}
    if row in ROWS[1:3]:
        return ["/usr/bin/python3", "-c", PILLOW_POOL, src, dst, n, fmt, str(QUALITY),
                "1" if row == ROWS[2] else "0"], {}
    out = dst + "/%s." + fmt + ("[Q=%d]" % QUALITY if fmt == "jpg" else "")
    files = sorted(os.path.join(src, f) for f in os.listdir(src))
    return (["parallel", "--will-cite", "-j", n, "vipsthumbnail", "--size", "%dx%d" % (W, H), "-o", out, ":::"]
            + files, {"VIPS_CONCURRENCY": "1", "OMP_NUM_THREADS": "1"})


def psnr(a, b):
    rms = ImageStat.Stat(ImageChops.difference(a, b)).rms
    mse = sum(r * r for r in rms) / len(rms)
    return 99.0 if mse == 0 else 10 * math.log10(255 * 255 / mse)


class References:
    """Pillow's full decode of each photo, resized with Lanczos to each size asked for."""

    def __init__(self, photos):
        self.photos = {os.path.splitext(os.path.basename(p))[0]: p for p in photos}
        self.cache = {}

    def get(self, stem, size):
        if (stem, size) not in self.cache:
            with Image.open(self.photos[stem]) as im:
                self.cache[(stem, size)] = im.convert("RGB").resize(size, Image.LANCZOS)
        return self.cache[(stem, size)]


def score(refs, folder):
    """The mean PSNR (dB) of a folder's outputs, each named STEM-KK.EXT."""
    values = []
    for name in sorted(os.listdir(folder)):
        with Image.open(os.path.join(folder, name)) as im:
            out = im.convert("RGB")
        values.append(psnr(out, refs.get(name.rsplit("-", 1)[0], out.size)))
    return statistics.mean(values) if values else None


def markdown(data):
    md = ["### Speed and quality: photo folders into 800x600 JPEG", "",
          "`bench/peers/quality.py`: %d rounds, the rows, folders and job counts alternating, medians of the "
          "wall time (load average %.2f before, %.2f after). JPEG quality %d for every tool, each at its default "
          "4:2:0 chroma subsampling. PSNR: every output against one reference per photo, Pillow's full decode "
          "resized with `Image.LANCZOS` to that output's size; the mean over the 60 files. *As written* decodes "
          "the JPEG output; *before encoding* is the same run writing PNG. F3 holds the same coefficients as "
          "F1 (`jpegtran -copy all`), hence the same reference." %
          (data["rounds"], data["load_before"], data["load_after"], data["quality"]), ""]
    for jobs in data["jobs"]:
        md += ["| -j %d | F1 wall (s) | F1 / vorlix | F3 wall (s) | F3 / vorlix | PSNR as written F1, F3 (dB) | "
               "PSNR before encoding F1, F3 (dB) |" % jobs, "|---|---:|---:|---:|---:|---:|---:|"]
        for row in data["rows"]:
            cells = []
            for key in ("F1", "F3"):
                t, ours = data["seconds"][key][str(jobs)].get(row), data["seconds"][key][str(jobs)][ROWS[0]]
                cells += ["%.3f" % t, "%.2f" % (t / ours)] if t else ["n/a", "n/a"]
            for fmt in ("jpg", "png"):
                cells.append(", ".join("%.2f" % data["psnr"][key][row][fmt] if data["psnr"][key][row][fmt]
                                       else "n/a" for key in ("F1", "F3")))
            md.append("| %s | %s |" % (row, " | ".join(cells)))
        md.append("")
    return "\n".join(md)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    parser.add_argument("--corpus", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--jobs", default="15,4", help="job counts, comma-separated")
    args = parser.parse_args()
    large = os.path.join(args.corpus, "photos", "large")
    photos = sorted(os.path.join(large, n) for n in os.listdir(large))
    jobs = [int(j) for j in args.jobs.split(",")]
    rows = ROWS if shutil.which("vipsthumbnail") and shutil.which("parallel") else ROWS[:3]
    data = {"rounds": args.rounds, "jobs": jobs, "quality": QUALITY, "rows": rows,
            "load_before": os.getloadavg()[0], "seconds": {}, "psnr": {}}
    refs = References(photos)
    with tempfile.TemporaryDirectory(prefix="vorlix-quality-") as work:
        dst = os.path.join(work, "out")
        for key in ("F1", "F3"):
            make_folder(os.path.join(work, key), photos, 12, baseline=key == "F3")
        runs = {(k, j, r): [] for k in ("F1", "F3") for j in jobs for r in rows}
        for n in range(args.rounds):
            print("round %d of %d" % (n + 1, args.rounds), flush=True)
            for j in jobs:
                for key in ("F1", "F3"):
                    for row in rows:
                        argv, env = argv_of(row, args.cli, j, os.path.join(work, key), dst, "jpg")
                        runs[(key, j, row)].append(timed(argv, dst, dict(os.environ, **env))[0])
        for key in ("F1", "F3"):
            data["seconds"][key] = {str(j): {r: statistics.median(runs[(key, j, r)]) for r in rows} for j in jobs}
            data["psnr"][key] = {}
            for row in rows:
                data["psnr"][key][row] = {}
                for fmt in ("jpg", "png"):
                    argv, env = argv_of(row, args.cli, jobs[0], os.path.join(work, key), dst, fmt)
                    status = timed(argv, dst, dict(os.environ, **env))[2]
                    written = len(os.listdir(dst))
                    data["psnr"][key][row][fmt] = score(refs, dst) if status == 0 and written == 60 else None
                print("%s %-40s as written %s, before encoding %s dB" %
                      (key, row, data["psnr"][key][row]["jpg"], data["psnr"][key][row]["png"]), flush=True)
        data["all_seconds"] = {"%s -j %d %s" % k: v for k, v in runs.items()}
    data["load_after"] = os.getloadavg()[0]
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "quality.json"), "w") as f:
        json.dump(data, f, indent=1)
    with open(os.path.join(args.out, "quality.md"), "w") as f:
        f.write(markdown(data))
    print(markdown(data))
    return 0


if __name__ == "__main__":
    sys.exit(main())
