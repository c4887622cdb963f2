"""The wheel: built offline from this source tree, installed into a fresh
virtual environment, and the package's tests run there against the library
it bundles."""

import importlib.util
import os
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
        try:
            cls.run_checked([sys.executable, "-m", "pip", "wheel", "--no-index", "--no-build-isolation",
                             "--no-deps", "--wheel-dir", cls.dist, PACKAGE_DIR])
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
        self.assertRegex(name, r"^vorlix-[0-9.]+-py3-none-linux_[a-z0-9_]+\.whl$")
        with zipfile.ZipFile(self.wheel) as archive:
            names = set(archive.namelist())
        for member in ("vorlix/__init__.py", "vorlix/py.typed", "vorlix/_version.py", "vorlix/libvorlix.so.0"):
            self.assertIn(member, names)
        # The photo intake rides along where this machine could build it.
        if vorlix.features()["photo_intake"]:
            self.assertIn("vorlix/libvorlix_intake.so.0", names)

    def test_the_package_page_is_the_bindings_readme(self):
        with zipfile.ZipFile(self.wheel) as archive:
            metadata = next(n for n in archive.namelist() if n.endswith(".dist-info/METADATA"))
            text = archive.read(metadata).decode()
        self.assertIn("Description-Content-Type: text/markdown", text)
        with open(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "README.md")) as f:
            first_lines = f.read().split("\n\n", 1)[0]
        self.assertIn(first_lines, text)

    def test_the_installed_package_uses_its_own_library(self):
        code = "import vorlix; vorlix.load(); print(vorlix.__file__); print(vorlix._lib_file); print(vorlix.__version__)"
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


if __name__ == "__main__":
    unittest.main()
