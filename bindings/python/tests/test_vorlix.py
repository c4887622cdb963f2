"""The Python binding against the built library (VORLIX_LIBRARY names it)."""

import ctypes.util
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib

import vorlix


def write_png(path, width, height, channels, pixel):
    """A PNG made with the standard library; pixel(x, y) gives a tuple of
    `channels` 8-bit samples."""
    colour_type = {1: 0, 2: 4, 3: 2, 4: 6}[channels]
    rows = b"".join(
        b"\0" + bytes(v for x in range(width) for v in pixel(x, y)) for y in range(height))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def photo(x, y):
    return ((x * 37 + y * 11) % 256, (x * y * 7) % 256, (255 - y * 23) % 256)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", head[16:24])


def bmp_grey_row(path):
    """The first colour sample of each pixel of a one-row 24-bit BMP."""
    with open(path, "rb") as f:
        data = f.read()
    offset, = struct.unpack("<I", data[10:14])
    width, = struct.unpack("<i", data[18:22])
    return [data[offset + 3 * x] for x in range(width)]


class Case(unittest.TestCase):
    def setUp(self):
        vorlix.reset()
        self.dir = tempfile.mkdtemp(prefix="vorlix-py-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.src = os.path.join(self.dir, "in.png")
        write_png(self.src, 40, 20, 3, photo)

    def path(self, name):
        return os.path.join(self.dir, name)


class Operations(Case):
    def test_each_operation_writes_the_size_it_names(self):
        cases = [
            (vorlix.exact, (7, 5), "exact.png", (7, 5)),
            (vorlix.fit, (10, 10), "fit.png", (10, 5)),
            (vorlix.fit, (100, 100), "enlarged.png", (100, 50)),
            (vorlix.percent, (50,), "percent.png", (20, 10)),
            (vorlix.thumbnail, (8,), "thumb.png", (8, 4)),
        ]
        for function, args, name, size in cases:
            with self.subTest(function=function.__name__, args=args):
                self.assertIsNone(function(self.src, self.path(name), *args))
                self.assertEqual(png_size(self.path(name)), size)

    def test_batch_returns_the_count_of_files_written(self):
        src, dst = self.path("src"), self.path("dst")
        os.mkdir(src)
        write_png(os.path.join(src, "a.png"), 30, 10, 3, photo)
        write_png(os.path.join(src, "B.PNG"), 10, 30, 1, lambda x, y: (x * 20,))
        with open(os.path.join(src, "notes.txt"), "w") as f:
            f.write("not an image")
        self.assertEqual(vorlix.batch(src, dst, 6, 6), 2)
        self.assertEqual(png_size(os.path.join(dst, "a.png")), (6, 2))
        self.assertEqual(png_size(os.path.join(dst, "B.PNG")), (2, 6))
        self.assertEqual(sorted(os.listdir(dst)), ["B.PNG", "a.png"])

    def test_info_returns_a_dict(self):
        write_png(self.path("rgba.jpg"), 5, 3, 4, lambda x, y: (x, y, 0, 128))
        self.assertEqual(vorlix.info(self.src), {
            "width": 40, "height": 20, "format": "png",
            "file_size": os.path.getsize(self.src)})
        # The signature decides over the name.
        self.assertEqual(vorlix.info(self.path("rgba.jpg"))["format"], "png")


def written_channels(path):
    """The channel count a written file stores, read from its header."""
    with open(path, "rb") as f:
        data = f.read()
    if data.startswith(b"\x89PNG"):
        return {0: 1, 4: 2, 2: 3, 6: 4}[data[25]]
    if data.startswith(b"BM"):
        bits, = struct.unpack("<H", data[28:30])
        return bits // 8
    if data.startswith(b"\xff\xd8"):
        for marker in (b"\xff\xc0", b"\xff\xc2"):
            at = data.find(marker)
            if at >= 0:
                return data[at + 9]
        raise AssertionError(f"{path}: no frame header")
    return data[16] // 8  # TGA: bits per pixel


class Channels(Case):
    def test_each_format_stores_the_channels_it_can(self):
        # PNG and TGA keep every layout; BMP has 24-bit RGB and 32-bit RGBA
        # only; JPEG always has three colour components and no alpha.
        stored = {
            "png": {1: 1, 2: 2, 3: 3, 4: 4},
            "tga": {1: 1, 2: 2, 3: 3, 4: 4},
            "bmp": {1: 3, 2: 3, 3: 3, 4: 4},
            "jpg": {1: 3, 2: 3, 3: 3, 4: 3},
        }
        for channels in (1, 2, 3, 4):
            source = self.path(f"in-{channels}.png")
            write_png(source, 6, 4, channels,
                      lambda x, y: tuple((x * 40 + y * 9 + c * 70) % 256 for c in range(channels)))
            for extension, kept in stored.items():
                with self.subTest(channels=channels, extension=extension):
                    out = self.path(f"out-{channels}.{extension}")
                    vorlix.exact(source, out, 3, 2)
                    self.assertEqual(written_channels(out), kept[channels])


class Failures(Case):
    def test_failures_raise_with_the_library_message(self):
        missing = self.path("missing.png")
        out = self.path("out.png")
        cases = [
            (lambda: vorlix.exact(missing, out, 5, 5), f"Failed to load image '{missing}': can't fopen"),
            (lambda: vorlix.fit(missing, out, 5, 5), f"Failed to inspect or load image '{missing}': can't fopen"),
            (lambda: vorlix.exact(self.src, out, 0, 5), "Invalid target dimensions: 0x5 (must be > 0)"),
            (lambda: vorlix.percent(self.src, "", 50), "Output path is NULL or empty"),
            (lambda: vorlix.thumbnail(self.src, out, -1), "Invalid thumbnail size: -1 (must be > 0)"),
            (lambda: vorlix.exact(self.src, self.path("no/dir/x.bmp"), 5, 5),
             f"Failed to write BMP output: {self.path('no/dir/x.bmp')}"),
            (lambda: vorlix.batch(self.path("absent"), self.path("dst"), 5, 5),
             f"Failed to open input directory: {self.path('absent')} (No such file or directory)"),
            (lambda: vorlix.info(missing), f"Failed to stat file: {missing}"),
        ]
        for call, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(vorlix.VorlixError) as caught:
                    call()
                self.assertEqual(str(caught.exception), message)
        self.assertFalse(os.path.exists(out))

    def test_arguments_python_cannot_pass_to_c_are_refused_before_the_call(self):
        out = self.path("out.png")
        cases = [
            (lambda: vorlix.exact(self.src, out, 2 ** 31, 5), OverflowError),
            (lambda: vorlix.exact(self.src, out, "5", 5), TypeError),
            (lambda: vorlix.exact(self.src, out, 5.0, 5), TypeError),
            (lambda: vorlix.exact(self.src, out, True, 5), TypeError),
            (lambda: vorlix.exact(self.src, 42, 5, 5), TypeError),
            (lambda: vorlix.exact(self.src + "\0x", out, 5, 5), ValueError),
            (lambda: vorlix.set_filter(4), ValueError),
            (lambda: vorlix.set_filter(True), TypeError),
            (lambda: vorlix.set_filter(2.0), TypeError),
            (lambda: vorlix.set_filter("2"), TypeError),
            (lambda: vorlix.set_filter(2 ** 31), OverflowError),
            (lambda: vorlix.set_quality(True), TypeError),
            (lambda: vorlix.set_quality(50.0), TypeError),
            (lambda: vorlix.set_quality(0), ValueError),
            (lambda: vorlix.set_quality(101), ValueError),
        ]
        for call, error in cases:
            with self.subTest(error=error):
                self.assertRaises(error, call)
        self.assertFalse(os.path.exists(out))

    def test_int_like_numbers_are_accepted(self):
        # Anything operator.index takes (numpy integers, for one) is a whole number.
        class Whole:
            def __init__(self, value):
                self.value = value

            def __index__(self):
                return self.value

        vorlix.exact(self.src, self.path("out.png"), Whole(7), Whole(5))
        self.assertEqual(png_size(self.path("out.png")), (7, 5))
        vorlix.set_quality(Whole(40))
        vorlix.set_filter(Whole(int(vorlix.Filter.LANCZOS3)))


class Paths(Case):
    def test_str_bytes_and_pathlike_name_the_same_file(self):
        cases = [
            ("str", self.src, self.path("as-str.png")),
            ("bytes", os.fsencode(self.src), os.fsencode(self.path("as-bytes.png"))),
            ("PathLike", pathlib.Path(self.src), pathlib.Path(self.dir) / "as-path.png"),
        ]
        for kind, src, dst in cases:
            with self.subTest(kind=kind):
                vorlix.fit(src, dst, 10, 10)
                self.assertEqual(png_size(dst), (10, 5))
                self.assertEqual(vorlix.info(dst)["width"], 10)

    def test_names_use_the_file_system_encoding(self):
        if sys.getfilesystemencoding().lower() not in ("utf-8", "utf8"):
            self.skipTest("needs a UTF-8 file system encoding")
        accented = self.path("café.png")
        vorlix.exact(self.src, accented, 4, 4)
        self.assertIn("café.png".encode(), os.listdir(os.fsencode(self.dir)))
        # A name that is not valid UTF-8 round-trips through str as os does it.
        raw = os.fsencode(self.dir) + b"/\xff.png"
        vorlix.exact(self.src, raw, 3, 3)
        self.assertEqual(vorlix.info(os.fsdecode(raw))["width"], 3)
        with self.assertRaises(vorlix.VorlixError) as caught:
            vorlix.info(self.path("absent-é.png"))
        self.assertEqual(str(caught.exception), "Failed to stat file: " + self.path("absent-é.png"))

    def test_a_path_in_a_message_names_the_same_file(self):
        # The message quotes the name byte for byte; decoded as os decodes
        # names, the path taken from it encodes back to those bytes.
        raw = os.fsencode(self.dir) + b"/\xff-late.png"
        prefix = "Failed to stat file: "
        with self.assertRaises(vorlix.VorlixError) as caught:
            vorlix.info(raw)
        message = str(caught.exception)
        self.assertTrue(message.startswith(prefix), message)
        named = message[len(prefix):]
        self.assertEqual(os.fsencode(named), raw)
        vorlix.exact(self.src, raw, 6, 2)
        self.assertEqual(vorlix.info(named)["width"], 6)


class Settings(Case):
    def setUp(self):
        super().setUp()
        self.edge = self.path("edge.png")
        write_png(self.edge, 2, 1, 1, lambda x, y: (255 * x,))

    def enlarged_row(self):
        out = self.path("row.bmp")
        vorlix.exact(self.edge, out, 4, 1)
        return bmp_grey_row(out)

    def test_filter_reaches_the_resampler(self):
        vorlix.set_filter(vorlix.Filter.POINT)
        self.assertEqual(self.enlarged_row(), [0, 0, 255, 255])
        vorlix.set_filter(vorlix.Filter.TRIANGLE)
        smooth = self.enlarged_row()
        self.assertEqual(smooth[0], 0)
        self.assertTrue(0 < smooth[1] < smooth[2] < 255, smooth)
        vorlix.set_filter(0)  # a plain code is accepted too
        self.assertEqual(self.enlarged_row(), [0, 0, 255, 255])
        vorlix.reset()
        self.assertNotEqual(self.enlarged_row(), [0, 0, 255, 255])

    def test_quality_reaches_the_encoder(self):
        sizes = {}
        for quality in (10, 95):
            vorlix.set_quality(quality)
            out = self.path(f"q{quality}.jpg")
            vorlix.exact(self.src, out, 80, 40)
            sizes[quality] = os.path.getsize(out)
        self.assertLess(sizes[10], sizes[95])


class Threads(Case):
    def test_each_thread_gets_its_own_report_and_message(self):
        # The report and the message live in buffers the whole process shares.
        # Threads read reports of files of different sizes or fail on
        # different files, for a fixed time with frequent thread switches:
        # without the binding's lock some get another thread's result.
        cases = []

        def report(path):
            result = vorlix.info(path)
            return result["width"], result["height"]

        def message(call, *args):
            try:
                call(*args)
            except vorlix.VorlixError as e:
                return str(e)
            return "no error"

        for n in range(4):
            sized, missing, absent = (self.path(f"{kind}-{n}.png") for kind in ("sized", "missing", "absent"))
            write_png(sized, 3 + n, 12 - n, 3, photo)
            cases.append(((report, sized), (3 + n, 12 - n)))
            cases.append(((message, vorlix.exact, missing, self.path(f"out-{n}.png"), 5, 5),
                          f"Failed to load image '{missing}': can't fopen"))
            cases.append(((message, vorlix.info, absent), f"Failed to stat file: {absent}"))

        wrong, rounds = [], [0] * len(cases)
        deadline = time.monotonic() + 1.5

        def work(index, call, expected):
            while time.monotonic() < deadline:
                try:
                    got = call[0](*call[1:])
                except Exception as e:  # a report lost to another thread's failure, say
                    got = repr(e)
                if got != expected:
                    wrong.append((expected, got))
                rounds[index] += 1

        interval = sys.getswitchinterval()
        sys.setswitchinterval(1e-5)
        self.addCleanup(sys.setswitchinterval, interval)
        threads = [threading.Thread(target=work, args=(i, call, expected))
                   for i, (call, expected) in enumerate(cases)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertNotIn(0, rounds)
        self.assertEqual(wrong[:5], [], f"{len(wrong)} wrong results in {sum(rounds)} calls")


class Loading(Case):
    """Where the binding finds the library, each tried in a fresh interpreter."""

    def run_python(self, code, env):
        env = dict(env, PYTHONDONTWRITEBYTECODE="1")
        return subprocess.run([sys.executable, "-c", code], env=env, cwd=self.dir, capture_output=True, text=True,
                              timeout=60)

    def setUp(self):
        super().setUp()
        self.library = os.environ["VORLIX_LIBRARY"]
        self.package = os.path.dirname(os.path.abspath(vorlix.__file__))
        self.clean_env = {k: v for k, v in os.environ.items()
                          if k not in ("VORLIX_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH")}
        self.report = f"import vorlix; print(vorlix.info({self.src!r})['width'])"

    def test_explicit_path(self):
        vorlix.load(self.library)
        self.assertEqual(vorlix.info(self.src)["height"], 20)
        with self.assertRaises(OSError):
            vorlix.load(self.path("libvorlix.so.0"))

    def test_library_next_to_the_package(self):
        copy = os.path.join(self.dir, "site", "vorlix")
        shutil.copytree(self.package, copy, ignore=shutil.ignore_patterns("__pycache__"))
        shutil.copy(self.library, os.path.join(copy, "libvorlix.so.0"))
        result = self.run_python(self.report, dict(self.clean_env, PYTHONPATH=os.path.dirname(copy)))
        self.assertEqual((result.returncode, result.stdout), (0, "40\n"), result.stderr)

    def test_system_loader(self):
        libdir = os.path.join(self.dir, "lib")
        os.mkdir(libdir)
        shutil.copy(self.library, os.path.join(libdir, "libvorlix.so.0"))
        env = dict(self.clean_env, PYTHONPATH=os.path.dirname(self.package))
        result = self.run_python(self.report, dict(env, LD_LIBRARY_PATH=libdir))
        self.assertEqual((result.returncode, result.stdout), (0, "40\n"), result.stderr)

    def test_no_library_anywhere_is_an_oserror(self):
        # Only meaningful where the system has no vorlix of its own: one
        # installed in any folder the loader searches would be found.
        if ctypes.util.find_library("vorlix"):
            self.skipTest("a libvorlix is installed on this system")
        env = dict(self.clean_env, PYTHONPATH=os.path.dirname(self.package))
        result = self.run_python(self.report, env)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("cannot load libvorlix", result.stderr)


if __name__ == "__main__":
    unittest.main()
