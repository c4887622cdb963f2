#!/usr/bin/python3
"""WebP against JPEG output of the vorlix command at equal PSNR.

  webp-vs-jpeg.py VORLIX [--corpus DIR] [--box 800] [--jpeg-quality 85]

Each photo (the five of photos/large and kodim01 to kodim08 of
photos/kodak: thirteen) is fitted into BOX x BOX (--shrink-only) three
times: as a PNG (the reference: the same resample, lossless), as a JPEG at
the quality given, and as a WebP at the lowest quality whose PSNR against
the reference reaches the JPEG's. Prints each photo's sizes and the total;
the decode times of the WebP and JPEG outputs (Pillow, best of five) too.
Needs Pillow (python3-pil) to decode.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

from PIL import Image


def psnr(a, b):
    pa, pb = Image.open(a).convert("RGB"), Image.open(b).convert("RGB")
    if pa.size != pb.size:
        return 0.0
    da, db = pa.tobytes(), pb.tobytes()
    se = sum((x - y) * (x - y) for x, y in zip(da, db))
    if se == 0:
        return 99.0
    import math
    return 10 * math.log10(255 * 255 / (se / len(da)))


def decode_seconds(path):
    best = None
    for _ in range(5):
        start = time.perf_counter()
        Image.open(path).convert("RGB").load()
        t = time.perf_counter() - start
        best = t if best is None or t < best else best
    return best


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("vorlix")
    parser.add_argument("--corpus", default=os.path.join(here, "..", "..", "shared", "corpus"))
    parser.add_argument("--box", type=int, default=800)
    parser.add_argument("--jpeg-quality", type=int, default=85)
    args = parser.parse_args()
    photos = sorted(os.path.join(args.corpus, "photos/large", n) for n in os.listdir(
        os.path.join(args.corpus, "photos/large")))
    photos += [os.path.join(args.corpus, "photos/kodak", f"kodim{k:02d}.png") for k in range(1, 9)]
    work = tempfile.mkdtemp(prefix="vorlix-webp-")
    box = f"{args.box}x{args.box}"

    def fit(src, out, quality):
        subprocess.run([args.vorlix, "fit", "--shrink-only", "-q", str(quality), src, out, box], check=True)
        return out

    total_j = total_w = 0
    times_j = times_w = 0.0
    print(f"{'photo':44} {'JPEG q':>6} {'dB':>6} {'bytes':>8} {'WebP q':>6} {'dB':>6} {'bytes':>8} {'saved':>6}")
    for src in photos:
        ref = fit(src, os.path.join(work, "ref.png"), 85)
        jpg = fit(src, os.path.join(work, "out.jpg"), args.jpeg_quality)
        target = psnr(jpg, ref)
        lo, hi = 1, 100  # the lowest WebP quality that reaches the JPEG's PSNR
        while lo < hi:
            mid = (lo + hi) // 2
            if psnr(fit(src, os.path.join(work, "out.webp"), mid), ref) >= target:
                hi = mid
            else:
                lo = mid + 1
        webp = fit(src, os.path.join(work, "out.webp"), lo)
        sj, sw = os.path.getsize(jpg), os.path.getsize(webp)
        total_j += sj
        total_w += sw
        times_j += decode_seconds(jpg)
        times_w += decode_seconds(webp)
        print(f"{os.path.basename(src)[:44]:44} {args.jpeg_quality:6d} {target:6.2f} {sj:8d} {lo:6d} "
              f"{psnr(webp, ref):6.2f} {sw:8d} {100 * (1 - sw / sj):5.1f}%")
    print(f"total: JPEG {total_j} bytes, WebP {total_w} bytes: WebP {100 * (1 - total_w / total_j):.1f} % smaller")
    print(f"decode (Pillow, sum of best of five): JPEG {times_j * 1000:.1f} ms, WebP {times_w * 1000:.1f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
