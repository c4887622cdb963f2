"""The EXIF orientation of a JPEG, read without the photo intake: enough to
tell the user, once, that a photo written without the intake is not turned
upright. Reads the first Exif APP1 segment's TIFF header and first IFD."""

from __future__ import annotations

import os
import stat
import struct
import warnings

_MAX_SCAN = 1 << 20  # markers before the first scan are few and small
_warned = False


def jpeg_orientation(path: bytes) -> int:
    """The orientation tag (1 to 8), or 0: not a regular file (a stream
    could not be read again), unreadable, no JPEG, no Exif segment before the
    first scan, or no valid orientation."""
    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            return 0
        with open(path, "rb") as f:
            if f.read(2) != b"\xff\xd8":
                return 0
            while f.tell() < _MAX_SCAN:
                if f.read(1) != b"\xff":
                    return 0
                marker = f.read(1)
                while marker == b"\xff":
                    marker = f.read(1)
                if marker in (b"", b"\xda", b"\xd9"):
                    return 0
                if marker == b"\x01" or b"\xd0" <= marker <= b"\xd7":
                    continue
                head = f.read(2)
                if len(head) < 2 or struct.unpack(">H", head)[0] < 2:
                    return 0
                length = struct.unpack(">H", head)[0] - 2
                if marker != b"\xe1":
                    f.seek(length, os.SEEK_CUR)
                    continue
                found = _tiff_orientation(f.read(length))
                if found:
                    return found
    except OSError:
        return 0
    return 0


def _tiff_orientation(seg: bytes) -> int:
    if len(seg) < 14 or seg[:6] != b"Exif\0\0":
        return 0
    tiff = seg[6:]
    order = {b"II": "<", b"MM": ">"}.get(tiff[:2])
    if order is None or struct.unpack(order + "H", tiff[2:4])[0] != 42:
        return 0
    ifd = struct.unpack(order + "I", tiff[4:8])[0]
    if ifd + 2 > len(tiff):
        return 0
    (count,) = struct.unpack(order + "H", tiff[ifd:ifd + 2])
    for i in range(count):
        entry = tiff[ifd + 2 + 12 * i:ifd + 14 + 12 * i]
        if len(entry) < 12:
            return 0
        tag, kind, n = struct.unpack(order + "HHI", entry[:8])
        if tag != 0x0112:
            continue
        if kind != 3 or n != 1:
            return 0
        (value,) = struct.unpack(order + "H", entry[8:10])
        return int(value) if 1 <= value <= 8 else 0
    return 0


def warn_not_turned_once(path: bytes, why: str) -> None:
    """One warnings.warn per process for a JPEG whose orientation is not 1,
    written as stored because there is no photo intake (`why`)."""
    global _warned
    if _warned:
        return
    orientation = jpeg_orientation(path)
    if orientation <= 1:
        return
    _warned = True
    warnings.warn(f"{os.fsdecode(path)}: EXIF orientation {orientation} is not applied, the picture is "
                  f"written as stored (sideways or mirrored): {why}; said once", RuntimeWarning, stacklevel=5)
