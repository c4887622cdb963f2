"""Without the photo intake the package writes JPEGs as stored: it reads
their EXIF orientation itself and says, with one warnings.warn, that a photo
is not being turned."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

import vorlix
from helpers import with_orientation, write_png
from vorlix import _orientation

CORPUS = os.environ.get("VORLIX_CORPUS_DIR", "")
ORIENTATIONS = os.path.join(CORPUS, "formats", "jpeg", "exif_orientation")


class Orientation(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vorlix-orientation-")
        self.addCleanup(shutil.rmtree, self.dir)
        png = os.path.join(self.dir, "plain.png")
        write_png(png, 12, 8, 3, lambda x, y: (x * 20, y * 30, 90))
        vorlix.exact(png, os.path.join(self.dir, "plain.jpg"), 12, 8)
        with open(os.path.join(self.dir, "plain.jpg"), "rb") as f:
            self.jpeg = f.read()

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_the_reader_takes_the_first_ifd_in_either_byte_order(self):
        app0 = self.jpeg[:2] + b"\xff\xe0\x00\x04\x01\x02" + with_orientation(self.jpeg, 8)[2:]
        cases = [("intel.jpg", with_orientation(self.jpeg, 6), 6), ("motorola.jpg", with_orientation(self.jpeg, 3, ">"), 3),
                 ("one.jpg", with_orientation(self.jpeg, 1), 1), ("after-app0.jpg", app0, 8), ("plain.jpg", self.jpeg, 0),
                 ("out-of-range.jpg", with_orientation(self.jpeg, 9), 0), ("cut.jpg", with_orientation(self.jpeg, 6)[:24], 0),
                 ("after-the-image.jpg", self.jpeg + with_orientation(self.jpeg, 6)[2:60], 0),
                 ("not-a-jpeg.png", b"\x89PNG\r\n\x1a\n" + with_orientation(self.jpeg, 6)[2:], 0), ("empty.jpg", b"", 0)]
        for name, data, expected in cases:
            with self.subTest(name):
                self.assertEqual(_orientation.jpeg_orientation(os.fsencode(self.write(name, data))), expected)
        fifo = os.path.join(self.dir, "fifo.jpg")
        os.mkfifo(fifo)
        self.assertEqual(_orientation.jpeg_orientation(os.fsencode(fifo)), 0)  # never opened
        self.assertEqual(_orientation.jpeg_orientation(os.fsencode(self.dir)), 0)
        if os.path.exists(os.path.join(ORIENTATIONS, "Portrait_6.jpg")):
            for number in (1, 6, 8):
                path = os.path.join(ORIENTATIONS, f"Portrait_{number}.jpg")
                self.assertEqual(_orientation.jpeg_orientation(os.fsencode(path)), number)

    def test_without_the_intake_one_warning_names_the_photo_and_why(self):
        sideways = [self.write(f"s{i}.jpg", with_orientation(self.jpeg, 6)) for i in range(3)]
        upright = self.write("upright.jpg", with_orientation(self.jpeg, 1))
        code = textwrap.dedent(f"""\
            import json, os, sys, warnings
            import vorlix
            out = os.path.join({self.dir!r}, "out.png")
            with warnings.catch_warnings(record=True) as seen:
                warnings.simplefilter("always")
                vorlix.fit({upright!r}, out, 6, 6)
                vorlix.fit({sideways[0]!r}, out, 6, 6, auto_orient=False)
                first = len(seen)
                for path in {sideways!r}:
                    vorlix.fit(path, out, 6, 6)
                    vorlix.thumbnail(path, out, 4)
            single = [(w.category.__name__, str(w.message), w.filename) for w in seen]
            # A new process: fit_all's workers leave it to the caller's.
            vorlix._orientation._warned = False
            with warnings.catch_warnings(record=True) as seen:
                warnings.simplefilter("always")
                pairs = [(path, path + ".png") for path in {sideways!r}]
                outcomes = list(vorlix.fit_all(pairs, 6, 6))
            print(json.dumps([vorlix.features()["photo_intake"], first, single,
                              [str(w.message) for w in seen], [o.error for o in outcomes]]))
            """)
        env = dict(os.environ, VORLIX_INTAKE=os.path.join(self.dir, "no-intake-here.so"))
        result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        intake, first, seen, pooled, errors = json.loads(result.stdout)
        self.assertFalse(intake)
        self.assertEqual(errors, [None] * 3)
        self.assertEqual(len(pooled), 1, pooled)
        self.assertTrue(pooled[0].startswith(f"{sideways[0]}: EXIF orientation 6"), pooled)
        self.assertNotIn("EXIF orientation", result.stderr)  # no worker said it again
        self.assertEqual(first, 0, seen)  # upright, and turning not asked for
        self.assertEqual(len(seen), 1, seen)
        category, message, filename = seen[0]
        self.assertEqual(category, "RuntimeWarning")
        self.assertTrue(message.startswith(f"{sideways[0]}: EXIF orientation 6 is not applied"), message)
        self.assertIn("no photo intake", message)
        self.assertEqual(filename, "<string>")  # the caller's line, not the package's


if __name__ == "__main__":
    unittest.main()
