"""WebP, HEIC and AVIF through the Python package: the corpus's files in,
upright at their size; .webp out, read back and at the quality asked;
batch_pairs(format="webp"); what features() says was built in."""

import errno
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

import vorlix

from helpers import photo, png_size, require_photo_intake, write_png

CORPUS = os.environ.get("VORLIX_CORPUS_DIR", os.path.join(os.path.dirname(__file__), "../../../../shared/corpus"))

# The upright size of each, as the corpus's MANIFEST gives it, and the
# feature that reads it.
FILES = [
    ("formats/webp/RockyBeach.webp", (1280, 720), "webp"),
    ("formats/webp/Tux.webp", (386, 395), "webp"),
    ("formats/webp/gallery_1.webp", (550, 368), "webp"),
    ("formats/webp/hopper.webp", (128, 128), "webp"),
    ("formats/webp/AnimatedTest.webp", (400, 400), "webp"),
    ("formats/colour/p3-citrus.webp", (800, 1200), "webp"),
    ("formats/colour/phone-p3-irot.heic", (1008, 1512), "heif"),
    ("formats/colour/p3-nclx-flowers.avif", (1200, 1200), "heif"),
]


def webp_size(path):
    """Width and height from a WebP's VP8X, VP8 or VP8L header."""
    with open(path, "rb") as f:
        head = f.read(30)
    if head[:4] != b"RIFF" or head[8:12] != b"WEBP":
        return None
    kind = head[12:16]
    if kind == b"VP8X":
        return (int.from_bytes(head[24:27], "little") + 1, int.from_bytes(head[27:30], "little") + 1)
    if kind == b"VP8 ":
        w, h = struct.unpack("<HH", head[26:30])
        return w & 0x3FFF, h & 0x3FFF
    bits = int.from_bytes(head[21:25], "little")  # VP8L
    return (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1


def fitted(size, box):
    scale = min(box / size[0], box / size[1])
    return max(1, round(size[0] * scale)), max(1, round(size[1] * scale))


class Formats(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_photo_intake()
        cls.features = vorlix.features()

    def setUp(self):
        vorlix.reset()
        self.dir = tempfile.mkdtemp(prefix="vorlix-formats-")
        self.addCleanup(shutil.rmtree, self.dir)

    def out(self, name):
        return os.path.join(self.dir, name)

    def test_features_say_which_formats_are_built_in(self):
        version = self.features["photo_intake_version"]
        self.assertEqual(self.features["webp"], ", libwebp " in version)
        self.assertEqual(self.features["heif"], ", libheif " in version and "not loadable" not in version)
        if not self.features["webp"]:
            self.assertIn("no libwebp", version)

    def test_libheif_is_not_loaded_for_other_work(self):
        # A fresh process that fits a JPEG (and asks the intake's version)
        # maps no libheif: it is loaded on the first HEIF, or when
        # features() is asked whether HEIF is read.
        if ", libheif " not in self.features["photo_intake_version"]:
            self.skipTest("the intake is built without libheif")
        png, jpeg = self.out("plain.png"), self.out("plain.jpg")
        write_png(png, 64, 48, 3, photo)
        vorlix.fit(png, jpeg, 64, 48)
        code = ("import sys, vorlix\n"
                "vorlix.fit(sys.argv[1], sys.argv[2], 32, 32)\n"
                "maps = open('/proc/self/maps').read()\n"
                "heif = vorlix.features()['heif']\n"
                "print('libheif' in maps, heif, 'libheif' in open('/proc/self/maps').read())\n")
        result = subprocess.run([sys.executable, "-c", code, jpeg, self.out("small.jpg")],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        before, heif, after = result.stdout.split()
        self.assertEqual(before, "False")
        self.assertEqual(after, heif)

    def test_each_corpus_file_is_written_upright_at_its_size(self):
        tested = 0
        for path, size, feature in FILES:
            source = os.path.join(CORPUS, path)
            if not os.path.exists(source) or not self.features[feature]:
                continue
            if feature == "heif" and os.environ.get("VORLIX_CHECKED_BUILD") == "sanitizer":
                # The interpreter loads the sanitizers' runtime after its own
                # allocator is bound; libheif, loaded later still, then frees
                # through the other one. The intake's own tests cover HEIF there.
                continue
            tested += 1
            with self.subTest(path=path):
                report = vorlix.info(source)
                self.assertEqual((report["width"], report["height"]), size)
                self.assertEqual(report["format"], os.path.splitext(path)[1][1:])
                written = vorlix.fit(source, self.out("fit.png"), 400, 400)
                self.assertEqual(png_size(self.out("fit.png")), written)
                self.assertEqual(written, fitted(size, 400))
                if self.features["webp"]:
                    self.assertEqual(vorlix.fit(source, self.out("fit.webp"), 400, 400), written)
                    self.assertEqual(webp_size(self.out("fit.webp")), written)
        if tested == 0:
            self.skipTest(f"no corpus at {CORPUS}, or neither decoder built in")

    def test_a_webp_output_reads_back_at_the_quality_asked(self):
        if not self.features["webp"]:
            with self.assertRaisesRegex(ValueError, "built without libwebp"):
                vorlix.fit(self.out("none.png"), self.out("out.webp"), 10, 10)
            return
        source = self.out("photo.png")
        # A photo-like source the library writes: a gradient with an edge.
        rows = bytes(v for y in range(120) for x in range(180)
                     for v in ((x * 7 + y) % 256, (y * 3) % 256, 200 if x > 90 else 40))
        ppm = self.out("photo.ppm")
        with open(ppm, "wb") as f:
            f.write(b"P6\n180 120\n255\n" + rows)
        vorlix.exact(ppm, source, 180, 120)
        sizes = []
        for quality in (30, 95):
            out = self.out(f"q{quality}.webp")
            self.assertEqual(vorlix.fit(source, out, 90, 90, quality=quality), (90, 60))
            self.assertEqual(webp_size(out), (90, 60))
            self.assertEqual(vorlix.exact(out, self.out("back.png"), 90, 60), (90, 60))
            sizes.append(os.path.getsize(out))
        self.assertLess(sizes[0], sizes[1])
        vorlix.set_quality(30)
        vorlix.fit(source, self.out("set.webp"), 90, 90)
        self.assertEqual(os.path.getsize(self.out("set.webp")), sizes[0])

    def test_a_failed_webp_write_leaves_nothing_and_names_the_reason(self):
        if not self.features["webp"]:
            self.skipTest("no WebP encoder in this build")
        source = self.out("photo.png")
        with open(self.out("tiny.ppm"), "wb") as f:
            f.write(b"P6\n4 4\n255\n" + bytes(range(48)))
        vorlix.exact(self.out("tiny.ppm"), source, 4, 4)
        lost = self.out("missing/out.webp")
        with self.assertRaises(vorlix.VorlixError) as caught:
            vorlix.fit(source, lost, 2, 2)
        self.assertEqual(str(caught.exception), f"Failed to write WebP output: {lost}: {os.strerror(errno.ENOENT)}")
        self.assertEqual(caught.exception.errno, errno.ENOENT)
        self.assertEqual(sorted(os.listdir(self.dir)), ["photo.png", "tiny.ppm"])

    def test_batch_pairs_takes_webp_as_a_format(self):
        src = self.out("in")
        os.mkdir(src)
        with open(os.path.join(src, "a.ppm"), "wb") as f:
            f.write(b"P6\n2 2\n255\n" + bytes(12))
        vorlix.exact(os.path.join(src, "a.ppm"), os.path.join(src, "a.png"), 2, 2)
        if not self.features["webp"]:
            with self.assertRaisesRegex(ValueError, "format must be one of"):
                vorlix.batch_pairs(src, self.out("o"), format="webp")
            return
        self.assertEqual(vorlix.batch_pairs(src, self.out("o"), format="webp"),
                         [(os.path.join(src, "a.png"), os.path.join(self.out("o"), "a.webp"))])
        self.assertEqual(vorlix.batch_pairs(src, self.out("o"), name="%s_t.webp"),
                         [(os.path.join(src, "a.png"), os.path.join(self.out("o"), "a_t.webp"))])
        results = vorlix.fit_all(vorlix.batch_pairs(src, self.out("o"), format="webp"), 2, 2)
        self.assertEqual(webp_size(os.path.join(self.out("o"), "a.webp")), (2, 2), results)

    def test_batch_takes_every_format_the_intake_decodes(self):
        # A phone's folder: the same file under each name a phone or a
        # converter gives it, taken where the intake decodes it, as fit() does.
        src = self.out("phone")
        os.mkdir(src)
        names = [("p3-citrus.webp", "citrus.webp", "webp"), ("phone-p3-irot.heic", "IMG_0001.HEIC", "heif"),
                 ("phone-p3-irot.heic", "portrait.heif", "heif"), ("p3-nclx-flowers.avif", "flowers.avif", "heif")]
        wanted = []
        for corpus_name, name, feature in names:
            source = os.path.join(CORPUS, "formats/colour", corpus_name)
            if not os.path.exists(source):
                continue
            shutil.copyfile(source, os.path.join(src, name))
            if self.features[feature]:
                wanted.append(name)
        if not wanted:
            self.skipTest(f"no corpus at {CORPUS}, or neither decoder built in")
        if os.environ.get("VORLIX_CHECKED_BUILD") == "sanitizer":
            # As above: libheif is not loaded into this interpreter there.
            for n in os.listdir(src):
                if not n.endswith(".webp"):
                    os.unlink(os.path.join(src, n))
            wanted = [n for n in wanted if n.endswith(".webp")]
        pairs = vorlix.batch_pairs(src, self.out("o"), format="png")
        self.assertEqual(sorted(os.path.basename(s) for s, _ in pairs), sorted(wanted))
        tree = list(vorlix.batch_pairs(src, self.out("t"), format="png", recursive=True))
        self.assertEqual(sorted(tree), sorted((s, d.replace(self.out("o"), self.out("t"))) for s, d in pairs))
        if not wanted:
            return
        # batch() keeps each name: only a WebP's is one the package writes.
        self.assertEqual(vorlix.batch(src, self.out("b"), 100, 100), sum(n.endswith(".webp") for n in wanted))
        vorlix.fit_all(pairs, 100, 100)
        for source, destination in pairs:
            report = vorlix.info(source)
            self.assertEqual(png_size(destination), fitted((report["width"], report["height"]), 100), source)


if __name__ == "__main__":
    unittest.main()
