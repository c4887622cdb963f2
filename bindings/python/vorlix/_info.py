"""The library's information report of one image file."""

from __future__ import annotations

import ctypes
import json
from typing import Optional, cast

from . import _loader
from ._arguments import _path
from ._errors import _failure
from ._types import Info, PathArg


def _report(lib: ctypes.CDLL, encoded: bytes) -> Optional[Info]:
    # The caller holds the lock.
    report = lib.vorlix_info(encoded)
    if not report:
        return None
    return cast(Info, json.loads(report.decode("ascii")))


def info(path: PathArg) -> Info:
    """Returns {'width': W, 'height': H, 'format': NAME, 'file_size': BYTES},
    and 'orientation': 1 to 8 after them for a JPEG whose EXIF data names one."""
    encoded = _path(path, "path")
    lib = _loader.library()
    intake = _loader.photo_intake()
    with _loader.lock():
        if intake.handle is not None:
            # One read of the file, or of a stream, for the report and the
            # orientation; it also reports what only the intake decodes.
            text, raw, code = intake.report(encoded)
            if text is None:
                raise _failure(lib, code, (encoded,), raw=raw)
            return cast(Info, json.loads(text.decode("ascii")))
        # Without the intake the library's report is all there is.
        ctypes.set_errno(0)
        report = _report(lib, encoded)
        if report is None:
            raise _failure(lib, ctypes.get_errno(), (encoded,))
    return report
