#!/usr/bin/python3
"""What colour conversion costs: `vorlix batch -j N` into 800x600 JPEG with
its colour conversion on (the default) and off (--no-colour-convert), on
folders of photos with and without a profile.

F1: the corpus's five large progressive photos copied to 60 files (each
    holds a 524-byte sRGB profile); F1 bare: the same with every marker
    dropped (jpegtran -copy none -progressive): no profile. F3 and F3 bare: the same made
    baseline. P3: the 15 P3 JPEGs of formats.py's F4 folder (12 MP, a
    Display P3 profile), 4 copies each, when --f4 names that folder.

Targets: photos without a profile no slower with conversion on than off;
photos with one at most 10 % slower. Without --no-colour-convert in the
build, the default's times alone are given, and the build is said to have
no switch. --rounds rounds, the rows and folders alternating; medians.

Writes DIR/colour-cost.json and DIR/colour-cost.md.

  /usr/bin/python3 bench/peers/colour_cost.py --cli build/bench/tools/vorlix \\
      --corpus ../shared/corpus --out build/bench/results/folders [--f4 build/bench/work/f4/jpg]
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

from intake import timed

from PIL import Image

ON, OFF = "conversion on (default)", "--no-colour-convert"


def copy_folder(dst, sources, copies, transform=None):
    os.makedirs(dst)
    for k in range(copies):
        for src in sources:
            stem, ext = os.path.splitext(os.path.basename(src))
            out = os.path.join(dst, "%s-c%02d%s" % (stem, k, ext))
            if transform:
                subprocess.run(["jpegtran"] + transform + ["-outfile", out, src], check=True)
            else:
                shutil.copyfile(src, out)


def has_switch(cli, work):
    tiny = os.path.join(work, "tiny.png")
    Image.new("RGB", (8, 8), (90, 120, 150)).save(tiny)
    return subprocess.run([cli, "--no-colour-convert", "fit", tiny, os.path.join(work, "t.png"), "4x4"],
                          capture_output=True).returncode == 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    parser.add_argument("--corpus", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--f4", help="formats.py's folder of P3 JPEGs")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--jobs", default="%d,4" % len(os.sched_getaffinity(0)))
    args = parser.parse_args()
    started = time.perf_counter()
    large = os.path.join(args.corpus, "photos", "large")
    photos = sorted(os.path.join(large, n) for n in os.listdir(large) if n.endswith(".jpg"))
    jobs = [int(j) for j in args.jobs.split(",")]
    data = {"rounds": args.rounds, "jobs": jobs, "load_before": os.getloadavg()[0], "left_out": {}, "seconds": {},
            "vorlix_version": subprocess.run([args.cli, "-V"], capture_output=True, text=True).stdout.strip()}
    with tempfile.TemporaryDirectory(prefix="vorlix-colour-cost-") as work:
        rows = [ON] + ([OFF] if has_switch(args.cli, work) else [])
        if len(rows) == 1:
            data["left_out"][OFF] = "this build has no --no-colour-convert"
        folders = {}
        copy_folder(os.path.join(work, "F1"), photos, 12)
        folders["F1"] = ("60 progressive photos, an sRGB profile each", os.path.join(work, "F1"))
        if shutil.which("jpegtran"):
            for key, what, transform in (
                    ("F1 bare", "the same, no profile (jpegtran -copy none -progressive)",
                     ["-copy", "none", "-progressive"]),
                    ("F3", "the same 60 made baseline, sRGB profile", ["-copy", "all"]),
                    ("F3 bare", "baseline, no profile", ["-copy", "none"])):
                copy_folder(os.path.join(work, key), photos, 12, transform)
                folders[key] = (what, os.path.join(work, key))
        else:
            data["left_out"]["F1 bare, F3, F3 bare"] = "jpegtran is not installed"
        p3 = sorted(os.path.join(args.f4, n) for n in os.listdir(args.f4)) if args.f4 and os.path.isdir(
            args.f4) else []
        if p3:
            copy_folder(os.path.join(work, "P3"), p3, 4)
            folders["P3"] = ("%d P3 JPEGs of 12 MP (F4's), a Display P3 profile each" % (4 * len(p3)),
                             os.path.join(work, "P3"))
        else:
            data["left_out"]["P3"] = "no F4 folder of P3 JPEGs (formats.py makes it)"
        dst = os.path.join(work, "out")

        def argv(row, j, src):
            return [args.cli] + (["--no-colour-convert"] if row == OFF else []) + [
                "batch", "--quiet", "-j", str(j), src, dst, "800x600"]
        runs = {(k, j, r): [] for k in folders for j in jobs for r in rows}
        for n in range(args.rounds):
            print("round %d of %d" % (n + 1, args.rounds), flush=True)
            for j in jobs:
                for key, (_, src) in folders.items():
                    for row in rows:
                        seconds, _, status = timed(argv(row, j, src), dst)
                        if status:
                            data["left_out"]["%s on %s" % (row, key)] = "exit %d" % status
                        runs[(key, j, row)].append(seconds)
        for key, (what, src) in folders.items():
            data["seconds"][key] = {"what": what, "files": len(os.listdir(src)),
                                    "by_jobs": {str(j): {r: statistics.median(runs[(key, j, r)]) for r in rows}
                                                for j in jobs}}
    data["load_after"] = os.getloadavg()[0]
    data["elapsed_s"] = time.perf_counter() - started
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "colour-cost.json"), "w") as f:
        json.dump(data, f, indent=1)
    with open(os.path.join(args.out, "colour-cost.md"), "w") as f:
        f.write(markdown(data))
    print(markdown(data))
    return 0


def markdown(data):
    md = ["### What colour conversion costs", "",
          "`bench/peers/colour_cost.py` (%.0f s): `vorlix batch -j N` into 800x600 JPEG, its colour conversion on "
          "and off, %d rounds with the rows and folders alternating, medians of the folder's wall time (load average "
          "%.2f before, %.2f after). Targets: no profile, no slower; with a profile, at most 10 %% slower." %
          (data["elapsed_s"], data["rounds"], data["load_before"], data["load_after"]), ""]
    md += ["The build measured: %s." % "; ".join(data["vorlix_version"].split("\n")), ""]
    if data["left_out"]:
        md += ["Left out: " + "; ".join("%s (%s)" % kv for kv in sorted(data["left_out"].items())) + ".", ""]
    md += ["| folder | files | -j | %s (s) | %s (s) | on / off | target | met |" % (ON, OFF),
           "|---|---:|---:|---:|---:|---:|---:|---|"]
    for key, s in data["seconds"].items():
        for j, t in s["by_jobs"].items():
            on, off = t.get(ON), t.get(OFF)
            bar = 1.0 if "bare" in key else 1.10
            ratio = on / off if on and off else None
            md.append("| %s: %s | %d | %s | %.3f | %s | %s | %.2f | %s |" % (
                key, s["what"], s["files"], j, on, "%.3f" % off if off else "n/a",
                "%.2f" % ratio if ratio else "n/a", bar,
                "-" if ratio is None else "yes" if ratio <= bar + (0.02 if bar == 1.0 else 0) else "**NO**"))
    md += ["", "*No slower* allows 2 % for noise in the medians."]
    return "\n".join(md + [""])


if __name__ == "__main__":
    sys.exit(main())
