"""Colour management through the photo intake: profiles converted to sRGB
(CIEDE2000 against a full-size Little CMS conversion made with Pillow's
ImageCms), the colour_convert switch, a broken profile's one warning, and a
PNG's eXIf orientation."""

import importlib.util
import io
import math
import os
import shutil
import struct
import subprocess
import tempfile
import unittest
import warnings
import zlib

import vorlix
from helpers import corpus_dir, require_photo_intake, write_png

# The colour table needs Pillow for its reference. It is imported once the
# library is loaded: Pillow's modules bring libstdc++ into the process, and
# in the sanitizer build libstdc++ must come after the sanitizer's runtime,
# which the library brings, to allocate with it.
HAVE_PILLOW = importlib.util.find_spec("PIL") is not None


def pillow():
    from PIL import Image, ImageCms
    return Image, ImageCms

COLOUR = os.path.join(corpus_dir(), "formats", "colour")


def library_fit(source, destination, width, height):
    lib = vorlix._loader.library()
    if not lib.vorlix_fit(os.fsencode(source), os.fsencode(destination), width, height):
        raise AssertionError(os.fsdecode(lib.vorlix_last_error()))


def lab(rgb):
    lin = [c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4 for c in (v / 255 for v in rgb)]
    x = (0.4124 * lin[0] + 0.3576 * lin[1] + 0.1805 * lin[2]) / 0.95047
    y = 0.2126 * lin[0] + 0.7152 * lin[1] + 0.0722 * lin[2]
    z = (0.0193 * lin[0] + 0.1192 * lin[1] + 0.9505 * lin[2]) / 1.08883
    f = [t ** (1 / 3) if t > 216 / 24389 else (24389 / 27 * t + 16) / 116 for t in (x, y, z)]
    return 116 * f[1] - 16, 500 * (f[0] - f[1]), 200 * (f[1] - f[2])


def de2000(l1, l2):
    L1, a1, b1 = l1
    L2, a2, b2 = l2
    cb = (math.hypot(a1, b1) + math.hypot(a2, b2)) / 2
    g = 0.5 * (1 - math.sqrt(cb ** 7 / (cb ** 7 + 25 ** 7)))
    a1p, a2p = (1 + g) * a1, (1 + g) * a2
    c1p, c2p = math.hypot(a1p, b1), math.hypot(a2p, b2)
    h1 = math.degrees(math.atan2(b1, a1p)) % 360
    h2 = math.degrees(math.atan2(b2, a2p)) % 360
    dh = 0 if c1p * c2p == 0 else (h2 - h1 - 360 if h2 - h1 > 180 else h2 - h1 + 360 if h2 - h1 < -180 else h2 - h1)
    dL, dC = L2 - L1, c2p - c1p
    dH = 2 * math.sqrt(c1p * c2p) * math.sin(math.radians(dh / 2))
    lb, cbp = (L1 + L2) / 2, (c1p + c2p) / 2
    hb = h1 + h2
    if c1p * c2p != 0:
        hb = (hb + 360 if hb < 360 else hb - 360) / 2 if abs(h1 - h2) > 180 else hb / 2
    t = (1 - 0.17 * math.cos(math.radians(hb - 30)) + 0.24 * math.cos(math.radians(2 * hb)) +
         0.32 * math.cos(math.radians(3 * hb + 6)) - 0.20 * math.cos(math.radians(4 * hb - 63)))
    dth = 30 * math.exp(-((hb - 275) / 25) ** 2)
    rc = 2 * math.sqrt(cbp ** 7 / (cbp ** 7 + 25 ** 7))
    sl = 1 + 0.015 * (lb - 50) ** 2 / math.sqrt(20 + (lb - 50) ** 2)
    sc, sh = 1 + 0.045 * cbp, 1 + 0.015 * cbp * t
    rt = -math.sin(math.radians(2 * dth)) * rc
    return math.sqrt((dL / sl) ** 2 + (dC / sc) ** 2 + (dH / sh) ** 2 + rt * (dC / sc) * (dH / sh))


def delta_e(a, b, step=3):
    """Mean and 95th percentile over every `step`th pixel of two RGB images."""
    pa, pb = list(a.getdata()), list(b.getdata())
    d = sorted(de2000(lab(pa[i]), lab(pb[i])) for i in range(0, len(pa), step))
    return sum(d) / len(d), d[len(d) * 95 // 100]


def with_chunk(png, kind, body):
    chunk = struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
    return png[:33] + chunk + png[33:]


class Colour(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_photo_intake()
        if not vorlix.features()["colour_management"]:
            raise unittest.SkipTest("the photo intake is built without Little CMS")

    def setUp(self):
        vorlix.reset()
        self.dir = tempfile.mkdtemp(prefix="vorlix-colour-")
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def sample(self, name):
        path = os.path.join(COLOUR, name)
        if not os.path.exists(path):
            self.skipTest(f"no corpus sample {path}")
        return path

    def reference(self, source, size):
        """The whole file converted by Little CMS (relative colorimetric for
        RGB, perceptual for CMYK), resized by the library."""
        Image, ImageCms = pillow()
        im = Image.open(source)
        profile = ImageCms.ImageCmsProfile(io.BytesIO(im.info["icc_profile"]))
        intent = ImageCms.Intent.PERCEPTUAL if im.mode == "CMYK" else ImageCms.Intent.RELATIVE_COLORIMETRIC
        rgb = ImageCms.profileToProfile(im, profile, ImageCms.createProfile("sRGB"), renderingIntent=intent,
                                        outputMode="RGB")
        rgb.save(self.path("full.png"))
        vorlix._loader.library().vorlix_exact(os.fsencode(self.path("full.png")), os.fsencode(self.path("ref.png")),
                                              *size)
        return Image.open(self.path("ref.png")).convert("RGB")

    @unittest.skipIf(not HAVE_PILLOW, "Pillow is not installed")
    def test_profile_samples_come_within_their_targets(self):
        Image, _ = pillow()
        for name, target in (("p3-apples.jpg", 1.0), ("cmyk-fogra39-citrus.jpg", 2.0), ("p3-chart.png", 1.0)):
            with self.subTest(name):
                source = self.sample(name)
                size = vorlix.fit(source, self.path("got.png"), 400, 400)
                want = self.reference(source, size)
                mean, _ = delta_e(want, Image.open(self.path("got.png")).convert("RGB"))
                vorlix.fit(source, self.path("stored.png"), 400, 400, colour_convert=False)
                _, p95 = delta_e(want, Image.open(self.path("stored.png")).convert("RGB"))
                print(f"{name}: {size}, mean CIEDE2000 {mean:.2f}; as stored p95 {p95:.2f}")
                self.assertLessEqual(mean, target)
                self.assertGreater(p95, target)  # the old output, which the conversion mends

    def test_the_switches_off_give_the_librarys_bytes(self):
        # Each sample the intake would convert or turn.
        sources = [os.path.join(COLOUR, n) for n in ("p3-apples.jpg", "cmyk-fogra39-citrus.jpg", "p3-chart.png",
                                                      "exif-orientation-6.png")]
        sources = [s for s in sources if os.path.exists(s)]
        if not sources:
            self.skipTest(f"no corpus samples in {COLOUR}")
        off = {"auto_orient": False, "library_decode": True, "colour_convert": False}
        for source in sources:
            with self.subTest(os.path.basename(source)):
                library_fit(source, self.path("want.png"), 40, 40)
                vorlix.fit(source, self.path("got.png"), 40, 40, **off)
                self.assertEqual(self.read(self.path("got.png")), self.read(self.path("want.png")))
                with vorlix.settings(**off):
                    vorlix.fit(source, self.path("block.png"), 40, 40)
                self.assertEqual(self.read(self.path("block.png")), self.read(self.path("want.png")))
                outcome, = vorlix.fit_all([(source, self.path("all.png"))], 40, 40, **off)
                self.assertEqual(outcome.error, None)
                self.assertEqual(self.read(self.path("all.png")), self.read(self.path("want.png")))
        with self.assertRaises(TypeError):
            vorlix.fit(sources[0], self.path("x.png"), 30, 30, colour_convert=0)

    def test_a_broken_profile_keeps_the_numbers_with_one_warning(self):
        plain = self.path("plain.png")
        write_png(plain, 40, 30, 3, lambda x, y: (x * 6, y * 8, 90))
        broken = self.path("broken.png")
        body = b"icc\0\0" + zlib.compress(b"\x5a" * 300)
        with open(broken, "wb") as f:
            f.write(with_chunk(self.read(plain), b"iCCP", body))
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            self.assertEqual(vorlix.fit(broken, self.path("got.png"), 20, 20), (20, 15))
            vorlix.fit(plain, self.path("plain-out.png"), 20, 20)
        self.assertEqual(len(caught), 1, [str(w.message) for w in caught])
        self.assertIn("broken.png: its colour profile cannot be read", str(caught[0].message))
        library_fit(broken, self.path("want.png"), 20, 20)
        self.assertEqual(self.read(self.path("got.png")), self.read(self.path("want.png")))

    def test_the_warning_names_a_stream_as_given(self):
        # The intake reads a stream through a copy of its own: the warning
        # names what the caller gave, never that copy's /proc path.
        plain = self.path("plain.png")
        write_png(plain, 40, 30, 3, lambda x, y: (x * 6, y * 8, 90))
        broken = self.path("broken.png")
        with open(broken, "wb") as f:
            f.write(with_chunk(self.read(plain), b"iCCP", b"icc\0\0" + zlib.compress(b"\x5a" * 300)))
        saved = os.dup(0)
        try:
            with subprocess.Popen(["cat", broken], stdout=subprocess.PIPE) as writer:
                os.dup2(writer.stdout.fileno(), 0)
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    self.assertEqual(vorlix.fit("/dev/stdin", self.path("got.png"), 20, 20), (20, 15))
        finally:
            os.dup2(saved, 0)
            os.close(saved)
        self.assertEqual(len(caught), 1, [str(w.message) for w in caught])
        self.assertTrue(str(caught[0].message).startswith("/dev/stdin: its colour profile cannot be read"),
                        str(caught[0].message))
        self.assertNotIn("/proc", str(caught[0].message))

    def test_a_png_exif_orientation_turns_it_and_info_reports_it(self):
        source = self.sample("exif-orientation-6.png")
        self.assertEqual(vorlix.fit(source, self.path("upright.jpg"), 400, 400), (400, 267))
        self.assertEqual(vorlix.info(source)["orientation"], 6)
        self.assertEqual(vorlix.fit(source, self.path("kept.jpg"), 400, 400, auto_orient=False), (267, 400))
        apples = self.sample("p3-apples.jpg")
        self.assertTrue(vorlix.info(apples)["colour"].startswith("Display P3"))
        self.assertNotIn("colour", vorlix.info(self.sample("exif-orientation-6.png")))


if __name__ == "__main__":
    unittest.main()
