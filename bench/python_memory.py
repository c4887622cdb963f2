#!/usr/bin/env python3
"""The peak memory of a pool worker of fit_all() against the pixels it
handles, and the pool's estimate beside it.

Each file is fitted by a fresh worker of vorlix's own pool, which
resets its peak resident size (/proc/self/clear_refs) before the call and
reads it (VmHWM) after: the figure is the peak above the worker's resident
size before the call. The files: one of each format of the corpus's
formats/ folder with the most pixels, the largest corpus photos, and
sources made here: a PNG at the library's pixel bound (16384 x 16384
RGBA, 1 MiB on disk) fitted into 800 x 600, GIFs of an 8192 x 8192
canvas with a 1 x 1 frame and with a whole frame, a 4096 x 4096 Radiance
HDR, and a small PNG enlarged to 8000 x 8000, for the cost per output pixel.

Prints a table and one JSON line: per row the source and output pixels,
the measured peak and the pool's estimate (vorlix._budget._estimate), which must
not be below it.

    /usr/bin/python3 bench/python_memory.py [--library build/test/src/libvorlix.so.0]
        [--corpus ../shared/corpus]
"""

import argparse
import json
import os
import struct
import sys
import tempfile
import zlib

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
sys.path.insert(0, os.path.join(ROOT, "bindings", "python"))
import vorlix  # noqa: E402
from vorlix import _pool  # noqa: E402


def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(key)


def measure(source, output, box):
    """In a pool worker: (resident bytes before, peak above that) of one fit."""
    vorlix.info(source)  # the library loaded and warm, as in a worker's second pair
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak starts again from here
    before = status("VmRSS")
    vorlix.fit(source, output, *box)
    return before, status("VmHWM") - before


def png(path, width, height, channels, level=9):
    """A flat PNG made row by row, so that a large one needs no large buffer."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    packer = zlib.compressobj(level)
    row = b"\0" + bytes([77]) * (width * channels)
    data = b"".join(packer.compress(row) for _ in range(height)) + packer.flush()
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8,
                                                                  {3: 2, 4: 6}[channels], 0, 0, 0)))
        f.write(chunk(b"IDAT", data) + chunk(b"IEND", b""))


def gif(path, width, height, full):
    """A GIF on a width x height canvas whose first frame is either 1 x 1
    or the whole canvas (all index 0): its decoder keeps three
    canvas-sized buffers whatever the frame's size, and a whole frame
    touches them. The LZW codes stay 3 bits wide: a clear code before
    every two pixels."""
    frame = (width, height) if full else (1, 1)
    pixels = frame[0] * frame[1]
    assert pixels % 16 == 0 or not full
    # Codes LSB first: clear (4), 0, 0 eight times is 72 bits, 9 bytes, 16 pixels.
    bits = sum(code << (3 * n) for n, code in enumerate([4, 0, 0] * 8))
    data = bits.to_bytes(9, "little") * (pixels // 16) + b"\x05" if full else b"\x44\x01"
    blocks = b"".join(bytes([len(data[i:i + 255])]) + data[i:i + 255] for i in range(0, len(data), 255))
    with open(path, "wb") as f:
        f.write(b"GIF89a" + struct.pack("<HHBBB", width, height, 0, 0, 0)
                + b"\x2c" + struct.pack("<HHHHB", 0, 0, frame[0], frame[1], 0x80) + bytes(6)
                + b"\x02" + blocks + b"\x00\x3b")


def hdr(path, width, height):
    """A flat Radiance HDR: the decoder holds it as floats before the 8-bit copy."""
    with open(path, "wb") as f:
        f.write(f"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y {height} +X {width}\n".encode())
        row = b"\x80\x40\x20\x81" * width  # flat scanlines: not starting 2, 2
        for _ in range(height):
            f.write(row)


def sources(corpus, work):
    """(name, path, box) of every measured call."""
    rows = []
    formats = os.path.join(corpus, "formats")
    if os.path.isdir(formats):
        for folder in sorted(os.listdir(formats)):
            best = None
            for name in os.listdir(os.path.join(formats, folder)):
                path = os.path.join(formats, folder, name)
                try:
                    report = vorlix.info(path)
                except vorlix.VorlixError:
                    continue
                pixels = report["width"] * report["height"]
                if best is None or pixels > best[0]:
                    best = pixels, path
            if best:
                rows.append((f"{folder}/{os.path.basename(best[1])}", best[1], (800, 600)))
    large = os.path.join(corpus, "photos", "large")
    if os.path.isdir(large):
        for name in sorted(os.listdir(large))[:3]:
            rows.append((f"photos/large/{name}", os.path.join(large, name), (800, 600)))
    bomb = os.path.join(work, "bound.png")
    png(bomb, 16384, 16384, 4)
    rows.append(("made: 16384x16384 RGBA PNG", bomb, (800, 600)))
    for full in (False, True):
        canvas = os.path.join(work, f"canvas-{full}.gif")
        gif(canvas, 8192, 8192, full)
        rows.append((f"made: {'8192x8192' if full else '1x1'} GIF frame on 8192x8192", canvas, (800, 600)))
    radiance = os.path.join(work, "large.hdr")
    hdr(radiance, 4096, 4096)
    rows.append(("made: 4096x4096 HDR", radiance, (800, 600)))
    small = os.path.join(work, "small.png")
    png(small, 400, 400, 4)
    rows.append(("made: 400x400 RGBA PNG enlarged", small, (8000, 8000)))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--library", default=os.path.join(ROOT, "build", "test", "src", "libvorlix.so.0"))
    parser.add_argument("--corpus", default=os.environ.get("VORLIX_CORPUS_DIR")
                        or os.path.join(ROOT, os.pardir, "shared", "corpus"))
    args = parser.parse_args()
    os.environ["VORLIX_LIBRARY"] = os.path.abspath(args.library)
    vorlix.load(args.library)
    results = []
    with tempfile.TemporaryDirectory(prefix="vorlix-memory-") as work:
        rows = sources(args.corpus, work)
        measured = {}
        for n, (_, path, box) in enumerate(rows):  # each in a fresh worker: none keeps another's heap
            task = _pool.Task(n, measure, (path, os.path.join(work, f"out-{n}.png"), box), 0)
            measured.update((done.key, value) for done, value in _pool.run([task], 1, 1 << 40))
        print(f"{'source':44} {'format':>6} {'src Mpx':>8} {'out Mpx':>8} {'peak MiB':>9} "
              f"{'B/src px':>9} {'estimate MiB':>13} {'est/peak':>9}")
        for n, (name, path, box) in enumerate(rows):
            if isinstance(measured[n], _pool.Died):
                print(f"{name}: the worker died: {measured[n]}")
                continue
            before, peak = measured[n]
            report = vorlix.info(path)
            source_px = report["width"] * report["height"]
            out = vorlix._sizes._fitted_size((report["width"], report["height"]), *box)
            estimate = (vorlix._budget._estimate(vorlix._loader.library(), os.fsencode(path), *box, 0,
                                                 vorlix._loader.photo_intake())
                        - vorlix._budget._WORKER_BYTES)
            results.append(dict(source=name, format=report["format"], source_pixels=source_px,
                                output_pixels=out[0] * out[1], idle=before, peak=peak, estimate=estimate))
            print(f"{name[:44]:44} {report['format']:>6} {source_px / 1e6:8.2f} {out[0] * out[1] / 1e6:8.2f} "
                  f"{peak / 2**20:9.1f} {peak / source_px:9.2f} {estimate / 2**20:13.1f} "
                  f"{estimate / max(peak, 1):9.2f}")
    idle = max(r["idle"] for r in results)
    print(f"worker resident before a call: at most {idle / 2**20:.1f} MiB "
          f"(estimate's worker size {vorlix._budget._WORKER_BYTES / 2**20:.0f} MiB)")
    print(json.dumps({"rows": results}))


if __name__ == "__main__":
    main()
