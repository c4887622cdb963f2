"""VorlixError, and the error of a library call that failed."""

from __future__ import annotations

import ctypes
import os
from typing import Any, Dict, Iterable, Optional, Tuple, Type, cast


class VorlixError(OSError):
    """An operation failed.

    str(error) is the library's message, followed by the system's reason
    where there is one; `message` is the library's message alone. `errno`
    and `strerror` are the system's error of the call that failed (None
    when the failure is not the system's: a file that is no image, a size
    rule) and `filename` the path the message names. The error is raised as
    the matching subclass of OSError too, as open() would raise it: `except
    FileNotFoundError` catches a missing input, `except PermissionError` a
    denied output, and `except vorlix.VorlixError` every failure."""

    message: str

    def __init__(self, message: str, errno: Optional[int] = None, filename: Optional[str] = None) -> None:
        if errno:
            super().__init__(errno, os.strerror(errno), filename)
        else:
            super().__init__(message)
            self.filename = filename
        self.message = message

    def __str__(self) -> str:
        reason = self.strerror
        # A message that names its reason already (batch's) does not say it twice.
        return self.message if not reason or f"({reason})" in self.message else f"{self.message}: {reason}"

    def __reduce__(self) -> Tuple[Any, Tuple[str, Optional[int], Optional[str]]]:
        return _error, (self.message, self.errno, self.filename)


_ERROR_KINDS: Dict[Type[OSError], Type[VorlixError]] = {}


def _error(message: str, code: Optional[int] = None, filename: Optional[str] = None) -> VorlixError:
    """A VorlixError that is also the OSError subclass Python gives `code`."""
    kind: Type[OSError] = type(OSError(code, "")) if code else OSError
    if kind is OSError:
        return VorlixError(message, code, filename)
    made = _ERROR_KINDS.get(kind)
    if made is None:
        made = _ERROR_KINDS[kind] = cast(Type[VorlixError], type(
            "Vorlix" + kind.__name__, (VorlixError, kind), {"__module__": "vorlix", "__doc__": VorlixError.__doc__}))
    return made(message, code, filename)


def _failure(lib: ctypes.CDLL, code: int, paths: Iterable[bytes], held: Optional[Tuple[bytes, bytes]] = None,
             raw: Optional[bytes] = None) -> VorlixError:
    """The error of the call that just failed. `paths` are the ones the call
    was given, its output last; the error's filename is the one its message
    names (the output for a write). A stream held in memory is named as the
    caller named it, not by its /proc/self/fd path."""
    if raw is None:  # else the photo intake's message
        raw = lib.vorlix_last_error()
    # Messages quote paths byte for byte; fsdecode (surrogateescape) turns a
    # name that is not valid UTF-8 into the same str os.listdir gives, where
    # "replace" would lose the bytes for good.
    if held is not None:
        raw = raw.replace(held[0], held[1])
    message = os.fsdecode(raw)
    named = [os.fsdecode(p) for p in paths if p and os.fsdecode(p) in message]
    if named and message.startswith("Failed to write"):
        named = named[-1:]
    return _error(message, code, named[0] if named else None)


# Named as the package's own, as while the package was one module: tracebacks
# say vorlix.VorlixError, and pickles name vorlix._error, so that one made by
# another release loads here and one made here loads there.
VorlixError.__module__ = "vorlix"
_error.__module__ = "vorlix"
