"""The quality, the filter and the photo intake's switches: their checks,
and the settings of a call or a block, put back afterwards. What is in
force is _loader's record."""

from __future__ import annotations

import contextlib
import ctypes
from typing import Dict, Iterator, Optional, SupportsIndex

from . import _loader
from ._arguments import _int
from ._types import Filter, FilterArg


def _switch_values(auto_orient: Optional[bool], library_decode: Optional[bool],
                   colour_convert: Optional[bool] = None) -> Dict[str, bool]:
    values = {}
    for name, value in (("auto_orient", auto_orient), ("library_decode", library_decode),
                        ("colour_convert", colour_convert)):
        if value is not None:
            if not isinstance(value, bool):
                raise TypeError(f"{name} must be a bool, not {type(value).__name__}")
            values[name] = value
    return values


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
           library_decode: Optional[bool] = None, colour_convert: Optional[bool] = None) -> Iterator[ctypes.CDLL]:
    """Holds the lock with the given settings in force, and puts back the
    ones in force before on the way out, whatever happens inside."""
    values = {}
    if quality is not None:
        values["quality"] = _quality_value(quality)
    if filter is not None:
        values["filter"] = _filter_code(filter)
    switches = _switch_values(auto_orient, library_decode, colour_convert)
    lib = _loader.library()
    with _loader.lock():
        current, in_force = _loader.current(), _loader.switches()
        before = dict(current)
        switches_before = dict(in_force)
        try:
            _loader.apply(lib, values)
            in_force.update(switches)
            yield lib
        finally:
            _loader.apply(lib, {name: value for name, value in before.items()
                                 if name in values or current[name] != value})
            in_force.update(switches_before)


@contextlib.contextmanager
def settings(*, quality: Optional[SupportsIndex] = None, filter: Optional[FilterArg] = None,
             auto_orient: Optional[bool] = None, library_decode: Optional[bool] = None,
             colour_convert: Optional[bool] = None) -> Iterator[None]:
    """Holds the module's lock for a block of calls, with the given quality
    and filter in force (and the photo intake's switches, as fit() takes
    them); the settings in force before come back at the end of the block
    (set_quality() or set_filter() inside it included).
    Other threads wait until the block ends.

        with vorlix.settings(quality=95, filter="lanczos3"):
            vorlix.fit("a.jpg", "a-small.jpg", 800, 600)
            vorlix.thumbnail("a.jpg", "a-thumb.jpg", 128)
    """
    with _using(quality, filter, auto_orient, library_decode, colour_convert):
        yield


def set_quality(quality: SupportsIndex) -> None:
    """Sets the JPEG quality, 1 to 100, for every later JPEG output."""
    value = _quality_value(quality)
    lib = _loader.library()
    with _loader.lock():
        _loader.apply(lib, {"quality": value})


def set_filter(filter: FilterArg) -> None:
    """Sets the resampling filter: a Filter, its code, or its name in any case."""
    code = _filter_code(filter)
    lib = _loader.library()
    with _loader.lock():
        _loader.apply(lib, {"filter": code})


def reset() -> None:
    """Restores the defaults (quality 85, Catmull-Rom, auto_orient=True,
    library_decode=False, colour_convert=True) and empties the last error."""
    lib = _loader.library()
    with _loader.lock():
        _loader.restore_defaults(lib)
