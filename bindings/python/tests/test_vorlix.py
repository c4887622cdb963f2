"""The Python binding against the built library (VORLIX_LIBRARY names it)."""

import ast
import concurrent.futures
import concurrent.futures.process
import ctypes.util
import errno
import inspect
import multiprocessing
import os
import pathlib
import pickle
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest
import unittest.mock

import vorlix
from helpers import (Case, bmp_grey_row, corpus_dir, fed_fifo, fed_pipe, in_child, photo, png_size, private_tmpfs,
                     write_flat_png, write_png, written_channels)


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
                self.assertEqual(function(self.src, self.path(name), *args), size)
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
            (lambda: vorlix.exact(missing, out, 5, 5),
             f"Failed to load image '{missing}': can't fopen: No such file or directory"),
            (lambda: vorlix.fit(missing, out, 5, 5),
             f"Failed to inspect or load image '{missing}': can't fopen: No such file or directory"),
            (lambda: vorlix.exact(self.src, out, 0, 5), "Invalid target dimensions: 0x5 (must be > 0)"),
            (lambda: vorlix.percent(self.src, "", 50), "Output path is NULL or empty"),
            (lambda: vorlix.thumbnail(self.src, out, -1), "Invalid thumbnail size: -1 (must be > 0)"),
            (lambda: vorlix.exact(self.src, self.path("no/dir/x.bmp"), 5, 5),
             f"Failed to write BMP output: {self.path('no/dir/x.bmp')}: No such file or directory"),
            (lambda: vorlix.batch(self.path("absent"), self.path("dst"), 5, 5),
             f"Failed to open input directory: {self.path('absent')} (No such file or directory)"),
            (lambda: vorlix.info(missing), f"Failed to stat file: {missing}: No such file or directory"),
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
            (lambda: vorlix.set_filter("2"), ValueError),  # not a filter's name
            (lambda: vorlix.set_filter("lanczos"), ValueError),
            (lambda: vorlix.set_filter(b"point"), TypeError),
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
        self.assertEqual(str(caught.exception), f"Failed to stat file: {self.path('absent-é.png')}: No such file or directory")
        self.assertEqual(caught.exception.filename, self.path("absent-é.png"))

    def test_a_path_in_a_message_names_the_same_file(self):
        # The message quotes the name byte for byte; decoded as os decodes
        # names, the path taken from it encodes back to those bytes.
        raw = os.fsencode(self.dir) + b"/\xff-late.png"
        prefix = "Failed to stat file: "
        with self.assertRaises(vorlix.VorlixError) as caught:
            vorlix.info(raw)
        message = caught.exception.message  # the library's, without the reason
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
                return e.message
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

        self.race(1e-5, [(work, (i, call, expected)) for i, (call, expected) in enumerate(cases)])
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
        # The library this run uses: VORLIX_LIBRARY's, or the one an installed
        # package bundles.
        self.library = vorlix._loader.library_file()
        self.assertTrue(self.library and os.path.isfile(self.library), self.library)
        # The package's Python files alone, so that only what a test adds can
        # be found next to them.
        package = os.path.dirname(os.path.abspath(vorlix.__file__))
        self.site = os.path.join(self.dir, "site")
        self.package = os.path.join(self.site, "vorlix")
        shutil.copytree(package, self.package,
                        ignore=shutil.ignore_patterns("__pycache__", "libvorlix*"))
        self.clean_env = {k: v for k, v in os.environ.items()
                          if k not in ("VORLIX_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH")}
        self.site_env = dict(self.clean_env, PYTHONPATH=self.site)
        self.report = f"import vorlix; print(vorlix.info({self.src!r})['width'])"

    def test_explicit_path(self):
        vorlix.load(self.library)
        self.assertEqual(vorlix.info(self.src)["height"], 20)
        with self.assertRaises(OSError):
            vorlix.load(self.path("libvorlix.so.0"))

    def test_library_next_to_the_package(self):
        shutil.copy(self.library, os.path.join(self.package, "libvorlix.so.0"))
        result = self.run_python(self.report, self.site_env)
        self.assertEqual((result.returncode, result.stdout), (0, "40\n"), result.stderr)

    def test_the_environment_comes_before_the_bundled_library(self):
        # A file that is no library where the package's would be: VORLIX_LIBRARY
        # must win, or the import fails.
        with open(os.path.join(self.package, "libvorlix.so.0"), "w") as f:
            f.write("not a library")
        result = self.run_python(self.report, dict(self.site_env, VORLIX_LIBRARY=self.library))
        self.assertEqual((result.returncode, result.stdout), (0, "40\n"), result.stderr)

    def test_system_loader(self):
        libdir = os.path.join(self.dir, "lib")
        os.mkdir(libdir)
        shutil.copy(self.library, os.path.join(libdir, "libvorlix.so.0"))
        result = self.run_python(self.report, dict(self.site_env, LD_LIBRARY_PATH=libdir))
        self.assertEqual((result.returncode, result.stdout), (0, "40\n"), result.stderr)

    def test_a_library_not_found_says_what_was_tried_and_how_to_fix_it(self):
        missing = self.path("nowhere/libvorlix.so.0")
        cases = [
            ("VORLIX_LIBRARY", dict(self.site_env, VORLIX_LIBRARY=missing), self.report,
             [f"VORLIX_LIBRARY: {missing}: cannot open shared object file",
              "unset VORLIX_LIBRARY to use the bundled library"]),
            ("load(path)", self.site_env, f"import vorlix; vorlix.load({missing!r})",
             [f"the path given to load(): {missing}: cannot open shared object file"]),
            ("search", self.site_env, self.report,
             [f"no libvorlix.so.0 bundled in {self.package}",
              "the system's loader (ldconfig, LD_LIBRARY_PATH): libvorlix.so.0: cannot open shared object file"]),
        ]
        fixes = ["set VORLIX_LIBRARY to the path of libvorlix.so.0", "call vorlix.load(path)",
                 "install the package, which bundles the library", "pip install"]
        for name, env, code, tried in cases:
            with self.subTest(name):
                # One installed in any folder the loader searches would be found.
                if name == "search" and ctypes.util.find_library("vorlix"):
                    self.skipTest("a libvorlix is installed on this system")
                result = self.run_python(code, env)
                self.assertNotEqual(result.returncode, 0)
                last = result.stderr.strip().splitlines()[-1]
                self.assertTrue(last.startswith("OSError: cannot load libvorlix: tried "), last)
                for text in tried + fixes:
                    self.assertIn(text, last)

    def test_version_is_the_headers(self):
        header = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, os.pardir,
                              "include", "vorlix.h")
        with open(header) as f:
            numbers = dict(re.findall(r"^#define VORLIX_VERSION_(MAJOR|MINOR|PATCH) (\d+)$", f.read(), re.M))
        self.assertEqual(vorlix.__version__, "{MAJOR}.{MINOR}.{PATCH}".format(**numbers))

    def test_stream_bound_is_the_headers(self):
        # The package holds a stream itself before the library sees it, and
        # must refuse one at the library's own bound.
        header = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, os.pardir,
                              "include", "vorlix.h")
        with open(header) as f:
            bound = re.search(r"^#define VORLIX_MAX_STREAM_BYTES (\d+)LL$", f.read(), re.M)
        self.assertIsNotNone(bound)
        self.assertEqual(vorlix._limits._STREAM_BOUND, int(bound.group(1)))


    def test_path_bound_and_extensions_are_the_librarys(self):
        # The package leaves out the pairs whose joined path the library's
        # batch would skip, and refuses the output names it would write as
        # PNG under its fallback message: both read from the library's source.
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, os.pardir, "src")
        with open(os.path.join(source, "derived.cpp")) as f:
            buffer = re.search(r"^using PathBuffer = char\[(\d+)\];$", f.read(), re.M)
        self.assertIsNotNone(buffer)
        self.assertEqual(vorlix._limits._PATH_BUFFER, int(buffer.group(1)))
        with open(os.path.join(source, "output.cpp")) as f:
            table = re.search(r"^constexpr FormatRow kFormats\[\] = \{$(.*?)^\};$", f.read(), re.M | re.S)
        self.assertIsNotNone(table)
        extensions = re.findall(r'"(\.[a-z]+)"', table.group(1))
        self.assertEqual(vorlix._limits._WRITABLE, tuple(e.encode() for e in extensions))

    def test_the_modules_import_one_way(self):
        # __init__ on top, re-exporting; no module imports it or, through
        # others, itself.
        package = os.path.dirname(os.path.abspath(vorlix.__file__))
        modules = {name[:-3] for name in os.listdir(package) if name.endswith(".py")}
        imports = {}
        for module in modules:
            with open(os.path.join(package, module + ".py")) as f:
                tree = ast.parse(f.read())
            imports[module] = {node.module or alias.name for node in ast.walk(tree)
                               if isinstance(node, ast.ImportFrom) and node.level == 1 for alias in node.names}
            self.assertTrue(imports[module] <= modules - {"__init__"}, (module, imports[module]))
        done = set()

        def visit(module, path):
            self.assertNotIn(module, path, "a circle: " + " -> ".join(path + [module]))
            if module not in done:
                for imported in imports[module]:
                    visit(imported, path + [module])
                done.add(module)
        for module in sorted(modules):
            visit(module, [])
        self.assertEqual(done, modules)

class Results(Case):
    def test_each_operation_returns_the_size_it_wrote(self):
        # Rounding cases where a different order of operations or a
        # different rounding gives another size; each in another format,
        # since the size is read back from the written file's header.
        cases = [
            ((21, 28), vorlix.fit, (200, 150), "png", (112, 150)),   # 21 * (150/28) is just below 112.5
            ((3000, 4000), vorlix.fit, (200, 150), "jpg", (113, 150)),  # exactly 112.5: rounds up
            ((4000, 3000), vorlix.fit, (800, 800), "bmp", (800, 600)),
            ((10000, 1), vorlix.fit, (100, 100), "tga", (100, 1)),   # the height rounds to 0: raised to 1
            ((100, 50), vorlix.fit, (1000, 1000), "jpeg", (1000, 500)),
            ((25, 25), vorlix.percent, (58,), "png", (15, 15)),      # 25 * 58 / 100 is exactly 14.5
            ((333, 333), vorlix.percent, (50,), "tga", (167, 167)),
            ((10, 10), vorlix.percent, (1,), "bmp", (1, 1)),
            ((7, 3), vorlix.percent, (250,), "jpg", (18, 8)),        # 17.5 and 7.5 round up
            ((640, 480), vorlix.thumbnail, (128,), "jpg", (128, 96)),
            ((3, 700), vorlix.thumbnail, (64,), "png", (1, 64)),
            ((9, 4), vorlix.exact, (5, 11), "tga", (5, 11)),
        ]
        for source_size, operation, args, extension, size in cases:
            with self.subTest(operation=operation.__name__, source=source_size, args=args):
                source = self.path("in-%dx%d.png" % source_size)
                write_flat_png(source, *source_size)
                out = self.path(f"out.{extension}")
                returned = operation(source, out, *args)
                self.assertEqual(returned, size)
                self.assertIsInstance(returned, tuple)
                self.assertEqual((vorlix.info(out)["width"], vorlix.info(out)["height"]), size)

    def test_size_over_its_own_input(self):
        # The output replaces the input, so the source's size must be known
        # before the call.
        write_flat_png(self.path("same.png"), 300, 200)
        self.assertEqual(vorlix.fit(self.path("same.png"), self.path("same.png"), 30, 30), (30, 20))
        self.assertEqual(vorlix.percent(self.path("same.png"), self.path("same.png"), 10), (3, 2))
        self.assertEqual(png_size(self.path("same.png")), (3, 2))


class PerCall(Case):
    """quality= and filter= for one call, and settings() for a block."""

    def setUp(self):
        super().setUp()
        self.edge = self.path("edge.png")
        write_png(self.edge, 5, 1, 1, lambda x, y: (255 * (x % 2),))

    def row(self, **settings):
        out = self.path("row.bmp")
        vorlix.exact(self.edge, out, 13, 1, **settings)
        return bmp_grey_row(out)

    def jpeg(self, **settings):
        out = self.path("photo.jpg")
        vorlix.exact(self.src, out, 80, 40, **settings)
        with open(out, "rb") as f:
            return f.read()

    def rows_by_filter(self):
        rows = {}
        for member in vorlix.Filter:
            vorlix.set_filter(member)
            rows[member] = self.row()
        vorlix.reset()
        self.assertEqual(len(set(map(tuple, rows.values()))), 4, rows)
        return rows

    def test_filter_for_one_call_in_each_spelling(self):
        rows = self.rows_by_filter()
        spellings = [
            (vorlix.Filter.POINT, vorlix.Filter.POINT),
            (1, vorlix.Filter.TRIANGLE),
            ("lanczos3", vorlix.Filter.LANCZOS3),
            ("LANCZOS3", vorlix.Filter.LANCZOS3),
            ("Point", vorlix.Filter.POINT),
            ("catmullrom", vorlix.Filter.CATMULLROM),
        ]
        for module_wide in (vorlix.Filter.TRIANGLE, vorlix.Filter.CATMULLROM):
            vorlix.set_filter(module_wide)
            for given, meant in spellings:
                with self.subTest(module_wide=module_wide, given=given):
                    self.assertEqual(self.row(filter=given), rows[meant])
                    self.assertEqual(self.row(), rows[module_wide], "the module's filter is not back")

    def test_quality_for_one_call(self):
        references = {}
        for quality in (10, 85, 97):
            vorlix.set_quality(quality)
            references[quality] = self.jpeg()
        vorlix.set_quality(97)
        self.assertEqual(self.jpeg(quality=10), references[10])
        self.assertEqual(self.jpeg(), references[97], "the module's quality is not back")
        vorlix.reset()
        self.assertEqual(self.jpeg(), references[85])

    def test_every_operation_takes_both(self):
        rows = self.rows_by_filter()
        os.mkdir(self.path("batch"))
        shutil.copy(self.edge, self.path("batch/o.bmp"))  # batch writes BMP for this name
        operations = [
            (vorlix.exact, (self.edge, self.path("o.bmp"), 13, 1)),
            (vorlix.fit, (self.edge, self.path("o.bmp"), 13, 100)),
            (vorlix.percent, (self.edge, self.path("o.bmp"), 260)),
            (vorlix.thumbnail, (self.edge, self.path("o.bmp"), 13)),
            (vorlix.batch, (self.path("batch"), self.dir, 13, 13)),
        ]
        for operation, args in operations:
            with self.subTest(operation=operation.__name__):
                operation(*args, filter="point", quality=50)
                self.assertEqual(bmp_grey_row(self.path("o.bmp")), rows[vorlix.Filter.POINT])
                self.assertEqual(self.row(), rows[vorlix.Filter.CATMULLROM])

    def test_settings_are_back_after_a_failure(self):
        vorlix.set_filter("triangle")
        rows = {"triangle": self.row()}
        with self.assertRaises(vorlix.VorlixError):
            vorlix.exact(self.path("missing.png"), self.path("o.png"), 3, 3, filter="point", quality=3)
        with self.assertRaises(ZeroDivisionError):
            with vorlix.settings(filter="lanczos3"):
                1 / 0
        self.assertEqual(self.row(), rows["triangle"])

    def test_a_settings_block_holds_for_its_calls_and_ends_with_the_settings_before(self):
        rows = self.rows_by_filter()
        vorlix.set_filter("triangle")
        with vorlix.settings(filter="point"):
            self.assertEqual(self.row(), rows[vorlix.Filter.POINT])
            self.assertEqual(self.row(filter="lanczos3"), rows[vorlix.Filter.LANCZOS3])
            self.assertEqual(self.row(), rows[vorlix.Filter.POINT])  # the block's, not the module's
            with vorlix.settings(filter=2):
                self.assertEqual(self.row(), rows[vorlix.Filter.CATMULLROM])
            self.assertEqual(self.row(), rows[vorlix.Filter.POINT])
            vorlix.set_filter("lanczos3")
            self.assertEqual(self.row(), rows[vorlix.Filter.LANCZOS3])
        self.assertEqual(self.row(), rows[vorlix.Filter.TRIANGLE])

    def test_a_settings_block_keeps_other_threads_out(self):
        finished = threading.Event()

        def other():
            vorlix.info(self.src)
            finished.set()

        with vorlix.settings(quality=20):
            thread = threading.Thread(target=other)
            thread.start()
            self.assertFalse(finished.wait(0.3), "another thread ran inside the block")
        self.assertTrue(finished.wait(30))
        thread.join()

    def test_values_are_checked_before_anything_changes(self):
        rows = self.rows_by_filter()
        cases = [
            (dict(quality=0), ValueError), (dict(quality=101), ValueError), (dict(quality=5.0), TypeError),
            (dict(filter=4), ValueError), (dict(filter="bicubic"), ValueError), (dict(filter=True), TypeError),
            (dict(filter=2.0), TypeError), (dict(filter="point", quality=0), ValueError),
        ]
        for settings, error in cases:
            with self.subTest(settings=settings):
                self.assertRaises(error, self.row, **settings)
                with self.assertRaises(error):
                    with vorlix.settings(**settings):
                        pass
                self.assertEqual(self.row(), rows[vorlix.Filter.CATMULLROM])
        self.assertRaises(TypeError, vorlix.exact, self.edge, self.path("o.png"), 3, 3, 2)  # keyword only


class SettingsRace(Case):
    def test_threads_with_their_own_settings_get_them_every_time(self):
        # Each thread resizes with its own filter (a tiny BMP) or quality (a
        # small JPEG), for a fixed time with frequent thread switches; every
        # output must equal the one made alone with the same settings. With a
        # lock around each library call but not around settings and call
        # together, threads get each other's settings.
        edge = self.path("edge.png")
        write_png(edge, 5, 1, 1, lambda x, y: (255 * (x % 2),))
        jobs = [("filter", member, edge, "bmp", (13, 1)) for member in vorlix.Filter]
        jobs += [("quality", quality, self.src, "jpg", (40, 20)) for quality in (5, 60, 100)]

        setters = {"filter": vorlix.set_filter, "quality": vorlix.set_quality}

        def resize(kind, value, source, out, size, how):
            if how == "per call":
                vorlix.exact(source, out, *size, **{kind: value})
            elif how == "block":  # the README's pattern for a run of calls
                with vorlix.settings(**{kind: value}):
                    vorlix.exact(source, out, *size)
            else:  # the module-wide setters, made safe by holding the lock
                with vorlix.settings():
                    setters[kind](value)
                    vorlix.exact(source, out, *size)
            with open(out, "rb") as f:
                return f.read()

        references = {}
        for kind, value, source, extension, size in jobs:
            references[kind, value] = resize(kind, value, source, self.path(f"ref.{extension}"), size, "per call")
        self.assertEqual(len(set(references.values())), len(jobs))

        ways = ("per call", "block", "setters in a block")
        wrong, rounds = [], [0] * (len(ways) * len(jobs))
        deadline = time.monotonic() + 1.5

        def work(index, kind, value, source, extension, size, how):
            out = self.path(f"out-{index}.{extension}")
            while time.monotonic() < deadline:
                got = resize(kind, value, source, out, size, how)
                if got != references[kind, value]:
                    wrong.append((kind, value, how))
                rounds[index] += 1

        self.race(1e-6, [(work, (len(ways) * i + w, *job, how))
                         for i, job in enumerate(jobs) for w, how in enumerate(ways)])
        self.assertNotIn(0, rounds)
        self.assertEqual(wrong[:5], [], f"{len(wrong)} outputs with another thread's setting in {sum(rounds)}")


class BatchPairs(Case):
    NAMES = {
        # name: qualifies
        "a.png": True, "Photo.JPG": True, "archive.tar.PNG": True, "scan.Tga": True, "x.jpeg": True,
        "y.BMP": True, "z.JpEg": True, "anim.gif": False, "README": False, "photo.png.bak": False,
        ".hidden.png": False, "ends.": False, ".png": False, "no_dot_png": False,
        # Taken where the photo intake reads and writes WebP, as fit() does.
        "webp.webp": vorlix.features()["webp"],
    }

    def make(self, folder, names):
        os.makedirs(folder, exist_ok=True)
        for name in names:
            write_png(os.path.join(folder, name), 6, 4, 3, photo)

    def test_the_pairs_are_what_batch_writes(self):
        src, dst = self.path("src"), self.path("dst")
        self.make(src, self.NAMES)
        pairs = vorlix.batch_pairs(src, dst)
        written = vorlix.batch(src, dst, 3, 3)
        self.assertEqual(sorted(pairs), sorted((os.path.join(src, n), os.path.join(dst, n))
                                               for n in os.listdir(dst)))
        self.assertEqual(written, len(pairs))
        self.assertEqual(sorted(os.listdir(dst)), sorted(n for n, ok in self.NAMES.items() if ok))
        # In the order the directory gives them, as batch takes them.
        self.assertEqual([os.path.basename(a) for a, _ in pairs],
                         [n for n in os.listdir(src) if self.NAMES[n]])

    def test_entries_batch_tries_and_fails_are_pairs_too(self):
        # The library qualifies names only: a folder or a text file with an
        # image's name is tried and fails.
        src = self.path("src")
        self.make(src, ["good.png"])
        os.mkdir(os.path.join(src, "folder.png"))
        with open(os.path.join(src, "text.jpg"), "w") as f:
            f.write("not an image")
        pairs = vorlix.batch_pairs(src, self.path("dst"))
        self.assertEqual(sorted(os.path.basename(a) for a, _ in pairs), ["folder.png", "good.png", "text.jpg"])
        self.assertEqual(vorlix.batch(src, self.path("dst"), 3, 3), 1)

    def test_names_whose_joined_path_is_too_long_are_left_out(self):
        # The library joins "dir/name" into 1024 bytes: 1023 fit, 1024 are skipped.
        src = self.path("d" * 200)
        while len(src) < 800:
            src = os.path.join(src, "d" * 200)
        src = src[:800]
        dst = self.path("out")
        fits = "f" * (1023 - len(os.fsencode(src)) - 1 - 4) + ".png"
        too_long = "t" * (1024 - len(os.fsencode(src)) - 1 - 4) + ".png"
        self.make(src, [fits, too_long])
        self.assertEqual([os.path.basename(a) for a, _ in vorlix.batch_pairs(src, dst)], [fits])
        self.assertEqual(vorlix.batch(src, dst, 3, 3), 1)
        self.assertEqual(os.listdir(dst), [fits])
        # The output folder's length counts as well.
        long_dst = src + "-out"
        self.assertEqual(vorlix.batch_pairs(src, long_dst), [])
        self.assertEqual(vorlix.batch(src, long_dst, 3, 3), 0)

    def test_format_replaces_the_extension(self):
        src, dst = self.path("src"), self.path("dst")
        self.make(src, ["a.png", "B.Tga", "c.d.JPEG", "skip.gif"])
        cases = [
            ("jpg", ["a.jpg", "B.jpg", "c.d.jpg"]),
            (".bmp", ["a.bmp", "B.bmp", "c.d.bmp"]),
            ("TGA", ["a.TGA", "B.TGA", "c.d.TGA"]),
            (None, ["B.Tga", "a.png", "c.d.JPEG"]),
        ]
        for format, outputs in cases:
            with self.subTest(format=format):
                pairs = vorlix.batch_pairs(src, dst, format)
                self.assertEqual(sorted(os.path.basename(b) for _, b in pairs), sorted(outputs))
                self.assertTrue(all(os.path.dirname(b) == dst for _, b in pairs))
        for bad, error in (("gif", ValueError), ("", ValueError), ("heic", ValueError), (b"png", TypeError)):
            with self.subTest(bad=bad):
                self.assertRaises(error, vorlix.batch_pairs, src, dst, bad)

    def test_types_follow_the_input_folder(self):
        src = self.path("src")
        self.make(src, ["a.png"])
        cases = [
            (src, self.path("dst"), (os.path.join(src, "a.png"), self.path("dst/a.png"))),
            (os.fsencode(src), self.path("dst"), (os.fsencode(src) + b"/a.png", os.fsencode(self.path("dst/a.png")))),
            (pathlib.Path(src), os.fsencode(self.path("dst")), (os.path.join(src, "a.png"), self.path("dst/a.png"))),
        ]
        for input_dir, output_dir, pair in cases:
            with self.subTest(input_dir=input_dir):
                self.assertEqual(vorlix.batch_pairs(input_dir, output_dir), [pair])

    def test_a_batch_that_cannot_start_fails_alike(self):
        missing = self.path("absent")
        cases = [(missing, self.path("dst")), ("", self.path("dst")), (self.dir, "")]
        for input_dir, output_dir in cases:
            with self.subTest(input_dir=input_dir, output_dir=output_dir):
                with self.assertRaises(vorlix.VorlixError) as from_batch:
                    vorlix.batch(input_dir, output_dir, 5, 5)
                with self.assertRaises(vorlix.VorlixError) as from_pairs:
                    vorlix.batch_pairs(input_dir, output_dir)
                self.assertEqual(str(from_pairs.exception), str(from_batch.exception))
                self.assertIs(type(from_pairs.exception), type(from_batch.exception))
                self.assertEqual((from_pairs.exception.errno, from_pairs.exception.filename),
                                 (from_batch.exception.errno, from_batch.exception.filename))


def square_task(n):
    return n * n


class FailingExecutor(concurrent.futures.Executor):
    """Runs tasks at once, except that the ones for `doomed` inputs fail as
    a lost worker would."""

    def __init__(self, doomed):
        self.doomed = doomed

    def submit(self, fn, *args, **kwargs):
        future = concurrent.futures.Future()
        if args[0] in self.doomed:
            future.set_exception(concurrent.futures.process.BrokenProcessPool("worker lost"))
        else:
            future.set_result(fn(*args, **kwargs))
        return future


class FitAll(Case):
    def setUp(self):
        super().setUp()
        self.inputs = []
        for n, (w, h) in enumerate([(40, 20), (9, 30), (64, 64), (200, 120)]):
            path = self.path(f"in-{n}.png")
            write_png(path, w, h, 3, lambda x, y, n=n: ((x * 13 + n * 50) % 256, (y * 7) % 256, (x * y) % 256))
            self.inputs.append(path)
        with open(self.path("broken.png"), "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n but nothing more")
        # Bad files between good ones: the order of outcomes is the order of pairs.
        self.inputs[1:1] = [self.path("broken.png")]
        self.inputs[4:4] = [self.path("missing.jpg")]
        self.outputs = [self.path(f"out-{n}.{'jpg' if n % 2 else 'png'}") for n in range(len(self.inputs))]

    def sequential(self, box, shrink_only=False, **settings):
        """What fit() gives one pair at a time, in this process."""
        expected = []
        for n, (source, destination) in enumerate(zip(self.inputs, self.outputs)):
            reference = self.path(f"ref-{n}" + os.path.splitext(destination)[1])
            try:
                size = vorlix.info(source)
                if shrink_only and size["width"] <= box[0] and size["height"] <= box[1]:
                    got = vorlix.exact(source, reference, size["width"], size["height"], **settings)
                else:
                    got = vorlix.fit(source, reference, *box, **settings)
                with open(reference, "rb") as f:
                    expected.append((got, None, f.read()))
            except vorlix.VorlixError:
                try:
                    vorlix.fit(source, reference, *box, **settings)
                except vorlix.VorlixError as e:
                    expected.append((None, str(e), None))
        return expected

    def check(self, outcomes, expected):
        self.assertEqual([(o.input, o.output) for o in outcomes], list(zip(self.inputs, self.outputs)))
        for outcome, (size, error, data) in zip(outcomes, expected):
            with self.subTest(input=os.path.basename(outcome.input)):
                self.assertIsInstance(outcome, vorlix.Outcome)
                self.assertEqual((outcome.size, outcome.error), (size, error))
                if data is None:
                    self.assertFalse(os.path.exists(outcome.output))
                else:
                    with open(outcome.output, "rb") as f:
                        self.assertEqual(f.read(), data, "not the bytes fit() writes alone")
                    os.remove(outcome.output)

    def test_outcomes_in_order_with_each_kind_of_executor(self):
        # The module's settings at the call go with every pair: a fresh
        # worker process would otherwise use the library's defaults.
        vorlix.set_filter("point")
        vorlix.set_quality(40)
        expected = self.sequential((32, 24))
        self.assertEqual([e[1] is None for e in expected], [True, False, True, True, False, True])
        spawn = multiprocessing.get_context("spawn")
        executors = [
            ("default", lambda: None),
            ("spawn", lambda: concurrent.futures.ProcessPoolExecutor(2, mp_context=spawn)),
            ("threads", lambda: concurrent.futures.ThreadPoolExecutor(3)),
        ]
        for name, make in executors:
            with self.subTest(executor=name):
                executor = make()
                try:
                    outcomes = vorlix.fit_all(zip(self.inputs, self.outputs), 32, 24, executor=executor)
                finally:
                    if executor is not None:
                        executor.shutdown()
                self.check(outcomes, expected)

    def test_the_default_pool_starts_a_worker_per_cpu_at_most_and_no_more_than_needed(self):
        started = []
        real = vorlix._pool._Worker.__init__

        def recording(worker, context):
            real(worker, context)
            started.append(worker.process.pid)

        many = [(self.src, self.path(f"many-{n}.png")) for n in range(40)]
        cpus = len(os.sched_getaffinity(0))
        with unittest.mock.patch.object(vorlix._pool._Worker, "__init__", recording):
            for pairs, workers in ((many, min(cpus, 40)), (many[:2], min(cpus, 2))):
                with self.subTest(pairs=len(pairs)):
                    started.clear()
                    outcomes = vorlix.fit_all(pairs, 10, 10)
                    self.assertEqual({o.size for o in outcomes}, {(10, 5)})
                    self.assertLessEqual(len(started), workers)
                    self.assertEqual(len(set(started)), len(started))
                    for pid in started:
                        self.assertFalse(os.path.exists(f"/proc/{pid}"), "a worker outlived the call")

    def test_settings_and_shrink_only_for_the_call(self):
        cases = [
            (dict(filter="lanczos3", quality=95), False),
            (dict(filter=vorlix.Filter.TRIANGLE), True),
            (dict(), True),
        ]
        spawn = multiprocessing.get_context("spawn")
        with concurrent.futures.ProcessPoolExecutor(2, mp_context=spawn) as executor:
            for settings, shrink_only in cases:
                with self.subTest(settings=settings, shrink_only=shrink_only):
                    expected = self.sequential((60, 60), shrink_only, **settings)
                    outcomes = vorlix.fit_all(zip(self.inputs, self.outputs), 60, 60, executor=executor,
                                              shrink_only=shrink_only, **settings)
                    self.check(outcomes, expected)
        # Inside the box, shrink_only keeps the size; fit() alone enlarges.
        self.assertEqual(vorlix.fit_all([(self.inputs[0], self.path("kept.png"))], 60, 60, shrink_only=True)[0].size,
                         (40, 20))
        self.assertEqual(vorlix.fit_all([(self.inputs[0], self.path("grown.png"))], 60, 60)[0].size, (60, 30))

    def test_workers_find_the_library_this_process_loaded(self):
        # Spawned workers with neither VORLIX_LIBRARY nor a library beside the
        # package must still load the file vorlix.load() was given here.
        package = os.path.dirname(os.path.abspath(vorlix.__file__))
        if any(name.startswith("libvorlix") for name in os.listdir(package)):
            self.skipTest("the package bundles a library, which any worker finds")
        copy = self.path("elsewhere.so")
        shutil.copy(vorlix._loader.library_file(), copy)
        # In a fresh interpreter, so that the copy is the only one loaded
        # there (a second copy in one process needs static TLS room that
        # the sanitizers' runtime leaves none of).
        code = textwrap.dedent(f"""
            import concurrent.futures, multiprocessing, vorlix
            vorlix.load({copy!r})
            spawn = multiprocessing.get_context("spawn")
            with concurrent.futures.ProcessPoolExecutor(1, mp_context=spawn) as executor:
                outcome, = vorlix.fit_all([({self.src!r}, {self.path("o.png")!r})], 8, 8, executor=executor)
            print(outcome.size, outcome.error)
        """)
        env = {k: v for k, v in os.environ.items() if k != "VORLIX_LIBRARY"}
        result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(result.stdout, "(8, 4) None\n", result.stderr)

    def test_a_lost_worker_is_that_pairs_outcome(self):
        doomed = {os.fsencode(self.inputs[2])}
        outcomes = vorlix.fit_all(zip(self.inputs, self.outputs), 10, 10, executor=FailingExecutor(doomed))
        self.assertEqual([o.error is None for o in outcomes], [True, False, False, True, False, True])
        self.assertEqual(outcomes[2].error, "the worker running this file failed: BrokenProcessPool: worker lost")

    def test_pairs_that_cannot_be_passed_are_outcomes_and_bounds_are_checked(self):
        bad_name = self.path("c.gif")
        pairs = [(self.src, self.path("a.png")), (self.src + "\0", self.path("b.png")), (self.src, 42),
                 (self.src, bad_name), (self.src, self.path("d.png"))]
        expected = [((8, 4), None), (None, "source contains a NUL byte"),
                    (None, "expected str, bytes or os.PathLike object, not int"),
                    (None, f"cannot write {bad_name!r}: the output name must end in .png, .jpg, .jpeg, .bmp"
                           + (", .tga or .webp" if vorlix.features()["webp"] else " or .tga")),
                    ((8, 4), None)]
        # The same outcomes on the default pool, one taken ahead of any
        # worker, and on an executor: none raises, none is lost.
        for name, executor in (("default", None), ("threads", concurrent.futures.ThreadPoolExecutor(1))):
            with self.subTest(executor=name):
                self.assertEqual([(o.size, o.error) for o in vorlix.fit_all(pairs, 8, 8, executor=executor)],
                                 expected)
                self.assertEqual(sorted(((o.size, o.error) for o in vorlix.fit_iter(pairs, 8, 8, executor=executor)), key=repr),
                                 sorted(expected, key=repr))
                self.assertFalse(os.path.exists(bad_name))
        self.assertEqual(vorlix.fit_all([], 8, 8), [])
        for box, error in (((0, 8), ValueError), ((8, -1), ValueError), ((8.0, 8), TypeError)):
            with self.subTest(box=box):
                self.assertRaises(error, vorlix.fit_all, pairs, *box)
        self.assertRaises(ValueError, vorlix.fit_all, pairs, 8, 8, filter="bogus")

    def test_corpus_photos_match_a_sequential_run(self):
        corpus = corpus_dir()
        kodak = os.path.join(corpus, "photos", "kodak")
        if not os.path.isdir(kodak):
            self.skipTest(f"no corpus at {corpus!r} (VORLIX_CORPUS_DIR)")
        sources = sorted(os.path.join(kodak, n) for n in os.listdir(kodak))[:8]
        pairs = [(s, self.path(f"{n}.jpg")) for n, s in enumerate(sources)]
        outcomes = vorlix.fit_all(pairs, 200, 200)
        for (source, destination), outcome in zip(pairs, outcomes):
            with self.subTest(source=source):
                reference = self.path("reference.jpg")
                self.assertEqual(outcome.size, vorlix.fit(source, reference, 200, 200))
                with open(reference, "rb") as a, open(destination, "rb") as b:
                    self.assertEqual(a.read(), b.read())


class Reasons(Case):
    """A failure is an OSError carrying the system's reason, as open() raises."""

    def check(self, call, kind, code, filename, message):
        with self.assertRaises(vorlix.VorlixError) as caught:
            call()
        e = caught.exception
        self.assertIsInstance(e, kind)
        self.assertIsInstance(e, OSError)
        self.assertEqual((e.errno, e.filename), (code, filename))
        self.assertEqual(e.strerror, os.strerror(code) if code else None)
        self.assertEqual(str(e), message + (f": {os.strerror(code)}" if code else ""))
        return e

    def test_each_cause_is_the_os_error_open_would_raise(self):
        missing, out, folder = self.path("missing.png"), self.path("out.png"), self.path("folder")
        os.mkdir(folder)
        broken = self.path("broken.png")
        with open(broken, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n and no more")
        cases = [
            ("missing input", lambda: vorlix.fit(missing, out, 5, 5), FileNotFoundError, errno.ENOENT, missing,
             f"Failed to inspect or load image '{missing}': can't fopen"),
            ("missing output folder", lambda: vorlix.exact(self.src, self.path("no/x.bmp"), 5, 5),
             FileNotFoundError, errno.ENOENT, self.path("no/x.bmp"), f"Failed to write BMP output: {self.path('no/x.bmp')}"),
            ("a folder as output", lambda: vorlix.percent(self.src, folder, 50), IsADirectoryError, errno.EISDIR,
             folder, f"Failed to write PNG output: {folder}"),
            ("a folder as input", lambda: vorlix.fit(folder, out, 5, 5), IsADirectoryError, errno.EISDIR, folder,
             f"Failed to inspect or load image '{folder}': unknown image type"),
            ("info of a missing file", lambda: vorlix.info(missing), FileNotFoundError, errno.ENOENT, missing,
             f"Failed to stat file: {missing}"),
            ("not an image", lambda: vorlix.thumbnail(broken, out, 5), vorlix.VorlixError, None, broken,
             f"Failed to inspect or load image '{broken}': first not IHDR"),
            ("a rule, no file", lambda: vorlix.thumbnail(self.src, out, -1), vorlix.VorlixError, None, None,
             "Invalid thumbnail size: -1 (must be > 0)"),
        ]
        for name, call, kind, code, filename, message in cases:
            with self.subTest(name):
                if name == "a folder as input" and os.environ.get("VORLIX_CHECKED_BUILD") == "sanitizer":
                    # Seen: "can't fopen" with ENOMEM there, EISDIR in the
                    # library's own test under ASan and in release builds.
                    self.skipTest("the sanitizer build loaded into an uninstrumented interpreter fails to "
                                  "open the empty in-memory stream that stands for a directory")
                self.check(call, kind, code, filename, message)
        # The batch's own message names its reason already: it is not said twice.
        with self.assertRaises(FileNotFoundError) as caught:
            vorlix.batch(missing, self.path("dst"), 5, 5)
        self.assertEqual(str(caught.exception), f"Failed to open input directory: {missing} (No such file or directory)")

    def test_a_denied_output_is_a_permission_error_for_a_normal_user(self):
        def denied():
            folder = tempfile.mkdtemp(prefix="vorlix-denied-")
            try:
                write_png(os.path.join(folder, "in.png"), 8, 8, 3, photo)
                os.chmod(folder, 0o555)
                vorlix.fit(os.path.join(folder, "in.png"), os.path.join(folder, "out.png"), 4, 4)
            except PermissionError as e:
                return isinstance(e, vorlix.VorlixError), e.errno, os.path.basename(e.filename)
            finally:
                os.chmod(folder, 0o755)
                shutil.rmtree(folder)

        self.assertEqual(in_child(denied, nobody=True), ("returned", (True, errno.EACCES, "out.png")))

    def test_limits_and_file_systems_give_their_reason(self):
        # Each in a child process of its own, where the limit or the mount stays.
        big, out = self.path("big.png"), self.path("out.png")
        write_flat_png(big, 600, 600, 3)
        limited = self.path("limited")
        os.mkdir(limited)

        def under(limit, value, call):
            def run():
                resource.setrlimit(limit, (value, value))
                return call()
            return run

        def on_tmpfs(options, read_only=False):
            def run():
                if not private_tmpfs(limited, options, read_only):
                    return "no private tmpfs here"
                return vorlix.fit(big, os.path.join(limited, "o.bmp"), 500, 500)
            return run

        cases = [
            ("file-size limit", under(resource.RLIMIT_FSIZE, 4096, lambda: vorlix.fit(big, self.path("o.bmp"), 500, 500)),
             "VorlixError", errno.EFBIG),
            ("no free descriptors", under(resource.RLIMIT_NOFILE, 3, lambda: vorlix.fit(big, out, 50, 50)),
             "VorlixError", errno.EMFILE),
            ("no memory", under(resource.RLIMIT_AS, 300 << 20, lambda: vorlix.fit(big, out, 9000, 9000)),
             "VorlixError", errno.ENOMEM),
            ("a name too long", lambda: vorlix.fit(big, self.path("n" * 300 + ".png"), 50, 50),
             "VorlixError", errno.ENAMETOOLONG),
            ("a full file system", on_tmpfs("size=64k"), "VorlixError", errno.ENOSPC),
            ("a read-only file system", on_tmpfs("size=1m", read_only=True), "VorlixError", errno.EROFS),
        ]
        for name, call, kind, code in cases:
            with self.subTest(name):
                def caught(call=call):
                    try:
                        return call()
                    except vorlix.VorlixError as e:
                        return type(e).__name__, e.errno, str(e).endswith(": " + os.strerror(code))
                verdict = in_child(caught)
                if verdict == ("returned", "no private tmpfs here"):
                    self.skipTest(f"{name}: a private tmpfs needs root and mount namespaces")
                self.assertEqual(verdict, ("returned", (kind, code, True)))

    def test_an_error_crosses_to_another_process_whole(self):
        with self.assertRaises(FileNotFoundError) as caught:
            vorlix.fit(self.path("missing.png"), self.path("o.png"), 5, 5)
        copy = pickle.loads(pickle.dumps(caught.exception))
        self.assertIs(type(copy), type(caught.exception))
        self.assertEqual((str(copy), copy.errno, copy.filename),
                         (str(caught.exception), errno.ENOENT, self.path("missing.png")))


    def test_pickles_name_the_package_and_load_across_versions(self):
        # Pickled by 0.1.0 (protocol 4): a process of a cluster may run
        # another release. (data, view of the loaded object, expected, whether
        # pickling it again gives the same bytes: an enum's pickle changed
        # within Python 3.11, by value before, by name after.)
        cases = [
            ("80049531000000000000008c06766f726c6978948c065f6572726f729493948c0f4661696c656420746f2078202766"
             "27944b028c016694879452942e", lambda e: (type(e).__name__, str(e), e.filename),
             ("VorlixFileNotFoundError", "Failed to x 'f': No such file or directory", "f"), True),
            ("8004952a000000000000008c06766f726c6978948c074f7574636f6d65949394288c0161948c0162944b014b0286944e74"
             "9481942e", tuple, ("a", "b", (1, 2), None), True),
            ("8004951b000000000000008c06766f726c6978948c0646696c7465729493944b03859452942e",
             repr, "<Filter.LANCZOS3: 3>", False),
            ("8004953b000000000000008c086275696c74696e73948c07676574617474729493948c06766f726c6978948c0646696c746572"
             "9493948c084c414e435a4f533394869452942e", repr, "<Filter.LANCZOS3: 3>", False),
        ]
        for data, view, expected, stable in cases:
            with self.subTest(expected=expected):
                loaded = pickle.loads(bytes.fromhex(data))
                self.assertEqual(view(loaded), expected)
                self.assertEqual(type(loaded).__module__, "vorlix")
                if stable:
                    self.assertEqual(pickle.dumps(loaded, 4).hex(), data)

class Streams(Case):
    """A pipe or a FIFO is read once: the size known before the resize and
    the resize itself take their bytes from that one read."""

    def test_pipes_and_fifos_give_what_the_file_gives(self):
        operations = [(vorlix.fit, (10, 10)), (vorlix.percent, (50,)), (vorlix.thumbnail, (8,)),
                      (vorlix.fit, (10, 10), {"shrink_only": True})]
        feeds = [("pipe", lambda n: fed_pipe(self.src)),
                 ("fifo", lambda n: fed_fifo(self.path(f"fifo-{n}"), self.src))]
        for n, (function, args, *options) in enumerate(operations):
            kwargs = options[0] if options else {}
            reference = self.path(f"ref-{n}.png")
            size = function(self.src, reference, *args, **kwargs)
            for feed, make in feeds:
                with self.subTest(function=function.__name__, kwargs=kwargs, feed=feed):
                    out = self.path(f"{feed}-{n}.png")
                    with make(n) as stream:
                        self.assertEqual(function(stream, out, *args, **kwargs), size)
                    with open(reference, "rb") as a, open(out, "rb") as b:
                        self.assertEqual(a.read(), b.read())

    def test_a_stream_beyond_the_bound_is_refused_by_name(self):
        # /dev/zero never ends: the bound stops it, and the message names it.
        with self.assertRaises(vorlix.VorlixError) as caught:
            vorlix.fit("/dev/zero", self.path("o.png"), 5, 5)
        self.assertEqual(str(caught.exception),
                         "Failed to inspect or load image '/dev/zero': input stream larger than 268435456 bytes")
        self.assertEqual(caught.exception.filename, "/dev/zero")


class PerCallOptions(Case):
    def test_shrink_only_never_enlarges(self):
        # The source is 40 x 20.
        cases = [
            (vorlix.fit, (60, 60), (40, 20), (60, 30)),
            (vorlix.fit, (10, 60), (10, 5), (10, 5)),
            (vorlix.percent, (150,), (40, 20), (60, 30)),
            (vorlix.percent, (50,), (20, 10), (20, 10)),
            (vorlix.thumbnail, (64,), (40, 20), (64, 32)),
            (vorlix.thumbnail, (8,), (8, 4), (8, 4)),
        ]
        for function, args, kept, plain in cases:
            with self.subTest(function=function.__name__, args=args):
                self.assertEqual(function(self.src, self.path("kept.png"), *args, shrink_only=True), kept)
                self.assertEqual(png_size(self.path("kept.png")), kept)
                self.assertEqual(function(self.src, self.path("plain.png"), *args), plain)
                if kept == plain:
                    with open(self.path("kept.png"), "rb") as a, open(self.path("plain.png"), "rb") as b:
                        self.assertEqual(a.read(), b.read(), "shrink_only changed a shrinking call")

    def test_an_output_name_that_says_no_format_is_refused(self):
        calls = [(vorlix.exact, (5, 5)), (vorlix.fit, (5, 5)), (vorlix.percent, (50,)), (vorlix.thumbnail, (5,))]
        listed = r", \.tga or \.webp" if vorlix.features()["webp"] else r" or \.tga"
        for name in ("o.heic", "o.png.bak", "in.d/o", "o."):
            for function, args in calls:
                with self.subTest(name=name, function=function.__name__):
                    with self.assertRaisesRegex(ValueError, r"must end in \.png, \.jpg, \.jpeg, \.bmp" + listed):
                        function(self.src, self.path(name), *args)
                    self.assertFalse(os.path.exists(self.path(name)))
        for name, magic in (("plain", b"\x89PNG"), ("O.JPEG", b"\xff\xd8"), ("o.Tga", None)):
            with self.subTest(name=name):
                vorlix.fit(self.src, self.path(name), 5, 5)
                with open(self.path(name), "rb") as f:
                    self.assertTrue(magic is None or f.read(4).startswith(magic))

    def test_help_says_what_every_option_does(self):
        for function in (vorlix.exact, vorlix.fit, vorlix.percent, vorlix.thumbnail, vorlix.batch, vorlix.fit_all,
                         vorlix.fit_iter):
            for parameter in inspect.signature(function).parameters.values():
                if parameter.kind is inspect.Parameter.KEYWORD_ONLY:
                    with self.subTest(function=function.__name__, option=parameter.name):
                        self.assertRegex(function.__doc__ or "", rf"`{parameter.name}`|{parameter.name}=")


if __name__ == "__main__":
    unittest.main()
