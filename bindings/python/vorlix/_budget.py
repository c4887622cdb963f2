"""A pool worker's memory, estimated from the source's header, and the
pool's default budget: the hosts' one table and policy (tools/budget.h),
asked of the photo intake."""

from __future__ import annotations

import ctypes
import os
import stat
from typing import Optional

from . import _intake, _loader
from ._info import _report
from ._sizes import _fitted_size


# Without the intake (a source build lacking libjpeg) the package keeps no
# table: a pair costs a worker's start and the table's largest figures, per
# source pixel and per output pixel, copied here and tied to the table by
# a test (test_pool.py, against vorlix-budget --print-table), and there is
# no default budget: one worker per CPU.
_WORKER_BYTES = 32 << 20  # the table's row for a Python pool worker
_MOST_BYTES_PER_PIXEL = 20.0  # the table's largest per source pixel
_OUTPUT_BYTES_PER_PIXEL = 9.0  # the table's per output pixel for a pool worker
_NO_BUDGET = 1 << 62


def _estimate(lib: Optional[ctypes.CDLL], source: bytes, max_width: int, max_height: int, flags: int = 0,
              intake: Optional[_intake.Intake] = None) -> int:
    """The estimated peak of fitting `source` into the box with the
    intake's `flags`: the intake's figure where it is loaded, else the
    table's largest; a source whose header cannot be read here (a stream, a
    file only the workers see) costs a worker's own size, and a worker
    killed for it is retried alone."""
    if lib is None:
        return _WORKER_BYTES
    try:
        regular = stat.S_ISREG(os.stat(source).st_mode)
    except OSError:
        regular = False
    if not regular:
        return _WORKER_BYTES
    with _loader.lock():
        if intake is not None and intake.handle is not None:
            return intake.estimate(source, _intake.FIT, max_width, max_height, flags) or _WORKER_BYTES
        report = _report(lib, source)
    if report is None or report["width"] <= 0 or report["height"] <= 0:
        return _WORKER_BYTES
    size = report["width"], report["height"]
    out = _fitted_size(size, max_width, max_height)
    return int(_WORKER_BYTES + _MOST_BYTES_PER_PIXEL * size[0] * size[1] + _OUTPUT_BYTES_PER_PIXEL * out[0] * out[1])


def _default_budget(intake: Optional[_intake.Intake]) -> int:
    """The intake's room (the cgroup's or the system's, less an eighth), or
    no budget where there is no intake or it cannot tell."""
    room = intake.room() if intake is not None and intake.handle is not None else None
    return _NO_BUDGET if room is None else max(room, 1)
