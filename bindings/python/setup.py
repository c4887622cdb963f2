"""Builds libvorlix from this source tree with CMake and puts it inside the
package, so that an installed wheel needs nothing else. The metadata lives
in pyproject.toml; the version comes from include/vorlix.h."""

import os
import re
import shutil
import subprocess

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

try:
    from setuptools.command.bdist_wheel import bdist_wheel
except ImportError:  # setuptools before 70 has it from the wheel package
    from wheel.bdist_wheel import bdist_wheel

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, os.pardir, os.pardir))
HEADER = os.path.join(ROOT, "include", "vorlix.h")
SONAME = "libvorlix.so.0"
INTAKE = "libvorlix_intake.so.0"  # the photo intake, built where libjpeg-turbo and libexif are


def header_version():
    """The version the public header defines, checked as CMake checks it."""
    try:
        with open(HEADER, encoding="ascii") as f:
            text = f.read()
    except OSError as e:
        raise SystemExit(f"vorlix: {HEADER} not found ({e.strerror}): the package is built "
                         "from a vorlix source tree, two folders above setup.py") from None
    parts = [re.search(rf"^#define VORLIX_VERSION_{part} (\d+)$", text, re.M) for part in ("MAJOR", "MINOR", "PATCH")]
    string = re.search(r'^#define VORLIX_VERSION_STRING "([^"]*)"$', text, re.M)
    if not all(parts) or not string:
        raise SystemExit(f"vorlix: {HEADER} lacks a VORLIX_VERSION_MAJOR/MINOR/PATCH/STRING definition")
    version = ".".join(m.group(1) for m in parts)
    if string.group(1) != version:
        raise SystemExit(f'vorlix: {HEADER}: VORLIX_VERSION_STRING does not read "{version}"')
    return version


def build_library(build_dir):
    """Configures this source tree for the library and the photo intake and
    builds them; returns the paths of the built files to bundle."""
    cmake = shutil.which("cmake")
    if cmake is None:
        raise SystemExit("vorlix: building the package needs CMake 3.25 or later and a C++17 compiler")
    configure = [cmake, "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                 "-DVORLIX_BUILD_TESTS=OFF", "-DVORLIX_FETCH_STB=ON",
                 "-DVORLIX_BUILD_TOOLS=OFF", "-DVORLIX_BUILD_PYTHON=OFF"]
    if os.environ.get("VORLIX_STB_INCLUDE_DIR"):
        configure.append("-DVORLIX_STB_INCLUDE_DIR=" + os.environ["VORLIX_STB_INCLUDE_DIR"])
    subprocess.run(configure, check=True)
    with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8") as f:
        intake = "VORLIX_INTAKE_BUILT:INTERNAL=ON" in f.read().splitlines()
    build = [cmake, "--build", build_dir, "--target", "vorlix"] + (["vorlix_intake"] if intake else [])
    if not os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL"):
        build += ["--parallel", str(os.cpu_count() or 1)]
    subprocess.run(build, check=True)
    found = {}
    for folder, _, files in os.walk(build_dir):
        for name in (SONAME, INTAKE):
            if name in files:
                found[name] = os.path.join(folder, name)
    if SONAME not in found or (intake and INTAKE not in found):
        raise SystemExit(f"vorlix: the build in {build_dir} made no {SONAME if SONAME not in found else INTAKE}")
    return list(found.values())


class BuildWithLibrary(build_py):
    """The Python files, plus the library and the version file beside them."""

    def run(self):
        super().run()
        package = os.path.join(self.build_lib, "vorlix")
        build_temp = self.get_finalized_command("build").build_temp
        for library in build_library(os.path.join(os.path.abspath(build_temp), "cmake")):
            bundled = os.path.join(package, os.path.basename(library))
            shutil.copyfile(library, bundled)  # the file, not the link
            os.chmod(bundled, 0o755)
        with open(os.path.join(package, "_version.py"), "w", encoding="ascii") as f:
            f.write(f'# Written by setup.py from include/vorlix.h.\nversion = "{header_version()}"\n')


class NativeDistribution(Distribution):
    """Installs into the platform's library folder, as it carries a native library."""

    def has_ext_modules(self):
        return True


class PlatformWheel(bdist_wheel):
    """Tagged for the platform, but for any Python 3: the library is loaded
    with ctypes, not as an extension module."""

    def get_tag(self):
        _, _, platform = super().get_tag()
        return "py3", "none", platform


setup(version=header_version(), distclass=NativeDistribution, cmdclass={"build_py": BuildWithLibrary, "bdist_wheel": PlatformWheel})
