"""Output sizes worked out as the library works them out: the hosts' copy of
its fit and percent rules (src/derived.cpp), kept in this one place."""

from __future__ import annotations

import math

from ._types import Size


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
