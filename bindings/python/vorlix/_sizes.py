"""Output sizes worked out as the library works them out. Where the photo
intake is loaded they come from the hosts' one copy of the library's rules
(tools/rules/, through vorlix_intake_target_size), which the command uses
too; without it, from the copy below, which a test holds to that one."""

from __future__ import annotations

import math
from typing import Optional

from . import _intake, _loader
from ._types import Size


def _rounded_side(exact: float) -> int:
    # The library's rounding: half away from zero, never below one pixel.
    # floor(x + 0.5) would round 0.49999999999999994 and large odd values up.
    if not exact >= 1.0:
        return 1
    whole = math.floor(exact)
    return whole + 1 if exact - whole >= 0.5 else whole


def _by_the_rules(op: int, a: int, b: int, source: Size) -> Optional[Size]:
    found = _loader.loaded_intake()
    return found.target_size(op, a, b, source) if found is not None else None


def _own_fitted_size(source: Size, max_width: int, max_height: int) -> Size:
    # The same operations in the same order and precision as the library:
    # int / int in Python is the correctly rounded quotient, as double / double is.
    scale = min(max_width / source[0], max_height / source[1])
    return _rounded_side(source[0] * scale), _rounded_side(source[1] * scale)


def _own_percent_size(source: Size, percent: int) -> Size:
    # Multiply first, then divide: 58 % of 25 is exactly 14.5 and rounds up.
    return _rounded_side(source[0] * percent / 100.0), _rounded_side(source[1] * percent / 100.0)


def _fitted_size(source: Size, max_width: int, max_height: int) -> Size:
    return _by_the_rules(_intake.FIT, max_width, max_height, source) or _own_fitted_size(
        source, max_width, max_height)


def _percent_size(source: Size, percent: int) -> Size:
    return _by_the_rules(_intake.PERCENT, percent, 0, source) or _own_percent_size(source, percent)
