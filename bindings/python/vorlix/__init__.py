"""Python binding of libvorlix: resize image files on disk.

    import vorlix
    vorlix.fit("photo.jpg", "small.png", 800, 600)       # returns (800, 533)
    vorlix.fit("photo.jpg", "small.jpg", 800, 600, quality=70, filter="lanczos3")
    print(vorlix.info("small.png"))   # {'width': 800, 'height': 533, ...}

    outcomes = vorlix.fit_all(vorlix.batch_pairs("photos", "web"), 1024, 1024)
    for outcome in vorlix.fit_iter(pairs, 1024, 1024):   # each as soon as it is done
        ...

Every function raises VorlixError when the operation fails: an OSError
whose str() is the library's own message followed by the system's reason,
raised as the matching subclass too (FileNotFoundError, PermissionError,
IsADirectoryError...), as open() would raise. Paths may be str, bytes or os.PathLike; str paths are
encoded with the file system encoding, as the os module does, and messages
are decoded the same way, so a path they name can be passed back as it is.

The shared library is looked for, in this order: the path given to load(),
the VORLIX_LIBRARY environment variable, the libvorlix.so.0 bundled next to
this package (an installed wheel has one), and the system's loader
(ldconfig, LD_LIBRARY_PATH).

The photo intake (libvorlix_intake.so.0, bundled in the wheel beside the
library; features() tells whether it was found) handles JPEG sources: their
EXIF orientation is applied, so that every size is the upright picture's
(auto_orient=False keeps the stored orientation), and libjpeg-turbo decodes
them at the smallest scale that keeps each side at least 5/2 times the
target's, before the library resamples and encodes as always
(library_decode=True leaves the decoding to the library). With auto_orient=False and
library_decode=True every output is the library's own, byte for byte. Other
formats are always the library's own calls. Every operation, fit_all(),
fit_iter() and settings() take both switches.

The library keeps its settings, its last error and its info report in
process-wide buffers, and has no way to read its settings back. So every
setting goes through this module, which records it, and one re-entrant lock
covers each call together with the settings it is made with and the reading
of its message or report. Threads may share the module; they only wait for
each other, so use fit_all() with processes for speed.
"""

from __future__ import annotations

import concurrent.futures
import contextlib
import ctypes
import importlib
import operator
import os
import signal
import stat
from typing import (Any, Dict, Generator, Iterable, Iterator, List, Literal, Optional, SupportsIndex,
                    Tuple, Type, Union, cast, overload)

from . import _intake, _loader, _orientation, _pool, _walk
from ._budget import _WORKER_BYTES, _default_budget, _estimate
from ._info import _report
from ._sizes import _fitted_size, _percent_size
from ._types import Filter, FilterArg, Info, Outcome, PathArg, Size
from ._walk import RefusedBytesPath, RefusedPath

__all__ = [
    "Filter", "Info", "Outcome", "VorlixError", "load", "exact", "fit", "percent", "thumbnail",
    "batch", "batch_pairs", "fit_all", "fit_iter", "info", "set_quality", "set_filter", "settings", "reset",
    "features", "RefusedPath", "RefusedBytesPath",
]

_SONAME = "libvorlix.so.0"
_INT_MIN, _INT_MAX = -(2 ** 31), 2 ** 31 - 1
_DEFAULT_QUALITY, _DEFAULT_FILTER = 85, 2
_HERE = os.path.dirname(os.path.abspath(__file__))


def _read_version() -> str:
    # A build writes _version.py from the public header, the one place the
    # version is kept; a source checkout reads the header itself.
    try:
        return str(getattr(importlib.import_module("._version", __name__), "version"))
    except ImportError:
        pass
    header = os.path.join(_HERE, os.pardir, os.pardir, os.pardir, "include", "vorlix.h")
    try:
        with open(header, encoding="ascii") as f:
            for line in f:
                if line.startswith("#define VORLIX_VERSION_STRING "):
                    return line.split('"')[1]
    except (OSError, IndexError, UnicodeDecodeError):
        pass
    return "unknown"


__version__ = _read_version()

_lib: Optional[ctypes.CDLL] = None
_lib_file: Optional[str] = None  # absolute path of the loaded file; None when the system's loader found it
# What the library holds now: every setting goes through this module.
_current = {"quality": _DEFAULT_QUALITY, "filter": _DEFAULT_FILTER}
# The photo intake's switches (see _intake.py): this module's own, the
# library has no such settings.
_DEFAULT_SWITCHES = {"auto_orient": True, "library_decode": False}
_switches = dict(_DEFAULT_SWITCHES)
_intake_found: Optional[_intake.Intake] = None
# The library the intake calls when that is not the loaded one: the loader
# links the intake to the first libvorlix.so.0 of the process, whatever
# load() was given later. Only a byte-identical copy is used, and every
# setting goes to it as well.
_intake_lib: Optional[ctypes.CDLL] = None


class VorlixError(OSError):
    """An operation failed.

    str(error) is the library's message, followed by the system's reason
    where there is one; `message` is the library's message alone. `errno`
    and `strerror` are the system's error of the call that failed (None
    when the failure is not the system's: a file that is no image, a size
    rule) and `filename` the path the message names. The error is raised as
    the matching subclass of OSError too, as open() would raise it: `except
    FileNotFoundError` catches a missing input, `except PermissionError` a
    denied output, and `except vorlix.VorlixError` every failure."""

    message: str

    def __init__(self, message: str, errno: Optional[int] = None, filename: Optional[str] = None) -> None:
        if errno:
            super().__init__(errno, os.strerror(errno), filename)
        else:
            super().__init__(message)
            self.filename = filename
        self.message = message

    def __str__(self) -> str:
        reason = self.strerror
        # A message that names its reason already (batch's) does not say it twice.
        return self.message if not reason or f"({reason})" in self.message else f"{self.message}: {reason}"

    def __reduce__(self) -> Tuple[Any, Tuple[str, Optional[int], Optional[str]]]:
        return _error, (self.message, self.errno, self.filename)


_ERROR_KINDS: Dict[Type[OSError], Type[VorlixError]] = {}


def _error(message: str, code: Optional[int] = None, filename: Optional[str] = None) -> VorlixError:
    """A VorlixError that is also the OSError subclass Python gives `code`."""
    kind: Type[OSError] = type(OSError(code, "")) if code else OSError
    if kind is OSError:
        return VorlixError(message, code, filename)
    made = _ERROR_KINDS.get(kind)
    if made is None:
        made = _ERROR_KINDS[kind] = cast(Type[VorlixError], type(
            "Vorlix" + kind.__name__, (VorlixError, kind), {"__module__": __name__, "__doc__": VorlixError.__doc__}))
    return made(message, code, filename)


_SIGNATURES: Dict[str, Tuple[List[Any], Any]] = {
    "vorlix_init": ([], ctypes.c_int),
    "vorlix_cleanup": ([], None),
    "vorlix_set_quality": ([ctypes.c_int], None),
    "vorlix_set_filter": ([ctypes.c_int], None),
    "vorlix_last_error": ([], ctypes.c_char_p),
    "vorlix_exact": ([ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_int], ctypes.c_int),
    "vorlix_fit": ([ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_int], ctypes.c_int),
    "vorlix_percent": ([ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int], ctypes.c_int),
    "vorlix_thumbnail": ([ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int], ctypes.c_int),
    "vorlix_batch": ([ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_int], ctypes.c_int),
    "vorlix_info": ([ctypes.c_char_p], ctypes.c_char_p),
}

_HOW_TO_FIX = ("set VORLIX_LIBRARY to the path of libvorlix.so.0, call vorlix.load(path), "
               "or install the package, which bundles the library "
               "(pip install --no-build-isolation path/to/vorlix/bindings/python)")


def _candidates(path: Optional[PathArg]) -> Tuple[List[Tuple[str, str]], List[str]]:
    """The files to try, each with how it was found, and what was looked
    for without being there."""
    if path is not None:
        given = os.fsdecode(os.fspath(path))
        return [(given, "the path given to load()")], []
    env = os.environ.get("VORLIX_LIBRARY")
    if env:
        return [(env, "VORLIX_LIBRARY")], []
    found, absent = [], []
    for name in (_SONAME, "libvorlix.so"):
        beside = os.path.join(_HERE, name)
        if os.path.exists(beside):
            found.append((beside, "the library bundled with the package"))
    if not found:
        absent.append(f"no {_SONAME} bundled in {_HERE}")
    # A bare name: the system's loader searches for it.
    found.append((_SONAME, "the system's loader (ldconfig, LD_LIBRARY_PATH)"))
    return found, absent


def load(path: Optional[PathArg] = None) -> ctypes.CDLL:
    """Loads the shared library and returns its ctypes handle.

    With `path`, that file is loaded; otherwise the search described in the
    module's documentation runs. Later calls of the module's functions use
    the library loaded last, with the quality and filter this module has
    set. The photo intake stays linked to the first libvorlix.so.0 of the
    process: where that is a copy of this file it gets every setting too,
    and where it is another build the intake is left unused (features()
    says why). Raises OSError, saying what was tried and how to fix it,
    when no library can be loaded.
    """
    global _lib, _lib_file
    candidates, tried = _candidates(path)
    for candidate, how in candidates:
        try:
            lib = ctypes.CDLL(candidate, use_errno=True)
        except OSError as e:
            tried.append(f"{how}: {e}")
            continue
        missing = [name for name in _SIGNATURES if not hasattr(lib, name)]
        if missing:
            tried.append(f"{how}: {candidate} is not a vorlix 0.x library (no {missing[0]})")
            continue
        _declare(lib)
        with _loader.lock():
            # A second file has its own settings: give it the recorded ones.
            lib.vorlix_set_quality(_current["quality"])
            lib.vorlix_set_filter(_current["filter"])
            _lib = lib
            _lib_file = os.path.abspath(candidate) if "/" in candidate else None
            global _intake_found, _intake_lib
            _intake_found, _intake_lib = None, None  # looked for again beside this file
        return lib
    fix = _HOW_TO_FIX
    if path is None and os.environ.get("VORLIX_LIBRARY"):
        fix = "unset VORLIX_LIBRARY to use the bundled library, or " + fix
    raise OSError("cannot load libvorlix: tried " + "; ".join(tried) + ". To fix it: " + fix)


def _declare(lib: ctypes.CDLL) -> None:
    for name, (argtypes, restype) in _SIGNATURES.items():
        function = getattr(lib, name)
        function.argtypes = argtypes
        function.restype = restype


def _library() -> ctypes.CDLL:
    return _lib if _lib is not None else load()


def _photo_intake() -> _intake.Intake:
    # Loaded after the library, so that it links the file loaded here.
    global _intake_found, _intake_lib
    lib = _library()
    with _loader.lock():
        if _intake_found is None:
            found = _intake.Intake(_lib_file)
            _intake_lib = _intake_library(found, lib)
            _intake_found = found
        return _intake_found


def _intake_library(found: _intake.Intake, lib: ctypes.CDLL) -> Optional[ctypes.CDLL]:
    """The library `found` calls, when that is not `lib` but a copy of the
    same file, given the settings in force; where it is another build, the
    intake is left unused (found says why), so that every call is the
    loaded library's own. The caller holds the lock."""
    linked, own = found.linked(), _intake.library_address(lib)
    if linked is None or own is None or linked[0] == own[0]:
        return None
    try:
        with open(linked[1], "rb") as a, open(own[1], "rb") as b:
            same = a.read() == b.read()
    except OSError:
        same = False
    if not same:
        found.handle = None
        found.missing = (f"the photo intake is linked to the libvorlix loaded first ({linked[1]}), which is not "
                         f"the file loaded now ({own[1]})")
        return None
    partner = ctypes.CDLL(linked[1], use_errno=True)  # loaded already: the same handle
    _declare(partner)
    partner.vorlix_set_quality(_current["quality"])
    partner.vorlix_set_filter(_current["filter"])
    return partner


def features() -> Dict[str, Union[bool, str]]:
    """What this installation can do beyond the library: {"photo_intake":
    True, "photo_intake_version": "libjpeg-turbo ..., libexif ..."} when the
    photo intake is there, else {"photo_intake": False,
    "photo_intake_missing": why}. Without it the switches are accepted and
    every call is the library's own."""
    found = _photo_intake()
    if found.handle is None:
        return {"photo_intake": False, "photo_intake_missing": found.missing}
    return {"photo_intake": True, "photo_intake_version": found.version}


def _switch_values(auto_orient: Optional[bool], library_decode: Optional[bool]) -> Dict[str, bool]:
    values = {}
    for name, value in (("auto_orient", auto_orient), ("library_decode", library_decode)):
        if value is not None:
            if not isinstance(value, bool):
                raise TypeError(f"{name} must be a bool, not {type(value).__name__}")
            values[name] = value
    return values


def _path(value: PathArg, what: str) -> bytes:
    encoded = os.fsencode(value)
    if b"\0" in encoded:
        raise ValueError(what + " contains a NUL byte")
    return encoded


def _call(lib: ctypes.CDLL, name: str, *args: Any) -> Tuple[Any, int]:
    """The library's result and the errno it left; the caller holds the lock.
    errno is cleared first: it keeps what an earlier call left otherwise."""
    ctypes.set_errno(0)
    result = getattr(lib, name)(*args)
    return result, ctypes.get_errno()


def _failure(lib: ctypes.CDLL, code: int, paths: Iterable[bytes], held: Optional[Tuple[bytes, bytes]] = None,
             raw: Optional[bytes] = None) -> VorlixError:
    """The error of the call that just failed. `paths` are the ones the call
    was given, its output last; the error's filename is the one its message
    names (the output for a write). A stream held in memory is named as the
    caller named it, not by its /proc/self/fd path."""
    if raw is None:  # else the photo intake's message
        raw = lib.vorlix_last_error()
    # Messages quote paths byte for byte; fsdecode (surrogateescape) turns a
    # name that is not valid UTF-8 into the same str os.listdir gives, where
    # "replace" would lose the bytes for good.
    if held is not None:
        raw = raw.replace(held[0], held[1])
    message = os.fsdecode(raw)
    named = [os.fsdecode(p) for p in paths if p and os.fsdecode(p) in message]
    if named and message.startswith("Failed to write"):
        named = named[-1:]
    return _error(message, code, named[0] if named else None)


def _int(value: SupportsIndex, what: str) -> int:
    # ctypes would silently wrap a value beyond the C int range. Anything
    # with __index__ is a whole number; bool is one too but is surely a slip,
    # and a float is refused rather than truncated.
    if isinstance(value, bool):
        raise TypeError(f"{what} must be an int, not bool")
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{what} must be an int, not {type(value).__name__}") from None
    if not _INT_MIN <= number <= _INT_MAX:
        raise OverflowError(f"{what} is out of the C int range: {number}")
    return number


def _quality_value(quality: SupportsIndex) -> int:
    value = _int(quality, "quality")
    if not 1 <= value <= 100:
        raise ValueError(f"quality must be from 1 to 100, not {value}")
    return value


def _filter_code(filter: FilterArg) -> int:
    if isinstance(filter, str):
        try:
            return int(Filter[filter.upper()])
        except KeyError:
            names = ", ".join(f.name.lower() for f in Filter)
            raise ValueError(f"unknown filter name {filter!r}: one of {names}") from None
    # Filter() alone would take True for TRIANGLE and 2.0 for CATMULLROM.
    return int(Filter(_int(filter, "filter")))  # ValueError for anything but the four codes


@contextlib.contextmanager
def _using(quality: Optional[SupportsIndex], filter: Optional[FilterArg], auto_orient: Optional[bool] = None,
           library_decode: Optional[bool] = None) -> Iterator[ctypes.CDLL]:
    """Holds the lock with the given settings in force, and puts back the
    ones in force before on the way out, whatever happens inside."""
    values = {}
    if quality is not None:
        values["quality"] = _quality_value(quality)
    if filter is not None:
        values["filter"] = _filter_code(filter)
    switches = _switch_values(auto_orient, library_decode)
    lib = _library()
    with _loader.lock():
        before = dict(_current)
        switches_before = dict(_switches)
        try:
            _apply(lib, values)
            _switches.update(switches)
            yield lib
        finally:
            _apply(lib, {name: value for name, value in before.items()
                         if name in values or _current[name] != value})
            _switches.update(switches_before)


def _apply(lib: ctypes.CDLL, values: Dict[str, int]) -> None:
    # The caller holds the lock. The library the intake calls, where that is
    # a copy of `lib` loaded before it, gets them too.
    for target in (lib,) if _intake_lib is None else (lib, _intake_lib):
        if "quality" in values:
            target.vorlix_set_quality(values["quality"])
        if "filter" in values:
            target.vorlix_set_filter(values["filter"])
    _current.update(values)


@contextlib.contextmanager
def settings(*, quality: Optional[SupportsIndex] = None, filter: Optional[FilterArg] = None,
             auto_orient: Optional[bool] = None, library_decode: Optional[bool] = None) -> Iterator[None]:
    """Holds the module's lock for a block of calls, with the given quality
    and filter in force (and the photo intake's switches, as fit() takes
    them); the settings in force before come back at the end of the block
    (set_quality() or set_filter() inside it included).
    Other threads wait until the block ends.

        with vorlix.settings(quality=95, filter="lanczos3"):
            vorlix.fit("a.jpg", "a-small.jpg", 800, 600)
            vorlix.thumbnail("a.jpg", "a-thumb.jpg", 128)
    """
    with _using(quality, filter, auto_orient, library_decode):
        yield


_STREAM_BOUND = 268435456  # VORLIX_MAX_STREAM_BYTES: what the library reads of a stream
_CHUNK = 1 << 20


@contextlib.contextmanager
def _held(source: bytes) -> Iterator[Optional[Tuple[bytes, bytes]]]:
    """A non-regular input (a pipe, a FIFO, a device) read once into an
    anonymous memory file, so that the size read before a resize and the
    resize itself see the same bytes: (the /proc/self/fd path that names
    the copy, `source`), or None for anything else, which the library reads
    itself. The FIFO is opened without waiting for a writer, as the library
    opens it; the copy is bounded as the library bounds a stream."""
    try:
        mode = os.stat(source).st_mode
    except OSError:
        mode = 0  # missing, unreadable: the library says why
    if not stat.S_ISFIFO(mode) and not stat.S_ISCHR(mode):
        yield None
        return
    name = os.fsdecode(source)
    copy, fd = -1, -1
    try:
        step = "open"
        fd = os.open(source, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        os.set_blocking(fd, True)
        step = "hold"
        copy = os.memfd_create("vorlix-input", os.MFD_CLOEXEC)
        total = 0
        while True:
            step = "read"
            data = os.read(fd, _CHUNK)
            if not data:
                break
            total += len(data)
            if total > _STREAM_BOUND:
                raise _error(f"Failed to inspect or load image '{name}': "
                             f"input stream larger than {_STREAM_BOUND} bytes", None, name)
            step = "hold"
            written = 0
            while written < len(data):
                written += os.write(copy, data[written:])
        os.close(fd)
        fd = -1
    except BaseException as e:
        for own in (fd, copy):
            if own >= 0:
                os.close(own)
        if isinstance(e, OSError) and not isinstance(e, VorlixError):
            # The messages of the calls that hold a stream: fit, percent, thumbnail.
            raise _error(f"Failed to inspect or load image '{name}': cannot {step} the input stream",
                         e.errno, name) from None
        raise
    try:
        yield f"/proc/self/fd/{copy}".encode(), source
    finally:
        os.close(copy)


_WRITABLE = (b".png", b".jpg", b".jpeg", b".bmp", b".tga")


def _output_path(value: PathArg) -> bytes:
    # The library writes PNG bytes, under its fallback message, for a name
    # whose extension it does not know; the command refuses such a name.
    encoded = _path(value, "destination")
    dot = encoded.rfind(b".")
    if dot >= 0 and encoded[dot:].lower() not in _WRITABLE:
        raise ValueError(f"cannot write {os.fsdecode(encoded)!r}: the output name must end in "
                         ".png, .jpg, .jpeg, .bmp or .tga")
    return encoded


def _source_size(lib: ctypes.CDLL, source: bytes) -> Optional[Size]:
    # Read before the call: with the output over the input, the source is
    # gone afterwards. Unreadable files are left for the call to report.
    report = _report(lib, source)
    if report is None or report["width"] <= 0 or report["height"] <= 0:
        return None
    return report["width"], report["height"]


def _written_size(lib: ctypes.CDLL, destination: bytes) -> Size:
    # Only when the source's header did not tell its size but the call still
    # succeeded. Devices and FIFOs are not read back.
    try:
        regular = stat.S_ISREG(os.stat(destination).st_mode)
    except OSError:
        regular = False
    report = _report(lib, destination) if regular else None
    if report is None:
        raise VorlixError(f"Wrote {os.fsdecode(destination)} but cannot tell its size")
    return report["width"], report["height"]


def _target_size(name: str, known: Size, args: List[int]) -> Size:
    if name == "vorlix_percent":
        return _percent_size(known, args[0])
    if name == "vorlix_thumbnail":
        return _fitted_size(known, args[0], args[0])
    return _fitted_size(known, args[0], args[1])


_INTAKE_OPS = {"vorlix_exact": _intake.EXACT, "vorlix_fit": _intake.FIT, "vorlix_percent": _intake.PERCENT,
               "vorlix_thumbnail": _intake.THUMBNAIL}


def _resize_locked(lib: ctypes.CDLL, name: str, src: bytes, dst: bytes, args: List[int], shrink_only: bool,
                   warn_unturned: bool = True, photo: int = 0) -> Size:
    # The caller holds the lock. Every operation but exact reads the source's
    # size first, so a stream is held once for both reads. `photo` holds the
    # intake's crop and metadata flags (_intake.photo_flags).
    found = _photo_intake()
    if photo and found.handle is None:
        raise VorlixError(f"crop and keep_metadata need the photo intake: {found.missing}")
    if found.handle is not None:
        # The photo intake works out every size itself, from the upright
        # picture, and leaves every file but a JPEG to the library.
        flags = _intake.flags(_switches["auto_orient"], _switches["library_decode"], shrink_only) | photo
        with _held(src) as held:
            size, raw, code = found.resize(_INTAKE_OPS[name], held[0] if held else src, dst, args[0],
                                           args[1] if len(args) > 1 else 0, flags)
            if raw is not None:
                raise _failure(lib, code, (src, dst), held, raw=raw)
        return size if size is not None else _written_size(lib, dst)
    if _switches["auto_orient"] and warn_unturned:
        _orientation.warn_not_turned_once(src, found.missing)
    if name == "vorlix_exact":
        ok, code = _call(lib, name, src, dst, *args)
        if not ok:
            raise _failure(lib, code, (src, dst))
        return args[0], args[1]
    with _held(src) as held:
        given = held[0] if held else src
        known = _source_size(lib, given)
        target = _target_size(name, known, args) if known else None
        if shrink_only and known and target and target[0] >= known[0] and target[1] >= known[1]:
            name, args, target = "vorlix_exact", list(known), known
        ok, code = _call(lib, name, given, dst, *args)
        if not ok:
            raise _failure(lib, code, (src, dst), held)
    return target if target else _written_size(lib, dst)


def _resize(name: str, source: PathArg, destination: PathArg, numbers: List[Tuple[str, SupportsIndex]],
            quality: Optional[SupportsIndex], filter: Optional[FilterArg], shrink_only: bool = False,
            auto_orient: Optional[bool] = None, library_decode: Optional[bool] = None,
            photo: int = 0) -> Size:
    src, dst = _path(source, "source"), _output_path(destination)
    if photo & _intake.KEEP_METADATA and not dst.lower().endswith((b".jpg", b".jpeg")):
        raise ValueError("keep_metadata keeps EXIF data in JPEG outputs only")
    args = [_int(value, what) for what, value in numbers]
    with _using(quality, filter, auto_orient, library_decode) as lib:
        return _resize_locked(lib, name, src, dst, args, shrink_only, photo=photo)


def exact(source: PathArg, destination: PathArg, width: SupportsIndex, height: SupportsIndex, *,
          quality: Optional[SupportsIndex] = None, filter: Optional[FilterArg] = None,
          auto_orient: Optional[bool] = None, library_decode: Optional[bool] = None,
          crop: Optional[str] = None, keep_metadata: bool = False, keep_gps: bool = False) -> Size:
    """Resizes to exactly width x height pixels (aspect ratio not kept) and
    returns (width, height).

    `quality` (1 to 100) is the JPEG quality of this call's output and
    `filter` (a Filter, its code or its name in any case: "point",
    "triangle", "catmullrom", "lanczos3") the resampling filter; both apply
    to this call only; the module-wide settings are used where they are not
    given, and are in force again afterwards.

    For a JPEG source the photo intake (see the module's documentation)
    applies its EXIF orientation, so that width x height is the upright
    picture's, unless `auto_orient=False`, and decodes it at the scale the
    target needs unless `library_decode=True`; both switches apply to this
    call only, as settings() sets them for a block.

    With `crop="centre"` or `crop="attention"` the picture is scaled to
    cover width x height, aspect kept, and cut to exactly that size: its
    middle, or the part that edges, saturated colours and skin-like hues
    rate highest. With `keep_metadata=True` a JPEG output of a JPEG source
    keeps the source's EXIF data, without its embedded thumbnail and its
    GPS position (`keep_gps=True` keeps that too), its orientation 1 once
    the pixels are upright; the output must be a JPEG. Both need the photo
    intake (features()); by default no metadata is written.

    The output's format follows its extension (.png, .jpg or .jpeg, .bmp,
    .tga; a name without "." is PNG): another extension raises ValueError.
    Failures raise VorlixError (an OSError)."""
    return _resize("vorlix_exact", source, destination, [("width", width), ("height", height)], quality, filter,
                   False, auto_orient, library_decode, _intake.photo_flags(crop, keep_metadata, keep_gps))


_OPTIONS_DOC = """
    `quality` (1 to 100) is the JPEG quality of this call's output and
    `filter` (a Filter, its code or its name in any case: "point",
    "triangle", "catmullrom", "lanczos3") the resampling filter, for this
    call only (the module-wide settings where not given). With
    `shrink_only=True` an image that would be enlarged is written at its
    own size instead. `auto_orient` and `library_decode` are exact()'s: the
    sizes are those of the upright picture; so are `keep_metadata` and
    `keep_gps`. The source may be a pipe or a FIFO: it is read once,
    at most 256 MiB. The output's format follows its extension, as for
    exact(). Failures raise VorlixError (an OSError)."""


def fit(source: PathArg, destination: PathArg, max_width: SupportsIndex, max_height: SupportsIndex, *,
        quality: Optional[SupportsIndex] = None, filter: Optional[FilterArg] = None,
        shrink_only: bool = False, auto_orient: Optional[bool] = None,
        library_decode: Optional[bool] = None, keep_metadata: bool = False, keep_gps: bool = False) -> Size:
    return _resize("vorlix_fit", source, destination, [("max_width", max_width), ("max_height", max_height)],
                   quality, filter, shrink_only, auto_orient,
                   library_decode, _intake.photo_flags(None, keep_metadata, keep_gps))


def percent(source: PathArg, destination: PathArg, percent: SupportsIndex, *,
            quality: Optional[SupportsIndex] = None, filter: Optional[FilterArg] = None,
            shrink_only: bool = False, auto_orient: Optional[bool] = None,
        library_decode: Optional[bool] = None, keep_metadata: bool = False, keep_gps: bool = False) -> Size:
    return _resize("vorlix_percent", source, destination, [("percent", percent)], quality, filter, shrink_only,
                   auto_orient, library_decode, _intake.photo_flags(None, keep_metadata, keep_gps))


def thumbnail(source: PathArg, destination: PathArg, size: SupportsIndex, *,
              quality: Optional[SupportsIndex] = None, filter: Optional[FilterArg] = None,
              shrink_only: bool = False, auto_orient: Optional[bool] = None,
        library_decode: Optional[bool] = None, crop: Optional[str] = None, keep_metadata: bool = False,
              keep_gps: bool = False) -> Size:
    return _resize("vorlix_thumbnail", source, destination, [("size", size)], quality, filter, shrink_only,
                   auto_orient, library_decode, _intake.photo_flags(crop, keep_metadata, keep_gps))


fit.__doc__ = """Resizes to the largest size inside max_width x max_height, keeping the
    aspect ratio (smaller images are enlarged unless shrink_only), and
    returns the size written.
""" + _OPTIONS_DOC
percent.__doc__ = """Scales both sides by percent (100 keeps the size) and returns the size written.
""" + _OPTIONS_DOC
thumbnail.__doc__ = """Fits the image inside a size x size square and returns the size written;
    with `crop` ("centre" or "attention", as exact() takes it) it fills the
    square instead, cut to exactly size x size (with `shrink_only=True` a
    smaller image keeps its scale and is cut to the largest square it holds).
""" + _OPTIONS_DOC


def batch(source_dir: PathArg, destination_dir: PathArg, max_width: SupportsIndex, max_height: SupportsIndex, *,
          quality: Optional[SupportsIndex] = None, filter: Optional[FilterArg] = None,
          auto_orient: Optional[bool] = None, library_decode: Optional[bool] = None) -> int:
    """Fits every .png, .jpg, .jpeg, .bmp and .tga file of source_dir (not
    its subfolders) into the box, writing same-named files into
    destination_dir (made, one level, where it is missing). Returns how
    many files were written; raises VorlixError only when the batch cannot
    start, with the library's batch's message. The files are batch_pairs()'s,
    one after the other, each written as fit() writes it: a JPEG upright
    by its EXIF orientation, through the photo intake; an output that
    exists and is neither a regular file nor a folder (a FIFO, a device)
    is skipped, as the library's batch skips it.
    fit_all(batch_pairs(...)) does the same on every core and tells which
    files failed and why. `quality` and `filter` are exact()'s, and
    `auto_orient` and `library_decode` fit()'s, for every file of the batch."""
    source, target = _path(source_dir, "source_dir"), _path(destination_dir, "destination_dir")
    width, height = _int(max_width, "max_width"), _int(max_height, "max_height")
    # The library's checks, in its order: names, bounds, the output folder
    # made before the input folder is listed.
    if not source:
        raise VorlixError("Input directory is NULL or empty")
    if not target:
        raise VorlixError("Output directory is NULL or empty")
    if width <= 0 or height <= 0:
        raise VorlixError(f"Invalid batch bounds: {width}x{height} (must be > 0)")
    with _using(quality, filter, auto_orient, library_decode) as lib:
        try:
            os.mkdir(target, 0o755)
        except OSError:
            pass  # there already, or not to be made: each file's write says so
        written = 0
        for src, dst in batch_pairs(source, target):
            try:
                if _is_stream(dst):
                    continue
                _resize_locked(lib, "vorlix_fit", src, dst, [width, height], False)
                written += 1
            except VorlixError:
                pass  # one file's failure is that file's alone
    return written


def _is_stream(path: bytes) -> bool:
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return False
    return not stat.S_ISREG(mode) and not stat.S_ISDIR(mode)


_BATCH_EXTENSIONS = (b".png", b".jpg", b".jpeg", b".bmp", b".tga")
_OUTPUT_FORMATS = ("png", "jpg", "jpeg", "bmp", "tga")
_PATH_BUFFER = 1024  # the library's joined paths, with their NUL


def _qualifies(name: bytes) -> bool:
    # The library compares byte by byte, folding case; none of its
    # extensions has a letter that folds differently in any locale.
    dot = name.rfind(b".")
    return not name.startswith(b".") and dot >= 0 and name[dot:].lower() in _BATCH_EXTENSIONS


def _fits_buffer(directory: bytes, name: bytes) -> bool:
    return len(directory) + 1 + len(name) < _PATH_BUFFER


@overload
def batch_pairs(input_dir: Union[str, "os.PathLike[str]"], output_dir: PathArg,
                format: Optional[str] = None, *, recursive: Literal[False] = False,
                name: Optional[str] = None) -> List[Tuple[str, str]]: ...


@overload
def batch_pairs(input_dir: Union[bytes, "os.PathLike[bytes]"], output_dir: PathArg,
                format: Optional[str] = None, *, recursive: Literal[False] = False,
                name: Optional[str] = None) -> List[Tuple[bytes, bytes]]: ...


@overload
def batch_pairs(input_dir: Union[str, "os.PathLike[str]"], output_dir: PathArg,
                format: Optional[str] = None, *, recursive: Literal[True], name: Optional[str] = None,
                follow_links: bool = False) -> Iterator[Tuple[str, str]]: ...


@overload
def batch_pairs(input_dir: Union[bytes, "os.PathLike[bytes]"], output_dir: PathArg,
                format: Optional[str] = None, *, recursive: Literal[True], name: Optional[str] = None,
                follow_links: bool = False) -> Iterator[Tuple[bytes, bytes]]: ...


def batch_pairs(input_dir: PathArg, output_dir: PathArg,
                format: Optional[str] = None, *, recursive: bool = False, name: Optional[str] = None,
                follow_links: bool = False
                ) -> Union[List[Tuple[str, str]], List[Tuple[bytes, bytes]],
                           Iterator[Tuple[str, str]], Iterator[Tuple[bytes, bytes]]]:
    """The (input, output) pairs that batch(input_dir, output_dir, ...)
    would process, in the order the directory gives them: entries whose name
    does not begin with "." and ends, in any case, in .png, .jpg, .jpeg,
    .bmp or .tga, each with the same name in output_dir, leaving out the
    names whose joined path the library would skip as too long.

    With `format` ("png", "jpg", "jpeg", "bmp" or "tga", a leading "." allowed)
    each output name gets that extension in place of its own. The pairs are
    bytes when input_dir is bytes, else str. Raises VorlixError (the same
    OSError subclass, errno and filename as batch() would), with the
    message batch() would give, for empty names or an input directory that
    cannot be listed; the output directory is neither read nor created.

    `name` is an output name template, the command's --name: %s the input's
    name without its extension, %d its folder relative to input_dir ("" at
    the top, where "%d/" is dropped), %% a "%", ending in the literal
    extension that chooses the format (name="%s_thumb.jpg"). Without "/" or
    %d it names a file in the output folder's copy of the input's folder;
    with either, a path under output_dir. Two pairs given one output are
    both refused: their output is a RefusedPath (RefusedBytesPath), a str
    (bytes) whose `reason` names the other, which fit_all() and fit_iter()
    report as a failure, writing neither.

    With `recursive=True` the pairs of every subfolder follow, each output
    in the same folder under output_dir, as an iterator that reads one
    folder at a time (fit_iter() starts on the first pairs while the rest
    of the tree is unread). Folders whose name begins with "." are left
    out, as are symbolic links to folders unless `follow_links=True`, and
    the output folder when it lies inside the tree; a folder reached twice
    (a loop, a bind mount) is read once. A path over the library's limit,
    or a folder that cannot be read, comes as a refused pair with its
    reason. A template with "/" or %d has the tree read once first, to find
    the outputs two folders share.
    """
    source = _path(input_dir, "input_dir")
    target = _path(output_dir, "output_dir")
    if not source:
        raise VorlixError("Input directory is NULL or empty")
    if not target:
        raise VorlixError("Output directory is NULL or empty")
    extension = None
    if format is not None:
        if not isinstance(format, str):
            raise TypeError(f"format must be a str, not {type(format).__name__}")
        extension = format[1:] if format.startswith(".") else format
        if extension.lower() not in _OUTPUT_FORMATS:
            raise ValueError(f"format must be one of {', '.join(_OUTPUT_FORMATS)}, not {format!r}")
    if name is not None:
        _walk.check_template(name)
        if extension is not None and os.path.splitext(name)[1].lower().lstrip(".") not in (
                {"jpg", "jpeg"} if extension.lower() in ("jpg", "jpeg") else {extension.lower()}):
            raise ValueError(f"format and name name two formats: {format!r}, {name!r}")
    if recursive:
        try:
            os.scandir(source).close()
        except OSError as e:
            folder = os.fsdecode(source)
            raise _error(f"Failed to open input directory: {folder} ({os.strerror(e.errno) if e.errno else e})",
                         e.errno, folder) from None
        tree = _walk.tree_pairs(source, target, extension, name, follow_links, _qualifies, _PATH_BUFFER)
        if isinstance(os.fspath(input_dir), bytes):
            return tree
        return (_walk.as_text(pair) for pair in tree)
    try:
        names = os.listdir(source)
    except OSError as e:
        folder = os.fsdecode(source)
        raise _error(f"Failed to open input directory: {folder} ({os.strerror(e.errno) if e.errno else e})",
                     e.errno, folder) from None
    pairs = []
    template = None if name is None else os.fsencode(name)
    for entry in names:
        if not _qualifies(entry):
            continue
        if template is not None:
            renamed = _walk.expand(template, entry, b"")
        else:
            renamed = entry if extension is None else entry[:entry.rfind(b".") + 1] + os.fsencode(extension)
        if _fits_buffer(source, entry) and _fits_buffer(target, renamed):
            pairs.append((os.path.join(source, entry), os.path.join(target, renamed)))
    if template is not None:
        pairs = list(_walk.refuse_shared(pairs))
    if isinstance(os.fspath(input_dir), bytes):
        return pairs
    return [_walk.as_text(pair) for pair in pairs]


def _worker_library(library: Optional[str]) -> None:
    # Once per process: a pool worker, a cluster worker or this process.
    # The caller's own file where this machine has it, else the usual search.
    if _lib is None:
        load(library if library is not None and os.path.exists(library) else None)


def _fit_task(source: bytes, destination: bytes, max_width: int, max_height: int, shrink_only: bool,
              quality: int, filter: int, library: Optional[str],
              switches: Tuple[bool, bool] = (True, False), photo: int = 0) -> Tuple[Optional[Size], Optional[str]]:
    """One pair of fit_all(), in whatever process the executor chose; every
    setting comes with it, so a fresh process needs nothing inherited."""
    try:
        _worker_library(library)
    except OSError as e:
        return None, f"{e} (in process {os.getpid()})"
    folder = os.path.dirname(destination)
    try:
        if folder:
            os.makedirs(folder, exist_ok=True)
        with _using(quality, filter, *switches) as lib:
            # The calling process said it once already, if it was to be said (_outcomes).
            return _resize_locked(lib, "vorlix_fit", source, destination, [max_width, max_height], shrink_only,
                                  warn_unturned=False, photo=photo), None
    except VorlixError as e:
        return None, str(e)
    except OSError as e:  # from makedirs
        name = os.fsdecode(folder)
        return None, str(_error(f"Failed to create output directory '{name}'", e.errno, name))


def _online_cpus() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _death(died: _pool.Died) -> str:
    if died.signal == signal.SIGKILL:
        return ("the worker running this file was killed by SIGKILL, probably out of memory"
                + (" (again when run alone)" if died.retried else ""))
    if died.signal:
        return f"the worker running this file died of signal {died.signal} ({signal.Signals(died.signal).name})"
    return f"the worker running this file exited with status {died.status}"


# The pair's index, the pair, and its paths; or the reason it fails, or None
# when update=True skips it.
_Job = Tuple[int, PathArg, PathArg, Union[None, str, Tuple[bytes, bytes]]]


def _outcomes(pairs: Iterable[Tuple[PathArg, PathArg]], max_width: SupportsIndex, max_height: SupportsIndex,
              executor: Optional[concurrent.futures.Executor], quality: Optional[SupportsIndex],
              filter: Optional[FilterArg], shrink_only: bool, memory: Optional[SupportsIndex],
              auto_orient: Optional[bool] = None, library_decode: Optional[bool] = None,
              update: bool = False, photo: int = 0) -> Generator[Tuple[int, Outcome], None, None]:
    """(index of the pair, its Outcome) as each is done. The arguments are
    checked before the first pair is taken, even though this is a generator
    (the caller takes the first item at once)."""
    width, height = _int(max_width, "max_width"), _int(max_height, "max_height")
    if width <= 0 or height <= 0:
        raise ValueError(f"Invalid bounds: max_width={width}, max_height={height} (must be > 0)")
    budget = None if memory is None else operator.index(memory)
    if budget is not None and budget <= 0:
        raise ValueError(f"memory must be a number of bytes above 0, not {budget}")
    with _loader.lock():  # a settings() block of this thread counts; another thread's does not
        chosen_quality = _current["quality"] if quality is None else _quality_value(quality)
        chosen_filter = _current["filter"] if filter is None else _filter_code(filter)
        switches = dict(_switches, **_switch_values(auto_orient, library_decode))
    chosen_switches = (switches["auto_orient"], switches["library_decode"])
    lib: Optional[ctypes.CDLL]
    try:
        lib = _library()
        library = _lib_file
    except OSError:
        lib, library = None, None  # perhaps only the workers have it; each outcome says so if not
    yield -1, Outcome("", "", None, None)  # the arguments are good: the caller's check ends here

    # Without the photo intake the first sideways JPEG is named here, once,
    # not once in every worker.
    unturned = _photo_intake() if lib is not None and chosen_switches[0] else None

    def jobs() -> Iterator[_Job]:
        for index, (source, destination) in enumerate(pairs):
            refused = _walk.refusal(destination)
            if refused is not None:
                yield index, source, destination, refused
                continue
            try:
                paths = (_path(source, "source"), _output_path(destination))
            except (TypeError, ValueError) as e:
                yield index, source, destination, str(e)
                continue
            # Skipped: the output is newer than the input (no size, no error).
            skipped = update and _walk.up_to_date(*paths)
            if not skipped and unturned is not None and unturned.handle is None:
                _orientation.warn_not_turned_once(paths[0], unturned.missing)
            yield index, source, destination, None if skipped else paths

    def arguments(paths: Tuple[bytes, bytes]) -> Tuple[Any, ...]:
        return (*paths, width, height, shrink_only, chosen_quality, chosen_filter, library, chosen_switches, photo)

    if executor is None:
        found = _photo_intake() if lib is not None else None  # the estimates' and the budget's source
        # A pair refused or skipped here is its outcome already: (no size,
        # the reason or None).
        tasks = (_pool.Task((index, source, destination), None, ((None, paths),), 0)
                 if paths is None or isinstance(paths, str) else
                 _pool.Task((index, source, destination), _fit_task, arguments(paths),
                            _estimate(lib, paths[0], width, height,
                                      _intake.flags(*chosen_switches, shrink_only), found))
                 for index, source, destination, paths in jobs())
        limit = budget if budget is not None else _default_budget(found)
        # Closed at once when this generator is: the pool's workers end then.
        running_pool = _pool.run(tasks, _online_cpus(), limit)
        try:
            for task, result in running_pool:
                index, source, destination = task.key
                size, error = (None, _death(result)) if isinstance(result, _pool.Died) else result
                yield index, Outcome(source, destination, size, error)
        finally:
            running_pool.close()
        return
    window = 4 * _online_cpus()  # pairs in flight: enough to keep a cluster busy, never all of them
    running: Dict[concurrent.futures.Future[Tuple[Optional[Size], Optional[str]]], Tuple[int, PathArg, PathArg]] = {}

    def ended() -> Iterator[Tuple[int, Outcome]]:
        finished, _ = concurrent.futures.wait(running, return_when=concurrent.futures.FIRST_COMPLETED)
        for future in finished:
            index, source, destination = running.pop(future)
            try:
                size, error = future.result()
            except Exception as e:  # a worker that died, a cluster that went away
                size, error = None, f"the worker running this file failed: {type(e).__name__}: {e}"
            yield index, Outcome(source, destination, size, error)

    try:
        for index, source, destination, paths in jobs():
            if paths is None or isinstance(paths, str):
                yield index, Outcome(source, destination, None, paths)
                continue
            try:
                future = executor.submit(_fit_task, *arguments(paths))
            except Exception as e:  # a pool broken by a lost worker, an executor shut down
                yield index, Outcome(source, destination, None,
                                     f"the executor did not take this file: {type(e).__name__}: {e}")
                continue
            running[future] = index, source, destination
            if len(running) >= window:
                yield from ended()
        while running:
            yield from ended()
    finally:
        for future in running:
            future.cancel()


def fit_iter(pairs: Iterable[Tuple[PathArg, PathArg]], max_width: SupportsIndex, max_height: SupportsIndex, *,
             executor: Optional[concurrent.futures.Executor] = None, quality: Optional[SupportsIndex] = None,
             filter: Optional[FilterArg] = None, shrink_only: bool = False,
             memory: Optional[SupportsIndex] = None, auto_orient: Optional[bool] = None,
             library_decode: Optional[bool] = None, update: bool = False, keep_metadata: bool = False,
             keep_gps: bool = False) -> Iterator[Outcome]:
    """fit_all() as an iterator: yields each pair's Outcome as soon as it is
    done (so in the order they end, not the order of the pairs), taking
    only a bounded number of pairs ahead of the ones done, so that any
    number of pairs needs no more memory than a few and a progress bar can
    follow. Breaking out of the loop (or closing the iterator) stops the
    work in flight: each busy worker ends once its call returns, so that
    nothing the call held is left behind.

    The options are fit_all()'s: `executor`, `quality`, `filter`,
    `shrink_only`, `memory`, `auto_orient`, `library_decode`, `update`,
    `keep_metadata` and `keep_gps`.

        for outcome in vorlix.fit_iter(pairs, 1024, 1024, shrink_only=True):
            print(outcome.input, outcome.error or "done")
    """
    outcomes = _outcomes(pairs, max_width, max_height, executor, quality, filter, shrink_only, memory,
                         auto_orient, library_decode, update, _intake.photo_flags(None, keep_metadata, keep_gps))
    next(outcomes)  # checks the arguments now, not at the first pair
    return _each_outcome(outcomes)


def _each_outcome(outcomes: Generator[Tuple[int, Outcome], None, None]) -> Iterator[Outcome]:
    # A generator that, closed or collected, closes the pool's at once.
    try:
        for _, outcome in outcomes:
            yield outcome
    finally:
        outcomes.close()


def fit_all(pairs: Iterable[Tuple[PathArg, PathArg]], max_width: SupportsIndex, max_height: SupportsIndex, *,
            executor: Optional[concurrent.futures.Executor] = None, quality: Optional[SupportsIndex] = None,
            filter: Optional[FilterArg] = None, shrink_only: bool = False,
            memory: Optional[SupportsIndex] = None, auto_orient: Optional[bool] = None,
            library_decode: Optional[bool] = None, update: bool = False, keep_metadata: bool = False,
            keep_gps: bool = False) -> List[Outcome]:
    """Runs fit() over (input, output) pairs and returns one Outcome per pair,
    in order: its size as fit() returns it, or the failure's message with
    its reason. A failing file never raises; wrong arguments for the whole
    call do. The folders the outputs name are made as needed.

    `quality` and `filter` are fit()'s, for every pair (the module's
    settings at this call where not given), and so are the photo intake's
    switches `auto_orient` and `library_decode`, and `keep_metadata` and
    `keep_gps` (for the outputs that are JPEGs); with `shrink_only=True`
    images already inside the box are written at their own size instead of
    being enlarged. The pool's workers keep the memory one file freed for
    the next (in each worker every block comes from the allocator's heap,
    which is never trimmed), so that a folder pays for fresh pages once per
    worker.

    By default the pairs go to a pool of worker processes, at most one per
    CPU this process may run on, each with a pipe of its own: a worker that
    dies fails only the pair it was running (its outcome names the signal),
    and the other pairs go on in a fresh worker. The pool starts a pair only
    while the estimated peak memory of the pairs running, its own included,
    stays within `memory` bytes (default: the smaller of the free room of
    this process's cgroup and the available memory, less an eighth, as the
    command counts it; without the photo intake, no default budget); a pair
    estimated above it runs alone. A worker killed by SIGKILL
    is reported as probably out of memory, after its pair was tried once
    more, alone.

    With `update=True` a pair whose output is a regular file modified
    after its input (equal times count as not after) is skipped, as make
    and cp -u do: its Outcome has neither size nor error (`skipped` is
    True). Only the two files' times are read. A change of options is not
    seen in them, so re-run without `update` after changing sizes or
    quality.

    `executor` takes any concurrent.futures.Executor instead (a
    ProcessPoolExecutor of your own, or a Dask client's get_executor() to
    use a cluster; a ThreadPoolExecutor works but gains nothing, since calls
    wait for each other); `memory` then has no effect.
    """
    outcomes = _outcomes(pairs, max_width, max_height, executor, quality, filter, shrink_only, memory,
                         auto_orient, library_decode, update, _intake.photo_flags(None, keep_metadata, keep_gps))
    next(outcomes)
    return [outcome for _, outcome in sorted(outcomes, key=lambda item: item[0])]


def info(path: PathArg) -> Info:
    """Returns {'width': W, 'height': H, 'format': NAME, 'file_size': BYTES},
    and 'orientation': 1 to 8 after them for a JPEG whose EXIF data names one."""
    encoded = _path(path, "path")
    lib = _library()
    with _loader.lock():
        ctypes.set_errno(0)
        report = _report(lib, encoded)
        if report is None:
            raise _failure(lib, ctypes.get_errno(), (encoded,))
        orientation = _photo_intake().orientation(encoded)
    if orientation:
        report["orientation"] = orientation
    return report


def set_quality(quality: SupportsIndex) -> None:
    """Sets the JPEG quality, 1 to 100, for every later JPEG output."""
    value = _quality_value(quality)
    lib = _library()
    with _loader.lock():
        _apply(lib, {"quality": value})


def set_filter(filter: FilterArg) -> None:
    """Sets the resampling filter: a Filter, its code, or its name in any case."""
    code = _filter_code(filter)
    lib = _library()
    with _loader.lock():
        _apply(lib, {"filter": code})


def reset() -> None:
    """Restores the defaults (quality 85, Catmull-Rom, auto_orient=True,
    library_decode=False) and empties the last error."""
    lib = _library()
    with _loader.lock():
        lib.vorlix_init()
        if _intake_lib is not None:
            _intake_lib.vorlix_init()
        _current.update(quality=_DEFAULT_QUALITY, filter=_DEFAULT_FILTER)
        _switches.update(_DEFAULT_SWITCHES)
