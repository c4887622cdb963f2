#!/usr/bin/python3
"""Speed beside quality: the photo folders, every tool's time with the PSNR
of what it wrote.

F1: the corpus's five large progressive photos copied to 60 files, into
    800x600 JPEG.
F3: the same 60 files made baseline with `jpegtran -copy all`: the same DCT
    coefficients, so the same picture, in the layout cameras write.
F2: the 24 Kodak PNGs copied to 240 files, into 300x300 PNG (no JPEG: the
    photo intake leaves them to the library).

Rows, each at -j 15 and -j 4 (or --jobs) in the same run: `vorlix batch`; the
Python package's fit_all() with its own pool, the process pinned to N CPUs
(the pool takes one worker per CPU it may use); a Pillow ProcessPoolExecutor
of N workers with thumbnail() as users write it (open, thumbnail(box),
save); the same with draft("RGB", box) first; vipsthumbnail one file per
process under GNU parallel -j N, one thread each. JPEG quality 85 for all
(vorlix's default; Pillow quality=85; vipsthumbnail [Q=85]); every tool at
its default 4:2:0 chroma subsampling. A row whose tool is missing, or that
fails on the build it is given, is left out with its reason. The timed runs
alternate row by row, folder by folder and -j by -j within each of --rounds
rounds; each figure is the median.

Quality: every output of every tool, scored against one reference per photo:
Pillow's full decode, resized with Image.LANCZOS to that output's size (PSNR
over the three channels, the mean over the folder's files). "As written" is
the output decoded; "before encoding" is the same run with PNG output (for
F2, written as PNG, the two are one).

Writes DIR/quality.json and DIR/quality.md (a section for the benchmark page).

  /usr/bin/python3 bench/peers/quality.py --cli build/bench/tools/vorlix \\
      --library build/bench/src/libvorlix.so.0 --corpus ../shared/corpus \\
      --out build/bench/results/folders [--rounds 5] [--jobs 15,4] [--folders F1,F3,F2]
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

from intake import make_folder, timed
from scoring import psnr, references_of

from PIL import Image

QUALITY = 85
ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir))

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
    src, dst, n, fmt, q, draft, w, h = sys.argv[1:9]
    jobs = [(os.path.join(src, f), os.path.join(dst, os.path.splitext(f)[0] + "." + fmt), int(w), int(h), int(q),
             draft == "1") for f in sorted(os.listdir(src))]
    with ProcessPoolExecutor(int(n)) as pool:
        list(pool.map(one, jobs, chunksize=1))
"""

# The package's own pool takes one worker per CPU the process may use.
FIT_ALL = r"""
import os, sys
sys.path.insert(0, sys.argv[1])
src, dst, n, fmt, q, w, h = sys.argv[2:9]
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[-int(n):])
import vorlix
pairs = [(os.path.join(src, f), os.path.join(dst, os.path.splitext(f)[0] + "." + fmt)) for f in sorted(os.listdir(src))]
failed = [o for o in vorlix.fit_all(pairs, int(w), int(h), quality=int(q)) if o.error]
if failed:
    sys.exit("fit_all: %d failed, first: %s" % (len(failed), failed[0].error))
"""

VORLIX, FIT_ALL_ROW, PILLOW, PILLOW_DRAFT, VIPS = ("vorlix batch", "Python fit_all()", "Pillow pool, thumbnail()",
                                                   "Pillow pool, draft() then thumbnail()",
                                                   "vipsthumbnail, GNU parallel")
ROWS = [VORLIX, FIT_ALL_ROW, PILLOW, PILLOW_DRAFT, VIPS]
FOLDERS = {"F1": ("60 progressive photos of 17-24 MP", (800, 600), "jpg"),
           "F3": ("the same 60 made baseline (jpegtran -copy all)", (800, 600), "jpg"),
           "F2": ("240 Kodak PNGs", (300, 300), "png")}


def argv_of(row, tools, jobs, src, dst, fmt, box):
    """(argv, extra environment) of one row writing `fmt` (jpg or png) into dst."""
    n, (w, h) = str(jobs), box
    if row == VORLIX:
        return [tools.cli, "batch", "--quiet", "-q", str(QUALITY), "-j", n, "--format", fmt, src, dst,
                "%dx%d" % box], {}
    if row == FIT_ALL_ROW:
        return (["/usr/bin/python3", "-c", FIT_ALL, os.path.join(ROOT, "bindings", "python"), src, dst, n, fmt,
                 str(QUALITY), str(w), str(h)], tools.python_env)
    if row in (PILLOW, PILLOW_DRAFT):
        return ["/usr/bin/python3", "-c", PILLOW_POOL, src, dst, n, fmt, str(QUALITY),
                "1" if row == PILLOW_DRAFT else "0", str(w), str(h)], {}
    out = dst + "/%s." + fmt + ("[Q=%d]" % QUALITY if fmt == "jpg" else "")
    files = sorted(os.path.join(src, f) for f in os.listdir(src))
    return (["parallel", "--will-cite", "-j", n, "vipsthumbnail", "--size", "%dx%d" % box, "-o", out, ":::"]
            + files, {"VIPS_CONCURRENCY": "1", "OMP_NUM_THREADS": "1"})


class Tools:
    def __init__(self, cli, library):
        self.cli = cli
        self.python_env = {}
        if library:
            self.python_env["VORLIX_LIBRARY"] = os.path.abspath(library)
            intake = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(library))), "tools", "intake",
                                  "libvorlix_intake.so.0")
            if os.path.exists(intake):
                self.python_env["VORLIX_INTAKE"] = intake

    def missing(self, row):
        """Why a row cannot run here, or None."""
        if row == FIT_ALL_ROW and not self.python_env:
            return "no --library given"
        if row in (PILLOW, PILLOW_DRAFT, FIT_ALL_ROW):
            probe = "import PIL" if row != FIT_ALL_ROW else "import sys; sys.path.insert(0, %r); import vorlix; " \
                "vorlix.load()" % os.path.join(ROOT, "bindings", "python")
            p = subprocess.run(["/usr/bin/python3", "-c", probe], capture_output=True, text=True,
                               env=dict(os.environ, **self.python_env))
            if p.returncode:
                return "/usr/bin/python3 cannot %s: %s" % (probe.split(";")[-1].strip(),
                                                           p.stderr.strip().splitlines()[-1:])
        if row == VIPS:
            absent = [t for t in ("vipsthumbnail", "parallel") if not shutil.which(t)]
            if absent:
                return "not installed: " + ", ".join(absent)
        return None


def score(refs, folder):
    """The mean PSNR (dB) of a folder's outputs, each named STEM-KK.EXT."""
    values = []
    for name in sorted(os.listdir(folder)):
        with Image.open(os.path.join(folder, name)) as im:
            out = im.convert("RGB")
        values.append(psnr(out, refs.get(os.path.splitext(name)[0].rsplit("-", 1)[0], out.size)))
    return statistics.mean(values) if values else None


def cell(v, form="%.2f"):
    return form % v if v is not None else "n/a"


def targets(data):
    """The photo path's targets, judged on this run: (text, met) pairs."""
    out = []
    for j in data["jobs"]:
        for host in (VORLIX, FIT_ALL_ROW):
            for key, bar in (("F3", 1.8), ("F1", 1.5)):
                s = data["seconds"].get(key, {}).get(str(j), {})
                if s.get(host) and s.get(PILLOW):
                    ratio = s[PILLOW] / s[host]
                    out.append(("%s -j %d: %s at least %.1fx ahead of Pillow's thumbnail() pool" % (host, j, key, bar),
                                "%.2fx" % ratio, ratio >= bar))
    for key in ("F1", "F3"):  # the JPEG folders: F2 is the library's own path
        q = data["psnr"].get(key, {})
        for host in (VORLIX, FIT_ALL_ROW):
            if host not in q or PILLOW not in q:
                continue
            for fmt, what in (("written", "as written"), ("before", "before encoding")):
                a, b = q[host].get(fmt), q[PILLOW].get(fmt)
                if a is not None and b is not None:
                    out.append(("%s: %s PSNR %s at least Pillow's thumbnail()'s" % (key, host, what),
                                "%.2f vs %.2f dB" % (a, b), a >= b))
    return out


def markdown(data):
    folders = data["folders"]
    md = ["### Speed beside quality: the photo folders", "",
          "`bench/peers/quality.py`, one run: %d rounds, the rows, folders and job counts alternating, medians of "
          "the wall time of the whole folder (load average %.2f before, %.2f after; %.0f s in all). JPEG quality %d "
          "for every tool, each at its default 4:2:0 chroma subsampling. vorlix: `vorlix batch -j N`; Python: "
          "`vorlix.fit_all()` with its own pool, the process pinned to N CPUs; Pillow: a `ProcessPoolExecutor` of N "
          "workers, `thumbnail(box)` as users write it, or `draft(\"RGB\", box)` first; vipsthumbnail: one file per "
          "process under GNU parallel -j N, one thread each. Quality beside every time: every output against one "
          "reference per photo, Pillow's full decode resized with `Image.LANCZOS` to that output's size (PSNR over "
          "the three channels, the mean over the folder's files). *As written* decodes the output; *before "
          "encoding* is the same run writing PNG (F2 is written as PNG: the two are one). F3 holds the same "
          "coefficients as F1, hence the same references." %
          (data["rounds"], data["load_before"], data["load_after"], data["elapsed_s"], data["quality"]), ""]
    md += ["The build measured: %s." % "; ".join(data["vorlix_version"].split("\n")), ""]
    md += ["| folder | what | into |", "|---|---|---|"]
    md += ["| %s | %s | %dx%d %s |" % (k, FOLDERS[k][0], FOLDERS[k][1][0], FOLDERS[k][1][1],
                                      {"jpg": "JPEG", "png": "PNG"}[FOLDERS[k][2]])
           for k in folders]
    md.append("")
    for jobs in data["jobs"]:
        head = ["-j %d" % jobs]
        for key in folders:
            head += ["%s wall (s)" % key, "%s / vorlix" % key, "%s PSNR as written (dB)" % key]
            if key != "F2":
                head.append("%s PSNR before encoding (dB)" % key)
        md += ["| " + " | ".join(head) + " |", "|---|" + "---:|" * (len(head) - 1)]
        for row in data["rows"]:
            cells = [row]
            for key in folders:
                s = data["seconds"][key][str(jobs)]
                t, ours = s.get(row), s.get(VORLIX)
                cells += [cell(t, "%.3f"), cell(t / ours if t and ours else None)]
                q = data["psnr"][key].get(row, {})
                cells.append(cell(q.get("written")))
                if key != "F2":
                    cells.append(cell(q.get("before")))
            md.append("| " + " | ".join(cells) + " |")
        md.append("")
    if data["left_out"]:
        md += ["Left out: " + "; ".join("%s (%s)" % kv for kv in sorted(data["left_out"].items())) + ".", ""]
    found = targets(data)
    if found:
        md += ["| target | this run | met |", "|---|---:|---|"]
        md += ["| %s | %s | %s |" % (t, v, "yes" if ok else "**NO**") for t, v, ok in found]
        md.append("")
    return "\n".join(md)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    parser.add_argument("--library", help="libvorlix.so.0 for the Python row (its intake beside, in the build)")
    parser.add_argument("--corpus", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--jobs", default="15,4", help="job counts, comma-separated")
    parser.add_argument("--folders", default="F1,F3,F2", help="folders, comma-separated")
    args = parser.parse_args()
    started = time.perf_counter()
    large = os.path.join(args.corpus, "photos", "large")
    kodak = os.path.join(args.corpus, "photos", "kodak")
    photos = sorted(os.path.join(large, n) for n in os.listdir(large))
    pngs = sorted(os.path.join(kodak, n) for n in os.listdir(kodak) if n.endswith(".png"))
    jobs = [int(j) for j in args.jobs.split(",")]
    tools = Tools(args.cli, args.library)
    left_out = {}
    folders = []
    for key in args.folders.split(","):
        if key == "F3" and not shutil.which("jpegtran"):
            left_out[key] = "jpegtran is not installed"
        else:
            folders.append(key)
    rows = []
    for row in ROWS:
        why = tools.missing(row)
        if why:
            left_out[row] = why
        else:
            rows.append(row)
    data = {"rounds": args.rounds, "jobs": jobs, "quality": QUALITY, "rows": rows, "folders": folders,
            "load_before": os.getloadavg()[0], "seconds": {}, "psnr": {}, "left_out": left_out,
            "vorlix_version": subprocess.run([args.cli, "-V"], capture_output=True, text=True).stdout.strip()}
    refs = references_of(photos + pngs)
    with tempfile.TemporaryDirectory(prefix="vorlix-quality-") as work:
        dst = os.path.join(work, "out")
        for key in folders:
            make_folder(os.path.join(work, key), pngs if key == "F2" else photos, 10 if key == "F2" else 12,
                        baseline=key == "F3")
        # A row that fails on this build (a tool's error) is left out, with the reason.
        for key in folders:
            for row in list(rows):
                argv, env = argv_of(row, tools, jobs[0], os.path.join(work, key), dst, FOLDERS[key][2],
                                    FOLDERS[key][1])
                seconds, _, status = timed(argv, dst, dict(os.environ, **env))
                if status != 0 or len(os.listdir(dst)) != len(os.listdir(os.path.join(work, key))):
                    left_out[row] = "failed on %s (exit %d)" % (key, status)
                    rows.remove(row)
        runs = {(k, j, r): [] for k in folders for j in jobs for r in rows}
        for n in range(args.rounds):
            print("round %d of %d" % (n + 1, args.rounds), flush=True)
            for j in jobs:
                for key in folders:
                    for row in rows:
                        argv, env = argv_of(row, tools, j, os.path.join(work, key), dst, FOLDERS[key][2],
                                            FOLDERS[key][1])
                        runs[(key, j, row)].append(timed(argv, dst, dict(os.environ, **env))[0])
        for key in folders:
            data["seconds"][key] = {str(j): {r: statistics.median(runs[(key, j, r)]) for r in rows} for j in jobs}
            data["psnr"][key] = {}
            for row in rows:
                data["psnr"][key][row] = {}
                for fmt, name in ((FOLDERS[key][2], "written"), ("png", "before")):
                    if key == "F2" and name == "before":
                        continue
                    argv, env = argv_of(row, tools, jobs[0], os.path.join(work, key), dst, fmt, FOLDERS[key][1])
                    status = timed(argv, dst, dict(os.environ, **env))[2]
                    ok = status == 0 and len(os.listdir(dst)) == len(os.listdir(os.path.join(work, key)))
                    data["psnr"][key][row][name] = score(refs, dst) if ok else None
                print("%s %-40s %s dB" % (key, row, data["psnr"][key][row]), flush=True)
        data["all_seconds"] = {"%s -j %d %s" % k: v for k, v in runs.items()}
    data["rows"] = rows
    data["load_after"] = os.getloadavg()[0]
    data["elapsed_s"] = time.perf_counter() - started
    data["targets"] = targets(data)
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "quality.json"), "w") as f:
        json.dump(data, f, indent=1)
    with open(os.path.join(args.out, "quality.md"), "w") as f:
        f.write(markdown(data))
    print(markdown(data))
    return 0


if __name__ == "__main__":
    sys.exit(main())
