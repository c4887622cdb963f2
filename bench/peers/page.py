"""The benchmark page's comparisons with the tools our users would pick
instead: one workload at a time (peers.py) and whole folders on every core
(folders.py). Imported by bench/report.py."""
import json
import os
import re
import shutil
import subprocess
import tempfile

from cells import mb, yes

PEERS = ["stb-direct", "imagemagick", "graphicsmagick", "vips", "vipsthumbnail", "pillow"]
PEER_LABEL = {"vorlix": "vorlix", "stb-direct": "stb called directly", "imagemagick": "ImageMagick",
              "graphicsmagick": "GraphicsMagick", "vips": "vips resize", "vipsthumbnail": "vipsthumbnail",
              "pillow": "Pillow"}


def section(peers, has_chart, chart_name):
    """The page's comparison with the peers, one tool at a time."""
    md = ["", "## Against the peers", ""]
    if peers:
        md += ["`bench/peers/peers.py` runs the same workloads with each tool in a fresh process "
               "(%d rounds, the tools alternating, medians; wall and CPU time and peak resident "
               "memory from `wait4`, of a child that `bench/peers/measure.c` forked and that exec'ed "
               "the tool directly, so that each peak is the tool's own), checks that every output has the size vorlix writes, and "
               "divides by vorlix's figures of the same run. vorlix and stb-direct are run through "
               "`vorlix_bench --child=once`, so their figures include starting a process, as the "
               "peers' do (Pillow's include starting Python)." % peers["rounds"], "",
               "Commands: ImageMagick and GraphicsMagick `-filter Catrom -resize WxH!` (`mogrify "
               "-resize 300x300` for the batches); `vips resize --kernel cubic` with the exact "
               "scale (a loop of one process per file for the batches); `vipsthumbnail -s WxH!`; "
               "Pillow `resize((w, h), Image.BICUBIC)` (Catmull-Rom). JPEG quality 85 everywhere; "
               "PNG at each tool's default compression, which is why output bytes differ.", "",
               "Versions: " + "; ".join(re.sub(r"^Version:\s*|\s*https?://\S+", "", v)
                                        for v in peers.get("versions", {}).values()) + ".", ""]
        if peers.get("missing"):
            md += ["Not installed, so not measured: " + ", ".join(peers["missing"]) + ".", ""]
        if has_chart:
            md += ["![Single-threaded wall time of each tool over vorlix's](%s)" % chart_name, ""]
        md += ["### Who does less work", "",
               "- `vipsthumbnail` shrinks on load: for a JPEG it asks libjpeg-turbo to decode at "
               "1/2, 1/4 or 1/8 scale (the DCT is cut short, so most of the pixels are never "
               "computed) and then resamples the small image; for large downsizes `vips resize` also "
               "pre-shrinks by block averaging before its cubic kernel. Neither is the same work as "
               "decoding every pixel and filtering with Catmull-Rom over the full image, and their "
               "outputs differ accordingly.",
               "- libvips (and ImageMagick, GraphicsMagick and Pillow) decode JPEG with libjpeg-turbo "
               "and PNG with libspng or libpng, which are faster decoders than stb_image; that, not "
               "the library, is the gap on large photographs. ImageMagick and GraphicsMagick are Q16 "
               "builds: they hold and resample every image at 16 bits per channel, more work "
               "than stb's 8-bit path.",
               "- PNG output: libvips writes PNG with less compression effort than stb_image_write "
               "(compare the output bytes of W5), so it spends "
               "less time encoding; ImageMagick, GraphicsMagick and Pillow write smaller files "
               "than either, at a higher cost.",
               "- At their defaults the peers use several threads: wall time falls, CPU time does not.",
               ""]
        md += peers_tables(peers)
    else:
        md += ["Not measured in this run (`bench/peers/peers.py` needs the peers installed).", ""]
    return md


def peers_tables(peers):
    out = []
    for w in peers["workloads"]:
        out.append("### `%s`" % w["name"])
        out.append("")
        for mode, title in (("single", "Single-threaded (pinned to one core; `MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1 VIPS_CONCURRENCY=1`)"),
                            ("default", "At the tools' defaults (any core, default thread counts)")):
            table = w["modes"].get(mode)
            if not table:
                continue
            out.append("*%s*" % title)
            out.append("")
            out.append("| Tool | wall s | CPU s | peak MB | output bytes | size checked | wall / vorlix | CPU / vorlix | memory / vorlix |")
            out.append("|---|---:|---:|---:|---:|---|---:|---:|---:|")
            for tool in ["vorlix"] + PEERS:
                t = table.get(tool)
                if not t:
                    continue
                if not t.get("ok"):
                    out.append("| %s | failed | | | | | | | |" % PEER_LABEL[tool])
                    continue
                rc = t.get("ratio_cpu")
                out.append("| %s | %.3f | %.3f | %s | %d | %s | %.2f | %s | %.2f |" % (
                    PEER_LABEL[tool], t["wall"], t["cpu"], mb(t["rss_kb"]), t["bytes"], yes(t["size_ok"]),
                    t.get("ratio_wall", 0), "%.2f" % rc if rc else "-", t.get("ratio_rss", 0)))
            out.append("")
    return out


def chart(peers, path):
    """Bar chart of each tool's single-threaded wall time over vorlix's."""
    gnuplot = shutil.which("gnuplot")
    if not gnuplot:
        return False
    tools = [t for t in PEERS if any(t in w["modes"].get("single", {}) for w in peers["workloads"])]
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "ratios.dat")
        with open(data, "w") as f:
            f.write("workload " + " ".join(tools) + "\n")
            for w in peers["workloads"]:
                row = [w["name"].replace("_", "-")]
                for t in tools:
                    r = w["modes"].get("single", {}).get(t, {}).get("ratio_wall")
                    row.append("%.4f" % r if r else "NaN")
                f.write(" ".join(row) + "\n")
        script = os.path.join(tmp, "chart.gp")
        with open(script, "w") as f:
            f.write("""set terminal pngcairo size 1400,640 font ",10"
set output '%s'
set title "Single-threaded wall time of each tool / vorlix (one run; below 1 is faster than vorlix)"
set style data histogram
set style histogram cluster gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set logscale y 2
set yrange [0.25:8]
set ytics ("1/4" 0.25, "1/2" 0.5, "1" 1, "2" 2, "4" 4, "8" 8)
set grid ytics
set xtics rotate by -25 scale 0
set key top left horizontal
set arrow from graph 0, first 1 to graph 1, first 1 nohead lw 2 lc rgb "black"
plot '%s' using 2:xtic(1) title columnheader(2)""" % (path, data))
            for i in range(1, len(tools)):
                f.write(", '' using %d title columnheader(%d)" % (i + 2, i + 2))
            f.write("\n")
        return subprocess.run([gnuplot, script]).returncode == 0


def folders_section(folder, docs):
    """bench/peers/folders.py's ready section, its plot copied beside the page."""
    page = os.path.join(folder, "folders.md") if folder else None
    if not page or not os.path.isdir(folder):
        return ["## Folder workloads", "", "Not measured in this run (`bench/peers/folders.py` needs the corpus "
                "and the peers).", ""]
    if os.path.exists(page):
        plot = os.path.join(folder, "folders-speedup.png")
        if os.path.exists(plot):
            shutil.copyfile(plot, os.path.join(docs, "folders-speedup.png"))
        with open(page) as f:
            md = f.read().rstrip("\n").split("\n") + [""]
    else:
        md = ["## Folder workloads", "", "`bench/peers/folders.py` has not run (it needs the corpus and the peers).",
              ""]
    data = os.path.join(folder, "folders.json")
    if os.path.exists(data):
        md += folders_targets(json.load(open(data)))
    # the sections of bench/peers/intake.py, quality.py, colour.py, formats.py and colour_cost.py, when they ran
    for name in ("intake.md", "quality.md", "colour.md", "formats.md", "colour-cost.md"):
        if os.path.exists(os.path.join(folder, name)):
            with open(os.path.join(folder, name)) as f:
                md += [""] + f.read().rstrip("\n").split("\n") + [""]
    floor = os.path.join(folder, "floor.txt")  # bench/floor.cpp's stages, one core
    if os.path.exists(floor):
        with open(floor) as f:
            md += ["", "### The floor of the photo path, stage by stage", "",
                   "`vorlix_floor` (bench/floor.cpp), one core, buffers kept, medians: libjpeg-turbo's decode "
                   "at M/8, stb_image_resize2's Catmull-Rom resample (the whole decode, or the exact region "
                   "the picture covers), libjpeg-turbo's encode at the same quality, beside the intake's own "
                   "path on the same file. PSNR against the full decode resized with a Lanczos-3 kernel.", "",
                   "```"] + f.read().rstrip("\n").split("\n") + ["```", ""]
    return md


def folders_targets(data):
    """The folder workloads' targets, judged on this run's figures."""
    cores = data["cores"]
    top = min(cores, 8)
    f1, f2 = data["workloads"]["F1"], data["workloads"]["F2"]

    def seconds(w, name):
        # By the whole name: "vorlix batch -j 1" is a prefix of "-j 15".
        return next((t["seconds"] for t in w["tools"] if t["tool"] == name), None)

    def every_core(w):
        return seconds(w, "vorlix batch -j %d" % cores)

    def speedups(w):
        return {s["jobs"]: s["speedup"] for s in w["sweep"]}

    def ahead_of(w, peers):
        ours = every_core(w)
        return all(seconds(w, p) is None or ours < seconds(w, p) for p in peers)

    def row(name, f1_ok, f2_ok):
        cell = lambda ok: "-" if ok is None else yes(ok)
        return "| %s | %s | %s |" % (name, cell(f1_ok), cell(f2_ok))

    magick = ["vipsthumbnail", "ImageMagick mogrify", "GraphicsMagick gm mogrify"]
    parallel = ["GNU parallel -j %d: %s" % (cores, p)
                for p in ("vipsthumbnail", "ImageMagick convert", "GraphicsMagick gm convert")]
    pillow = "Pillow ProcessPoolExecutor"
    md = ["### Targets of the folder workloads", "", "| Target | F1 | F2 |", "|---|---|---|"]
    md.append(row("speed-up over `-j 1` at least 0.75 x N at every `-j N` up to %d" % top,
                  *[all(sp[n] >= 0.75 * n for n in sp if n <= top) for sp in (speedups(f1), speedups(f2))]))
    md.append(row("speed-up at `-j %d` at least 0.75 x %d" % (cores, top),
                  *[speedups(w).get(cores, 0) >= 0.75 * top for w in (f1, f2)]))
    md.append(row("ahead of vipsthumbnail, mogrify and gm mogrify at their defaults",
                  ahead_of(f1, magick), ahead_of(f2, magick)))
    md.append(row("ahead of vipsthumbnail, convert and gm convert under GNU parallel `-j %d`, one thread "
                  "each (like for like)" % cores, ahead_of(f1, parallel), ahead_of(f2, parallel)))
    md.append(row("ahead of the Pillow pool (F2); within 1.4 x of it (F1)",
                  every_core(f1) <= 1.4 * seconds(f1, pillow), every_core(f2) < seconds(f2, pillow)))
    md.append(row("`-j 1` within 2 % of `vorlix_batch`", None,
                  seconds(f2, "vorlix batch -j 1") <= 1.02 * f2["library_batch_seconds"]))
    md.append(row("output identical for `-j 1` and `-j %d`, and with `--no-auto-orient --library-decode` "
                  "to `vorlix_batch`" % cores,
                  *[w["digest_all_cores"] == w["digest_one_core"] and
                    w.get("digest_switches_off", w["digest_library"]) == w["digest_library"] for w in (f1, f2)]))
    return md + [""]
