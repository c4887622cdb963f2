#!/usr/bin/python3
"""The photo path's quality bar: for each of the corpus's large photos, fitted
into 800x600 and into a 256 square, the command's picture before encoding
(PNG output) scores at least the PSNR of Pillow's thumbnail() (as users write
it: open, thumbnail(box)), both against one reference per photo: Pillow's
full decode resized with Image.LANCZOS to the output's size.

Exits 0 when every case meets the bar, 1 when one does not, 77 (skipped) when
Pillow or the corpus is missing.

  /usr/bin/python3 bench/quality_bar.py build/test/tools/vorlix ../shared/corpus
"""
import math
import os
import subprocess
import sys
import tempfile

try:
    from PIL import Image, ImageChops, ImageStat
except ImportError as e:
    print("skipped: Pillow is not installed (%s); Debian: apt-get install python3-pil" % e)
    sys.exit(77)


def psnr(a, b):
    rms = ImageStat.Stat(ImageChops.difference(a, b)).rms
    mse = sum(r * r for r in rms) / len(rms)
    return 99.0 if mse == 0 else 10 * math.log10(255 * 255 / mse)


def main(cli, corpus):
    large = os.path.join(corpus, "photos", "large")
    if not os.path.isdir(large):
        print("skipped: no corpus photos in %s" % large)
        return 77
    missed = 0
    print("%-44s %-8s %9s %9s" % ("photo", "box", "vorlix", "Pillow"))
    with tempfile.TemporaryDirectory(prefix="vorlix-quality-bar-") as work:
        for name in sorted(os.listdir(large)):
            path = os.path.join(large, name)
            with Image.open(path) as im:
                full = im.convert("RGB")
            for box, argv in (((800, 600), ["fit", path, "OUT", "800x600"]),
                              ((256, 256), ["thumbnail", path, "OUT", "256"])):
                out = os.path.join(work, "out.png")
                subprocess.run([cli] + [out if a == "OUT" else a for a in argv], check=True)
                with Image.open(out) as im:
                    ours = im.convert("RGB")
                with Image.open(path) as im:
                    im.thumbnail(box)
                    theirs = im.convert("RGB")
                a = psnr(ours, full.resize(ours.size, Image.LANCZOS))
                b = psnr(theirs, full.resize(theirs.size, Image.LANCZOS))
                missed += a < b
                print("%-44s %-8s %7.2fdB %7.2fdB%s" % (name, "%dx%d" % box, a, b, "" if a >= b else "  below"),
                      flush=True)
    print("%d of 10 cases below Pillow's thumbnail()" % missed if missed else "every case at or above Pillow's")
    return 1 if missed else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: quality_bar.py VORLIX_CLI CORPUS")
    sys.exit(main(sys.argv[1], sys.argv[2]))
