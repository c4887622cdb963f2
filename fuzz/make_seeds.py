#!/usr/bin/env python3
"""Turns a folder of image files into one seed folder per fuzz target.

    make_seeds.py IMAGES OUT TARGET...

The info target takes each file as it is; the others take it followed by
four option bytes (fuzz/harness.h), cycled so that the seeds between them
ask for every output format and filter.
"""
import os
import sys


def main(images, out, targets):
    names = sorted(os.listdir(images))
    for target in targets:
        folder = os.path.join(out, target)
        os.makedirs(folder, exist_ok=True)
        for i, name in enumerate(names):
            with open(os.path.join(images, name), "rb") as f:
                data = f.read()
            if target != "info":
                data += bytes([i % 9, i % 5, 15 + i % 20, 12 + i % 17])
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
    return 0


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3:]))
