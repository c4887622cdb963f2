#!/usr/bin/python3
"""The attention crop against the middle and against libvips's attention crop.

For each file named: vorlix_crop_measure (tools/intake/) picks a square and
a 1:3 window both ways on the library's decode at the file's own size; then
`vips smartcrop --interesting attention` cuts a window of the same size from
the same file, and its place is found by looking its middle row up in the
source's. Prints, per window, the three places and the distance of each of
ours to libvips's (a fraction of the long side), then the means and how
many lie within 5 % of it.

  /usr/bin/python3 bench/peers/crop_attention.py --measure build/test/tools/intake/vorlix_crop_measure \\
      ../shared/corpus/photos/kodak/*.png ../shared/corpus/photos/large/*.jpg
"""

import argparse
import os
import re
import subprocess
import tempfile

LINE = re.compile(r"(.+) (\d+)x(\d+): window (\d+)x(\d+), middle at (\d+),(\d+), attention at (\d+),(\d+);")


def read_pnm(path):
    """(width, height, channels, pixels) of a binary PNM, comments allowed."""
    with open(path, "rb") as f:
        data = f.read()
    tokens, at = [], 0
    while len(tokens) < 4:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at) + 1
            continue
        start = at
        while not data[at:at + 1].isspace():
            at += 1
        tokens.append(data[start:at])
    channels = 3 if tokens[0] == b"P6" else 1
    width, height = int(tokens[1]), int(tokens[2])
    return width, height, channels, data[at + 1:at + 1 + width * height * channels]


def place(source, window):
    """Where the window was cut from the source: its middle row looked up."""
    sw, sh, c, s = source
    w, h, _, o = window
    middle = o[(h // 2) * w * c:(h // 2 + 1) * w * c]
    for y in range(sh - h + 1):
        row = s[(y + h // 2) * sw * c:(y + h // 2 + 1) * sw * c]
        at = row.find(middle)
        while at >= 0 and at % c:
            at = row.find(middle, at + 1)
        if at >= 0:
            return at // c, y
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--measure", required=True, help="the vorlix_crop_measure program")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    measured = subprocess.run([args.measure] + args.files, capture_output=True, text=True).stdout
    count = near_attention = near_middle = 0
    sum_attention = sum_middle = 0.0
    with tempfile.TemporaryDirectory() as folder:
        source, cut = os.path.join(folder, "source.pnm"), os.path.join(folder, "cut.pnm")
        for line in measured.splitlines():
            m = LINE.match(line)
            if not m:
                continue
            path = m.group(1)
            ww, wh, cx, cy, ax, ay = (int(g) for g in m.groups()[3:])
            subprocess.run(["vips", "copy", path, source], check=True, capture_output=True)
            subprocess.run(["vips", "smartcrop", path, cut, str(ww), str(wh), "--interesting", "attention"],
                           check=True, capture_output=True)
            src = read_pnm(source)
            found = place(src, read_pnm(cut))
            if found is None:
                print(f"{path}: libvips's window not found in the source (another decode)")
                continue
            long_side = max(src[0], src[1])
            to_attention = ((ax - found[0]) ** 2 + (ay - found[1]) ** 2) ** 0.5 / long_side
            to_middle = ((cx - found[0]) ** 2 + (cy - found[1]) ** 2) ** 0.5 / long_side
            count += 1
            sum_attention += to_attention
            sum_middle += to_middle
            near_attention += to_attention <= 0.05
            near_middle += to_middle <= 0.05
            print(f"{os.path.basename(path)} {ww}x{wh}: libvips at {found[0]},{found[1]}, attention at {ax},{ay} "
                  f"({to_attention:.3f}), middle at {cx},{cy} ({to_middle:.3f})")
    if count:
        print(f"{count} windows: mean distance to libvips's attention window (fraction of the long side): "
              f"attention {sum_attention / count:.3f}, middle {sum_middle / count:.3f}; within 5 %: "
              f"attention {near_attention}, middle {near_middle}")


if __name__ == "__main__":
    main()
