#!/usr/bin/python3
"""The command's time per photo, upright and turned, one file per run: each
corpus photo as stored (progressive) and made baseline (jpegtran -optimize
off, the same coefficients), each also marked with EXIF orientation 6 (its
bytes otherwise the same), fitted into 800x600 JPEG (the turned one into 600x800: the same picture,
upright). Prints the median wall
time of N runs of `vorlix fit` for each (the command's start included, the
same for every row), and the turned photo's extra cost over the upright one.

  /usr/bin/python3 bench/turned.py [--runs N] VORLIX [VORLIX_BEFORE] ../shared/corpus

With two commands (a build before a change and one after), both are run on
the same files and printed side by side. In place of a command, the path of
a build's libvorlix_intake.so.0 times the call in this process alone.
"""
import ctypes
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import time


def with_orientation(jpeg, orientation):
    """The JPEG with an EXIF APP1 naming `orientation` right after its SOI."""
    ifd = struct.pack("<H", 1) + struct.pack("<HHIHH", 0x0112, 3, 1, orientation, 0) + struct.pack("<I", 0)
    tiff = b"II*\0" + struct.pack("<I", 8) + ifd
    body = b"Exif\0\0" + tiff
    return jpeg[:2] + b"\xff\xe1" + struct.pack(">H", len(body) + 2) + body + jpeg[2:]


def timed(cli, src, out, box, runs):
    """The median wall time of `runs` calls: a run of the command, or, where
    `cli` is the intake's shared library (libvorlix_intake.so...), one call
    of vorlix_intake_resize in this process (no process start, no exit)."""
    times = []
    w, h = (int(n) for n in box.split("x"))
    if ".so" in os.path.basename(cli):
        lib = ctypes.CDLL(cli)
        size = (ctypes.c_int * 2)()
        call = lambda: lib.vorlix_intake_resize(src.encode(), out.encode(), 1, w, h, 0, size) or sys.exit(1)
    else:
        call = lambda: subprocess.run([cli, "fit", src, out, box], check=True)
    for _ in range(runs):
        t = time.perf_counter()
        call()
        times.append((time.perf_counter() - t) * 1000)
    return statistics.median(times)


def main(argv):
    runs = 9
    if argv[:1] == ["--runs"]:
        runs, argv = int(argv[1]), argv[2:]
    *clis, corpus = argv
    large = os.path.join(corpus, "photos", "large")
    if not os.path.isdir(large):
        print("skipped: no corpus photos in %s" % large)
        return 77
    with tempfile.TemporaryDirectory(prefix="vorlix-turned-") as work:
        print("%-44s %-11s" % ("photo", "layout") + "".join(
            " %9s %9s %7s" % ("upright", "turned", "extra") for _ in clis))
        for name in sorted(os.listdir(large)):
            path = os.path.join(large, name)
            with open(path, "rb") as f:
                stored = f.read()
            made = subprocess.run(["jpegtran", "-copy", "none", path], check=True,
                                  stdout=subprocess.PIPE).stdout
            for layout, jpeg in (("progressive", stored), ("baseline", made)):
                files = []
                for orientation in (1, 6):
                    p = os.path.join(work, "o%d.jpg" % orientation)
                    with open(p, "wb") as f:
                        f.write(with_orientation(jpeg, orientation))
                    files.append(p)
                row = "%-44s %-11s" % (name[:44], layout)
                for cli in clis:
                    out = os.path.join(work, "out.jpg")
                    up = timed(cli, files[0], out, "800x600", runs)
                    turned = timed(cli, files[1], out, "600x800", runs)
                    row += " %7.1fms %7.1fms %5.1fms" % (up, turned, turned - up)
                print(row, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
