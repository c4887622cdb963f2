#!/usr/bin/python3
"""The photo path's quality bar: for each of the corpus's five large photos,
fitted into 800x600 and into a 256 square, the command's picture before
encoding (PNG output) scores at least the PSNR of Pillow's thumbnail() (as
users write it: open, thumbnail(box)), both against one reference per photo:
Pillow's full decode resized with Image.LANCZOS to the output's size.

Prints the table of the ten cases. Exits 0 when every case meets the bar, 1
when one does not, 77 (skipped) when Pillow or the corpus photos are missing.

  /usr/bin/python3 bench/quality_bar.py build/test/tools/vorlix ../shared/corpus
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "peers"))

try:
    from PIL import Image
    from scoring import psnr
except ImportError as e:
    print("skipped: Pillow is not installed (%s); Debian: apt-get install python3-pil" % e)
    sys.exit(77)

PHOTOS = 5
# (box Pillow's thumbnail() gets, the command's arguments after the input and output)
BOXES = [((800, 600), ["fit", "800x600"]), ((256, 256), ["thumbnail", "256"])]


def ours(cli, path, out, verb, size):
    proc = subprocess.run([cli, verb, path, out, size], capture_output=True, text=True)
    if proc.returncode != 0:
        raise SystemExit("%s %s %s: exit %d: %s" % (cli, verb, os.path.basename(path), proc.returncode,
                                                   proc.stderr.strip()))
    with Image.open(out) as im:
        return im.convert("RGB")


def main(cli, corpus):
    large = os.path.join(corpus, "photos", "large")
    names = sorted(n for n in os.listdir(large) if n.lower().endswith(".jpg")) if os.path.isdir(large) else []
    if len(names) < PHOTOS:
        print("skipped: the corpus's %d large photos are not in %s (%d found)" % (PHOTOS, large, len(names)))
        return 77
    missed = []
    print("| photo | box | vorlix size | vorlix dB | Pillow thumbnail() dB | margin dB |")
    print("|---|---|---|---:|---:|---:|")
    with tempfile.TemporaryDirectory(prefix="vorlix-quality-bar-") as work:
        for name in names[:PHOTOS]:
            path = os.path.join(large, name)
            with Image.open(path) as im:
                full = im.convert("RGB")
            for box, (verb, size) in BOXES:
                mine = ours(cli, path, os.path.join(work, "out.png"), verb, size)
                with Image.open(path) as im:
                    im.thumbnail(box)
                    theirs = im.convert("RGB")
                a = psnr(mine, full.resize(mine.size, Image.LANCZOS))
                b = psnr(theirs, full.resize(theirs.size, Image.LANCZOS))
                if mine.size[0] != box[0] and mine.size[1] != box[1]:
                    raise SystemExit("%s %s: %dx%d does not fill the box" % (name, size, *mine.size))
                if a < b:
                    missed.append((name, size))
                print("| %s | %s | %dx%d | %.2f | %.2f | %+.2f%s |" % (name, "%dx%d" % box, *mine.size, a, b, a - b,
                                                                     "" if a >= b else " below"), flush=True)
    cases = PHOTOS * len(BOXES)
    if missed:
        print("%d of %d cases below Pillow's thumbnail(): %s" % (len(missed), cases,
                                                                 ", ".join("%s %s" % m for m in missed)))
        return 1
    print("all %d cases at or above Pillow's thumbnail()" % cases)
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: quality_bar.py VORLIX_CLI CORPUS")
    sys.exit(main(sys.argv[1], sys.argv[2]))
