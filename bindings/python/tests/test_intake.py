"""The photo intake through the Python package: JPEGs upright by their EXIF
orientation, the two switches in every place that takes settings, and the
library's own bytes when both switches are given."""

import gc
import itertools
import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest

import vorlix
from vorlix import _intake
from helpers import psnr, require_photo_intake, with_orientation, write_flat_png, write_png

CORPUS = os.environ.get("VORLIX_CORPUS_DIR", "")
ORIENTATIONS = os.path.join(CORPUS, "formats", "jpeg", "exif_orientation")


def library_fit(source, destination, width, height):
    """The library's own vorlix_fit, past the package."""
    lib = vorlix._loader.library()
    if not lib.vorlix_fit(os.fsencode(source), os.fsencode(destination), width, height):
        raise AssertionError(os.fsdecode(lib.vorlix_last_error()))


class Intake(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_photo_intake()

    def setUp(self):
        vorlix.reset()
        self.dir = tempfile.mkdtemp(prefix="vorlix-intake-")
        self.addCleanup(shutil.rmtree, self.dir)
        # A stored 60x40 JPEG (a smooth PNG made here, encoded by the
        # library), and the same bytes marked as turned (EXIF orientation 6).
        self.plain = self.path("plain.jpg")
        self.turned = self.path("turned.jpg")
        png = self.path("plain.png")
        write_png(png, 60, 40, 3, lambda x, y: ((x * 4) % 256, (y * 6) % 256, 128))
        vorlix.exact(png, self.plain, 60, 40, quality=95)
        with open(self.plain, "rb") as f:
            data = f.read()
        with open(self.turned, "wb") as f:
            f.write(with_orientation(data, 6))

    def path(self, name):
        return os.path.join(self.dir, name)

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def test_the_reference_fit_fails_with_the_librarys_message(self):
        # The cases below compare with the library's own fit; where that
        # fails, the library's message is what shows.
        with self.assertRaisesRegex(AssertionError, "^Failed to .*missing\\.png"):
            library_fit(self.path("missing.png"), self.path("out.png"), 30, 30)

    def test_the_switches_in_each_combination(self):
        # (input, keyword arguments, size, whether the bytes are the library's own fit)
        cases = [
            (self.turned, {}, (20, 30), False),
            (self.turned, {"auto_orient": False}, (30, 20), False),
            (self.turned, {"library_decode": True}, (20, 30), False),
            (self.turned, {"auto_orient": False, "library_decode": True}, (30, 20), True),
            (self.plain, {}, (30, 20), False),
            (self.plain, {"library_decode": True}, (30, 20), True),
            (self.path("plain.png"), {}, (30, 20), True),
        ]
        for source, switches, size, library_bytes in cases:
            with self.subTest(source=os.path.basename(source), **switches):
                got, want = self.path("got.png"), self.path("want.png")
                self.assertEqual(vorlix.fit(source, got, 30, 30, **switches), size)
                self.assertEqual((vorlix.info(got)["width"], vorlix.info(got)["height"]), size)
                library_fit(source, want, 30, 30)
                self.assertEqual(self.read(got) == self.read(want), library_bytes)
                # settings() takes them for a block, fit_all() for its pairs.
                with vorlix.settings(**switches):
                    self.assertEqual(vorlix.fit(source, got, 30, 30), size)
                outcome, = vorlix.fit_all([(source, self.path("all.png"))], 30, 30, **switches)
                self.assertEqual((outcome.size, outcome.error), (size, None))
                self.assertEqual(self.read(self.path("all.png")), self.read(got))
        self.assertEqual(vorlix.thumbnail(self.turned, self.path("t.png"), 15), (10, 15))
        self.assertEqual(vorlix.percent(self.turned, self.path("p.png"), 50), (20, 30))
        self.assertEqual(vorlix.exact(self.turned, self.path("e.png"), 16, 8), (16, 8))
        self.assertEqual(vorlix.fit_all([(self.turned, self.path("s.png"))], 100, 100, shrink_only=True)[0].size,
                         (40, 60))
        with self.assertRaises(TypeError):
            vorlix.fit(self.turned, self.path("x.png"), 30, 30, auto_orient=1)

    def test_with_both_switches_fit_all_and_batch_are_the_librarys_batch(self):
        folder = self.path("photos")
        os.mkdir(folder)
        for n in (1, 3, 6, 8):
            with open(os.path.join(folder, f"o{n}.jpg"), "wb") as f:
                f.write(with_orientation(self.read(self.plain), n))
        self.assertEqual(vorlix._loader.library().vorlix_batch(os.fsencode(folder), os.fsencode(self.path("lib")), 30, 30), 4)
        os.mkdir(self.path("both"))
        outcomes = vorlix.fit_all(vorlix.batch_pairs(folder, self.path("both")), 30, 30, auto_orient=False,
                                  library_decode=True)
        self.assertEqual([o.error for o in outcomes], [None] * 4)
        self.assertEqual(vorlix.batch(folder, self.path("batch"), 30, 30, auto_orient=False, library_decode=True), 4)
        for name in sorted(os.listdir(self.path("lib"))):
            for written in ("both", "batch"):
                self.assertEqual(self.read(os.path.join(self.path(written), name)),
                                 self.read(os.path.join(self.path("lib"), name)), (written, name))

    def test_batch_writes_what_fit_all_of_batch_pairs_writes(self):
        # Turned photos among files the library's batch rules take, skip or
        # fail: the same count, names and bytes, every JPEG upright.
        folder = self.path("photos")
        os.mkdir(folder)
        for n in (1, 6, 8):
            with open(os.path.join(folder, f"o{n}.JPG"), "wb") as f:
                f.write(with_orientation(self.read(self.plain), n))
        shutil.copy(self.path("plain.png"), os.path.join(folder, "plain.png"))
        shutil.copy(self.turned, os.path.join(folder, ".hidden.jpg"))
        shutil.copy(self.turned, os.path.join(folder, "notes.txt"))
        shutil.copy(self.path("plain.png"), os.path.join(folder, "fifo.png"))
        os.mkdir(os.path.join(folder, "folder.png"))
        with open(os.path.join(folder, "cut.jpg"), "wb") as f:
            f.write(self.read(self.turned)[:400])
        if ORIENTATIONS and os.path.isdir(ORIENTATIONS):
            os.symlink(os.path.join(ORIENTATIONS, "Portrait_6.jpg"), os.path.join(folder, "Portrait_6.jpg"))
        os.mkdir(self.path("batch"))
        os.mkfifo(self.path("batch/fifo.png"))  # an output the batch skips rather than waits on
        count = vorlix.batch(folder, self.path("batch"), 320, 320, quality=70)
        outcomes = vorlix.fit_all(vorlix.batch_pairs(folder, self.path("all")), 320, 320, quality=70)
        written = sorted(os.path.basename(o.output) for o in outcomes if o.error is None)
        self.assertEqual(count, len(written) - 1)
        self.assertEqual(sorted(os.listdir(self.path("batch"))), sorted(os.listdir(self.path("all"))))
        written.remove("fifo.png")
        self.assertTrue({"o1.JPG", "o6.JPG", "o8.JPG", "plain.png"} <= set(written), written)
        self.assertNotIn("cut.jpg", os.listdir(self.path("batch")))
        for name in written:
            self.assertEqual(self.read(self.path(f"batch/{name}")), self.read(self.path(f"all/{name}")), name)
        self.assertEqual([vorlix.info(self.path(f"batch/{name}"))["width"] for name in ("o1.JPG", "o6.JPG")],
                         [320, 213])
        if "Portrait_6.jpg" in written:
            report = vorlix.info(self.path("batch/Portrait_6.jpg"))
            self.assertEqual((report["width"], report["height"]), (213, 320))
        # A batch that cannot start says why, as the library's does.
        for args, message in (((folder, self.path("x"), 0, 5), "Invalid batch bounds: 0x5 (must be > 0)"),
                              (("", self.path("x"), 5, 5), "Input directory is NULL or empty"),
                              ((folder, "", 5, 5), "Output directory is NULL or empty")):
            with self.subTest(message):
                with self.assertRaises(vorlix.VorlixError) as caught:
                    vorlix.batch(*args)
                self.assertEqual(str(caught.exception), message)
                lib = vorlix._loader.library()
                self.assertEqual(lib.vorlix_batch(*(os.fsencode(a) if isinstance(a, str) else a for a in args)), -1)
                self.assertEqual(lib.vorlix_last_error().decode(), message)

    def test_quality_and_filter_reach_the_pictures_the_intake_writes_itself(self):
        # A turned JPEG is resampled and (to .jpg) encoded by the intake, which
        # takes every way of setting them: set_*(), settings(), per call, reset().
        def written(name, **kw):
            out = self.path(name)
            self.assertEqual(tuple(vorlix.fit(self.turned, out, 30, 30, **kw)), (20, 30))
            return self.read(out)
        default_jpg, default_bmp = written("d.jpg"), written("d.bmp")
        for how in ("set", "settings", "call"):
            with self.subTest(how):
                if how == "set":
                    vorlix.set_quality(10)
                    low = written("low.jpg")
                    vorlix.set_filter("point")
                    point = written("point.bmp")
                    vorlix.reset()
                elif how == "settings":
                    with vorlix.settings(quality=10, filter="point"):
                        low, point = written("low.jpg"), written("point.bmp")
                else:
                    low, point = written("low.jpg", quality=10), written("point.bmp", filter="point")
                self.assertLess(len(low), len(default_jpg))
                self.assertNotEqual(point, default_bmp)
                self.assertEqual(written("again.jpg"), default_jpg)
                self.assertEqual(written("again.bmp"), default_bmp)

    @unittest.skipIf(os.environ.get("VORLIX_CHECKED_BUILD") == "sanitizer",
                     "a second copy of the library in one process needs static TLS room that the sanitizers' "
                     "runtime leaves none of")
    def test_settings_reach_the_output_after_loading_a_second_library_file(self):
        # In a fresh interpreter: the intake is linked to the first
        # libvorlix.so.0 loaded there, whatever load() is given later.
        code = textwrap.dedent("""
            import json, os, shutil, sys, vorlix
            source, folder, kind = sys.argv[1:4]
            def written(name):
                with open(os.path.join(folder, name), "rb") as f:
                    return f.read()
            vorlix.set_quality(95)
            vorlix.set_filter("point")
            vorlix.fit(source, os.path.join(folder, "first-95.jpg"), 30, 30)
            vorlix.set_quality(10)
            vorlix.set_filter("catmullrom")
            second = os.path.join(folder, kind, "libvorlix.so.0")
            os.mkdir(os.path.dirname(second))
            shutil.copy(vorlix._loader.library_file(), second)
            if kind == "other":  # another build: the same code with one more byte
                with open(second, "ab") as f:
                    f.write(b"\\0")
            vorlix.load(second)
            vorlix.set_quality(95)
            vorlix.set_filter("point")
            size = vorlix.fit(source, os.path.join(folder, "second.jpg"), 30, 30)
            with vorlix.settings(quality=10):
                vorlix.fit(source, os.path.join(folder, "second-10.jpg"), 30, 30)
            vorlix.reset()
            vorlix.fit(source, os.path.join(folder, "second-reset.jpg"), 30, 30)
            print(json.dumps({"size": size, "features": vorlix.features(),
                              "as_first": written("second.jpg") == written("first-95.jpg"),
                              "quality_per_call": written("second-10.jpg") != written("second.jpg")}))
        """)
        for kind, size, photo_intake in (("copy", [20, 30], True), ("other", [30, 20], False)):
            with self.subTest(kind):
                folder = self.path(kind)
                os.mkdir(folder)
                result = subprocess.run([sys.executable, "-c", code, self.turned, folder, kind],
                                        capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, 0, result.stderr)
                got = json.loads(result.stdout)
                self.assertEqual((got["size"], got["features"]["photo_intake"], got["quality_per_call"]),
                                 (size, photo_intake, True), got)
                if photo_intake:
                    self.assertTrue(got["as_first"], "the second file's settings did not reach the output")
                    reference = self.path("reference.jpg")
                    vorlix.fit(self.turned, reference, 30, 30)  # the defaults, upright
                    self.assertEqual(self.read(os.path.join(folder, "second-reset.jpg")), self.read(reference))
                else:
                    # Every call is the loaded library's own, and features() says why.
                    self.assertRegex(got["features"]["photo_intake_missing"],
                                     r"^the photo intake is linked to the libvorlix loaded first \(.*\), which is "
                                     r"not the file loaded now \(.*/other/libvorlix.so.0\)$")
                    reference = self.path("reference.jpg")
                    with vorlix.settings(quality=95, filter="point"):
                        library_fit(self.turned, reference, 30, 30)
                    self.assertEqual(self.read(os.path.join(folder, "second.jpg")), self.read(reference))

    def test_leaving_fit_iter_leaves_nothing_in_tmpdir(self):
        # With library_decode a turned JPEG is staged for most of its time;
        # leaving the loop after two outcomes must end the workers cleanly
        # and at once, each file in flight finished or given up, nothing of
        # it left behind. Both ways of leaving: close(), and the generator
        # dropped.
        photo = self.path("big.png")
        write_flat_png(photo, 2400, 1600, 3)
        big = self.path("big.jpg")
        vorlix.exact(photo, big, 2400, 1600)
        with open(big, "rb") as f:
            turned = with_orientation(f.read(), 6)
        with open(big, "wb") as f:
            f.write(turned)
        tmp = self.path("tmp")
        os.mkdir(tmp)
        previous = os.environ.get("TMPDIR")
        os.environ["TMPDIR"] = tmp
        self.addCleanup(os.environ.__setitem__, "TMPDIR", previous) if previous is not None else \
            self.addCleanup(os.environ.pop, "TMPDIR", None)
        for leaving in ("close", "drop"):
            with self.subTest(leaving):
                for name in os.listdir(tmp):  # what an earlier case left
                    shutil.rmtree(os.path.join(tmp, name))
                pairs = [(big, self.path(f"{leaving}-{n}.jpg")) for n in range(60)]
                outcomes = vorlix.fit_iter(pairs, 200, 200, library_decode=True)
                for outcome in itertools.islice(outcomes, 2):
                    self.assertEqual((outcome.size, outcome.error), ((133, 200), None))
                start = time.monotonic()
                if leaving == "close":
                    outcomes.close()
                else:
                    del outcomes
                    gc.collect()
                took = time.monotonic() - start
                self.assertEqual(os.listdir(tmp), [])
                self.assertLess(took, 10)
                print(f"left the loop in {took:.2f} s", file=sys.stderr)
                for name in os.listdir(self.dir):
                    self.assertFalse(name.startswith("."), name)  # no staged output either

    def test_info_names_the_orientation_after_the_librarys_fields(self):
        report = vorlix.info(self.turned)
        self.assertEqual(list(report), ["width", "height", "format", "file_size", "orientation"])
        self.assertEqual((report["width"], report["orientation"]), (60, 6))
        self.assertNotIn("orientation", vorlix.info(self.plain))

    def test_the_packages_own_size_rules_are_the_intakes(self):
        # Without the intake the package works sizes out with its own copy
        # of the rules; it must give what the hosts' one copy gives.
        from vorlix import _loader, _sizes
        vorlix.info(self.plain)  # loads the library and looks for the intake
        intake = _loader.loaded_intake()
        self.assertIsNotNone(intake)
        sources = [(1, 1), (3, 2), (25, 25), (60, 40), (3709, 5563), (5563, 3709), (65535, 1), (7, 32767)]
        boxes = [(1, 1), (2, 3), (100, 100), (800, 600), (600, 800), (32767, 1), (257, 193)]
        for source in sources:
            for box in boxes:
                with self.subTest(source=source, box=box):
                    self.assertEqual(_sizes._own_fitted_size(source, *box),
                                     intake.target_size(_intake.FIT, box[0], box[1], source))
            for percent in (1, 33, 50, 58, 99, 100, 150, 1000):
                ruled = intake.target_size(_intake.PERCENT, percent, 0, source)
                if ruled is not None:  # the library refuses some enlargements as too large
                    with self.subTest(source=source, percent=percent):
                        self.assertEqual(_sizes._own_percent_size(source, percent), ruled)

    @unittest.skipUnless(os.path.isdir(CORPUS), f"no corpus at {CORPUS!r}")
    def test_info_reports_what_fit_resizes_and_reads_a_stream_once(self):
        # Arithmetic coding: the library's report cannot read it, the intake can.
        arithmetic = os.path.join(CORPUS, "formats", "jpeg", "testimgari.jpg")
        self.assertEqual(vorlix.info(arithmetic),
                         {"width": 227, "height": 149, "format": "jpeg", "file_size": os.path.getsize(arithmetic)})
        self.assertEqual(vorlix.fit(arithmetic, self.path("ari.png"), 100, 100), (100, 66))
        read, write = os.pipe()
        with open(self.turned, "rb") as f:
            data = f.read()
        feeder = threading.Thread(target=lambda: (os.write(write, data), os.close(write)))
        feeder.start()
        try:
            report = vorlix.info(f"/dev/fd/{read}")
        finally:
            feeder.join()
            os.close(read)
        self.assertEqual((report["width"], report["orientation"]), (60, 6))

    def test_a_cut_jpeg_fails_with_its_reason_and_writes_nothing(self):
        cut = self.path("cut.jpg")
        with open(cut, "wb") as f:
            f.write(self.read(self.turned)[:400])
        with self.assertRaises(vorlix.VorlixError) as caught:
            vorlix.fit(cut, self.path("out.png"), 30, 30)
        self.assertEqual(str(caught.exception), f"Failed to load image '{cut}': file is truncated")
        self.assertFalse(os.path.exists(self.path("out.png")))

    @unittest.skipUnless(os.path.isdir(ORIENTATIONS), f"no corpus at {CORPUS!r}")
    def test_the_corpus_orientations_give_equal_upright_thumbnails(self):
        first = self.path("first.bmp")
        vorlix.thumbnail(os.path.join(ORIENTATIONS, "Landscape_1.jpg"), first, 200)
        for n in range(9):
            with self.subTest(landscape=n):
                out = self.path(f"L{n}.bmp")
                self.assertEqual(vorlix.thumbnail(os.path.join(ORIENTATIONS, f"Landscape_{n}.jpg"), out, 200),
                                 (200, 133))
                self.assertGreater(psnr(out, first), 25)  # each file also draws its number
        for n in (2, 3, 4):
            out = self.path(f"K{n}.bmp")
            vorlix.thumbnail(os.path.join(ORIENTATIONS, f"Landscape_{n}.jpg"), out, 200, auto_orient=False)
            self.assertLess(psnr(out, first), 15, n)
        self.assertEqual(vorlix.thumbnail(os.path.join(ORIENTATIONS, "Portrait_6.jpg"), self.path("p.bmp"), 200),
                         (133, 200))


if __name__ == "__main__":
    unittest.main()
