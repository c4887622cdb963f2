#!/usr/bin/env python3
"""Time and peak memory one vorlix_exact call spends on the data bombs.

Makes the files (sparse: a few KiB on disk) and runs one call per file in a
fresh process for every library named, so that a library from before a
change and one from after it are measured in the same run:

    scripts/bomb-costs.py --library before=OLD/libvorlix.so --library after=build/test/src/libvorlix.so

The bombs: a 1x1 PNG with one 1 GiB IDAT chunk; a 16x16 JPEG without its
end marker followed by 1 GiB and by 8 GiB of zeros; a JPEG with zeros where
its frame header should be. A call still running after --timeout seconds is
stopped and shown as such. Peak memory is the child's maximum resident set.
"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile
import time
import zlib

GIB = 1 << 30

# One call in a fresh interpreter, which reports its own peak resident set
# (the interpreter's few MiB included, the same for every library).
CALL = r"""
import ctypes, resource, sys
lib = ctypes.CDLL(sys.argv[1])
lib.vorlix_last_error.restype = ctypes.c_char_p
ok = lib.vorlix_exact(sys.argv[2].encode(), sys.argv[3].encode(), 8, 8)
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, ok,
      lib.vorlix_last_error().decode(errors="replace"))
"""


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def sparse(path, head, size, tail=b""):
    with open(path, "wb") as f:
        f.write(head)
        f.truncate(size)
        f.seek(0, os.SEEK_END)
        f.write(tail)


def small_jpeg(library, folder):
    """A 16x16 JPEG, made by the library itself from a PPM."""
    ppm = os.path.join(folder, "small.ppm")
    with open(ppm, "wb") as f:
        f.write(b"P6 16 16 255\n" + bytes((i * 37) % 256 for i in range(16 * 16 * 3)))
    jpeg = os.path.join(folder, "small.jpg")
    made = subprocess.run([sys.executable, "-c", CALL.replace("8, 8", "16, 16"), library, ppm, jpeg],
                          capture_output=True, text=True)
    if not made.stdout.startswith("1"):
        raise SystemExit(f"could not make a JPEG: {made.stdout}{made.stderr}")
    with open(jpeg, "rb") as f:
        data = f.read()
    assert data.endswith(b"\xff\xd9")
    return data[:-2]


def bombs(library, folder):
    ihdr = chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0))
    png_head = b"\x89PNG\r\n\x1a\n" + ihdr + struct.pack(">I", GIB) + b"IDAT"
    jpeg = small_jpeg(library, folder)
    jfif = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00"
    made = []
    for name, head, size, tail in [
        ("1x1 PNG, one 1 GiB IDAT chunk", png_head, len(png_head) + GIB, b"\0" * 4 + chunk(b"IEND", b"")),
        ("16x16 JPEG without its end, 1 GiB of zeros", jpeg, GIB, b""),
        ("16x16 JPEG without its end, 8 GiB of zeros", jpeg, 8 * GIB, b""),
        ("JPEG with 1 GiB of zeros before its frame", jfif, GIB, b""),
    ]:
        path = os.path.join(folder, f"bomb{len(made)}" + (".png" if head is png_head else ".jpg"))
        sparse(path, head, size, tail)
        made.append((name, path))
    return made


def measure(library, path, out, timeout):
    """Seconds, peak KiB (None when stopped) and the library's message."""
    start = time.monotonic()
    try:
        done = subprocess.run([sys.executable, "-c", CALL, library, path, out],
                              capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return time.monotonic() - start, None, ""
    seconds = time.monotonic() - start
    peak, _, said = done.stdout.strip().partition(" ")
    return seconds, int(peak), said


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--library", action="append", required=True, metavar="LABEL=PATH")
    parser.add_argument("--timeout", type=float, default=60.0)
    args = parser.parse_args()
    libraries = [named.split("=", 1) for named in args.library]
    with tempfile.TemporaryDirectory(prefix="vorlix-bombs-") as folder:
        files = bombs(libraries[-1][1], folder)
        out = os.path.join(folder, "out.png")
        print("| bomb | " + " | ".join(f"{label}: time, peak RSS" for label, _ in libraries) + " |")
        print("|---|" + "---|" * len(libraries))
        messages = []
        for name, path in files:
            cells = []
            for _, library in libraries:
                seconds, peak, said = measure(library, path, out, args.timeout)
                cells.append(f"{seconds:.3f} s, {peak / 1024:.0f} MiB" if peak is not None
                              else f"> {seconds:.0f} s (stopped)")
            print(f"| {name} | " + " | ".join(cells) + " |")
            messages.append(f"{name}: {said or '(stopped)'}")
        print(f"\nWhat {libraries[-1][0]} said:")
        print("\n".join(messages))
    return 0


if __name__ == "__main__":
    sys.exit(main())
