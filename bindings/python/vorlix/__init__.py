"""Python binding of libvorlix: resize image files on disk.

    import vorlix
    vorlix.fit("photo.jpg", "small.png", 800, 600)
    print(vorlix.info("small.png"))   # {'width': 800, 'height': 600, ...}

Every function raises VorlixError with the library's own message when the
operation fails. Paths may be str, bytes or os.PathLike; str paths are
encoded with the file system encoding, as the os module does, and messages
are decoded the same way, so a path they name can be passed back as it is.

The shared library is looked for, in this order: the path given to load(),
the VORLIX_LIBRARY environment variable, a libvorlix.so next to this
package, and the system's loader (ldconfig, LD_LIBRARY_PATH).

The library keeps its settings, its last error and its info report in
process-wide buffers, so every call here holds one lock for the whole call,
including reading the message or the report. Threads may share the module
freely; they only wait for each other.
"""

import ctypes
import enum
import json
import operator
import os
import threading

__all__ = [
    "Filter", "VorlixError", "load", "exact", "fit", "percent", "thumbnail",
    "batch", "info", "set_quality", "set_filter", "reset",
]
__version__ = "0.1.0"

_SONAME = "libvorlix.so.0"
_INT_MIN, _INT_MAX = -(2 ** 31), 2 ** 31 - 1

# One lock for the process: two loaded copies of the same file share the
# library's buffers, so a lock per handle would not be enough.
_lock = threading.Lock()
_lib = None


class VorlixError(Exception):
    """An operation failed; str(error) is the library's message."""


class Filter(enum.IntEnum):
    """Resampling filters, with the library's codes."""
    POINT = 0
    TRIANGLE = 1
    CATMULLROM = 2
    LANCZOS3 = 3


_SIGNATURES = {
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


def _candidates(path):
    if path is not None:
        yield os.fspath(path)
        return
    env = os.environ.get("VORLIX_LIBRARY")
    if env:
        yield env
        return
    here = os.path.dirname(os.path.abspath(__file__))
    for name in (_SONAME, "libvorlix.so"):
        beside = os.path.join(here, name)
        if os.path.exists(beside):
            yield beside
    yield _SONAME  # a bare name: the system's loader searches for it


def load(path=None):
    """Loads the shared library and returns its ctypes handle.

    With `path`, that file is loaded; otherwise the search described in the
    module's documentation runs. Later calls of the module's functions use
    the library loaded last. Raises OSError when no library can be loaded.
    """
    global _lib
    errors = []
    for candidate in _candidates(path):
        try:
            lib = ctypes.CDLL(candidate)
        except OSError as e:
            errors.append(str(e))
            continue
        try:
            for name, (argtypes, restype) in _SIGNATURES.items():
                function = getattr(lib, name)
                function.argtypes = argtypes
                function.restype = restype
        except AttributeError:
            errors.append(f"{candidate}: not a vorlix 0.x library (no {name})")
            continue
        with _lock:
            _lib = lib
        return lib
    raise OSError("cannot load libvorlix: " + "; ".join(errors))


def _library():
    return _lib if _lib is not None else load()


def _path(value, what):
    encoded = os.fsencode(value)
    if b"\0" in encoded:
        raise ValueError(what + " contains a NUL byte")
    return encoded


def _message(lib):
    # Messages quote paths byte for byte; fsdecode (surrogateescape) turns a
    # name that is not valid UTF-8 into the same str os.listdir gives, where
    # "replace" would lose the bytes for good.
    return os.fsdecode(lib.vorlix_last_error())


def _int(value, what):
    # ctypes would silently wrap a value beyond the C int range. Anything
    # with __index__ is a whole number; bool is one too but is surely a slip,
    # and a float is refused rather than truncated.
    if isinstance(value, bool):
        raise TypeError(f"{what} must be an int, not bool")
    try:
        value = operator.index(value)
    except TypeError:
        raise TypeError(f"{what} must be an int, not {type(value).__name__}") from None
    if not _INT_MIN <= value <= _INT_MAX:
        raise OverflowError(f"{what} is out of the C int range: {value}")
    return value


def _call(name, *args):
    """Calls the function and reads the last error under the same lock."""
    lib = _library()
    with _lock:
        result = getattr(lib, name)(*args)
        message = _message(lib)
    return result, message


def _resize(name, source, destination, numbers):
    args = [_path(source, "source"), _path(destination, "destination")]
    args += [_int(value, what) for what, value in numbers]
    ok, message = _call(name, *args)
    if not ok:
        raise VorlixError(message)


def exact(source, destination, width, height):
    """Resizes to exactly width x height pixels (aspect ratio not kept)."""
    _resize("vorlix_exact", source, destination, [("width", width), ("height", height)])


def fit(source, destination, max_width, max_height):
    """Resizes to the largest size inside max_width x max_height, keeping the
    aspect ratio; smaller images are enlarged."""
    _resize("vorlix_fit", source, destination, [("max_width", max_width), ("max_height", max_height)])


def percent(source, destination, percent):
    """Scales both sides by percent (100 keeps the size)."""
    _resize("vorlix_percent", source, destination, [("percent", percent)])


def thumbnail(source, destination, size):
    """Fits the image inside a size x size square."""
    _resize("vorlix_thumbnail", source, destination, [("size", size)])


def batch(source_dir, destination_dir, max_width, max_height):
    """Fits every .png, .jpg, .jpeg, .bmp and .tga file of source_dir (not
    its subfolders) into the box, writing same-named files into
    destination_dir. Returns how many files were written; raises
    VorlixError only when the batch cannot start."""
    count, message = _call("vorlix_batch", _path(source_dir, "source_dir"),
                           _path(destination_dir, "destination_dir"),
                           _int(max_width, "max_width"), _int(max_height, "max_height"))
    if count < 0:
        raise VorlixError(message)
    return count


def info(path):
    """Returns {'width': W, 'height': H, 'format': NAME, 'file_size': BYTES}."""
    lib = _library()
    encoded = _path(path, "path")
    with _lock:
        report = lib.vorlix_info(encoded)
        message = _message(lib)
    if not report:
        raise VorlixError(message)
    return json.loads(report.decode("ascii"))


def set_quality(quality):
    """Sets the JPEG quality, 1 to 100, for every later JPEG output."""
    quality = _int(quality, "quality")
    if not 1 <= quality <= 100:
        raise ValueError(f"quality must be from 1 to 100, not {quality}")
    _call("vorlix_set_quality", quality)


def set_filter(filter):
    """Sets the resampling filter: a Filter, or its code."""
    # Filter() alone would take True for TRIANGLE and 2.0 for CATMULLROM.
    code = Filter(_int(filter, "filter"))  # ValueError for anything but the four codes
    _call("vorlix_set_filter", int(code))


def reset():
    """Restores the defaults (quality 85, Catmull-Rom) and empties the last error."""
    _call("vorlix_init")
