"""The hosts' photo intake, libvorlix_intake.so.0 (tools/intake/intake.h):
JPEGs turned upright by their EXIF orientation and decoded by libjpeg-turbo
at the scale the target needs, then resized and encoded by libvorlix.

It is looked for after libvorlix is loaded, in this order: the
VORLIX_INTAKE environment variable, the folder of the loaded libvorlix
file, this package's folder (an installed wheel has it) and the system's
loader. Without it every call is the library's own, and features() says why.
"""

from __future__ import annotations

import ctypes
import os
import warnings
from typing import List, Optional, Tuple

SONAME = "libvorlix_intake.so.0"
EXACT, FIT, PERCENT, THUMBNAIL = 0, 1, 2, 3
KEEP_ORIENTATION, LIBRARY_DECODE, SHRINK_ONLY = 1, 2, 4
NO_COLOUR = 128  # colours as stored (colour_convert=False)
HOST_PYTHON = 1  # VORLIX_INTAKE_HOST_PYTHON: the estimate counts a pool worker's own start
CROP_CENTRE, CROP_ATTENTION, KEEP_METADATA, KEEP_GPS = 8, 16, 32, 64
_CROPS = {"centre": CROP_CENTRE, "center": CROP_CENTRE, "attention": CROP_ATTENTION}
_HERE = os.path.dirname(os.path.abspath(__file__))


class Intake:
    """The loaded intake, or why there is none."""

    def __init__(self, library_file: Optional[str]) -> None:
        self.handle: Optional[ctypes.CDLL] = None
        self.version = ""
        tried: List[str] = []
        for candidate in _candidates(library_file):
            try:
                handle = ctypes.CDLL(candidate, use_errno=True)
            except OSError as e:
                tried.append(str(e))
                continue
            handle.vorlix_intake_resize.argtypes = [ctypes.c_char_p, ctypes.c_char_p] + [ctypes.c_int] * 4 + [
                ctypes.POINTER(ctypes.c_int)]
            handle.vorlix_intake_resize.restype = ctypes.c_int
            handle.vorlix_intake_last_error.restype = ctypes.c_char_p
            handle.vorlix_intake_last_notice.restype = ctypes.c_char_p
            handle.vorlix_intake_version.restype = ctypes.c_char_p
            handle.vorlix_intake_reads_heif.argtypes = []
            handle.vorlix_intake_reads_heif.restype = ctypes.c_int
            handle.vorlix_intake_estimate.argtypes = [ctypes.c_char_p] + [ctypes.c_int] * 5
            handle.vorlix_intake_estimate.restype = ctypes.c_longlong
            handle.vorlix_intake_room.argtypes = []
            handle.vorlix_intake_room.restype = ctypes.c_longlong
            handle.vorlix_intake_target_size.argtypes = [ctypes.c_char_p] + [ctypes.c_int] * 4 + [
                ctypes.c_longlong, ctypes.c_longlong, ctypes.POINTER(ctypes.c_int)]
            handle.vorlix_intake_target_size.restype = ctypes.c_int
            handle.vorlix_intake_info.argtypes = [ctypes.c_char_p]
            handle.vorlix_intake_info.restype = ctypes.c_char_p
            for setter in (handle.vorlix_intake_set_quality, handle.vorlix_intake_set_filter):
                setter.argtypes = [ctypes.c_int]
                setter.restype = None
            self.handle = handle
            self.version = handle.vorlix_intake_version().decode("ascii")
            return
        self.missing = "no photo intake (" + "; ".join(tried) + ")"

    @property
    def writes_webp(self) -> bool:
        """Whether the intake was built with libwebp (WebP in and out)."""
        return ", libwebp " in self.version

    @property
    def reads_heif(self) -> bool:
        """Whether the intake reads HEIC and AVIF: built with libheif's header,
        and libheif loadable here (the wheel does not carry it). The intake
        loads it on the first HEIF, or when asked here; the version names it
        as loaded from then on."""
        if self.handle is None or ", libheif " not in self.version:
            return False
        loads = int(self.handle.vorlix_intake_reads_heif()) == 1
        self.version = bytes(self.handle.vorlix_intake_version()).decode("ascii")
        return loads

    def set_quality(self, quality: int) -> None:
        """The quality of the outputs the intake encodes itself (.webp)."""
        if self.handle is not None:
            self.handle.vorlix_intake_set_quality(quality)

    def resize(self, op: int, source: bytes, destination: bytes, a: int, b: int,
               flags: int, shown: Optional[bytes] = None
               ) -> Tuple[Optional[Tuple[int, int]], Optional[bytes], int]:
        """The written size (None when it cannot be told), or the failure's
        message (bytes, as the library's) and the errno the call left. A
        warning names the source as `shown` (the name the caller gave for a
        stream read through a copy), else as `source`."""
        assert self.handle is not None
        size = (ctypes.c_int * 2)()
        ctypes.set_errno(0)
        if not self.handle.vorlix_intake_resize(source, destination, op, a, b, flags, size):
            return None, bytes(self.handle.vorlix_intake_last_error()), ctypes.get_errno()
        notice = self.handle.vorlix_intake_last_notice()
        if notice:
            # A colour profile it could not use: the colours are as stored.
            named = os.fsdecode(shown if shown is not None else source)
            warnings.warn(f"{named}: {notice.decode('utf-8', 'replace')}", stacklevel=4)
        return ((size[0], size[1]) if size[0] > 0 else None), None, 0

    def linked(self) -> Optional[Tuple[int, str]]:
        """The libvorlix the intake calls: the address of its
        vorlix_set_quality and its file, as the loader found them; None
        where that cannot be told."""
        if self.handle is None:
            return None
        return _where(self.handle, "vorlix_set_quality")

    def target_size(self, op: int, a: int, b: int, source: Tuple[int, int]) -> Optional[Tuple[int, int]]:
        """The size the library's own call gives a source of that size, by
        the hosts' one copy of its rules; None where it would refuse."""
        assert self.handle is not None
        size = (ctypes.c_int * 2)()
        if not self.handle.vorlix_intake_target_size(None, op, a, b, 0, source[0], source[1], size):
            return None
        return size[0], size[1]

    def estimate(self, path: bytes, op: int, a: int, b: int, flags: int) -> Optional[int]:
        """A pool worker's estimated peak for this call, its own start
        included, from the hosts' one table (tools/budget.h); None when the
        intake cannot tell (a stream, a file the library cannot report)."""
        assert self.handle is not None
        got = int(self.handle.vorlix_intake_estimate(path, op, a, b, flags, HOST_PYTHON))
        return got if got > 0 else None

    def room(self) -> Optional[int]:
        """The hosts' default budget: the cgroup's or the system's room, less
        an eighth; None when neither can be read."""
        assert self.handle is not None
        got = int(self.handle.vorlix_intake_room())
        return got if got >= 0 else None

    def report(self, path: bytes) -> Tuple[Optional[bytes], bytes, int]:
        """The library's report with the orientation after its fields, also
        for a JPEG only the intake reads (arithmetic coding); or None with
        the failure's message and errno. The caller holds the lock."""
        assert self.handle is not None
        ctypes.set_errno(0)
        text = self.handle.vorlix_intake_info(path)
        if not text:
            return None, bytes(self.handle.vorlix_intake_last_error()), ctypes.get_errno()
        return bytes(text), b"", 0


def flags(auto_orient: bool, library_decode: bool, shrink_only: bool = False, colour_convert: bool = True) -> int:
    return ((0 if auto_orient else KEEP_ORIENTATION) | (LIBRARY_DECODE if library_decode else 0) |
            (SHRINK_ONLY if shrink_only else 0) | (0 if colour_convert else NO_COLOUR))


def photo_flags(crop: Optional[str], keep_metadata: bool, keep_gps: bool) -> int:
    """The flags of crop= ("centre" or "attention"), keep_metadata= and
    keep_gps=; ValueError or TypeError for values they do not take."""
    for name, value in (("keep_metadata", keep_metadata), ("keep_gps", keep_gps)):
        if not isinstance(value, bool):
            raise TypeError(f"{name} must be a bool, not {type(value).__name__}")
    if keep_gps and not keep_metadata:
        raise ValueError("keep_gps works with keep_metadata=True")
    result = (KEEP_METADATA if keep_metadata else 0) | (KEEP_GPS if keep_gps else 0)
    if crop is None:
        return result
    if not isinstance(crop, str):
        raise TypeError(f"crop must be a str, not {type(crop).__name__}")
    if crop not in _CROPS:
        raise ValueError(f"crop must be 'centre' or 'attention', not {crop!r}")
    return result | _CROPS[crop]


def _candidates(library_file: Optional[str]) -> List[str]:
    env = os.environ.get("VORLIX_INTAKE")
    if env:
        return [env]
    found = [os.path.join(folder, SONAME) for folder in
             ([os.path.dirname(library_file)] if library_file else []) + [_HERE]]
    return [path for path in found if os.path.exists(path)] + [SONAME]


class _Found(ctypes.Structure):
    _fields_ = [("dli_fname", ctypes.c_char_p), ("dli_fbase", ctypes.c_void_p), ("dli_sname", ctypes.c_char_p),
                ("dli_saddr", ctypes.c_void_p)]


def _where(handle: ctypes.CDLL, symbol: str) -> Optional[Tuple[int, str]]:
    """The address `symbol` has for `handle` (its own or that of a library
    it was linked to) and the file that defines it, by dlsym and dladdr."""
    try:
        libc = ctypes.CDLL(None)
        dlsym, dladdr = libc.dlsym, libc.dladdr
    except (OSError, AttributeError):
        return None
    dlsym.argtypes, dlsym.restype = [ctypes.c_void_p, ctypes.c_char_p], ctypes.c_void_p
    dladdr.argtypes, dladdr.restype = [ctypes.c_void_p, ctypes.POINTER(_Found)], ctypes.c_int
    address = dlsym(handle._handle, symbol.encode())
    found = _Found()
    if not address or not dladdr(address, ctypes.byref(found)) or not found.dli_fname:
        return None
    return int(address), os.fsdecode(found.dli_fname)


def library_address(library: ctypes.CDLL) -> Optional[Tuple[int, str]]:
    """Where the loaded library's vorlix_set_quality is, as linked() tells it."""
    return _where(library, "vorlix_set_quality")
