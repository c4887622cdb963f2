"""The library's information report of one image file."""

from __future__ import annotations

import ctypes
import json
from typing import Optional, cast

from ._types import Info


def _report(lib: ctypes.CDLL, encoded: bytes) -> Optional[Info]:
    # The caller holds the lock.
    report = lib.vorlix_info(encoded)
    if not report:
        return None
    return cast(Info, json.loads(report.decode("ascii")))
