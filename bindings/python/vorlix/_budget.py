"""A pool worker's memory, estimated from the source's header."""

from __future__ import annotations

import ctypes
import os
import stat
from typing import Optional

from . import _loader
from ._info import _report
from ._sizes import _fitted_size


# A pool worker's peak memory, estimated from the source's header: measured
# by bench/python_memory.py (peak resident size of a worker less its size
# before the call, against the pixels of the source and of the output):
# JPEG photos up to 7.4 bytes per source pixel, an RGBA PNG at the pixel
# bound 8.0, a whole-canvas GIF frame 5.0 (its three canvas buffers would be
# 9 if all were touched), enlarging 7.6 per output pixel.
_WORKER_BYTES = 32 << 20  # an idle worker, with the library loaded, and slack
# GIF's decoder keeps three frame-sized buffers; "unknown" is what info()
# names HDR (decoded as floats first), PSD, PIC and PNM.
_SOURCE_BYTES_PER_PIXEL = {"gif": 13.0, "unknown": 17.0}
_OTHER_SOURCE_BYTES_PER_PIXEL = 9.0
_OUTPUT_BYTES_PER_PIXEL = 9.0


def _estimate(lib: Optional[ctypes.CDLL], source: bytes, max_width: int, max_height: int) -> int:
    """The estimated peak of fitting `source` into the box; a source whose
    header cannot be read here (a stream, a file only the workers see)
    costs a worker's own size, and a worker killed for it is retried alone."""
    report = None
    if lib is not None:
        try:
            regular = stat.S_ISREG(os.stat(source).st_mode)
        except OSError:
            regular = False
        if regular:
            with _loader.lock():
                report = _report(lib, source)
    if report is None or report["width"] <= 0 or report["height"] <= 0:
        return _WORKER_BYTES
    size = report["width"], report["height"]
    out = _fitted_size(size, max_width, max_height)
    per_pixel = _SOURCE_BYTES_PER_PIXEL.get(report["format"], _OTHER_SOURCE_BYTES_PER_PIXEL)
    return int(_WORKER_BYTES + per_pixel * size[0] * size[1] + _OUTPUT_BYTES_PER_PIXEL * out[0] * out[1])
