#!/usr/bin/python3
"""Colour: each colour sample of the corpus (formats/colour/) fitted into
400x400, every tool's output against a colour-managed reference.

The reference: the whole picture, upright, converted to sRGB by Little CMS
(Pillow's ImageCms) from the profile in the file (relative colorimetric for
RGB; for CMYK, perceptual where the profile has it, else its own intent), then resized with
Image.LANCZOS to each output's size. HEIC and AVIF are decoded whole by
libheif's heif-convert (which applies irot/imir); a file whose colour is
only nclx/CICP gets the profile those code points name (12/13: Display P3,
taken from the corpus's own P3 JPEG; 1/13: sRGB, nothing to convert).

Tools, each writing PNG: `vorlix fit IN OUT 400x400` (and with
--no-colour-convert where the build has it), vipsthumbnail --size 400x400
--export-profile srgb, and Pillow as a user writes it with ImageCms (open,
ImageOps.exif_transpose, thumbnail((400, 400)), profileToProfile from the
embedded profile to sRGB at its default, perceptual, intent). A tool that cannot read a sample has no figure
there, and its reason is given.

Scores: mean and 95th percentile of CIEDE2000 over the output's pixels;
whether the output is upright (its shape that of the reference; a turned
output has no CIEDE2000); for p3-chart.png, the centre of each of its ten
patches against the reference's, and whether the patch lies inside sRGB
(computed from the Display P3 and sRGB primaries, not from the tools).

Writes DIR/colour.json and DIR/colour.md (a section for the benchmark page).

  /usr/bin/python3 bench/peers/colour.py --cli build/bench/tools/vorlix \\
      --corpus ../shared/corpus --out build/bench/results/folders
"""
import argparse
import io
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

from scoring import delta_e_stats

from PIL import Image, ImageCms, ImageOps

BOX = (400, 400)
INTENTS = {0: "perceptual", 1: "relative colorimetric", 2: "saturation", 3: "absolute colorimetric"}
HEIF = (".heic", ".heif", ".avif")
# Display P3 primaries (D65) and sRGB's, linear RGB to XYZ
P3_TO_XYZ = [[0.4865709, 0.2656677, 0.1982173], [0.2289746, 0.6917385, 0.0792869], [0.0, 0.0451134, 1.0439444]]
XYZ_TO_SRGB = [[3.2404542, -1.5371385, -0.4985314], [-0.9692660, 1.8760108, 0.0415560],
               [0.0556434, -0.2040259, 1.0572252]]
# The targets: mean CIEDE2000 at most this, by kind of sample
TARGETS = {"rgb": 1.0, "cmyk": 2.0}


def linear(v):
    c = v / 255
    return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4


def p3_inside_srgb(rgb):
    """Whether a Display P3 colour is inside sRGB's gamut (no channel clipped)."""
    lin = [linear(v) for v in rgb]
    xyz = [sum(m * c for m, c in zip(row, lin)) for row in P3_TO_XYZ]
    out = [sum(m * c for m, c in zip(row, xyz)) for row in XYZ_TO_SRGB]
    return all(-1e-3 <= c <= 1 + 1e-3 for c in out)


def nclx(path):
    """(primaries, transfer) of a HEIF file's colr box of type nclx, or None."""
    with open(path, "rb") as f:
        data = f.read()
    at = data.find(b"colrnclx")
    if at < 0:
        return None
    return struct.unpack(">HH", data[at + 8:at + 12])


class Reference:
    def __init__(self, corpus, work):
        self.work = work
        self.srgb = ImageCms.createProfile("sRGB")
        self.p3 = None
        p3_jpeg = os.path.join(corpus, "formats", "colour", "p3-apples.jpg")
        if os.path.exists(p3_jpeg):
            with Image.open(p3_jpeg) as im:
                self.p3 = im.info.get("icc_profile")

    def full(self, path):
        """(the upright sRGB picture, how it was made) or (None, why not)."""
        if path.endswith(HEIF):
            if not shutil.which("heif-convert"):
                return None, "heif-convert (Debian libheif-examples) is not installed"
            png = os.path.join(self.work, "reference.png")
            p = subprocess.run(["heif-convert", path, png], capture_output=True, text=True)
            if p.returncode:
                return None, "heif-convert failed: " + p.stdout.strip()[-200:]
            im = Image.open(png)
            im.load()  # upright already: libheif applies irot and imir
        else:
            im = ImageOps.exif_transpose(Image.open(path))
        icc, how = im.info.get("icc_profile"), "embedded profile"
        if not icc and path.endswith(HEIF):
            code = nclx(path)
            if code == (12, 13) and self.p3:
                icc, how = self.p3, "nclx 12/13: Display P3"
            elif code and code[0] in (1, 2) and code[1] in (2, 13):
                icc, how = None, "nclx %d/%d: sRGB" % code
            elif code:
                return None, "no profile for nclx %d/%d" % code
        if not icc:
            return im.convert("RGB"), how if how != "embedded profile" else "no profile: sRGB as stored"
        source = ImageCms.ImageCmsProfile(io.BytesIO(icc))
        intent = ImageCms.Intent.RELATIVE_COLORIMETRIC
        if im.mode == "CMYK":  # the profile's perceptual rendering where it has one, else its own intent
            intent = ImageCms.Intent.PERCEPTUAL if ImageCms.isIntentSupported(
                source, ImageCms.Intent.PERCEPTUAL, ImageCms.Direction.INPUT) else ImageCms.getDefaultIntent(source)
        out = ImageCms.profileToProfile(im, source, self.srgb, renderingIntent=intent, outputMode="RGB")
        return out, "%s, %s" % (how, INTENTS[intent])


PILLOW = r"""
import io, sys
from PIL import Image, ImageCms, ImageOps
im = ImageOps.exif_transpose(Image.open(sys.argv[1]))
im.thumbnail((int(sys.argv[3]), int(sys.argv[3])))
icc = im.info.get("icc_profile")
if icc:
    im = ImageCms.profileToProfile(im, ImageCms.ImageCmsProfile(io.BytesIO(icc)), ImageCms.createProfile("sRGB"),
                                   outputMode="RGB")
im.convert("RGB").save(sys.argv[2])
"""


def has_switch(cli, switch, work):
    """Whether the command takes `switch` before `fit` (tried on a small PNG)."""
    tiny, out = os.path.join(work, "tiny.png"), os.path.join(work, "tiny-out.png")
    Image.new("RGB", (8, 8), (90, 120, 150)).save(tiny)
    return subprocess.run([cli, switch, "fit", tiny, out, "4x4"], capture_output=True).returncode == 0


def tools(cli, no_colour):
    """(name, argv writing OUT, None) of every tool, or (name, None, why not)."""
    found = [("vorlix", [cli, "fit", "IN", "OUT", "%dx%d" % BOX], None)]
    if no_colour:
        found.append(("vorlix --no-colour-convert", [cli, "--no-colour-convert", "fit", "IN", "OUT", "%dx%d" % BOX],
                      None))
    else:
        found.append(("vorlix --no-colour-convert", None, "this build has no --no-colour-convert"))
    if shutil.which("vipsthumbnail"):
        found.append(("vipsthumbnail --export-profile srgb",
                      ["vipsthumbnail", "IN", "--size", "%dx%d" % BOX, "--export-profile", "srgb", "-o", "OUT"], None))
    else:
        found.append(("vipsthumbnail --export-profile srgb", None, "vipsthumbnail is not installed"))
    found.append(("Pillow with ImageCms", ["/usr/bin/python3", "-c", PILLOW, "IN", "OUT", str(BOX[0])], None))
    return found


def chart(out, ref):
    """The centre of each of the ten patches: (output's, reference's) colours."""
    def centres(im):
        w, h = im.size
        return [im.getpixel((int((i + 0.5) * w / 10), h // 2)) for i in range(10)]
    return list(zip(centres(out), centres(ref)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    parser.add_argument("--corpus", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    started = time.perf_counter()
    folder = os.path.join(args.corpus, "formats", "colour")
    samples = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
    data = {"samples": [], "box": list(BOX), "missing": None,
            "vorlix_version": subprocess.run([args.cli, "-V"], capture_output=True, text=True).stdout.strip()}
    if not samples:
        data["missing"] = "no colour samples in %s" % folder
    with tempfile.TemporaryDirectory(prefix="vorlix-colour-") as work:
        refs = Reference(args.corpus, work)
        no_colour = has_switch(args.cli, "--no-colour-convert", work)
        for name in samples:
            path = os.path.join(folder, name)
            full, how = refs.full(path)
            mode = "RGB"
            if not path.endswith(HEIF):
                with Image.open(path) as im:
                    mode = im.mode
            entry = {"name": name, "reference": how, "kind": "cmyk" if mode == "CMYK" else "rgb", "tools": []}
            if full is not None:
                entry["reference_size"] = list(full.size)
            print(name, how, flush=True)
            for tool, argv, why in tools(args.cli, no_colour):
                row = {"tool": tool}
                entry["tools"].append(row)
                if argv is None:
                    data.setdefault("left_out", {})[tool] = why
                    entry["tools"].remove(row)
                    continue
                out = os.path.join(work, "out.png")
                if os.path.exists(out):
                    os.unlink(out)
                p = subprocess.run([path if a == "IN" else out if a == "OUT" else a for a in argv],
                                   capture_output=True, text=True)
                if p.returncode != 0 or not os.path.exists(out):
                    said = (p.stderr.strip().splitlines() or ["exit %d" % p.returncode])[-1]
                    row["error"] = said.replace(path, name).replace(out, "OUT")[-160:]
                    continue
                with Image.open(out) as im:
                    got = im.convert("RGB")
                row["size"] = list(got.size)
                if full is None:
                    continue
                row["upright"] = (got.size[0] >= got.size[1]) == (full.size[0] >= full.size[1]) or \
                    got.size[0] == got.size[1]
                if row["upright"]:
                    ref = full.resize(got.size, Image.LANCZOS)
                    row["mean"], row["p95"] = delta_e_stats(got, ref)
                    if name == "p3-chart.png":
                        with Image.open(path) as im:
                            stored = [im.convert("RGB").getpixel((16 * i + 8, 8)) for i in range(10)]
                        row["patches"] = [{"stored": s, "got": g, "reference": r, "inside_srgb": p3_inside_srgb(s)}
                                          for s, (g, r) in zip(stored, chart(got, full))]
                print("  %-36s %s" % (tool, {k: v for k, v in row.items() if k in ("size", "mean", "p95", "upright",
                                                                                   "error")}), flush=True)
            data["samples"].append(entry)
    data["elapsed_s"] = time.perf_counter() - started
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "colour.json"), "w") as f:
        json.dump(data, f, indent=1)
    with open(os.path.join(args.out, "colour.md"), "w") as f:
        f.write(markdown(data))
    print(markdown(data))
    return 0


def markdown(data):
    md = ["### Colour: the colour samples into 400x400", "",
          "`bench/peers/colour.py` (%.0f s): every sample of `../shared/corpus/formats/colour/` fitted into "
          "400x400 PNG by each tool, against a colour-managed reference: the whole picture, upright, converted "
          "to sRGB by Little CMS (Pillow's ImageCms) from the file's profile (relative colorimetric for RGB, "
          "perceptual for the CMYK one; for the AVIF, whose colour is only nclx 12/13, the Display P3 "
          "profile), resized with `Image.LANCZOS` to the output's size. HEIC and AVIF references are decoded by "
          "libheif's `heif-convert`. CIEDE2000 per pixel: mean and 95th percentile. Tools: `vorlix fit`, "
          "`vipsthumbnail --export-profile srgb`, Pillow with ImageCms (exif_transpose, thumbnail, "
          "profileToProfile to sRGB at its default intent). Targets: mean at most 1.0 on the RGB samples, 2.0 on "
          "the CMYK one." %
          data["elapsed_s"], ""]
    md += ["The build measured: %s." % "; ".join(data["vorlix_version"].split("\n")), ""]
    if data["missing"]:
        return "\n".join(md + ["Not measured: %s." % data["missing"], ""])
    if data.get("left_out"):
        md += ["Left out: " + "; ".join("%s (%s)" % kv for kv in sorted(data["left_out"].items())) + ".", ""]
    names = [t["tool"] for t in data["samples"][0]["tools"]] if data["samples"] else []
    md += ["| sample | reference | " + " | ".join(names) + " |", "|---|---|" + "---|" * len(names)]
    notes = {}
    for s in data["samples"]:
        cells = []
        for t in s["tools"]:
            if "error" in t:
                notes.setdefault(t["error"], []).append("%s on %s" % (t["tool"], s["name"]))
                cells.append("fails [%d]" % (list(notes).index(t["error"]) + 1))
            elif "mean" in t:
                bar = TARGETS[s["kind"]] if s["name"] != "exif-orientation-6.png" else None
                mark = "" if bar is None or t["mean"] <= bar else " **over %.1f**" % bar
                cells.append("%.2f / %.2f%s (%dx%d)" % (t["mean"], t["p95"], mark, *t["size"]))
            elif t.get("upright") is False:
                cells.append("**turned** (%dx%d)" % tuple(t["size"]))
            else:
                cells.append("%dx%d, no reference" % tuple(t["size"]))
        ref = s["reference"] + (" (%dx%d)" % tuple(s["reference_size"]) if "reference_size" in s else "")
        md.append("| `%s` | %s | %s |" % (s["name"], ref, " | ".join(cells)))
    md += ["", "Each cell: mean / 95th percentile CIEDE2000, and the output's size; *turned*: the output's shape "
           "is not the upright picture's."]
    if notes:
        md += [""] + ["[%d] %s: %s." % (i + 1, why, ", ".join(where)) for i, (why, where) in enumerate(notes.items())]
    charts = [s for s in data["samples"] if s["name"] == "p3-chart.png"]
    if charts:
        rows = [t for t in charts[0]["tools"] if "patches" in t]
        if rows:
            md += ["", "`p3-chart.png`, the centre of each patch: stored (Display P3), the reference (sRGB), each "
                   "tool's; *inside* is whether the colour lies in sRGB's gamut (from the two spaces' primaries). "
                   "Target: every patch inside sRGB within 1 of the reference in each channel.", "",
                   "| stored | inside | reference | " + " | ".join(t["tool"] for t in rows) + " |",
                   "|---|---|---|" + "---|" * len(rows)]
            for i, p in enumerate(rows[0]["patches"]):
                cells = []
                for t in rows:
                    g = t["patches"][i]["got"]
                    d = max(abs(a - b) for a, b in zip(g, p["reference"]))
                    cells.append("%d,%d,%d%s" % (*g, " **(%d off)**" % d if p["inside_srgb"] and d > 1 else ""))
                md.append("| %d,%d,%d | %s | %d,%d,%d | %s |" % (*p["stored"], "yes" if p["inside_srgb"] else "no",
                                                                  *p["reference"], " | ".join(cells)))
    found = targets(data)
    if found:
        md += ["", "| target (vorlix) | this run | met |", "|---|---:|---|"]
        md += ["| %s | %s | %s |" % (t, v, "yes" if ok else "**NO**") for t, v, ok in found]
    return "\n".join(md + [""])


def targets(data):
    """vorlix's colour targets on this run: (text, figure, met)."""
    out = []
    for s in data["samples"]:
        t = next((t for t in s["tools"] if t["tool"] == "vorlix"), None)
        if t is None or s["name"] == "exif-orientation-6.png":
            continue
        bar = TARGETS[s["kind"]]
        if s["name"] == "p3-chart.png" and "patches" in t:
            off = max(max(abs(a - b) for a, b in zip(p["got"], p["reference"])) for p in t["patches"]
                      if p["inside_srgb"])
            out.append(("`p3-chart.png`: the patches inside sRGB within 1 of the reference", "%d off" % off, off <= 1))
        elif "reference_size" in s:
            figure = "%.2f" % t["mean"] if "mean" in t else "turned" if "size" in t else "fails"
            out.append(("`%s`: mean CIEDE2000 at most %.1f" % (s["name"], bar), figure, t.get("mean", 99) <= bar))
    return out


if __name__ == "__main__":
    sys.exit(main())
