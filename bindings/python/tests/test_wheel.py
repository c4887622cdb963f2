"""The wheel: built offline from this source tree (read-only where a mount
namespace can make it so), installed into a fresh virtual environment, and
the package's tests run there against the library it bundles; what it
carries needs nothing of the system beyond glibc and the C++ runtime, and it
keeps JPEGs upright with the system's libjpeg and libexif hidden."""

import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest
import zipfile

import vorlix

PACKAGE_DIR = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
TESTS_DIR = os.path.join(PACKAGE_DIR, "tests")
SOURCE_ROOT = os.path.normpath(os.path.join(PACKAGE_DIR, os.pardir, os.pardir))
CORPUS = os.environ.get("VORLIX_CORPUS_DIR", "")
PORTRAIT_6 = os.path.join(CORPUS, "formats", "jpeg", "exif_orientation", "Portrait_6.jpg")
# What a wheel may leave to the system: glibc's libraries, libstdc++, libgcc_s.
SYSTEM = re.compile(r"^(libc|libm|libdl|librt|libpthread|libutil|libresolv|libanl|libmvec|libstdc\+\+|libgcc_s|"
                    r"ld-linux(-[a-z0-9_-]+)?)\.so(\.[0-9]+)*$")


def readelf(path, *options):
    return subprocess.run(["readelf", *options, path], check=True, capture_output=True, text=True).stdout


def dynamic(path, tag):
    return re.findall(rf"\({tag}\)\s+[^\[]*\[([^\]]*)\]", readelf(path, "-d"))


def as_root_in_namespace():
    """Why a private mount namespace cannot be had here, or None."""
    if os.geteuid() != 0:
        return "needs root, for a private mount namespace"
    if shutil.which("unshare") is None:
        return "unshare is not installed (Debian: util-linux)"
    if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
        return "unshare -m is refused here (no CAP_SYS_ADMIN)"
    return None


def skip_reason():
    if os.environ.get("VORLIX_IN_WHEEL_TEST"):
        return "already running inside the wheel test"
    checked = os.environ.get("VORLIX_CHECKED_BUILD")
    if checked:
        return (f"{checked} build: the wheel bundles a plain release library, which the plain "
                "suite checks; building it again here would check nothing more")
    # Looked up, not imported: setuptools would replace the distutils pip loaded.
    for module, package in (("pip", "python3-pip"), ("setuptools", "python3-setuptools"),
                            ("wheel", "python3-wheel"), ("ensurepip", "python3-venv")):
        if importlib.util.find_spec(module) is None:
            return f"{module} is not installed (Debian: {package})"
    for tool, package in (("patchelf", "patchelf"), ("readelf", "binutils")):
        if shutil.which(tool) is None:
            return f"{tool} is not installed (Debian: {package})"
    return None


@unittest.skipIf(skip_reason(), skip_reason())
class Wheel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vorlix-wheel-")
        cls.dist = os.path.join(cls.dir, "dist")
        cls.venv = os.path.join(cls.dir, "venv")
        cls.python = os.path.join(cls.venv, "bin", "python")
        # Nothing from the build tree may leak into the environment under test.
        cls.env = {k: v for k, v in os.environ.items()
                   if k not in ("VORLIX_LIBRARY", "VORLIX_INTAKE", "PYTHONPATH", "LD_LIBRARY_PATH", "PIP_INDEX_URL",
                                "PIP_EXTRA_INDEX_URL", "PIP_FIND_LINKS")}
        cls.env.update(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", PYTHONDONTWRITEBYTECODE="1")
        cls.env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "4")
        cls.env.pop("VORLIX_BUILD_DIR", None)  # a temporary folder, as a user's build has
        try:
            build = [sys.executable, "-m", "pip", "wheel", "--no-index", "--no-build-isolation", "--no-deps",
                     "--wheel-dir", cls.dist, PACKAGE_DIR]
            before = cls.tree_listing()
            # The checkout read-only, where a private mount namespace can make
            # it so: the build must write nothing into it.
            cls.read_only = as_root_in_namespace() is None
            if cls.read_only:
                build = ["unshare", "-m", "sh", "-c", 'mount --bind "$1" "$1" && mount -o remount,ro,bind "$1" "$1" '
                         '&& shift && exec "$@"', "sh", SOURCE_ROOT] + build
            cls.run_checked(build)
            cls.written_in_tree = sorted(set(cls.tree_listing()) - set(before))
            # A user who may not write into the checkout builds from it as well.
            cls.read_only = cls.read_only or not os.access(PACKAGE_DIR, os.W_OK)
            wheels = os.listdir(cls.dist)
            if len(wheels) != 1:
                raise AssertionError(f"expected one wheel, got {wheels}")
            cls.wheel = os.path.join(cls.dist, wheels[0])
            # The system's pip serves the environment: no download, no copy of pip.
            cls.run_checked([sys.executable, "-m", "venv", "--system-site-packages", "--without-pip", cls.venv])
            cls.run_checked([cls.python, "-m", "pip", "install", "--no-index", "--no-build-isolation",
                             "--no-deps", cls.wheel])
        except BaseException:
            shutil.rmtree(cls.dir)
            raise

    @staticmethod
    def tree_listing():
        return [os.path.join(folder, name) for folder in (SOURCE_ROOT, PACKAGE_DIR) for name in os.listdir(folder)]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    @classmethod
    def run_checked(cls, command, **kwargs):
        result = subprocess.run(command, env=cls.env, cwd=cls.dir, capture_output=True, text=True,
                                timeout=240, **kwargs)
        if result.returncode != 0:
            raise AssertionError(f"{' '.join(command)} failed ({result.returncode}):\n"
                                 f"{result.stdout[-3000:]}\n{result.stderr[-3000:]}")
        return result

    def test_the_wheel_is_for_this_platform_and_carries_the_library(self):
        name = os.path.basename(self.wheel)
        self.assertRegex(name, r"^vorlix-[0-9.]+-py3-none-manylinux_[0-9]+_[0-9]+_[a-z0-9_]+\.whl$")
        with zipfile.ZipFile(self.wheel) as archive:
            names = set(archive.namelist())
        for member in ("vorlix/__init__.py", "vorlix/py.typed", "vorlix/_version.py", "vorlix/libvorlix.so.0"):
            self.assertIn(member, names)
        # The photo intake rides along where this machine could build it.
        if vorlix.features()["photo_intake"]:
            self.assertIn("vorlix/libvorlix_intake.so.0", names)

    def members(self):
        """The wheel unpacked (once) into the test's folder: its package folder."""
        folder = os.path.join(self.dir, "unpacked")
        if not os.path.isdir(folder):
            with zipfile.ZipFile(self.wheel) as archive:
                archive.extractall(folder)
        return os.path.join(folder, "vorlix")

    def test_the_build_writes_nothing_into_the_source_tree(self):
        self.assertEqual(self.written_in_tree, [])
        if not self.read_only:
            self.skipTest(f"built from a writable checkout, not a read-only one: {as_root_in_namespace()}")

    def test_every_library_it_carries_needs_only_what_it_carries_or_the_system_has(self):
        package = self.members()
        shipped = sorted(name for name in os.listdir(package) if ".so" in name)
        self.assertIn("libvorlix.so.0", shipped)
        for name in shipped:
            path = os.path.join(package, name)
            with self.subTest(name):
                # Its own name is its SONAME: the loader matches NEEDED by it.
                self.assertEqual(dynamic(path, "SONAME"), [name])
                for needed in dynamic(path, "NEEDED"):
                    self.assertTrue(needed in shipped or SYSTEM.match(needed), f"{name} needs {needed}")
                # Found beside itself and nowhere else: no folder of the builder's.
                self.assertIn(dynamic(path, "RUNPATH"), ([], ["$ORIGIN"]))
                self.assertEqual(dynamic(path, "RPATH"), [])
        if not vorlix.features()["photo_intake"]:
            return
        intake = os.path.join(package, "libvorlix_intake.so.0")
        self.assertEqual(dynamic(intake, "RUNPATH"), ["$ORIGIN"])
        # libjpeg-turbo and libexif ride along under names of their own, so
        # that no other copy in the process can stand in for them.
        needed = dynamic(intake, "NEEDED")
        for library in ("libjpeg", "libexif"):
            ours = [n for n in needed if n.startswith(library + "-")]
            self.assertEqual(len(ours), 1, needed)
            self.assertIn(ours[0], shipped)
            self.assertNotIn(library + ".so", " ".join(needed))
        self.assertFalse([n for n in shipped if re.match(r"lib(heif|x265|de265|aom|dav1d)", n)], shipped)

    def test_it_carries_the_licences_of_what_it_bundles(self):
        package = self.members()
        licences = os.path.join(package, "licenses")
        self.assertTrue(os.path.isfile(os.path.join(licences, "vorlix.LICENSE")))
        with open(os.path.join(licences, "BUNDLED.txt"), encoding="utf-8") as f:
            notice = f.read()
        bundled = [n for n in os.listdir(package) if ".so" in n and not n.startswith("libvorlix")]
        for name in bundled:
            with self.subTest(name):
                line = next((line for line in notice.splitlines() if line.startswith(name + ":")), None)
                self.assertIsNotNone(line, notice)
                copyright = re.search(r"licence: (licenses/\S+)", line).group(1)
                with open(os.path.join(package, copyright), encoding="utf-8") as f:
                    self.assertIn("License:", f.read())
        if any(n.startswith("libexif-") for n in bundled):  # LGPL-2.1+: the text itself goes along
            self.assertTrue(os.path.isfile(os.path.join(licences, "LGPL-2.1")))

    def test_the_platform_tag_names_the_glibc_it_needs(self):
        tag = re.search(r"-py3-none-(.*)\.whl$", os.path.basename(self.wheel)).group(1)
        package = self.members()
        versions = [(int(a), int(b)) for name in os.listdir(package) if ".so" in name
                    for a, b in re.findall(r"Name: GLIBC_(\d+)\.(\d+)", readelf(os.path.join(package, name), "-V", "--wide"))]
        needed = max(versions + [(2, 17)])
        self.assertEqual(tag, f"manylinux_{needed[0]}_{needed[1]}_{os.uname().machine}")
        have = tuple(int(x) for x in os.confstr("CS_GNU_LIBC_VERSION").split()[1].split(".")[:2])
        self.assertLessEqual(needed, have)

    def test_photos_come_out_upright_with_the_systems_libraries_hidden(self):
        if not vorlix.features()["photo_intake"]:
            self.skipTest("the photo intake is not built here, so the wheel carries none")
        why = as_root_in_namespace()
        if why:
            self.skipTest(f"hiding the system's libjpeg and libexif {why}")
        # The system's copies, by the loader's cache: each file hidden under an
        # empty one, whichever of its names is asked for.
        cache = self.run_checked(["ldconfig", "-p"]).stdout
        hidden = sorted({os.path.realpath(path) for path in re.findall(r"=> (\S*/lib(?:jpeg|exif)\.so\S*)", cache)})
        self.assertTrue(hidden)
        source = PORTRAIT_6 if os.path.exists(PORTRAIT_6) else None
        code = textwrap.dedent(f"""\
            import ctypes, json, sys, vorlix
            refused = []
            for name in ("libjpeg.so.62", "libexif.so.12"):
                try:
                    ctypes.CDLL(name)
                except OSError:
                    refused.append(name)
            source = {source!r}
            if source is None:  # a small sideways JPEG made here
                sys.path.insert(0, {TESTS_DIR!r})
                from helpers import write_png
                from test_orientation import exif
                write_png("plain.png", 30, 20, 3, lambda x, y: (x * 8, y * 12, 90))
                vorlix.exact("plain.png", "plain.jpg", 30, 20)
                with open("plain.jpg", "rb") as f:
                    data = exif(f.read(), 6)
                with open("sideways.jpg", "wb") as f:
                    f.write(data)
                source = "sideways.jpg"
            size = vorlix.fit(source, "upright.png", 200, 200)
            print(json.dumps([refused, vorlix.features(), list(size), vorlix.info("upright.png")]))
            """)
        mounts = " && ".join(f"mount --bind /dev/null '{path}'" for path in hidden)
        result = self.run_checked(["unshare", "-m", "sh", "-c", f'{mounts} && exec "$@"', "sh", self.python, "-c", code])
        refused, features, size, written = json.loads(result.stdout)
        self.assertEqual(refused, ["libjpeg.so.62", "libexif.so.12"], "the system's copies were not hidden")
        self.assertTrue(features["photo_intake"], features)
        # 1800x1200 stored (30x20 made), 1200x1800 upright: 133x200 in the box.
        self.assertEqual(size, [133, 200])
        self.assertEqual((written["width"], written["height"]), (133, 200))

    def test_the_package_page_is_the_bindings_readme(self):
        with zipfile.ZipFile(self.wheel) as archive:
            metadata = next(n for n in archive.namelist() if n.endswith(".dist-info/METADATA"))
            text = archive.read(metadata).decode()
        self.assertIn("Description-Content-Type: text/markdown", text)
        with open(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "README.md")) as f:
            first_lines = f.read().split("\n\n", 1)[0]
        self.assertIn(first_lines, text)

    def test_the_installed_package_uses_its_own_library(self):
        code = "import vorlix; vorlix.load(); print(vorlix.__file__); print(vorlix._loader.library_file()); print(vorlix.__version__)"
        module, library, version = self.run_checked([self.python, "-c", code]).stdout.split()
        site = os.path.realpath(self.venv)
        self.assertTrue(os.path.realpath(module).startswith(site + os.sep), module)
        self.assertEqual(library, os.path.join(os.path.dirname(module), "libvorlix.so.0"))
        # The version the wheel's name and metadata carry is the module's.
        self.assertIn(f"vorlix-{version}-", os.path.basename(self.wheel))
        # Nothing else is needed: every library it links is the system's own.
        linked = self.run_checked(["ldd", library]).stdout
        self.assertNotIn("not found", linked)
        self.assertNotIn("vorlix", linked.replace(library, ""))
        # The bundled intake is found beside it and links the same library.
        code = "import vorlix, json; print(json.dumps(vorlix.features()))"
        if vorlix.features()["photo_intake"]:
            self.assertIn('"photo_intake": true', self.run_checked([self.python, "-c", code]).stdout)

    def test_the_package_tests_pass_in_the_environment(self):
        env = dict(self.env, VORLIX_IN_WHEEL_TEST="1")
        result = subprocess.run([self.python, "-m", "unittest", "discover", "-s", TESTS_DIR, "-p", "test_vorlix.py"],
                                env=env, cwd=self.dir, capture_output=True, text=True, timeout=240)
        print(result.stderr.strip().splitlines()[-1] if result.stderr.strip() else "(no output)")
        self.assertEqual(result.returncode, 0, result.stderr[-5000:])

    def test_type_checkers_see_the_installed_hints(self):
        try:
            import mypy  # noqa: F401
        except ImportError:
            self.skipTest("mypy is not installed (Debian: python3-mypy)")
        user = os.path.join(self.dir, "user.py")
        with open(user, "w") as f:
            f.write(textwrap.dedent("""\
                import vorlix
                size: tuple[int, int] = vorlix.fit("a.jpg", "b.jpg", 10, 10, filter="point")
                wrong: str = vorlix.thumbnail("a.jpg", "b.jpg", 10)
                """))
        result = subprocess.run([self.python, "-m", "mypy", "--strict", "--cache-dir",
                                 os.path.join(self.dir, "mypy-cache"), user],
                                env=self.env, cwd=self.dir, capture_output=True, text=True, timeout=240)
        # The one error is the misuse: without py.typed the import itself would be refused.
        self.assertEqual(result.returncode, 1, result.stdout)
        errors = [line for line in result.stdout.splitlines() if ": error:" in line]
        self.assertEqual(len(errors), 1, result.stdout)
        self.assertIn("user.py:3:", errors[0])
        self.assertIn("[assignment]", errors[0])


@unittest.skipIf(skip_reason(), skip_reason())
class WithoutTheWheelModule(unittest.TestCase):
    def test_the_build_says_how_to_get_it(self):
        with tempfile.TemporaryDirectory(prefix="vorlix-nowheel-") as folder:
            venv = os.path.join(folder, "venv")
            # Its own pip and setuptools (ensurepip's), and no wheel module.
            subprocess.run([sys.executable, "-m", "venv", venv], check=True, capture_output=True, timeout=120)
            python = os.path.join(venv, "bin", "python")
            probe = "import setuptools.command.bdist_wheel"
            if subprocess.run([python, "-c", probe], capture_output=True).returncode == 0:
                self.skipTest("this setuptools makes wheels without the wheel module")
            env = {k: v for k, v in os.environ.items() if not k.startswith("PIP_")}
            env.update(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
            result = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-deps", PACKAGE_DIR],
                                    env=env, cwd=folder, capture_output=True, text=True, timeout=240)
        self.assertNotEqual(result.returncode, 0)
        output = result.stdout + result.stderr
        self.assertIn("needs the 'wheel' module", output)
        self.assertIn("apt-get install python3-wheel", output)
        self.assertNotIn("No module named 'wheel'", output)


if __name__ == "__main__":
    unittest.main()
