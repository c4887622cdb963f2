"""A pipe, FIFO or device given as an input, held in memory for the call."""

from __future__ import annotations

import contextlib
import os
import stat
from typing import Iterator, Optional, Tuple

from ._errors import VorlixError, _error
from ._limits import _STREAM_BOUND

_CHUNK = 1 << 20


@contextlib.contextmanager
def _held(source: bytes) -> Iterator[Optional[Tuple[bytes, bytes]]]:
    """A non-regular input (a pipe, a FIFO, a device) read once into an
    anonymous memory file, so that the size read before a resize and the
    resize itself see the same bytes: (the /proc/self/fd path that names
    the copy, `source`), or None for anything else, which the library reads
    itself. The FIFO is opened without waiting for a writer, as the library
    opens it; the copy is bounded as the library bounds a stream."""
    try:
        mode = os.stat(source).st_mode
    except OSError:
        mode = 0  # missing, unreadable: the library says why
    if not stat.S_ISFIFO(mode) and not stat.S_ISCHR(mode):
        yield None
        return
    name = os.fsdecode(source)
    copy, fd = -1, -1
    try:
        step = "open"
        fd = os.open(source, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        os.set_blocking(fd, True)
        step = "hold"
        copy = os.memfd_create("vorlix-input", os.MFD_CLOEXEC)
        total = 0
        while True:
            step = "read"
            data = os.read(fd, _CHUNK)
            if not data:
                break
            total += len(data)
            if total > _STREAM_BOUND:
                raise _error(f"Failed to inspect or load image '{name}': "
                             f"input stream larger than {_STREAM_BOUND} bytes", None, name)
            step = "hold"
            written = 0
            while written < len(data):
                written += os.write(copy, data[written:])
        os.close(fd)
        fd = -1
    except BaseException as e:
        for own in (fd, copy):
            if own >= 0:
                os.close(own)
        if isinstance(e, OSError) and not isinstance(e, VorlixError):
            # The messages of the calls that hold a stream: fit, percent, thumbnail.
            raise _error(f"Failed to inspect or load image '{name}': cannot {step} the input stream",
                         e.errno, name) from None
        raise
    try:
        yield f"/proc/self/fd/{copy}".encode(), source
    finally:
        os.close(copy)
