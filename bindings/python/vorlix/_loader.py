"""The loaded library and the lock every call into it holds."""

from __future__ import annotations

import os
import threading

# One lock for the process: two loaded copies of the same file share the
# library's buffers, so a lock per handle would not be enough. Re-entrant,
# so that a settings() block can call the operations.
_lock = threading.RLock()


def _after_fork_in_child() -> None:
    # A child forked while another thread held the lock would inherit it held
    # by a thread that does not exist there.
    global _lock
    _lock = threading.RLock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


def lock() -> threading.RLock:
    """The process's lock: looked up at each use, as a forked child has its own."""
    return _lock
