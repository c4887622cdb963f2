"""The loaded library, the photo intake beside it, the settings they hold,
and the lock every call into them holds: the package's state, kept here
alone and reached through the functions below."""

from __future__ import annotations

import ctypes
import os
import threading
from typing import Any, Dict, List, Optional, Tuple, Union

from . import _intake
from ._types import PathArg

_SONAME = "libvorlix.so.0"
_DEFAULT_QUALITY, _DEFAULT_FILTER = 85, 2
_HERE = os.path.dirname(os.path.abspath(__file__))


# One lock for the process: two loaded copies of the same file share the
# library's buffers, so a lock per handle would not be enough. Re-entrant,
# so that a settings() block can call the operations.
_lock = threading.RLock()


def _after_fork_in_child() -> None:
    # A child forked while another thread held the lock would inherit it held
    # by a thread that does not exist there.
    global _lock
    _lock = threading.RLock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


_lib: Optional[ctypes.CDLL] = None
_lib_file: Optional[str] = None  # absolute path of the loaded file; None when the system's loader found it
# What the library holds now: every setting goes through this module.
_current = {"quality": _DEFAULT_QUALITY, "filter": _DEFAULT_FILTER}
# The photo intake's switches (see _intake.py): this module's own, the
# library has no such settings.
_DEFAULT_SWITCHES = {"auto_orient": True, "library_decode": False, "colour_convert": True}
_switches = dict(_DEFAULT_SWITCHES)
_intake_found: Optional[_intake.Intake] = None
# The library the intake calls when that is not the loaded one: the loader
# links the intake to the first libvorlix.so.0 of the process, whatever
# load() was given later. Only a byte-identical copy is used, and every
# setting goes to it as well.
_intake_lib: Optional[ctypes.CDLL] = None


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
        with _lock:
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


def library() -> ctypes.CDLL:
    return _lib if _lib is not None else load()


def photo_intake() -> _intake.Intake:
    # Loaded after the library, so that it links the file loaded here.
    global _intake_found, _intake_lib
    lib = library()
    with _lock:
        if _intake_found is None:
            found = _intake.Intake(_lib_file)
            _intake_lib = _intake_library(found, lib)
            _intake_found = found
            _give_intake(_current)
        return _intake_found


def _give_intake(values: Dict[str, int]) -> None:
    """The settings the intake's own resample and encoder take, beside the
    library's (which it cannot read). The caller holds the lock."""
    found = _intake_found
    if found is None or found.handle is None:
        return
    if "quality" in values:
        found.set_quality(values["quality"])
    if "filter" in values:
        found.handle.vorlix_intake_set_filter(values["filter"])


def loaded_intake() -> Optional[_intake.Intake]:
    """The photo intake if it has been looked for and found; loads nothing."""
    found = _intake_found
    return found if found is not None and found.handle is not None else None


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
    True, "photo_intake_version": "libjpeg-turbo ..., libexif ..., libwebp
    ... (WebP in and out), libheif ... (HEIC, AVIF in)"} when the photo
    intake is there, else {"photo_intake": False, "photo_intake_missing":
    why}. Without it the switches are accepted and every call is the
    library's own. "webp" says whether WebP is read and .webp written,
    "heif" whether HEIC and AVIF are read (the wheel leaves libheif and its
    codecs to the system: the intake loads it when it meets a HEIF, or
    when features() is asked)."""
    found = photo_intake()
    if found.handle is None:
        return {"photo_intake": False, "photo_intake_missing": found.missing, "webp": False, "heif": False,
                "colour_management": False}
    # Colour profiles are applied where the intake has Little CMS. Whether
    # HEIF is read is asked first: it loads libheif, and the version then
    # names it as loaded.
    heif = found.reads_heif
    return {"photo_intake": True, "photo_intake_version": found.version, "webp": found.writes_webp,
            "heif": heif, "colour_management": "no colour management" not in found.version}


def apply(lib: ctypes.CDLL, values: Dict[str, int]) -> None:
    # The caller holds the lock. The library the intake calls, where that is
    # a copy of `lib` loaded before it, gets them too.
    for target in (lib,) if _intake_lib is None else (lib, _intake_lib):
        if "quality" in values:
            target.vorlix_set_quality(values["quality"])
        if "filter" in values:
            target.vorlix_set_filter(values["filter"])
    _give_intake(values)
    _current.update(values)


def restore_defaults(lib: ctypes.CDLL) -> None:
    # The caller holds the lock.
    lib.vorlix_init()
    if _intake_lib is not None:
        _intake_lib.vorlix_init()
    _current.update(quality=_DEFAULT_QUALITY, filter=_DEFAULT_FILTER)
    _give_intake(_current)
    _switches.update(_DEFAULT_SWITCHES)


def lock() -> threading.RLock:
    """The process's lock: looked up at each use, as a forked child has its own."""
    return _lock


def loaded() -> Optional[ctypes.CDLL]:
    """The library loaded last, or None before the first load()."""
    return _lib


def library_file() -> Optional[str]:
    """The absolute path of the library loaded last; None when the system's
    loader found it, or before the first load()."""
    return _lib_file


def current() -> Dict[str, int]:
    """The quality and filter in force: the one record of them, changed only
    through apply() and restore_defaults()."""
    return _current


def switches() -> Dict[str, bool]:
    """The photo intake's switches in force, changed by the caller holding the lock."""
    return _switches
