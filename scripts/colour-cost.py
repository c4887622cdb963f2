#!/usr/bin/python3
"""What colour conversion and the WebP encoder cost the command, per file.

  colour-cost.py --cli build/release/tools/vorlix [--before OTHER/vorlix] [--corpus DIR] [--rounds N]

Makes Display P3 copies of the corpus's photos/large (Pillow's ImageCms,
through Little CMS: sRGB to the profile of formats/colour/p3-apples.jpg,
relative colorimetric, embedded in each JPEG at quality 90) in a temporary
folder, then times `vorlix fit IN OUT.jpg 800x600` on each and on
p3-apples.jpg with and without --no-colour-convert (the median of N runs,
the two interleaved). With --before, `fit IN OUT.webp 800x600` is timed
with both commands on the photos and the corpus's WebP, HEIC, AVIF and
eXIf PNG samples. Times are wall time of the whole process, one at a time.
"""

import argparse
import io
import os
import statistics
import subprocess
import tempfile
import time

from PIL import Image, ImageCms


def p3_copies(corpus, folder):
    icc = Image.open(os.path.join(corpus, "formats/colour/p3-apples.jpg")).info["icc_profile"]
    to_p3 = ImageCms.buildTransform(ImageCms.createProfile("sRGB"), ImageCms.ImageCmsProfile(io.BytesIO(icc)),
                                    "RGB", "RGB", renderingIntent=ImageCms.Intent.RELATIVE_COLORIMETRIC)
    large = os.path.join(corpus, "photos/large")
    made = []
    for name in sorted(os.listdir(large)):
        out = os.path.join(folder, "p3-" + name)
        ImageCms.applyTransform(Image.open(os.path.join(large, name)).convert("RGB"), to_p3).save(
            out, quality=90, icc_profile=icc)
        made.append(out)
    return made + [os.path.join(corpus, "formats/colour/p3-apples.jpg")]


def seconds(cli, args):
    start = time.perf_counter()
    subprocess.run([cli] + args, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def medians(runs, rounds):
    times = [[] for _ in runs]
    for _ in range(rounds):
        for k, (cli, args) in enumerate(runs):
            times[k].append(seconds(cli, args))
    return [statistics.median(t) for t in times]


def table(title, left, right, rows):
    print(f"== {title} (ms, median)")
    totals = [0.0, 0.0]
    for name, a, b in rows:
        totals[0] += a
        totals[1] += b
        print(f"{name:46s} {left} {a * 1000:7.1f}  {right} {b * 1000:7.1f}  {100 * (a / b - 1):+6.1f} %")
    print(f"{'all':46s} {left} {totals[0] * 1000:7.1f}  {right} {totals[1] * 1000:7.1f}  "
          f"{100 * (totals[0] / totals[1] - 1):+6.1f} %")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser()
    p.add_argument("--cli", required=True)
    p.add_argument("--before")
    p.add_argument("--corpus", default=os.path.join(here, "../../shared/corpus"))
    p.add_argument("--rounds", type=int, default=9)
    a = p.parse_args()
    with tempfile.TemporaryDirectory(prefix="vorlix-colour-cost-") as folder:
        rows = []
        for f in p3_copies(a.corpus, folder):
            on, off = medians([(a.cli, ["fit", f, os.path.join(folder, "on.jpg"), "800x600"]),
                               (a.cli, ["--no-colour-convert", "fit", f, os.path.join(folder, "off.jpg"),
                                        "800x600"])], a.rounds)
            rows.append((os.path.basename(f), on, off))
        table("Display P3 into 800x600 JPEG: converted against --no-colour-convert", "converted", "off", rows)
        if not a.before:
            return
        large = os.path.join(a.corpus, "photos/large")
        inputs = [os.path.join(large, n) for n in sorted(os.listdir(large))] + [
            os.path.join(a.corpus, "formats/colour", n) for n in
            ("p3-citrus.webp", "phone-p3-irot.heic", "p3-nclx-flowers.avif", "exif-orientation-6.png")]
        rows = []
        for f in inputs:
            after, before = medians([(a.cli, ["fit", f, os.path.join(folder, "a.webp"), "800x600"]),
                                     (a.before, ["fit", f, os.path.join(folder, "b.webp"), "800x600"])],
                                    a.rounds)
            rows.append((os.path.basename(f), after, before))
        table("into 800x600 WebP: --cli against --before", "cli", "before", rows)


if __name__ == "__main__":
    main()
