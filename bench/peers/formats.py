#!/usr/bin/python3
"""Formats: the files phones write, into 800x600 JPEG and WebP, and WebP's
size against JPEG's at equal PSNR.

F4: 60 phone-style files made from the corpus's five large photos, each first
    resized to a phone's 12 MP (4032 on the long side, Lanczos) and converted
    to Display P3 by Little CMS (the corpus's own P3 profile): 15 each of
    HEIC (heif-enc, the profile in `colr prof`), P3 JPEG (Pillow, q90, the
    profile in APP2), WebP (Pillow or cwebp, q80, ICCP) and AVIF (avifenc or
    heif-enc -A, colour only as nclx 12/13/6), 3 copies of each photo. A
    format whose encoder is missing is left out, with its reason. The folder
    is kept in --cache and made again only when missing.

Rows, each on every core (N = the CPUs this process may use): `vorlix batch
-j N --format jpg|webp`; vipsthumbnail one file per process under GNU
parallel -j N, one thread each, with --export-profile srgb (the command
converts to sRGB too); a Pillow pool of N workers (thumbnail, then ImageCms
to sRGB) on the formats Pillow reads (JPEG and WebP). Quality 85 for both
output formats. Each format's 15 files are a folder of their own, and the
whole folder of 60 is one more; --rounds rounds with the rows alternating,
medians. Quality beside each time: the PSNR of the outputs against the
photo's sRGB picture at phone size (before it became P3 and was encoded),
resized with Image.LANCZOS to the output's size.

WebP against JPEG: each of the five photos (sRGB, as in the corpus) fitted
into 800x600 by each tool that writes both, JPEG at quality 85 and WebP at a
ladder of qualities; the WebP size at the JPEG's PSNR is interpolated (log of
the size, linear in PSNR) and summed over the photos.

Writes DIR/formats.json and DIR/formats.md (a section for the benchmark page).

  /usr/bin/python3 bench/peers/formats.py --cli build/bench/tools/vorlix \\
      --corpus ../shared/corpus --out build/bench/results/folders --cache build/bench/work/f4
"""
import argparse
import concurrent.futures
import io
import json
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from intake import timed
from scoring import psnr, References

from PIL import Image, ImageCms, features

PHONE = 4032
COPIES = 3
QUALITY = 85
BOX = (800, 600)
WEBP_LADDER = [50, 60, 70, 75, 80, 85, 90, 95]
FORMATS = ["heic", "jpg", "webp", "avif"]
LABEL = {"heic": "HEIC", "jpg": "P3 JPEG", "webp": "WebP", "avif": "AVIF (nclx)", "all": "all 60"}
VORLIX, VIPS, PILLOW = "vorlix batch", "vipsthumbnail, GNU parallel", "Pillow pool + ImageCms"
PILLOW_READS = ("jpg", "webp")
SIZE_LABEL = {VORLIX: "vorlix fit", VIPS: "vipsthumbnail", PILLOW: "Pillow thumbnail()"}

PILLOW_POOL = r"""
import io, os, sys
from concurrent.futures import ProcessPoolExecutor
from PIL import Image, ImageCms

def one(job):
    src, dst, w, h, q = job
    with Image.open(src) as im:
        im.thumbnail((w, h))
        icc = im.info.get("icc_profile")
        if icc:
            im = ImageCms.profileToProfile(im, ImageCms.ImageCmsProfile(io.BytesIO(icc)),
                                           ImageCms.createProfile("sRGB"), outputMode="RGB")
        im.convert("RGB").save(dst, quality=q)

if __name__ == "__main__":
    src, dst, n, fmt, q, w, h = sys.argv[1:8]
    jobs = [(os.path.join(src, f), os.path.join(dst, os.path.splitext(f)[0] + "." + fmt), int(w), int(h), int(q))
            for f in sorted(os.listdir(src))]
    with ProcessPoolExecutor(int(n)) as pool:
        list(pool.map(one, jobs, chunksize=1))
"""


def p3_profile(corpus):
    path = os.path.join(corpus, "formats", "colour", "p3-apples.jpg")
    if not os.path.exists(path):
        return None
    with Image.open(path) as im:
        return im.info.get("icc_profile")


def encoders():
    """{format: (how it is made, or None), why not}"""
    found = {"jpg": ("Pillow", None)}
    found["webp"] = ("Pillow", None) if features.check("webp") else \
        ("cwebp", None) if shutil.which("cwebp") else (None, "neither Pillow's WebP nor cwebp (Debian webp)")
    found["heic"] = ("heif-enc", None) if shutil.which("heif-enc") else \
        (None, "heif-enc is not installed (Debian libheif-examples)")
    found["avif"] = ("avifenc", None) if shutil.which("avifenc") else ("heif-enc -A", None) if shutil.which(
        "heif-enc") else (None, "neither avifenc (Debian libavif-bin) nor heif-enc")
    return found


def make_one(photo, stem, cache, p3, made):
    """The phone-size sRGB reference (PPM) and each format of one photo."""
    srgb = os.path.join(cache, "ref", stem + ".ppm")
    with Image.open(photo) as im:
        im = im.convert("RGB")
        im.thumbnail((PHONE, PHONE), Image.LANCZOS)
        im.save(srgb)
    p3_im = ImageCms.profileToProfile(im, ImageCms.createProfile("sRGB"), ImageCms.ImageCmsProfile(io.BytesIO(p3)),
                                      renderingIntent=ImageCms.Intent.RELATIVE_COLORIMETRIC, outputMode="RGB")
    png = os.path.join(cache, "ref", stem + "-p3.png")
    p3_im.save(png, icc_profile=p3, compress_level=1)
    outs = {}
    for fmt, how in made.items():
        # Numbered apart across the formats, so that the outputs of the whole folder do not meet.
        first = FORMATS.index(fmt) * COPIES
        dst = os.path.join(cache, fmt, "%s-%02d.%s" % (stem, first, fmt))
        if how == "Pillow":
            p3_im.save(dst, quality=90 if fmt == "jpg" else 80, icc_profile=p3)
        elif how == "cwebp":
            subprocess.run(["cwebp", "-quiet", "-q", "80", "-metadata", "icc", png, "-o", dst], check=True)
        elif how == "heif-enc":
            subprocess.run(["heif-enc", "-q", "50", "-o", dst, png], check=True, capture_output=True)
        elif how == "avifenc":
            subprocess.run(["avifenc", "-s", "8", "-j", "2", "--ignore-icc", "--cicp", "12/13/6", png, dst],
                           check=True, capture_output=True)
        elif how == "heif-enc -A":
            subprocess.run(["heif-enc", "-A", "-q", "50", "--colour_primaries", "12", "--transfer_characteristic",
                            "13", "--matrix_coefficients", "6", "-o", dst, png], check=True, capture_output=True)
        for k in range(1, COPIES):
            shutil.copyfile(dst, os.path.join(cache, fmt, "%s-%02d.%s" % (stem, first + k, fmt)))
        outs[fmt] = dst
    os.unlink(png)
    return outs


def make_f4(corpus, cache, photos):
    """Makes (or finds) the folder: {format: folder}, {format: why left out}, seconds it took."""
    p3 = p3_profile(corpus)
    if p3 is None:
        return {}, {f: "no Display P3 profile (formats/colour/p3-apples.jpg) in the corpus" for f in FORMATS}, 0
    found = encoders()
    made = {f: how for f, (how, _) in found.items() if how}
    left = {f: why for f, (how, why) in found.items() if not how}
    stamp = os.path.join(cache, "made-with")
    wanted = json.dumps({"made": made, "photos": [os.path.basename(p) for p in photos], "copies": COPIES,
                         "numbered": "apart"})
    started = time.perf_counter()
    if not (os.path.exists(stamp) and open(stamp).read() == wanted):
        shutil.rmtree(cache, ignore_errors=True)
        for sub in ["ref"] + list(made):
            os.makedirs(os.path.join(cache, sub))
        with concurrent.futures.ThreadPoolExecutor(5) as pool:
            list(pool.map(lambda p: make_one(p, os.path.splitext(os.path.basename(p))[0], cache, p3, made), photos))
        with open(stamp, "w") as f:
            f.write(wanted)
    return {f: os.path.join(cache, f) for f in FORMATS if f in made}, left, time.perf_counter() - started


def argv_of(row, cli, jobs, src, dst, fmt):
    n = str(jobs)
    if row == VORLIX:
        return [cli, "batch", "--quiet", "-q", str(QUALITY), "-j", n, "--format", fmt, src, dst, "%dx%d" % BOX], {}
    if row == PILLOW:
        return ["/usr/bin/python3", "-c", PILLOW_POOL, src, dst, n, fmt, str(QUALITY), str(BOX[0]), str(BOX[1])], {}
    files = sorted(os.path.join(src, f) for f in os.listdir(src))
    return (["parallel", "--will-cite", "-j", n, "vipsthumbnail", "--size", "%dx%d" % BOX, "--export-profile", "srgb",
             "-o", dst + "/%%s.%s[Q=%d]" % (fmt, QUALITY), ":::"] + files,
            {"VIPS_CONCURRENCY": "1", "OMP_NUM_THREADS": "1"})


def writes(cli, fmt, work):
    """Whether the command writes `fmt` (tried on a small PNG)."""
    tiny = os.path.join(work, "tiny.png")
    Image.new("RGB", (8, 8), (90, 120, 150)).save(tiny)
    return subprocess.run([cli, "fit", tiny, os.path.join(work, "tiny." + fmt), "4x4"],
                          capture_output=True).returncode == 0


def score(refs, folder):
    values = []
    for name in sorted(os.listdir(folder)):
        with Image.open(os.path.join(folder, name)) as im:
            out = im.convert("RGB")
        values.append(psnr(out, refs.get(os.path.splitext(name)[0].rsplit("-", 1)[0], out.size)))
    return statistics.mean(values) if values else None


def why_not(cli, src, dst, fmt):
    """The command's message for the first file of src it does not write."""
    for name in sorted(os.listdir(src)):
        out = os.path.join(dst, os.path.splitext(name)[0] + "." + fmt)
        if not os.path.exists(out):
            p = subprocess.run([cli, "fit", os.path.join(src, name), out, "%dx%d" % BOX], capture_output=True,
                               text=True)
            if p.returncode == 0:
                return "`batch` leaves out files such as %s, which `vorlix fit` writes" % name
            said = (p.stderr.strip().splitlines() or ["exit %d" % p.returncode])[-1]
            return said.replace(os.path.join(src, name), name)
    return None


def one_output(tool, cli, photo, out, fmt, q):
    if tool == VORLIX:
        argv = [cli, "-q", str(q), "fit", photo, out, "%dx%d" % BOX]
    elif tool == VIPS:
        argv = ["vipsthumbnail", photo, "--size", "%dx%d" % BOX, "-o", "%s[Q=%d]" % (out, q)]
    else:
        argv = ["/usr/bin/python3", "-c", "import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
                "im.thumbnail((%d, %d)); im.save(sys.argv[2], quality=%d)" % (BOX[0], BOX[1], q), photo, out]
    subprocess.run(argv, check=True, capture_output=True, env=dict(os.environ, VIPS_CONCURRENCY="1"))
    return out


def sizes_at_equal_psnr(tool, cli, photos, refs, work):
    """Per photo: the JPEG's (PSNR, bytes) at quality 85, and the WebP bytes at that PSNR."""
    jobs = [(p, fmt, q) for p in photos for fmt, q in [("jpg", QUALITY)] + [("webp", q) for q in WEBP_LADDER]]

    def run(job):
        photo, fmt, q = job
        stem = os.path.splitext(os.path.basename(photo))[0]
        out = one_output(tool, cli, photo, os.path.join(work, "%s-%s-%d.%s" % (tool[:6], stem, q, fmt)), fmt, q)
        with Image.open(out) as im:
            got = im.convert("RGB")
        return job, psnr(got, refs.get(stem, got.size)), os.path.getsize(out)

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        found = list(pool.map(run, jobs))
    out = []
    for photo in photos:
        jpeg = next((db, size) for (p, fmt, _), db, size in found if p == photo and fmt == "jpg")
        ladder = sorted((db, size) for (p, fmt, _), db, size in found if p == photo and fmt == "webp")
        webp = None
        for (d0, s0), (d1, s1) in zip(ladder, ladder[1:]):
            if d0 <= jpeg[0] <= d1 and d1 > d0:
                t = (jpeg[0] - d0) / (d1 - d0)
                webp = math.exp(math.log(s0) + t * (math.log(s1) - math.log(s0)))
        out.append({"photo": os.path.basename(photo), "jpeg_psnr": jpeg[0], "jpeg_bytes": jpeg[1],
                    "webp_bytes_at_equal_psnr": webp, "webp_ladder": ladder})
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    parser.add_argument("--corpus", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--cache", required=True, help="where the F4 folder is kept between runs")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    args = parser.parse_args()
    started = time.perf_counter()
    large = os.path.join(args.corpus, "photos", "large")
    photos = sorted(os.path.join(large, n) for n in os.listdir(large) if n.endswith(".jpg"))
    folders, left, making = make_f4(args.corpus, os.path.abspath(args.cache), photos)
    data = {"jobs": args.jobs, "rounds": args.rounds, "quality": QUALITY, "making_s": making, "left_out": dict(left),
            "load_before": os.getloadavg()[0], "rows": {}, "sizes": {},
            "vorlix_version": subprocess.run([args.cli, "-V"], capture_output=True, text=True).stdout.strip()}
    with tempfile.TemporaryDirectory(prefix="vorlix-formats-") as work:
        tools = [VORLIX]
        if shutil.which("vipsthumbnail") and shutil.which("parallel"):
            tools.append(VIPS)
        else:
            data["left_out"][VIPS] = "vipsthumbnail or GNU parallel is not installed"
        tools.append(PILLOW)
        outputs = ["jpg"]
        if features.check("webp") and shutil.which("vipsthumbnail"):
            outputs.append("webp")
        else:
            data["left_out"]["WebP output"] = "neither Pillow nor libvips writes WebP here"
        vorlix_writes = {fmt: writes(args.cli, fmt, work) for fmt in outputs}
        if folders:
            everything = os.path.join(work, "all")
            os.makedirs(everything)
            for folder in folders.values():
                for name in os.listdir(folder):
                    os.link(os.path.join(folder, name), os.path.join(everything, name))
            inputs = dict(folders, all=everything)
            cases = [(src, fmt, tool) for src in list(folders) + ["all"] for fmt in outputs for tool in tools
                     if not (tool == PILLOW and src not in PILLOW_READS)
                     and not (tool == VORLIX and not vorlix_writes[fmt])]
            refs = References({os.path.splitext(n)[0]: os.path.join(args.cache, "ref", n)
                               for n in os.listdir(os.path.join(args.cache, "ref"))})
            runs = {c: [] for c in cases}
            results = {}
            dst = os.path.join(work, "out")
            for n in range(args.rounds):
                print("round %d of %d" % (n + 1, args.rounds), flush=True)
                for case in cases:
                    src, fmt, tool = case
                    argv, env = argv_of(tool, args.cli, args.jobs, inputs[src], dst, fmt)
                    seconds, _, status = timed(argv, dst, dict(os.environ, **env))
                    runs[case].append(seconds)
                    if n == 0:
                        results[case] = {"status": status, "written": len(os.listdir(dst)),
                                         "files": len(os.listdir(inputs[src])), "psnr": score(refs, dst)}
                        if results[case]["written"] < results[case]["files"] and tool == VORLIX:
                            results[case]["why"] = why_not(args.cli, inputs[src], dst, fmt)
            for case in cases:
                src, fmt, tool = case
                row = dict(results[case], seconds=statistics.median(runs[case]), all_seconds=runs[case])
                data["rows"].setdefault(src, {}).setdefault(fmt, {})[tool] = row
                print("%-6s %-5s %-30s %6.3f s  %d of %d  %s dB" % (src, fmt, tool, row["seconds"], row["written"],
                                                                    row["files"], row["psnr"]), flush=True)
        if "webp" in outputs:
            refs = References({os.path.splitext(os.path.basename(p))[0]: p for p in photos})
            for tool in tools:
                if tool == VORLIX and not vorlix_writes["webp"]:
                    data["left_out"]["vorlix WebP against JPEG"] = "this build writes no WebP"
                    continue
                data["sizes"][tool] = sizes_at_equal_psnr(tool, args.cli, photos, refs, work)
    data["load_after"] = os.getloadavg()[0]
    data["elapsed_s"] = time.perf_counter() - started
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "formats.json"), "w") as f:
        json.dump(data, f, indent=1)
    with open(os.path.join(args.out, "formats.md"), "w") as f:
        f.write(markdown(data))
    print(markdown(data))
    return 0


def markdown(data):
    md = ["### Formats: the files phones write (F4) into 800x600", "",
          "`bench/peers/formats.py` (%.0f s, of which %.0f s making F4): 60 phone-style files made from the five "
          "large photos at 12 MP in Display P3, 15 each of HEIC (`colr prof`), P3 JPEG (APP2), WebP (ICCP) and AVIF "
          "(nclx 12/13/6 only). Every tool on %d CPUs: `vorlix batch -j %d`, vipsthumbnail `--export-profile srgb` "
          "one file per process under GNU parallel (one thread each), a Pillow pool with ImageCms to sRGB (on the "
          "formats Pillow reads); quality %d for JPEG and WebP; %d rounds, the rows alternating, medians (load "
          "average %.2f before, %.2f after). Each cell: wall time of the folder, files written, and the mean PSNR "
          "of the outputs against the photo's sRGB picture at phone size, resized with Lanczos." %
          (data["elapsed_s"], data["making_s"], data["jobs"], data["jobs"], data["quality"], data["rounds"],
           data["load_before"], data["load_after"]), ""]
    md += ["The build measured: %s." % "; ".join(data["vorlix_version"].split("\n")), ""]
    if data["left_out"]:
        md += ["Left out: " + "; ".join("%s (%s)" % kv for kv in sorted(data["left_out"].items())) + ".", ""]
    verdicts, reasons = [], {}
    if data["rows"]:
        tools = [VORLIX, VIPS, PILLOW]
        cols = [(fmt, t) for fmt in ("jpg", "webp") for t in tools
                if any(t in data["rows"][src].get(fmt, {}) for src in data["rows"])]
        md += ["| input | " + " | ".join("%s into %s" % (t, "JPEG" if f == "jpg" else "WebP") for f, t in cols) + " |",
               "|---|" + "---|" * len(cols)]
        for src in FORMATS + ["all"]:
            if src not in data["rows"]:
                continue
            cells = []
            for fmt, tool in cols:
                r = data["rows"][src].get(fmt, {}).get(tool)
                if not r:
                    cells.append("-")
                    continue
                q = " %.2f dB" % r["psnr"] if r["psnr"] is not None else ""
                if r.get("why"):
                    reasons.setdefault(r["why"], len(reasons) + 1)
                    q += " [%d]" % reasons[r["why"]]
                cells.append("%.3f s, %d of %d%s" % (r["seconds"], r["written"], r["files"], q))
            md.append("| %s | %s |" % (LABEL[src], " | ".join(cells)))
        md.append("")
        if reasons:
            md += ["[%d] %s" % (n, why) for why, n in reasons.items()] + [""]
        whole = data["rows"].get("all", {})
        for fmt in ("jpg", "webp"):
            ours, theirs = whole.get(fmt, {}).get(VORLIX), whole.get(fmt, {}).get(VIPS)
            if ours and theirs:
                ok = ours["written"] == ours["files"] and ours["seconds"] < theirs["seconds"]
                verdicts.append(("the whole folder into %s: vorlix ahead of vipsthumbnail under parallel, every "
                                 "file written" % ("JPEG" if fmt == "jpg" else "WebP"),
                                 "%.3f vs %.3f s, %d of %d" % (ours["seconds"], theirs["seconds"], ours["written"],
                                                               ours["files"]), ok))
    if data["sizes"]:
        md += ["WebP against JPEG at equal PSNR: each of the five corpus photos fitted into 800x600, JPEG at quality "
               "%d, WebP at qualities %s; the WebP size at the JPEG's PSNR interpolated (log size, linear in PSNR). "
               "Target: WebP at least 20 %% smaller." % (QUALITY, ", ".join(map(str, WEBP_LADDER))), "",
               "| tool | JPEG bytes (5 photos) | mean JPEG PSNR (dB) | WebP bytes at equal PSNR | WebP / JPEG |",
               "|---|---:|---:|---:|---:|"]
        for tool, rows in data["sizes"].items():
            ok = [r for r in rows if r["webp_bytes_at_equal_psnr"]]
            if len(ok) != len(rows):
                md.append("| %s | the WebP ladder does not reach the JPEG's PSNR on %d photos | | | |" % (
                    SIZE_LABEL[tool], len(rows) - len(ok)))
                continue
            j = sum(r["jpeg_bytes"] for r in rows)
            w = sum(r["webp_bytes_at_equal_psnr"] for r in rows)
            md.append("| %s | %d | %.2f | %.0f | %.2f |" % (SIZE_LABEL[tool], j,
                                                            statistics.mean(r["jpeg_psnr"] for r in rows), w, w / j))
            if tool == VORLIX:
                verdicts.append(("vorlix's WebP at least 20 % smaller than its JPEG at "
                                                        "equal PSNR", "%.0f %% smaller" % (100 * (1 - w / j)),
                                                        w <= 0.8 * j))
        md.append("")
    if "vorlix WebP against JPEG" in data["left_out"]:
        verdicts.append(("vorlix's WebP at least 20 % smaller than its JPEG at equal PSNR",
                                                "writes no WebP", False))
    if verdicts:
        md += ["| target | this run | met |", "|---|---:|---|"]
        md += ["| %s | %s | %s |" % (t, v, "yes" if ok else "**NO**") for t, v, ok in verdicts]
        md.append("")
    return "\n".join(md)


if __name__ == "__main__":
    sys.exit(main())
