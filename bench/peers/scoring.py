"""How the benchmark scores a picture: PSNR against a reference, and
CIEDE2000 colour differences, in plain Python (numpy is not needed).

psnr(a, b): over the three channels of two RGB Pillow images of one size.
References: Pillow's full decode of each photo, resized with Image.LANCZOS to
each size asked for, kept for the next tool's output of that size.
delta_e_2000(lab1, lab2): CIEDE2000 (Sharma, Wu and Dalal's formulation).
srgb_to_lab(r, g, b): an 8-bit sRGB colour in CIELAB, D65 white.
delta_e_stats(a, b): the mean and 95th percentile of CIEDE2000 between two
RGB Pillow images of one size, pixel by pixel.
"""
import math
import os

from PIL import Image, ImageChops, ImageStat


def psnr(a, b):
    rms = ImageStat.Stat(ImageChops.difference(a, b)).rms
    mse = sum(r * r for r in rms) / len(rms)
    return 99.0 if mse == 0 else 10 * math.log10(255 * 255 / mse)


class References:
    """Pillow's full decode of each photo, resized with Lanczos to each size
    asked for. `photos` maps a key (a file's stem) to its path."""

    def __init__(self, photos):
        self.photos = dict(photos)
        self.cache = {}
        self.full = {}

    def get(self, key, size):
        if (key, size) not in self.cache:
            if key not in self.full:
                with Image.open(self.photos[key]) as im:
                    self.full = {key: im.convert("RGB")}  # one full picture at a time
            self.cache[(key, size)] = self.full[key].resize(size, Image.LANCZOS)
        return self.cache[(key, size)]


def references_of(paths):
    return References({os.path.splitext(os.path.basename(p))[0]: p for p in paths})


# sRGB's transfer function undone, for each 8-bit code
_LINEAR = [c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4 for c in (v / 255 for v in range(256))]
# D65 white of sRGB (IEC 61966-2-1's matrix)
_WHITE = (0.95047, 1.0, 1.08883)


def _f(t):
    return t ** (1 / 3) if t > 216 / 24389 else (24389 / 27 * t + 16) / 116


def srgb_to_lab(r, g, b):
    lr, lg, lb = _LINEAR[r], _LINEAR[g], _LINEAR[b]
    x = (0.4124564 * lr + 0.3575761 * lg + 0.1804375 * lb) / _WHITE[0]
    y = (0.2126729 * lr + 0.7151522 * lg + 0.0721750 * lb) / _WHITE[1]
    z = (0.0193339 * lr + 0.1191920 * lg + 0.9503041 * lb) / _WHITE[2]
    fx, fy, fz = _f(x), _f(y), _f(z)
    return 116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz)


def delta_e_2000(lab1, lab2):
    l1, a1, b1 = lab1
    l2, a2, b2 = lab2
    c_mean = (math.hypot(a1, b1) + math.hypot(a2, b2)) / 2
    g = 0.5 * (1 - math.sqrt(c_mean ** 7 / (c_mean ** 7 + 25 ** 7)))
    a1p, a2p = (1 + g) * a1, (1 + g) * a2
    c1p, c2p = math.hypot(a1p, b1), math.hypot(a2p, b2)
    h1p = math.degrees(math.atan2(b1, a1p)) % 360 if c1p else 0.0
    h2p = math.degrees(math.atan2(b2, a2p)) % 360 if c2p else 0.0
    dl, dc = l2 - l1, c2p - c1p
    if c1p * c2p == 0:
        dh = 0.0
    elif abs(h2p - h1p) <= 180:
        dh = h2p - h1p
    else:
        dh = h2p - h1p - 360 if h2p > h1p else h2p - h1p + 360
    dhh = 2 * math.sqrt(c1p * c2p) * math.sin(math.radians(dh / 2))
    lm, cm = (l1 + l2) / 2, (c1p + c2p) / 2
    if c1p * c2p == 0:
        hm = h1p + h2p
    elif abs(h1p - h2p) <= 180:
        hm = (h1p + h2p) / 2
    else:
        hm = (h1p + h2p + 360) / 2 if h1p + h2p < 360 else (h1p + h2p - 360) / 2
    t = (1 - 0.17 * math.cos(math.radians(hm - 30)) + 0.24 * math.cos(math.radians(2 * hm))
         + 0.32 * math.cos(math.radians(3 * hm + 6)) - 0.20 * math.cos(math.radians(4 * hm - 63)))
    d_theta = 30 * math.exp(-(((hm - 275) / 25) ** 2))
    rc = 2 * math.sqrt(cm ** 7 / (cm ** 7 + 25 ** 7))
    sl = 1 + 0.015 * (lm - 50) ** 2 / math.sqrt(20 + (lm - 50) ** 2)
    sc = 1 + 0.045 * cm
    sh = 1 + 0.015 * cm * t
    rt = -math.sin(math.radians(2 * d_theta)) * rc
    return math.sqrt((dl / sl) ** 2 + (dc / sc) ** 2 + (dhh / sh) ** 2 + rt * (dc / sc) * (dhh / sh))


def percentile(values, p):
    """The p-th percentile (0-100) of a list, by linear interpolation between ranks."""
    s = sorted(values)
    k = (len(s) - 1) * p / 100
    lo = math.floor(k)
    hi = min(lo + 1, len(s) - 1)
    return s[lo] + (s[hi] - s[lo]) * (k - lo)


def delta_e_stats(a, b):
    """(mean, 95th percentile) of CIEDE2000 between two RGB images of one size."""
    if a.size != b.size:
        raise ValueError("sizes differ: %s and %s" % (a.size, b.size))
    lab, pairs = {}, {}
    values = []
    for p, q in zip(a.convert("RGB").getdata(), b.convert("RGB").getdata()):
        key = (p, q)
        d = pairs.get(key)
        if d is None:
            for c in (p, q):
                if c not in lab:
                    lab[c] = srgb_to_lab(*c)
            d = pairs[key] = delta_e_2000(lab[p], lab[q]) if p != q else 0.0
        values.append(d)
    return sum(values) / len(values), percentile(values, 95)
