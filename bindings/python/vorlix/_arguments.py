"""The checks of the arguments every call takes: paths and C ints."""

from __future__ import annotations

import operator
import os
from typing import SupportsIndex

from ._types import PathArg

_INT_MIN, _INT_MAX = -(2 ** 31), 2 ** 31 - 1


def _path(value: PathArg, what: str) -> bytes:
    encoded = os.fsencode(value)
    if b"\0" in encoded:
        raise ValueError(what + " contains a NUL byte")
    return encoded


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
