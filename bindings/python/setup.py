"""Builds libvorlix from this source tree with CMake and puts it inside the
package, so that an installed wheel needs nothing else. The metadata lives
in pyproject.toml; the version comes from include/vorlix.h.

Nothing is written into the source tree, which may be read-only: CMake's
build, stb's fetch, setuptools' build/ and egg-info go to the folder named
by VORLIX_BUILD_DIR (kept, so a second build is incremental), else to a
temporary folder removed at the end. The library and the photo intake are
taken from a `cmake --install` of that build (RUNPATH $ORIGIN, no build
path), and every library the intake needs beyond glibc, libstdc++ and
libgcc_s is bundled beside it under a name of its own (patchelf), with its
licence in vorlix/licenses/."""

import atexit
import hashlib
import os
import re
import shutil
import subprocess
import tempfile

from setuptools import Distribution, setup
from setuptools.command.build import build
from setuptools.command.build_py import build_py
from setuptools.command.egg_info import egg_info

try:
    from setuptools.command.bdist_wheel import bdist_wheel
except ImportError:  # setuptools before 70.1 has it from the wheel package
    try:
        from wheel.bdist_wheel import bdist_wheel
    except ImportError:
        import setuptools
        raise SystemExit(
            f"vorlix: building a wheel with setuptools {setuptools.__version__} needs the 'wheel' module "
            "(setuptools 70.1 and later have it built in). Debian/Ubuntu: apt-get install python3-wheel, "
            "and make the virtual environment with --system-site-packages so that it sees it; or "
            "'pip install wheel' in the environment; or build without --no-build-isolation, which "
            "lets pip fetch it") from None

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, os.pardir, os.pardir))
HEADER = os.path.join(ROOT, "include", "vorlix.h")
SONAME = "libvorlix.so.0"
INTAKE = "libvorlix_intake.so.0"  # the photo intake, built where libjpeg-turbo and libexif are
# What every Linux system has and a wheel may link without carrying it:
# glibc's libraries, the C++ runtime and GCC's support library.
SYSTEM_LIBRARIES = re.compile(r"^(libc|libm|libdl|librt|libpthread|libutil|libresolv|libanl|libmvec|"
                              r"libstdc\+\+|libgcc_s|ld-linux(-[a-z0-9_-]+)?)\.so(\.[0-9]+)*$")
# Never linked, never bundled: HEIC and AVIF would drag in HEVC (GPL, patents)
# and AV1 codecs; a host that reads them loads the system's libheif itself.
REFUSED = re.compile(r"^lib(heif|x265|de265|aom|dav1d)\.so")


def _build_base():
    given = os.environ.get("VORLIX_BUILD_DIR")
    if given:
        os.makedirs(given, exist_ok=True)
        return os.path.abspath(given)
    folder = tempfile.mkdtemp(prefix="vorlix-python-build-")
    atexit.register(shutil.rmtree, folder, True)
    return folder


BUILD_BASE = _build_base()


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


def run(command, **kwargs):
    return subprocess.run(command, check=True, **kwargs)


def build_library(build_dir, stage):
    """Configures this source tree for the library and the photo intake,
    builds them and installs them under `stage`; returns the installed
    files to bundle, by the names the package loads."""
    cmake = shutil.which("cmake")
    if cmake is None:
        raise SystemExit("vorlix: building the package needs CMake 3.25 or later and a C++17 compiler")
    configure = [cmake, "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                 "-DVORLIX_BUILD_TESTS=OFF", "-DVORLIX_FETCH_STB=ON", "-DVORLIX_DEPS_DIR=" + os.path.join(BUILD_BASE, "deps"),
                 "-DVORLIX_BUILD_TOOLS=OFF", "-DVORLIX_BUILD_PYTHON=OFF", "-DCMAKE_INSTALL_LIBDIR=lib"]
    if os.environ.get("VORLIX_STB_INCLUDE_DIR"):
        configure.append("-DVORLIX_STB_INCLUDE_DIR=" + os.environ["VORLIX_STB_INCLUDE_DIR"])
    run(configure)
    with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8") as f:
        intake = "VORLIX_INTAKE_BUILT:INTERNAL=ON" in f.read().splitlines()
    build = [cmake, "--build", build_dir, "--target", "vorlix"] + (["vorlix_intake"] if intake else [])
    if not os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL"):
        build += ["--parallel", str(os.cpu_count() or 1)]
    run(build)
    shutil.rmtree(stage, ignore_errors=True)
    for component in ["runtime"] + (["intake"] if intake else []):
        run([cmake, "--install", build_dir, "--prefix", stage, "--component", component, "--strip"])
    found = [os.path.join(stage, "lib", name) for name in (SONAME, INTAKE if intake else None) if name]
    for path in found:
        if not os.path.exists(path):
            raise SystemExit(f"vorlix: the install in {stage} has no {os.path.basename(path)}")
    return found


def elf(path, what):
    """The NEEDED names, the SONAME or the RUNPATH of an ELF file, by readelf."""
    out = subprocess.run(["readelf", "-d", path], check=True, capture_output=True, text=True).stdout
    tag = {"needed": "NEEDED", "soname": "SONAME", "runpath": "(RUNPATH|RPATH)"}[what]
    return re.findall(rf"\({tag}\)\s+[^\[]*\[([^\]]*)\]", out)


def resolved(path):
    """Where the system's loader finds each library `path` needs, by ldd."""
    out = subprocess.run(["ldd", path], check=True, capture_output=True, text=True).stdout
    return dict(re.findall(r"^\s*(\S+) => (/\S+)", out, re.M))


def bundled_name(name, path):
    """libjpeg.so.62 -> libjpeg-1a2b3c4d.so.62: a name no other copy of the
    library has, so that another extension's copy can never stand in for it."""
    with open(path, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()[:8]
    stem, _, version = name.partition(".so")
    return f"{stem}-{digest}.so{version}"


def licence_of(path):
    """(package, version, copyright file) of the Debian package that owns
    `path`; refuses to bundle a library whose licence it cannot ship."""
    # A merged /usr (/lib a link to usr/lib) resolves zlib's /lib file into
    # /usr/lib, a name its package does not list: both are asked.
    real = os.path.realpath(path)
    names = [real] + ([real[len("/usr"):]] if real.startswith("/usr/lib") else [])
    try:
        owner = ""
        for name in names:
            found = subprocess.run(["dpkg-query", "-S", name], capture_output=True, text=True)
            if found.returncode == 0:
                owner = found.stdout.split(":")[0].strip()
                break
        if not owner:
            raise OSError(real)
        version = subprocess.run(["dpkg-query", "-W", "-f=${source:Package} ${source:Version}", owner], check=True,
                                 capture_output=True, text=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        owner = version = ""
    copyright = f"/usr/share/doc/{owner}/copyright"
    if not owner or not os.path.exists(copyright):
        raise SystemExit(f"vorlix: cannot find the licence of {path} (it is read from the Debian package that "
                         "owns it): the wheel would carry the library without it. VORLIX_BUNDLE=0 builds a wheel "
                         "that uses the system's copy instead")
    return owner, version, copyright


def bundle(package, shipped):
    """Copies into `package` every library the shipped files need beyond the
    system's own, each renamed (file name and SONAME), points the NEEDED
    entries at the new names and sets every RUNPATH to $ORIGIN alone.
    Writes the licences of what it copied into package/licenses/."""
    patchelf = shutil.which("patchelf")
    if patchelf is None:
        raise SystemExit("vorlix: the wheel bundles libjpeg-turbo and libexif renamed with patchelf: "
                         "apt-get install patchelf (or VORLIX_BUNDLE=0 for a wheel that uses the system's copies)")
    notices, renamed, todo = [], {}, list(shipped)
    while todo:
        current = todo.pop()
        where = resolved(current)
        for name in elf(current, "needed"):
            if REFUSED.match(name):
                raise SystemExit(f"vorlix: {os.path.basename(current)} links {name}, which the wheel never carries")
            if SYSTEM_LIBRARIES.match(name) or name in renamed or os.path.exists(os.path.join(package, name)):
                continue
            if name not in where:
                raise SystemExit(f"vorlix: {os.path.basename(current)} needs {name}, which the loader cannot find")
            new = bundled_name(name, where[name])
            target = os.path.join(package, new)
            shutil.copyfile(where[name], target)
            os.chmod(target, 0o755)
            run([patchelf, "--set-soname", new, target])
            renamed[name] = new
            owner, version, copyright = licence_of(where[name])
            shutil.copyfile(copyright, os.path.join(package, "licenses", f"{owner}.copyright"))
            notices.append(f"{new}: {name} from the Debian package {owner} (source package {version}); "
                           f"licence: licenses/{owner}.copyright")
            todo.append(target)
    for path in [os.path.join(package, os.path.basename(f)) for f in shipped] + [
            os.path.join(package, new) for new in renamed.values()]:
        for old in elf(path, "needed"):
            if old in renamed:
                run([patchelf, "--replace-needed", old, renamed[old], path])
        if path.endswith(SONAME) and not elf(path, "runpath"):
            continue  # the library needs nothing beside it
        run([patchelf, "--set-rpath", "$ORIGIN", path])
    return notices


def write_licences(package, notices):
    """The project's licence, and for each bundled library where it came
    from and its licence, as those licences ask of a binary copy."""
    folder = os.path.join(package, "licenses")
    shutil.copyfile(os.path.join(ROOT, "LICENSE"), os.path.join(folder, "vorlix.LICENSE"))
    lines = ["The vorlix package carries these libraries, copied unchanged from the build machine's Debian",
             "packages apart from their file names and SONAMEs (so that they cannot clash with other",
             "copies) and a RUNPATH of $ORIGIN, set with patchelf. Each is a separate shared library",
             "loaded by libvorlix_intake.so.0:",
             "replacing a file with another build of the same library version works. The source of each",
             "is the Debian source package named (apt-get source NAME=VERSION).", ""] + notices
    if os.path.exists("/usr/share/common-licenses/LGPL-2.1"):  # libexif's, named by its copyright file
        shutil.copyfile("/usr/share/common-licenses/LGPL-2.1", os.path.join(folder, "LGPL-2.1"))
        lines.append("The LGPL 2.1 that libexif's copyright file names: licenses/LGPL-2.1")
    with open(os.path.join(folder, "BUNDLED.txt"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


class BuildWithLibrary(build_py):
    """The Python files, plus the library, the intake with what it needs, the
    licences and the version file beside them."""

    def run(self):
        super().run()
        package = os.path.join(self.build_lib, "vorlix")
        shipped = build_library(os.path.join(BUILD_BASE, "cmake"), os.path.join(BUILD_BASE, "stage"))
        folder = os.path.join(package, "licenses")
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        for library in shipped:
            bundled = os.path.join(package, os.path.basename(library))
            shutil.copyfile(library, bundled)  # the file, not the link
            os.chmod(bundled, 0o755)
        notices = bundle(package, shipped) if os.environ.get("VORLIX_BUNDLE", "1") != "0" else []
        write_licences(package, notices)
        GLIBC_NEEDED[:] = [glibc_needed(os.path.join(package, name) for name in os.listdir(package)
                                        if ".so" in name)]
        with open(os.path.join(package, "_version.py"), "w", encoding="ascii") as f:
            f.write(f'# Written by setup.py from include/vorlix.h.\nversion = "{header_version()}"\n')


class BuildOutside(build):
    """setuptools' build/ in the build folder, not in the source tree."""

    def initialize_options(self):
        super().initialize_options()
        self.build_base = os.path.join(BUILD_BASE, "setuptools")


class EggInfoOutside(egg_info):
    def initialize_options(self):
        super().initialize_options()
        self.egg_base = BUILD_BASE


class NativeDistribution(Distribution):
    """Installs into the platform's library folder, as it carries a native library."""

    def has_ext_modules(self):
        return True


def glibc_needed(files):
    """The highest glibc symbol version any of `files` asks for, as (2, 33)."""
    found = [(2, 17)]  # the oldest a manylinux tag names
    for path in files:
        out = subprocess.run(["readelf", "-V", "--wide", path], check=True, capture_output=True, text=True).stdout
        found += [(int(a), int(b)) for a, b in re.findall(r"Name: GLIBC_(\d+)\.(\d+)", out)]
    return max(found)


GLIBC_NEEDED = []  # set by the build: the wheel's tag names it


def glibc_tag(platform_tag):
    """manylinux_X_Y_ARCH, X.Y the highest glibc symbol version the shipped
    files ask for: what they need of glibc, as the loader checks it. The
    C++ runtime they link (libstdc++ of GCC 5 and later) comes with every
    such glibc. The plain linux_ARCH tag would say nothing."""
    if not GLIBC_NEEDED or not platform_tag.startswith("linux_"):
        return platform_tag
    major, minor = GLIBC_NEEDED[0]
    return f"manylinux_{major}_{minor}_{platform_tag[len('linux_'):]}"


class PlatformWheel(bdist_wheel):
    """Tagged for the platform and its glibc, but for any Python 3: the
    library is loaded with ctypes, not as an extension module."""

    def get_tag(self):
        _, _, platform_tag = super().get_tag()
        if not self.plat_name_supplied:
            platform_tag = glibc_tag(platform_tag)
        return "py3", "none", platform_tag


setup(version=header_version(), distclass=NativeDistribution,
      cmdclass={"build": BuildOutside, "egg_info": EggInfoOutside, "build_py": BuildWithLibrary,
                "bdist_wheel": PlatformWheel})
