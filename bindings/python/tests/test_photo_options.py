"""Cover crops and kept metadata through the Python package: crop= of
exact() and thumbnail(), keep_metadata= and keep_gps= of the single calls
and of fit_all(), and the arguments they refuse."""

import os
import shutil
import struct
import tempfile
import unittest

import vorlix

from helpers import png_size, require_photo_intake, with_orientation


class PhotoOptions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_photo_intake()

    def setUp(self):
        vorlix.reset()
        self.dir = tempfile.mkdtemp(prefix="vorlix-photo-")
        self.addCleanup(shutil.rmtree, self.dir)
        # A 60x40 BMP made here, encoded as a JPEG by the library, then marked
        # as turned (EXIF orientation 6): upright it is 40x60.
        rows = b"".join(bytes(v for x in range(60) for v in ((x * 4) % 256, (y * 6) % 256, 128))
                        for y in reversed(range(40)))
        bmp = os.path.join(self.dir, "plain.bmp")
        with open(bmp, "wb") as f:
            f.write(b"BM" + struct.pack("<IHHI", 54 + len(rows), 0, 0, 54) +
                    struct.pack("<IiiHHIIiiII", 40, 60, 40, 1, 24, 0, len(rows), 0, 0, 0, 0) + rows)
        plain = os.path.join(self.dir, "plain.jpg")
        vorlix.exact(bmp, plain, 60, 40, quality=95)
        self.turned = os.path.join(self.dir, "turned.jpg")
        with open(plain, "rb") as f, open(self.turned, "wb") as g:
            g.write(with_orientation(f.read(), 6))

    def out(self, name):
        return os.path.join(self.dir, name)

    def test_crops_fill_the_size_asked(self):
        cases = [
            (vorlix.thumbnail, (16,), "centre", (16, 16)),
            (vorlix.thumbnail, (16,), "attention", (16, 16)),
            (vorlix.exact, (30, 10), "centre", (30, 10)),
            (vorlix.exact, (10, 30), "attention", (10, 30)),
            (vorlix.thumbnail, (16,), None, (11, 16)),  # the library's fit inside the square
        ]
        for call, sizes, crop, want in cases:
            with self.subTest(call=call.__name__, crop=crop, sizes=sizes):
                out = self.out("crop.png")
                self.assertEqual(call(self.turned, out, *sizes, crop=crop), want)
                self.assertEqual(png_size(out), want)

    def test_metadata_is_kept_only_on_request(self):
        for keep, orientation in ((True, 1), (False, None)):
            with self.subTest(keep_metadata=keep):
                out = self.out("kept.jpg")
                self.assertEqual(vorlix.fit(self.turned, out, 30, 30, keep_metadata=keep), (20, 30))
                self.assertEqual(vorlix.info(out).get("orientation"), orientation)
        pairs = [(self.turned, self.out("all/a.jpg")), (self.turned, self.out("all/b.png"))]
        outcomes = vorlix.fit_all(pairs, 30, 30, keep_metadata=True, keep_gps=True)
        self.assertEqual([o.error for o in outcomes], [None, None])
        self.assertEqual(vorlix.info(self.out("all/a.jpg")).get("orientation"), 1)

    def test_wrong_arguments_are_refused(self):
        with self.assertRaises(ValueError):
            vorlix.thumbnail(self.turned, self.out("x.png"), 16, crop="middle")
        with self.assertRaises(TypeError):
            vorlix.exact(self.turned, self.out("x.png"), 16, 16, crop=1)  # type: ignore[arg-type]
        with self.assertRaises(ValueError):
            vorlix.fit(self.turned, self.out("x.jpg"), 16, 16, keep_gps=True)
        with self.assertRaises(ValueError):
            vorlix.fit(self.turned, self.out("x.png"), 16, 16, keep_metadata=True)
        with self.assertRaises(TypeError):
            vorlix.fit_all([], 16, 16, keep_metadata="yes")  # type: ignore[arg-type]
        self.assertFalse(os.path.exists(self.out("x.png")) or os.path.exists(self.out("x.jpg")))


if __name__ == "__main__":
    unittest.main()
