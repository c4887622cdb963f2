#!/usr/bin/env python3
"""Runs the benchmark's workloads with the tools our users would pick instead
(ImageMagick, GraphicsMagick, libvips, Pillow) and with vorlix and stb called
directly (through vorlix_bench), single-threaded and at the tools' defaults.

The workloads are the benchmark's own (`vorlix_bench --list-workloads`, those
tagged for the peers). Every run is a fresh process, started by
`vorlix_bench_measure` (built beside vorlix_bench): wall time, CPU time (user
+ system) and peak resident memory come from wait4's resource usage of a child
that program forked and that exec'ed the tool directly, so the peak is the
tool's own and not the Python harness's. Tools alternate within each
round, the figure kept is the median over the rounds, and the ratio of a tool
to vorlix is taken between medians of the same run. Every output's size is
checked against the size vorlix writes.

Usage: peers.py --bench PATH --workdir DIR [--corpus DIR] [--rounds N]
                [--core N] --json OUT
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

PIL_SCRIPT = r"""
import sys
from PIL import Image
jobs = sys.argv[1:]
for i in range(0, len(jobs), 4):
    src, out, w, h = jobs[i], jobs[i + 1], int(jobs[i + 2]), int(jobs[i + 3])
    im = Image.open(src)
    im = im.resize((w, h), Image.BICUBIC)
    if out.lower().endswith(".jpg"):
        im.save(out, quality=85)
    else:
        im.save(out)
"""

SINGLE_THREAD_ENV = {"MAGICK_THREAD_LIMIT": "1", "OMP_NUM_THREADS": "1", "VIPS_CONCURRENCY": "1"}


def first_existing(*paths):
    for p in paths:
        if p and os.path.exists(p):
            return p
    return None


def find_tools():
    # Debian's own binaries by their full names, so that nothing else on PATH
    # that answers to "convert" is measured instead.
    tools = {
        "imagemagick": first_existing("/usr/bin/convert-im6.q16", "/usr/bin/magick"),
        "imagemagick_mogrify": first_existing("/usr/bin/mogrify-im6.q16", "/usr/bin/magick"),
        "graphicsmagick": first_existing("/usr/bin/gm"),
        "vips": first_existing("/usr/bin/vips"),
        "vipsthumbnail": first_existing("/usr/bin/vipsthumbnail"),
    }
    # Debian's Pillow belongs to Debian's Python, which another python3 on
    # PATH may hide.
    tools["pillow"] = None
    for python in ("/usr/bin/python3", sys.executable):
        if os.path.exists(python) and subprocess.run([python, "-c", "import PIL"],
                                                     capture_output=True).returncode == 0:
            tools["pillow"] = python
            break
    return tools


def image_size(path):
    from PIL import Image
    with Image.open(path) as im:
        return im.size


def rounded(v):
    # Halves away from zero, as the C library's round does.
    s = int(v + 0.5) if v >= 0 else -int(-v + 0.5)
    return max(1, s)


def target(wl, w, h):
    if wl["kind"] == "exact":
        return wl["size"]
    if wl["kind"] == "percent":
        return rounded(w * wl["percent"] / 100.0), rounded(h * wl["percent"] / 100.0)
    bw, bh = wl["box"]
    s = min(bw / w, bh / h)
    return rounded(w * s), rounded(h * s)


def workloads(bench, bench_args):
    """The benchmark's workloads tagged for the peers, as the dicts below use them."""
    listed = json.loads(subprocess.run([bench, "--list-workloads"] + bench_args, check=True,
                                       capture_output=True, text=True).stdout)
    wl = []
    for w in listed:
        if not w["peers"]:
            continue
        entry = dict(name=w["name"], input=w["input"], ext=w["ext"])
        if w["op"] == "exact":
            entry.update(kind="exact", size=(w["a"], w["b"]))
        elif w["op"] == "percent":
            entry.update(kind="percent", percent=w["a"])
        elif w["op"] == "thumbnail":
            entry.update(kind="fit", box=(w["a"], w["a"]))
        else:
            entry.update(kind=w["op"], box=(w["a"], w["b"]))
        wl.append(entry)
    return wl


def batch_files(directory):
    names = sorted(n for n in os.listdir(directory)
                   if not n.startswith(".") and n.lower().endswith(".png"))
    return [os.path.join(directory, n) for n in names]


def commands(tool, tools, wl, out, bench, bench_args):
    """The command line of one tool for one workload, writing into out."""
    jpg = wl["ext"] == ".jpg"
    q = ["-quality", "85"] if jpg else []
    if tool in ("vorlix", "stb-direct"):
        side = "a" if tool == "vorlix" else "b"
        return [bench, "--child=once", "--workload=" + wl["name"], "--side=" + side] + bench_args
    if wl["kind"] == "batch":
        files = batch_files(wl["input"])
        box = "%dx%d" % wl["box"]
        if tool == "imagemagick":
            return [tools["imagemagick_mogrify"]] + (["mogrify"] if tools["imagemagick_mogrify"].endswith("magick") else []) + \
                ["-path", out, "-filter", "Catrom", "-resize", box] + files
        if tool == "graphicsmagick":
            return [tools["graphicsmagick"], "mogrify", "-output-directory", out, "-filter", "Catrom",
                    "-resize", box] + [os.path.basename(f) for f in files]
        if tool == "vipsthumbnail":
            return [tools["vipsthumbnail"], "-s", box, "-o", os.path.join(out, "%s.png")] + files
        if tool == "vips":
            script = 'out=$1; shift; for f; do "%s" resize "$f" "$out/$(basename "$f")" %r --kernel cubic || exit 1; done'
            w, h = image_size(files[0])
            scale = min(wl["box"][0] / w, wl["box"][1] / h)
            return ["sh", "-c", script % (tools["vips"], scale), "sh", out] + files
        if tool == "pillow":
            jobs = []
            for f in files:
                tw, th = target(wl, *image_size(f))
                jobs += [f, os.path.join(out, os.path.basename(f)), str(tw), str(th)]
            return [tools["pillow"], "-c", PIL_SCRIPT] + jobs
        return None
    w, h = image_size(wl["input"])
    tw, th = target(wl, w, h)
    size = "%dx%d!" % (tw, th)
    dst = os.path.join(out, wl["name"] + wl["ext"])
    if tool == "imagemagick":
        return [tools["imagemagick"], wl["input"], "-filter", "Catrom", "-resize", size] + q + [dst]
    if tool == "graphicsmagick":
        return [tools["graphicsmagick"], "convert", wl["input"], "-filter", "Catrom", "-resize", size] + q + [dst]
    if tool == "vips":
        return [tools["vips"], "resize", wl["input"], dst + ("[Q=85]" if jpg else ""),
                repr(tw / w), "--vscale", repr(th / h), "--kernel", "cubic"]
    if tool == "vipsthumbnail":
        return [tools["vipsthumbnail"], wl["input"], "-s", size, "-o", dst + ("[Q=85]" if jpg else "")]
    if tool == "pillow":
        return [tools["pillow"], "-c", PIL_SCRIPT, wl["input"], dst, str(tw), str(th)]
    return None


def run(measure, cmd, env, cwd, core):
    pin = ["--core", str(core)] if core is not None else []
    with tempfile.NamedTemporaryFile(mode="r", suffix=".measure") as result:
        proc = subprocess.run([measure] + pin + [result.name] + cmd, env=env, cwd=cwd,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        fields = result.read().split()
    err = proc.stderr.decode(errors="replace")
    if len(fields) != 4:
        return dict(ok=False, wall=0, cpu=0, rss_kb=0, error=err.strip()[-300:] or "not measured")
    wall, cpu, rss_kb, status = float(fields[0]), float(fields[1]), int(fields[2]), int(fields[3])
    return dict(ok=status == 0, wall=wall, cpu=cpu, rss_kb=rss_kb, error=err.strip()[-300:])


def outputs(out):
    return sorted(os.path.join(out, n) for n in os.listdir(out))


def check_sizes(wl, out):
    """Output bytes, and whether every output has the size vorlix writes."""
    files = outputs(out)
    if wl["kind"] == "batch":
        expected = {os.path.basename(f): target(wl, *image_size(f)) for f in batch_files(wl["input"])}
    else:
        expected = {wl["name"] + wl["ext"]: target(wl, *image_size(wl["input"]))}
    got = {os.path.basename(f): f for f in files}
    ok = set(got) == set(expected) and all(image_size(got[n]) == expected[n] for n in expected)
    return sum(os.path.getsize(f) for f in files), ok


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", required=True)
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--corpus")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--core", type=int, default=None)
    ap.add_argument("--only", default="")
    ap.add_argument("--json", required=True)
    args = ap.parse_args()
    # Batches run inside their input folder: every path handed on is absolute.
    args.bench = os.path.abspath(args.bench)
    args.workdir = os.path.abspath(args.workdir)

    tools = find_tools()
    names = ["vorlix", "stb-direct", "imagemagick", "graphicsmagick", "vips", "vipsthumbnail", "pillow"]
    available = [n for n in names if n in ("vorlix", "stb-direct") or tools.get(n)]
    missing = [n for n in names if n not in available]
    bench_args = ["--workdir=" + args.workdir]
    if args.corpus:
        bench_args.append("--corpus=" + args.corpus)
    measure = os.path.join(os.path.dirname(os.path.abspath(args.bench)), "vorlix_bench_measure")
    if not os.access(measure, os.X_OK):
        sys.exit("peers.py: %s is missing (it is built with vorlix_bench)" % measure)
    scratch = os.path.join(args.workdir, "peers-out")
    results = dict(tools={n: tools.get(n) for n in names}, missing=missing, rounds=args.rounds,
                   core=args.core, workloads=[])
    versions = {}
    for name, cmd in (("imagemagick", [tools["imagemagick"] or "", "-version"]),
                      ("graphicsmagick", [tools["graphicsmagick"] or "", "-version"]),
                      ("vips", [tools["vips"] or "", "--version"])):
        try:
            versions[name] = subprocess.run(cmd, capture_output=True, text=True).stdout.splitlines()[0]
        except (OSError, IndexError):
            pass
    if tools["pillow"]:
        versions["pillow"] = "Pillow " + subprocess.run(
            [tools["pillow"], "-c", "import PIL; print(PIL.__version__)"],
            capture_output=True, text=True).stdout.strip()
    results["versions"] = versions

    for wl in workloads(args.bench, bench_args):
        if args.only and args.only not in wl["name"]:
            continue
        # vorlix_bench makes the generated inputs on first use.
        subprocess.run(commands("vorlix", tools, wl, "", args.bench, bench_args), check=True)
        entry = dict(name=wl["name"], modes={})
        for mode in ("single", "default"):
            env = dict(os.environ)
            for k in SINGLE_THREAD_ENV:
                env.pop(k, None)
            if mode == "single":
                env.update(SINGLE_THREAD_ENV)
            core = args.core if mode == "single" else None
            runs = {n: [] for n in available}
            sizes = {}
            for r in range(args.rounds):
                order = available if r % 2 == 0 else list(reversed(available))
                for tool in order:
                    out = os.path.join(scratch, tool)
                    shutil.rmtree(out, ignore_errors=True)
                    os.makedirs(out)
                    cmd = commands(tool, tools, wl, out, args.bench, bench_args)
                    cwd = wl["input"] if wl["kind"] == "batch" else None
                    res = run(measure, cmd, env, cwd, core)
                    if tool in ("vorlix", "stb-direct"):
                        side = "out-a" if tool == "vorlix" else "out-b"
                        src = os.path.join(args.workdir, side, wl["name"] + (wl["ext"] if wl["kind"] != "batch" else ""))
                        if os.path.isdir(src):
                            for f in os.listdir(src):
                                shutil.copy(os.path.join(src, f), out)
                        elif os.path.exists(src):
                            shutil.copy(src, out)
                    if res["ok"]:
                        res["bytes"], res["size_ok"] = check_sizes(wl, out)
                    runs[tool].append(res)
            table = {}
            for tool, rs in runs.items():
                good = [x for x in rs if x["ok"]]
                if not good:
                    table[tool] = dict(ok=False, error=rs[-1]["error"] if rs else "")
                    continue
                table[tool] = dict(ok=True, wall=statistics.median(x["wall"] for x in good),
                                   cpu=statistics.median(x["cpu"] for x in good),
                                   rss_kb=statistics.median(x["rss_kb"] for x in good),
                                   bytes=good[-1]["bytes"],
                                   size_ok=all(x["size_ok"] for x in good))
            base = table.get("vorlix", {})
            for tool, t in table.items():
                if t.get("ok") and base.get("ok"):
                    t["ratio_wall"] = t["wall"] / base["wall"]
                    t["ratio_cpu"] = t["cpu"] / base["cpu"] if base["cpu"] > 0 else None
                    t["ratio_rss"] = t["rss_kb"] / base["rss_kb"]
            entry["modes"][mode] = table
            print("%-32s %-7s " % (wl["name"], mode) + "  ".join(
                "%s %.3fs%s" % (n, t["wall"], "" if t.get("size_ok") else "(SIZE!)") if t.get("ok") else "%s FAILED" % n
                for n, t in table.items()), flush=True)
        results["workloads"].append(entry)
    shutil.rmtree(scratch, ignore_errors=True)
    with open(args.json, "w") as f:
        json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
