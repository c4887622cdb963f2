"""The operations on one file: exact, fit, percent and thumbnail, through the
photo intake where it is there, else the library's own calls."""

from __future__ import annotations

import ctypes
import os
import stat
from typing import Any, List, Optional, SupportsIndex, Tuple

from . import _intake, _loader, _orientation
from ._arguments import _int, _path
from ._errors import VorlixError, _failure
from ._info import _report
from ._limits import _INTAKE_WRITABLE, _WRITABLE, _writable_named
from ._settings import _using
from ._sizes import _fitted_size, _percent_size
from ._streams import _held
from ._types import FilterArg, PathArg, Size


def _call(lib: ctypes.CDLL, name: str, *args: Any) -> Tuple[Any, int]:
    """The library's result and the errno it left; the caller holds the lock.
    errno is cleared first: it keeps what an earlier call left otherwise."""
    ctypes.set_errno(0)
    result = getattr(lib, name)(*args)
    return result, ctypes.get_errno()


def _output_path(value: PathArg) -> bytes:
    # The library writes PNG bytes, under its fallback message, for a name
    # whose extension it does not know; the command refuses such a name.
    encoded = _path(value, "destination")
    dot = encoded.rfind(b".")
    if dot >= 0 and encoded[dot:].lower() in _INTAKE_WRITABLE:
        _webp_writer(encoded)
    elif dot >= 0 and encoded[dot:].lower() not in _WRITABLE:
        named = _writable_named(_loader.photo_intake().writes_webp)
        raise ValueError(f"cannot write {os.fsdecode(encoded)!r}: the output name must end in {named}")
    return encoded


def _webp_writer(encoded: bytes) -> None:
    # The library would write PNG bytes under a .webp name: only the photo
    # intake, built with libwebp, writes WebP.
    found = _loader.photo_intake()
    if found.handle is None:
        raise ValueError(f"cannot write {os.fsdecode(encoded)!r}: .webp outputs need the photo intake: {found.missing}")
    if not found.writes_webp:
        raise ValueError(f"cannot write {os.fsdecode(encoded)!r}: the photo intake was built without libwebp "
                         f"({found.version})")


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
    found = _loader.photo_intake()
    if photo and found.handle is None:
        raise VorlixError(f"crop and keep_metadata need the photo intake: {found.missing}")
    if found.handle is not None:
        # The photo intake works out every size itself, from the upright
        # picture, and leaves every file but a JPEG to the library.
        switches = _loader.switches()
        flags = _intake.flags(switches["auto_orient"], switches["library_decode"], shrink_only,
                              switches["colour_convert"]) | photo
        with _held(src) as held:
            size, raw, code = found.resize(_INTAKE_OPS[name], held[0] if held else src, dst, args[0],
                                           args[1] if len(args) > 1 else 0, flags, src)
            if raw is not None:
                raise _failure(lib, code, (src, dst), held, raw=raw)
        return size if size is not None else _written_size(lib, dst)
    if _loader.switches()["auto_orient"] and warn_unturned:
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
            photo: int = 0, colour_convert: Optional[bool] = None) -> Size:
    src, dst = _path(source, "source"), _output_path(destination)
    if photo & _intake.KEEP_METADATA and not dst.lower().endswith((b".jpg", b".jpeg")):
        raise ValueError("keep_metadata keeps EXIF data in JPEG outputs only")
    args = [_int(value, what) for what, value in numbers]
    with _using(quality, filter, auto_orient, library_decode, colour_convert) as lib:
        return _resize_locked(lib, name, src, dst, args, shrink_only, photo=photo)


def exact(source: PathArg, destination: PathArg, width: SupportsIndex, height: SupportsIndex, *,
          quality: Optional[SupportsIndex] = None, filter: Optional[FilterArg] = None,
          auto_orient: Optional[bool] = None, library_decode: Optional[bool] = None,
          crop: Optional[str] = None, keep_metadata: bool = False, keep_gps: bool = False,
        colour_convert: Optional[bool] = None) -> Size:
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
    target needs unless `library_decode=True`; a JPEG's or PNG's colour
    profile is converted to sRGB (and a PNG's eXIf orientation applied)
    unless `colour_convert=False`. The switches apply to this call only, as
    settings() sets them for a block.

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
                   False, auto_orient, library_decode, _intake.photo_flags(crop, keep_metadata, keep_gps), colour_convert)


_OPTIONS_DOC = """
    `quality` (1 to 100) is the JPEG quality of this call's output and
    `filter` (a Filter, its code or its name in any case: "point",
    "triangle", "catmullrom", "lanczos3") the resampling filter, for this
    call only (the module-wide settings where not given). With
    `shrink_only=True` an image that would be enlarged is written at its
    own size instead. `auto_orient`, `library_decode` and `colour_convert` are
    exact()'s: the
    sizes are those of the upright picture; so are `keep_metadata` and
    `keep_gps`. The source may be a pipe or a FIFO: it is read once,
    at most 256 MiB. The output's format follows its extension, as for
    exact(). Failures raise VorlixError (an OSError)."""


def fit(source: PathArg, destination: PathArg, max_width: SupportsIndex, max_height: SupportsIndex, *,
        quality: Optional[SupportsIndex] = None, filter: Optional[FilterArg] = None,
        shrink_only: bool = False, auto_orient: Optional[bool] = None,
        library_decode: Optional[bool] = None, keep_metadata: bool = False, keep_gps: bool = False,
        colour_convert: Optional[bool] = None) -> Size:
    return _resize("vorlix_fit", source, destination, [("max_width", max_width), ("max_height", max_height)],
                   quality, filter, shrink_only, auto_orient,
                   library_decode, _intake.photo_flags(None, keep_metadata, keep_gps), colour_convert)


def percent(source: PathArg, destination: PathArg, percent: SupportsIndex, *,
            quality: Optional[SupportsIndex] = None, filter: Optional[FilterArg] = None,
            shrink_only: bool = False, auto_orient: Optional[bool] = None,
        library_decode: Optional[bool] = None, keep_metadata: bool = False, keep_gps: bool = False,
        colour_convert: Optional[bool] = None) -> Size:
    return _resize("vorlix_percent", source, destination, [("percent", percent)], quality, filter, shrink_only,
                   auto_orient, library_decode, _intake.photo_flags(None, keep_metadata, keep_gps), colour_convert)


def thumbnail(source: PathArg, destination: PathArg, size: SupportsIndex, *,
              quality: Optional[SupportsIndex] = None, filter: Optional[FilterArg] = None,
              shrink_only: bool = False, auto_orient: Optional[bool] = None,
        library_decode: Optional[bool] = None, crop: Optional[str] = None, keep_metadata: bool = False,
              keep_gps: bool = False, colour_convert: Optional[bool] = None) -> Size:
    return _resize("vorlix_thumbnail", source, destination, [("size", size)], quality, filter, shrink_only,
                   auto_orient, library_decode, _intake.photo_flags(crop, keep_metadata, keep_gps), colour_convert)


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
