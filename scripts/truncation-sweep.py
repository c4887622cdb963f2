#!/usr/bin/python3
"""Cuts every valid corpus file short and checks what the library makes of it.

For each file the library resizes whole, copies cut at several points (and,
for a JPEG, the file without its final end-of-image marker) must either fail
with the reason "file is truncated" or give exactly the bytes the whole file
gives: never a success with another picture.

  truncation-sweep.py --library build/test/src/libvorlix.so [--corpus DIR] [--reduced]
                      [--intake build/test/tools/intake/libvorlix_intake.so.0]

With --intake the JPEG, WebP, HEIC and AVIF files, and the PNGs the intake
decodes itself (an iCCP colour profile or an eXIf chunk), go through the
hosts' photo intake instead (tools/intake/intake.h: libjpeg-turbo's or stb's
decode, EXIF orientation, colour conversion; libwebp; libheif), with the same
rule: those of them the intake was built without fail whole and are left out.

--skip EXT leaves out the files of that extension.
--reduced takes the three smallest valid files of each corpus folder and
two cut points besides the last byte (what CTest runs). A cut shorter than
a header may also fail with the header reader's own reason. Exit 0 when every cut holds, 1 when one
does not, 77 when there is no corpus.
"""
import argparse
import ctypes
import os
import shutil
import sys
import tempfile

FULL_CUTS = (0.1, 0.3, 0.5, 0.7, 0.9)
REDUCED_CUTS = (0.3, 0.7)
TRUNCATED = ": file is truncated"
# A cut this short may fall inside the header, which then fails with the
# header reader's own reason: a TGA (which has no signature) is no longer told
# from any other file, an HDR header lacks its format line.
HEADER_BYTES = 64
# What the intake decodes itself.
INTAKE_FORMATS = (".jpg", ".jpeg", ".webp", ".heic", ".avif")


def intake_decodes(path):
    """A JPEG, or a PNG whose chunks before its pixels hold a profile or an orientation."""
    ext = os.path.splitext(path)[1].lower()
    if ext in INTAKE_FORMATS:
        return True
    if ext != ".png":
        return False
    with open(path, "rb") as f:
        head = f.read(1 << 16)
    idat = head.find(b"IDAT")
    head = head if idat < 0 else head[:idat]
    return b"iCCP" in head or b"eXIf" in head


def corpus_files(corpus):
    for root, _, names in os.walk(corpus):
        for name in sorted(names):
            if name != "MANIFEST.md":
                yield os.path.join(root, name)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--library", required=True)
    parser.add_argument("--corpus", default=os.path.join(here, "..", "..", "shared", "corpus"))
    parser.add_argument("--reduced", action="store_true")
    parser.add_argument("--skip", action="append", default=[], metavar="EXT",
                        help="leave out the files of this extension (again for more)")
    parser.add_argument("--intake", help="the photo intake's shared library: sweep the JPEGs, WebPs, HEICs "
                        "and AVIFs through it")
    args = parser.parse_args()
    if not os.path.isdir(args.corpus):
        print("skipped: no corpus at", args.corpus)
        return 77

    lib = ctypes.CDLL(os.path.abspath(args.library))
    lib.vorlix_last_error.restype = ctypes.c_char_p
    lib.vorlix_set_filter(0)  # point sampling: every source pixel that survives shows

    intake = None
    if args.intake:
        intake = ctypes.CDLL(os.path.abspath(args.intake))  # links the library loaded above
        intake.vorlix_intake_last_error.restype = ctypes.c_char_p

    work = tempfile.mkdtemp(prefix="vorlix-sweep-")
    try:
        def resize(path, out):
            if intake:
                ok = intake.vorlix_intake_resize(path.encode(), out.encode(), 1, 96, 96, 0, None)
                return ok == 1, intake.vorlix_intake_last_error().decode(errors="replace")
            ok = lib.vorlix_fit(path.encode(), out.encode(), 96, 96)
            return ok == 1, lib.vorlix_last_error().decode(errors="replace")

        def read(path):
            with open(path, "rb") as f:
                return f.read()

        whole_out = os.path.join(work, "whole.png")
        valid = {}
        for path in corpus_files(args.corpus):
            if intake and not intake_decodes(path):
                continue  # the intake leaves every other file to the library
            if os.path.splitext(path)[1].lower() in args.skip:
                continue
            if resize(path, whole_out)[0]:
                valid.setdefault(os.path.dirname(path), []).append(path)
        files = []
        for folder in sorted(valid):
            chosen = valid[folder]
            if args.reduced:
                chosen = sorted(chosen, key=os.path.getsize)[:3]
            files.extend(chosen)

        cuts = REDUCED_CUTS if args.reduced else FULL_CUTS
        checked = refused = same = unknown = 0
        bad = []
        for path in files:
            data = read(path)
            ext = os.path.splitext(path)[1].lower()
            resize(path, whole_out)
            expected = read(whole_out)
            variants = [(f"cut at {int(c * 100)} %", data[: int(len(data) * c)]) for c in cuts]
            variants.append(("last byte gone", data[:-1]))
            if ext in (".jpg", ".jpeg") and data.endswith(b"\xff\xd9"):
                variants.append(("no end-of-image marker", data[:-2]))
            for label, cut in variants:
                cut_path = os.path.join(work, "input" + ext)
                with open(cut_path, "wb") as f:
                    f.write(cut)
                out = os.path.join(work, "output.png")
                if os.path.exists(out):
                    os.unlink(out)
                ok, error = resize(cut_path, out)
                checked += 1
                if not ok and error.endswith(TRUNCATED):
                    refused += 1
                elif ok and read(out) == expected:
                    same += 1
                elif not ok and len(cut) < HEADER_BYTES:
                    unknown += 1
                else:
                    bad.append(f"{path} ({label}): " + (error if not ok else "another picture"))
        for line in bad:
            print("FAIL", line)
        print(f"{len(files)} valid files, {checked} cut copies: {refused} refused as truncated, "
              f"{same} gave the whole file's picture, {unknown} cut inside the header (its own reason), "
              f"{len(bad)} none of these")
        return 1 if bad else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
