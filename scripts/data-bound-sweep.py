#!/usr/bin/env python3
"""How close real files come to the library's bounds on compressed data.

For every PNG and JPEG under the corpus folder, the bytes the decoder would
take in (PNG: the IDAT chunks; JPEG: the bytes between markers up to the end
of the image) against the bound src/png_chunks.h and src/jpeg_scans.h
describe, and the largest share of the bound any file uses.

    scripts/data-bound-sweep.py [CORPUS]   (default ../shared/corpus)
"""
import os
import struct
import sys

ALLOWANCE = 1 << 20
PNG_SAMPLES = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


def png(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        return None
    w, h, depth, colour = struct.unpack(">IIBB", data[16:26])
    bits = PNG_SAMPLES.get(colour, 0) * depth
    if not (w and h and bits):
        return None
    bound = 4 * (1 + (w * bits + 7) // 8) * h + ALLOWANCE
    pos, idat = 8, 0
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        if kind == b"IEND":
            break
        if kind == b"IDAT":
            idat += length
        pos += 12 + length
    return idat, bound


def jpeg(data):
    pos, between, bound = 2, 0, None
    while pos < len(data):
        if data[pos] != 0xFF:
            between += 1
            pos += 1
            continue
        marker = data[pos + 1] if pos + 1 < len(data) else -1
        if marker == 0xD9 or marker < 0:
            break
        if marker == 0x00 or 0xD0 <= marker <= 0xD8 or marker in (0x01, 0xFF):
            between += 2 if marker != 0xFF else 1
            pos += 2 if marker != 0xFF else 1
            continue
        length = struct.unpack(">H", data[pos + 2:pos + 4])[0]
        if 0xC0 <= marker <= 0xC2 and bound is None:
            h, w, n = struct.unpack(">HHB", data[pos + 5:pos + 10])
            bound = ALLOWANCE + ((w + 15) // 16 * 16) * ((h + 15) // 16 * 16) * n * 8
        pos += 2 + length
    return (between, bound) if bound else None


def main():
    corpus = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(__file__), "..", "..", "shared", "corpus")
    if not os.path.isdir(corpus):
        print(f"no corpus at {corpus}")
        return 77
    worst = {}
    for root, _, names in os.walk(corpus):
        for name in sorted(names):
            ext = os.path.splitext(name)[1].lower()
            reader = {".png": png, ".jpg": jpeg, ".jpeg": jpeg}.get(ext)
            if reader is None:
                continue
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                found = reader(f.read())
            if found is None:
                continue
            size, bound = found
            # Against the whole bound, and against its per-pixel part alone
            # (the bound without the fixed megabyte that small files live in).
            share, per_pixel = size / bound, size / (bound - ALLOWANCE)
            count, best_share, best_pixel = worst.get(ext, (0, (0.0, ""), (0.0, "")))
            worst[ext] = (count + 1, max(best_share, (share, path)), max(best_pixel, (per_pixel, path)))
    for ext, (count, (share, path), (per_pixel, pixel_path)) in sorted(worst.items()):
        print(f"{ext}: {count} files; largest share of the bound {share:.4f} "
              f"({os.path.relpath(path, corpus)}); of its per-pixel part alone {per_pixel:.4f} "
              f"({os.path.relpath(pixel_path, corpus)})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
