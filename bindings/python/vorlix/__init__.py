"""Python binding of libvorlix: resize image files on disk.

    import vorlix
    vorlix.fit("photo.jpg", "small.png", 800, 600)       # returns (800, 533)
    vorlix.fit("photo.jpg", "small.jpg", 800, 600, quality=70, filter="lanczos3")
    print(vorlix.info("small.png"))   # {'width': 800, 'height': 533, ...}

    outcomes = vorlix.fit_all(vorlix.batch_pairs("photos", "web"), 1024, 1024)

Every function raises VorlixError with the library's own message when the
operation fails. Paths may be str, bytes or os.PathLike; str paths are
encoded with the file system encoding, as the os module does, and messages
are decoded the same way, so a path they name can be passed back as it is.

The shared library is looked for, in this order: the path given to load(),
the VORLIX_LIBRARY environment variable, the libvorlix.so.0 bundled next to
this package (an installed wheel has one), and the system's loader
(ldconfig, LD_LIBRARY_PATH).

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
import enum
import importlib
import json
import math
import operator
import os
import stat
import threading
from typing import (Any, Dict, Iterable, Iterator, List, NamedTuple, Optional, SupportsIndex, Tuple,
                    TypedDict, Union, cast, overload)

__all__ = [
    "Filter", "Info", "Outcome", "VorlixError", "load", "exact", "fit", "percent", "thumbnail",
    "batch", "batch_pairs", "fit_all", "info", "set_quality", "set_filter", "settings", "reset",
]

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
FilterArg = Union["Filter", SupportsIndex, str]
Size = Tuple[int, int]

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

# One lock for the process: two loaded copies of the same file share the
# library's buffers, so a lock per handle would not be enough. Re-entrant,
# so that a settings() block can call the operations.
_lock = threading.RLock()
_lib: Optional[ctypes.CDLL] = None
_lib_file: Optional[str] = None  # absolute path of the loaded file; None when the system's loader found it
# What the library holds now: every setting goes through this module.
_current = {"quality": _DEFAULT_QUALITY, "filter": _DEFAULT_FILTER}


def _after_fork_in_child() -> None:
    # A child forked while another thread held the lock would inherit it held
    # by a thread that does not exist there.
    global _lock
    _lock = threading.RLock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


class VorlixError(Exception):
    """An operation failed; str(error) is the library's message."""


class Filter(enum.IntEnum):
    """Resampling filters, with the library's codes."""
    POINT = 0
    TRIANGLE = 1
    CATMULLROM = 2
    LANCZOS3 = 3


class Info(TypedDict):
    """The information report of one image file."""
    width: int
    height: int
    format: str
    file_size: int


class Outcome(NamedTuple):
    """What fit_all() did with one (input, output) pair: the output's size,
    or the message of the failure."""
    input: PathArg
    output: PathArg
    size: Optional[Size]
    error: Optional[str]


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
    set. Raises OSError, saying what was tried and how to fix it, when no
    library can be loaded.
    """
    global _lib, _lib_file
    candidates, tried = _candidates(path)
    for candidate, how in candidates:
        try:
            lib = ctypes.CDLL(candidate)
        except OSError as e:
            tried.append(f"{how}: {e}")
            continue
        missing = [name for name in _SIGNATURES if not hasattr(lib, name)]
        if missing:
            tried.append(f"{how}: {candidate} is not a vorlix 0.x library (no {missing[0]})")
            continue
        for name, (argtypes, restype) in _SIGNATURES.items():
            function = getattr(lib, name)
            function.argtypes = argtypes
            function.restype = restype
        with _lock:
            # A second file has its own settings: give it the recorded ones.
            lib.vorlix_set_quality(_current["quality"])
            lib.vorlix_set_filter(_current["filter"])
            _lib = lib
            _lib_file = os.path.abspath(candidate) if "/" in candidate else None
        return lib
    raise OSError("cannot load libvorlix: tried " + "; ".join(tried) + ". To fix it: " + _HOW_TO_FIX)


def _library() -> ctypes.CDLL:
    return _lib if _lib is not None else load()


def _path(value: PathArg, what: str) -> bytes:
    encoded = os.fsencode(value)
    if b"\0" in encoded:
        raise ValueError(what + " contains a NUL byte")
    return encoded


def _message(lib: ctypes.CDLL) -> str:
    # Messages quote paths byte for byte; fsdecode (surrogateescape) turns a
    # name that is not valid UTF-8 into the same str os.listdir gives, where
    # "replace" would lose the bytes for good.
    return os.fsdecode(lib.vorlix_last_error())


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
def _using(quality: Optional[SupportsIndex], filter: Optional[FilterArg]) -> Iterator[ctypes.CDLL]:
    """Holds the lock with the given settings in force, and puts back the
    ones in force before on the way out, whatever happens inside."""
    values = {}
    if quality is not None:
        values["quality"] = _quality_value(quality)
    if filter is not None:
        values["filter"] = _filter_code(filter)
    lib = _library()
    with _lock:
        before = dict(_current)
        try:
            _apply(lib, values)
            yield lib
        finally:
            _apply(lib, {name: value for name, value in before.items()
                         if name in values or _current[name] != value})


def _apply(lib: ctypes.CDLL, values: Dict[str, int]) -> None:
    # The caller holds the lock.
    if "quality" in values:
        lib.vorlix_set_quality(values["quality"])
    if "filter" in values:
        lib.vorlix_set_filter(values["filter"])
    _current.update(values)


@contextlib.contextmanager
def settings(*, quality: Optional[SupportsIndex] = None,
             filter: Optional[FilterArg] = None) -> Iterator[None]:
    """Holds the module's lock for a block of calls, with the given quality
    and filter in force; the settings in force before come back at the end
    of the block (set_quality() or set_filter() inside it included).
    Other threads wait until the block ends.

        with vorlix.settings(quality=95, filter="lanczos3"):
            vorlix.fit("a.jpg", "a-small.jpg", 800, 600)
            vorlix.thumbnail("a.jpg", "a-thumb.jpg", 128)
    """
    with _using(quality, filter):
        yield


def _report(lib: ctypes.CDLL, encoded: bytes) -> Optional[Info]:
    # The caller holds the lock.
    report = lib.vorlix_info(encoded)
    if not report:
        return None
    return cast(Info, json.loads(report.decode("ascii")))


def _rounded_side(exact: float) -> int:
    # The library's rounding: half away from zero, never below one pixel.
    # floor(x + 0.5) would round 0.49999999999999994 and large odd values up.
    if not exact >= 1.0:
        return 1
    whole = math.floor(exact)
    return whole + 1 if exact - whole >= 0.5 else whole


def _fitted_size(source: Size, max_width: int, max_height: int) -> Size:
    # The same operations in the same order and precision as the library:
    # int / int in Python is the correctly rounded quotient, as double / double is.
    scale = min(max_width / source[0], max_height / source[1])
    return _rounded_side(source[0] * scale), _rounded_side(source[1] * scale)


def _percent_size(source: Size, percent: int) -> Size:
    # Multiply first, then divide: 58 % of 25 is exactly 14.5 and rounds up.
    return _rounded_side(source[0] * percent / 100.0), _rounded_side(source[1] * percent / 100.0)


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


def _resize(name: str, source: PathArg, destination: PathArg, numbers: List[Tuple[str, SupportsIndex]],
            quality: Optional[SupportsIndex], filter: Optional[FilterArg]) -> Size:
    src, dst = _path(source, "source"), _path(destination, "destination")
    args = [_int(value, what) for what, value in numbers]
    with _using(quality, filter) as lib:
        known = None if name == "vorlix_exact" else _source_size(lib, src)
        if not getattr(lib, name)(src, dst, *args):
            raise VorlixError(_message(lib))
        if name == "vorlix_exact":
            return args[0], args[1]
        if known is None:
            return _written_size(lib, dst)
        if name == "vorlix_percent":
            return _percent_size(known, args[0])
        if name == "vorlix_thumbnail":
            return _fitted_size(known, args[0], args[0])
        return _fitted_size(known, args[0], args[1])


def exact(source: PathArg, destination: PathArg, width: SupportsIndex, height: SupportsIndex, *,
          quality: Optional[SupportsIndex] = None, filter: Optional[FilterArg] = None) -> Size:
    """Resizes to exactly width x height pixels (aspect ratio not kept) and
    returns (width, height).

    `quality` (1 to 100) and `filter` (a Filter, its code or its name in any
    case) apply to this call only; the module-wide settings are used where
    they are not given, and are in force again afterwards. The same holds for
    every operation that takes them."""
    return _resize("vorlix_exact", source, destination, [("width", width), ("height", height)], quality, filter)


def fit(source: PathArg, destination: PathArg, max_width: SupportsIndex, max_height: SupportsIndex, *,
        quality: Optional[SupportsIndex] = None, filter: Optional[FilterArg] = None) -> Size:
    """Resizes to the largest size inside max_width x max_height, keeping the
    aspect ratio (smaller images are enlarged), and returns the size written."""
    return _resize("vorlix_fit", source, destination, [("max_width", max_width), ("max_height", max_height)],
                   quality, filter)


def percent(source: PathArg, destination: PathArg, percent: SupportsIndex, *,
            quality: Optional[SupportsIndex] = None, filter: Optional[FilterArg] = None) -> Size:
    """Scales both sides by percent (100 keeps the size) and returns the size written."""
    return _resize("vorlix_percent", source, destination, [("percent", percent)], quality, filter)


def thumbnail(source: PathArg, destination: PathArg, size: SupportsIndex, *,
              quality: Optional[SupportsIndex] = None, filter: Optional[FilterArg] = None) -> Size:
    """Fits the image inside a size x size square and returns the size written."""
    return _resize("vorlix_thumbnail", source, destination, [("size", size)], quality, filter)


def batch(source_dir: PathArg, destination_dir: PathArg, max_width: SupportsIndex, max_height: SupportsIndex, *,
          quality: Optional[SupportsIndex] = None, filter: Optional[FilterArg] = None) -> int:
    """Fits every .png, .jpg, .jpeg, .bmp and .tga file of source_dir (not
    its subfolders) into the box, writing same-named files into
    destination_dir. Returns how many files were written; raises
    VorlixError only when the batch cannot start. fit_all(batch_pairs(...))
    does the same on every core and tells which files failed and why."""
    args = (_path(source_dir, "source_dir"), _path(destination_dir, "destination_dir"),
            _int(max_width, "max_width"), _int(max_height, "max_height"))
    with _using(quality, filter) as lib:
        count = int(lib.vorlix_batch(*args))
        if count < 0:
            raise VorlixError(_message(lib))
    return count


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
                format: Optional[str] = None) -> List[Tuple[str, str]]: ...


@overload
def batch_pairs(input_dir: Union[bytes, "os.PathLike[bytes]"], output_dir: PathArg,
                format: Optional[str] = None) -> List[Tuple[bytes, bytes]]: ...


def batch_pairs(input_dir: PathArg, output_dir: PathArg,
                format: Optional[str] = None) -> Union[List[Tuple[str, str]], List[Tuple[bytes, bytes]]]:
    """The (input, output) pairs that batch(input_dir, output_dir, ...)
    would process, in the order the directory gives them: entries whose name
    does not begin with "." and ends, in any case, in .png, .jpg, .jpeg,
    .bmp or .tga, each with the same name in output_dir, leaving out the
    names whose joined path the library would skip as too long.

    With `format` ("png", "jpg", "jpeg", "bmp" or "tga", a leading "." allowed)
    each output name gets that extension in place of its own. The pairs are
    bytes when input_dir is bytes, else str. Raises VorlixError, with the
    message batch() would give, for empty names or an input directory that
    cannot be listed; the output directory is neither read nor created.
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
    try:
        names = os.listdir(source)
    except OSError as e:
        raise VorlixError(f"Failed to open input directory: {os.fsdecode(source)} "
                          f"({os.strerror(e.errno) if e.errno else e})") from None
    pairs = []
    for name in names:
        if not _qualifies(name):
            continue
        renamed = name if extension is None else name[:name.rfind(b".") + 1] + os.fsencode(extension)
        if _fits_buffer(source, name) and _fits_buffer(target, renamed):
            pairs.append((os.path.join(source, name), os.path.join(target, renamed)))
    if isinstance(os.fspath(input_dir), bytes):
        return pairs
    return [(os.fsdecode(a), os.fsdecode(b)) for a, b in pairs]


def _fit_locked(source: bytes, destination: bytes, max_width: int, max_height: int, shrink_only: bool,
                quality: int, filter: int) -> Size:
    with _using(quality, filter) as lib:
        known = _source_size(lib, source)
        if shrink_only and known is not None and known[0] <= max_width and known[1] <= max_height:
            if not lib.vorlix_exact(source, destination, known[0], known[1]):
                raise VorlixError(_message(lib))
            return known
        if not lib.vorlix_fit(source, destination, max_width, max_height):
            raise VorlixError(_message(lib))
        return _fitted_size(known, max_width, max_height) if known else _written_size(lib, destination)


def _worker_library(library: Optional[str]) -> None:
    # Once per process: a pool worker, a cluster worker or this process.
    # The caller's own file where this machine has it, else the usual search.
    if _lib is None:
        load(library if library is not None and os.path.exists(library) else None)


def _fit_task(source: bytes, destination: bytes, max_width: int, max_height: int, shrink_only: bool,
              quality: int, filter: int, library: Optional[str]) -> Tuple[Optional[Size], Optional[str]]:
    """One pair of fit_all(), in whatever process the executor chose; every
    setting comes with it, so a fresh process needs nothing inherited."""
    try:
        _worker_library(library)
    except OSError as e:
        return None, f"{e} (in process {os.getpid()})"
    try:
        return _fit_locked(source, destination, max_width, max_height, shrink_only, quality, filter), None
    except VorlixError as e:
        return None, str(e)


def _online_cpus() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def fit_all(pairs: Iterable[Tuple[PathArg, PathArg]], max_width: SupportsIndex, max_height: SupportsIndex, *,
            executor: Optional[concurrent.futures.Executor] = None, quality: Optional[SupportsIndex] = None,
            filter: Optional[FilterArg] = None, shrink_only: bool = False) -> List[Outcome]:
    """Runs fit() over (input, output) pairs and returns one Outcome per pair,
    in order: its size as fit() returns it, or the failure's message. A
    failing file never raises; wrong arguments for the whole call do.

    By default the pairs are spread over a process pool with one worker per
    CPU this process may run on; `executor` takes any
    concurrent.futures.Executor instead (a ProcessPoolExecutor of your own,
    or a Dask client's get_executor() to use a cluster; a ThreadPoolExecutor
    works but gains nothing, since calls wait for each other). The quality
    and filter given here, or else the module's settings at this call, go
    with every pair. With shrink_only, images already inside the box are
    written at their own size instead of being enlarged.
    """
    width, height = _int(max_width, "max_width"), _int(max_height, "max_height")
    if width <= 0 or height <= 0:
        raise ValueError(f"Invalid bounds: max_width={width}, max_height={height} (must be > 0)")
    with _lock:  # a settings() block of this thread counts; another thread's does not
        chosen_quality = _current["quality"] if quality is None else _quality_value(quality)
        chosen_filter = _current["filter"] if filter is None else _filter_code(filter)
    try:
        _library()
        library = _lib_file
    except OSError:
        library = None  # perhaps only the workers have it; each outcome says so if not
    jobs: List[Tuple[PathArg, PathArg, Union[str, Tuple[bytes, bytes]]]] = []
    for source, destination in pairs:
        try:
            jobs.append((source, destination, (_path(source, "source"), _path(destination, "destination"))))
        except (TypeError, ValueError) as e:
            jobs.append((source, destination, str(e)))
    todo = [paths for _, _, paths in jobs if not isinstance(paths, str)]
    own = executor is None and len(todo) > 0
    pool = concurrent.futures.ProcessPoolExecutor(min(_online_cpus(), len(todo))) if own else executor
    outcomes = []
    try:
        futures = iter([pool.submit(_fit_task, src, dst, width, height, shrink_only, chosen_quality,
                                    chosen_filter, library) for src, dst in todo] if pool else [])
        for source, destination, paths in jobs:
            if isinstance(paths, str):
                outcomes.append(Outcome(source, destination, None, paths))
                continue
            try:
                size, error = next(futures).result()
            except Exception as e:  # a worker that died, a cluster that went away
                size, error = None, f"the worker running this file failed: {type(e).__name__}: {e}"
            outcomes.append(Outcome(source, destination, size, error))
    finally:
        if own and pool is not None:
            pool.shutdown(wait=True, cancel_futures=True)
    return outcomes


def info(path: PathArg) -> Info:
    """Returns {'width': W, 'height': H, 'format': NAME, 'file_size': BYTES}."""
    encoded = _path(path, "path")
    lib = _library()
    with _lock:
        report = _report(lib, encoded)
        if report is None:
            raise VorlixError(_message(lib))
    return report


def set_quality(quality: SupportsIndex) -> None:
    """Sets the JPEG quality, 1 to 100, for every later JPEG output."""
    value = _quality_value(quality)
    lib = _library()
    with _lock:
        _apply(lib, {"quality": value})


def set_filter(filter: FilterArg) -> None:
    """Sets the resampling filter: a Filter, its code, or its name in any case."""
    code = _filter_code(filter)
    lib = _library()
    with _lock:
        _apply(lib, {"filter": code})


def reset() -> None:
    """Restores the defaults (quality 85, Catmull-Rom) and empties the last error."""
    lib = _library()
    with _lock:
        lib.vorlix_init()
        _current.update(quality=_DEFAULT_QUALITY, filter=_DEFAULT_FILTER)
